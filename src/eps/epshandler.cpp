#include "epshandler.h"

#include "devicereader.h"
#include "epsdocument.h"
#include "imageio.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace pixo::eps;

namespace {

// The probe looks at the first line, at most this long.
constexpr qint64 ProbeLength = 64;
constexpr char DosSignature[4] = {'\xC5', '\xD0', '\xD3', '\xC6'};
constexpr int GsStartTimeout = 3000;
constexpr int PdftopsStartTimeout = 30000;
// What a stopped converter gets to exit before the handler moves on.
constexpr int KillWait = 5000;
// Input queued for gs beyond this waits until gs has taken some.
constexpr qint64 MaxPendingInput = 1024 * 1024;
// A page beyond this many points is no image Qt could hold at any resolution.
constexpr double MaxPagePoints = 1e7;

int remainingMsecs(const QDeadlineTimer &deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, std::numeric_limits<int>::max()));
}

void stop(QProcess &process)
{
    process.kill();
    process.waitForFinished(KillWait);
}

// Waits until the process has ended, or stops it when the deadline passes.
bool waitUntilFinished(QProcess &process, const QDeadlineTimer &deadline)
{
    while (process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            stop(process);
            return false;
        }
        process.waitForFinished(remainingMsecs(deadline));
    }
    return true;
}

bool exitedCleanly(const QProcess &process)
{
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Queues bytes for the process's input, keeping the queue short; false when the
// process no longer takes input or the deadline has passed.
bool writeToProcess(QProcess &process, QByteArrayView bytes, const QDeadlineTimer &deadline)
{
    if (process.state() != QProcess::Running || process.write(bytes.data(), bytes.size()) != bytes.size())
        return false;
    while (process.bytesToWrite() > MaxPendingInput) {
        if (deadline.hasExpired() || !process.waitForBytesWritten(remainingMsecs(deadline)))
            return false;
    }
    return true;
}

enum class Outcome { NotStarted, Failed, Converted };

// Runs a converter that writes EPS to its standard output and collects it. It
// counts only when it exits normally with code 0 and has written something.
Outcome runConverter(const QString &name, const QStringList &args, int startTimeout, int timeout, QByteArray *out)
{
    // By the absolute path the search found: nothing else decides what runs.
    const QString program = QStandardPaths::findExecutable(name);
    if (program.isEmpty())
        return Outcome::NotStarted;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setReadChannel(QProcess::StandardOutput);
    process.start(program, args, QIODevice::ReadOnly);
    if (!process.waitForStarted(startTimeout))
        return Outcome::NotStarted;

    const QDeadlineTimer deadline(std::max(timeout, 0));
    for (;;) {
        out->append(process.readAllStandardOutput());
        if (process.state() == QProcess::NotRunning)
            break;
        if (deadline.hasExpired()) {
            stop(process);
            qCWarning(EPSPLUGIN) << program << "did not finish within" << timeout << "ms; stopped it";
            return Outcome::Failed;
        }
        // A converter that has closed its output but keeps running is waited for, not polled.
        if (!process.waitForReadyRead(remainingMsecs(deadline)) && process.state() != QProcess::NotRunning)
            process.waitForFinished(remainingMsecs(deadline));
    }
    if (!exitedCleanly(process)) {
        qCDebug(EPSPLUGIN) << program << "failed:" << process.exitStatus() << "exit code" << process.exitCode();
        return Outcome::Failed;
    }
    if (out->isEmpty()) {
        qCDebug(EPSPLUGIN) << program << "wrote no EPS data";
        return Outcome::Failed;
    }
    return Outcome::Converted;
}

// Paints the image onto a one-page PDF whose page is the image's size in points
// at the printer's resolution.
bool printToPdf(const QImage &image, const QString &fileName)
{
    QPrinter printer(QPrinter::PrinterResolution);
    printer.setCreator(QStringLiteral("Nivo EPS image plugin"));
    printer.setOutputFileName(fileName);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setFullPage(true);
    printer.setPageMargins(QMarginsF(), QPageLayout::Point);

    const int resolution = printer.resolution();
    const double scale = resolution >= 1 ? 72.0 / resolution : 1.0;
    // A page holds whole points: at least 1, or a small image would get no page.
    const double width = std::max(1.0, std::round(image.width() * scale));
    const double height = std::max(1.0, std::round(image.height() * scale));
    if (width > MaxPagePoints || height > MaxPagePoints)
        return false;
    // An exact match, or a size near a paper format would become that format.
    const QPageSize pageSize(QSizeF(width, height), QPageSize::Point, QString(), QPageSize::ExactMatch);
    if (!printer.setPageSize(pageSize))
        return false;

    QPainter painter;
    if (!painter.begin(&printer))
        return false;
    // Qt would store the pixels as JPEG otherwise.
    painter.setRenderHint(QPainter::LosslessImageRendering);
    painter.drawImage(QPoint(0, 0), image);
    return painter.end();
}

} // namespace

bool EPSHandler::canRead() const
{
    if (!canRead(device()))
        return false;
    setFormat("eps");
    return true;
}

bool EPSHandler::canRead(QIODevice *device)
{
    if (!device) {
        qCWarning(EPSPLUGIN) << "EPSHandler::canRead() called with no device";
        return false;
    }
    QByteArray head;
    if (!pixo::readAndRestore(device, ProbeLength, &head))
        return false;
    // The DOS header's binary fields may hold a line feed before its PostScript starts.
    if (head.startsWith(QByteArrayView(DosSignature, 4)))
        return true;
    const qsizetype feed = head.indexOf('\n');
    if (feed >= 0)
        head.truncate(feed + 1);
    // Anywhere in the line: a DOS header's PostScript may start within it.
    return head.contains("%!PS-Adobe");
}

bool EPSHandler::read(QImage *image)
{
    qCDebug(EPSPLUGIN) << "starting...";
    QIODevice *dev = device();
    if (!dev || !image)
        return false;
    pixo::DeviceReader reader(dev);
    Document doc;
    if (!readDocument(reader, &doc))
        return false;

    // -dSAFER still lets the document's program write, delete and rename files
    // in gs's temporary folder (TMPDIR): gs gets a private one, which holds
    // only the page and goes away with everything the program put there.
    QTemporaryDir privateDir(QDir::tempPath() + QStringLiteral("/eps-XXXXXX"));
    if (!privateDir.isValid()) {
        qCWarning(EPSPLUGIN) << "Could not create the temporary folder" << privateDir.path();
        return false;
    }
    // A template of our own: the default one holds the application's name.
    QTemporaryFile ppm(privateDir.path() + QStringLiteral("/eps-XXXXXX.ppm"));
    if (!ppm.open()) {
        qCWarning(EPSPLUGIN) << "Could not create the temporary file" << ppm.fileName();
        return false;
    }
    const QString ppmName = QFileInfo(ppm.fileName()).absoluteFilePath();
    // Ghostscript reads % in an output file name as a page-number format (or
    // a device such as %pipe%); the absolute path never starts with "|".
    if (ppmName.contains(QLatin1Char('%'))) {
        qCWarning(EPSPLUGIN) << "The temporary file's name contains %, which gs would expand:" << ppmName;
        return false;
    }
    qCDebug(EPSPLUGIN) << "temporary file:" << ppmName;
    const Page &page = doc.page;
    qCDebug(EPSPLUGIN) << "origin point: " << page.x << "," << page.y << "  size:" << page.width << ","
                       << page.height;

    const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    if (gs.isEmpty()) {
        qCWarning(EPSPLUGIN) << "Couldn't find gs exectuable (from GhostScript) in PATH.";
        return false;
    }
    // The inline program paints a 1000-point square of (1, 1, 254/255) behind
    // the document; "-" reads the document from standard input.
    const QStringList args = {
        QStringLiteral("-sOutputFile=") + ppmName,
        QStringLiteral("-q"),
        QStringLiteral("-g%1x%2").arg(page.width).arg(page.height),
        QStringLiteral("-dSAFER"),
        QStringLiteral("-dNOPAUSE"),
        QStringLiteral("-sDEVICE=ppm"),
        QStringLiteral("-c"),
        QStringLiteral("0 0 moveto 1000 0 lineto 1000 1000 lineto 0 1000 lineto 1 1 254 255 div setrgbcolor fill "
                       "0 0 0 setrgbcolor"),
        QStringLiteral("-"),
        QStringLiteral("-c"),
        QStringLiteral("showpage quit"),
    };
    qCDebug(EPSPLUGIN) << "Running gs with args" << args;

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), QFileInfo(privateDir.path()).absoluteFilePath());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A program that prints much would otherwise stall gs on a full pipe.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(gs, args);
    if (!process.waitForStarted(GsStartTimeout)) {
        qCWarning(EPSPLUGIN) << "Reading EPS files requires gs (from GhostScript)";
        return false;
    }

    // PostScript may loop forever: the whole run is bounded.
    const QDeadlineTimer deadline(std::max(m_timeout, 0));
    const auto feed = [&](QByteArrayView bytes) { return writeToProcess(process, bytes, deadline); };
    // gs may stop taking input early (an error, or the program's own quit);
    // its exit status tells then.
    if (feed(prolog(page)) && !sendDocument(reader, doc, feed) && reader.status() == pixo::DeviceReader::DeviceError) {
        stop(process);
        qCDebug(EPSPLUGIN) << "could not read the EPS data";
        return false;
    }
    process.closeWriteChannel();
    if (!waitUntilFinished(process, deadline)) {
        qCWarning(EPSPLUGIN) << "gs did not finish within" << m_timeout << "ms; stopped it";
        return false;
    }
    if (!exitedCleanly(process)) {
        qCDebug(EPSPLUGIN) << "gs failed:" << process.exitStatus() << "exit code" << process.exitCode();
        return false;
    }

    QImageReader ppmReader(ppmName, "ppm");
    if (!ppmReader.read(image)) {
        qCDebug(EPSPLUGIN) << "Reading failed:" << ppmReader.errorString();
        return false;
    }
    qCDebug(EPSPLUGIN) << "success!";
    return true;
}

bool EPSHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev || image.isNull())
        return false;
    QTemporaryFile pdf(QDir::tempPath() + QStringLiteral("/XXXXXXXX.pdf"));
    if (!pdf.open())
        return false;
    const QString pdfName = QFileInfo(pdf.fileName()).absoluteFilePath();
    if (!printToPdf(image, pdfName)) {
        qCWarning(EPSPLUGIN) << "Could not print the image to" << pdfName;
        return false;
    }

    QByteArray eps;
    const QStringList pdftopsArgs = {QStringLiteral("-eps"), pdfName, QStringLiteral("-")};
    qCDebug(EPSPLUGIN) << "Running pdftops with args" << pdftopsArgs;
    const Outcome pdftops = runConverter(QStringLiteral("pdftops"), pdftopsArgs, PdftopsStartTimeout, m_timeout, &eps);
    if (pdftops != Outcome::Converted) {
        const QStringList gsArgs = {
            QStringLiteral("-q"),
            QStringLiteral("-P-"),
            QStringLiteral("-dNOPAUSE"),
            QStringLiteral("-dBATCH"),
            QStringLiteral("-dSAFER"),
            QStringLiteral("-sDEVICE=eps2write"),
            QStringLiteral("-sOutputFile=-"),
            QStringLiteral("-c"),
            QStringLiteral("save"),
            QStringLiteral("pop"),
            QStringLiteral("-f"),
            pdfName,
        };
        qCDebug(EPSPLUGIN) << (pdftops == Outcome::NotStarted ? "Failed to start pdftops; trying gs with args"
                                                              : "pdftops failed; trying gs with args")
                           << gsArgs;
        eps.clear();
        const Outcome gs = runConverter(QStringLiteral("gs"), gsArgs, GsStartTimeout, m_timeout, &eps);
        if (gs == Outcome::NotStarted && pdftops == Outcome::NotStarted) {
            qCWarning(EPSPLUGIN) << "Creating EPS files requires pdftops (from Poppler) or gs (from GhostScript)";
            return false;
        }
        if (gs != Outcome::Converted) {
            qCWarning(EPSPLUGIN) << "Could not convert the image to EPS";
            return false;
        }
    }

    for (qint64 done = 0; done < eps.size();) {
        const qint64 written = dev->write(eps.constData() + done, eps.size() - done);
        if (written <= 0) {
            qCWarning(EPSPLUGIN) << "Could not write the EPS data";
            return false;
        }
        done += written;
    }
    return true;
}
