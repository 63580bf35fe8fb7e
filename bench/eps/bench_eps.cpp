// Reading a 1000 x 1000 point EPS whose picture is a 1000 x 1000 RGB image in
// hex (some 6 MB of PostScript): Pixo through QImageReader from memory, and
// Ghostscript rendering the same file to a raw PPM from a file, as a command
// line would, which is the bound of any reader that runs gs; and gs taking the
// document on standard input as "-", which it reads a few bytes at a time,
// against "-_", which it reads as a file.
#include "benchutil.h"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr int Side = 1000;

QByteArray makeFile()
{
    QByteArray eps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1000 1000\n%%EndComments\n"
                     "/line 3000 string def\n1000 1000 scale\n"
                     "1000 1000 8 [1000 0 0 -1000 0 1000] { currentfile line readhexstring pop } false 3 colorimage\n";
    const QImage picture = pixobench::photoLike(Side, Side, false);
    static const char digits[] = "0123456789abcdef";
    for (int y = 0; y < Side; ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
        for (int x = 0; x < Side; ++x) {
            for (int v : {qRed(row[x]), qGreen(row[x]), qBlue(row[x])}) {
                eps += digits[v >> 4];
                eps += digits[v & 15];
            }
            if (x % 40 == 39)
                eps += '\n';
        }
        eps += '\n';
    }
    return eps + "showpage\n%%EOF\n";
}

const QByteArray &file()
{
    static const QByteArray bytes = makeFile();
    return bytes;
}

void setRate(benchmark::State &state)
{
    state.counters["MB/s"] = benchmark::Counter(double(file().size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PixoRead(benchmark::State &state)
{
    for (auto _ : state) {
        QImage image = pixobench::decode(file(), "eps");
        if (image.size() != QSize(Side, Side))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setRate(state);
}

void BM_GsOnFile(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("in.eps"));
    QFile out(input);
    if (!out.open(QIODevice::WriteOnly) || out.write(file()) != file().size()) {
        state.SkipWithError("cannot write the input");
        return;
    }
    out.close();
    const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    const QStringList args = {QStringLiteral("-q"), QStringLiteral("-dSAFER"), QStringLiteral("-dBATCH"),
                              QStringLiteral("-dNOPAUSE"), QStringLiteral("-dEPSCrop"), QStringLiteral("-r72"),
                              QStringLiteral("-sDEVICE=ppmraw"),
                              QStringLiteral("-sOutputFile=") + dir.filePath(QStringLiteral("out.ppm")), input};
    for (auto _ : state) {
        QProcess process;
        process.start(gs, args);
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            state.SkipWithError("gs failed");
    }
    setRate(state);
}

// Argument: 1 for "-_", 0 for "-".
void BM_GsOnStdin(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    const QStringList args = {QStringLiteral("-q"), QStringLiteral("-dSAFER"), QStringLiteral("-dBATCH"),
                              QStringLiteral("-dNOPAUSE"), QStringLiteral("-g1000x1000"),
                              QStringLiteral("-sDEVICE=ppmraw"),
                              QStringLiteral("-sOutputFile=") + dir.filePath(QStringLiteral("out.ppm")),
                              state.range(0) ? QStringLiteral("-_") : QStringLiteral("-")};
    for (auto _ : state) {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(gs, args);
        process.write(file());
        process.closeWriteChannel();
        if (!process.waitForFinished(120000) || process.exitCode() != 0)
            state.SkipWithError("gs failed");
    }
    setRate(state);
}

} // namespace

BENCHMARK(BM_PixoRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GsOnFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GsOnStdin)->ArgName("asFile")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
