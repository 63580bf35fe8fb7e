/*
 * Runs the built pixo command as a child process and judges it from outside, by its exit status,
 * its output and the files it leaves. The helper pixo() starts a run with the given arguments and
 * hands back a CommandResult, whose out, err and exitCode the slots compare. What the command
 * writes goes into one temporary folder shared by the whole class, under names the slots pick for
 * themselves. The written pictures are then read back in the test process with Qt's own classes.
 */
#include "testutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QDateTime>
#include <QFileInfo>
#include <QImageReader>
#include <QUrl>
#include <QtTest>

using namespace pixotest;

namespace {

using Result = CommandResult;

// Runs the command without QT_PLUGIN_PATH: it must find its build's plug-ins itself.
Result pixo(const QStringList &args)
{
    QProcess process;
    process.setProcessEnvironment(environmentWithoutPluginPath());
    return runCommand(process, QStringLiteral(PIXO_COMMAND), args, QByteArray(), 60000);
}

} // namespace

class PixoCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void formatsListOurPlugins();
    void convertRoundTrip();
    void infoJson();
    void failuresExitNonZero_data();
    void failuresExitNonZero();
    void thumbnail();
    void batchConvert();
    void allFrames();

private:
    // Lives as long as the test object and is removed with it, so paths built in a _data function
    // still hold when the rows run. The slots share it: a new slot needs file names of its own,
    // and the folders batch and frames must stay private to their slots, which compare whole
    // listings.
    QTemporaryDir m_dir;
};

void PixoCommandTest::formatsListOurPlugins()
{
    const Result r = pixo({QStringLiteral("formats")});
    QCOMPARE(r.exitCode, 0);
    const QList<QByteArray> lines = r.out.split('\n');
    // Both lines are indexed below. Output that ends in a newline leaves an empty last element, so
    // a single line would pass this check; the test for the write: prefix then catches it.
    QVERIFY(lines.size() >= 2);
    // Splitting at spaces makes qoi match as a whole word, not as part of a longer name.
    QVERIFY(lines[0].startsWith("read: ") && lines[0].split(' ').contains("qoi"));
    QVERIFY(lines[1].startsWith("write: ") && lines[1].split(' ').contains("qoi"));
}

void PixoCommandTest::convertRoundTrip()
{
    const QString source = QStringLiteral(PIXO_TEST_DATA "/qoi/im-rgba.qoi");
    const QString png = m_dir.filePath(QStringLiteral("out.png"));
    // The suffix names no image format, so the second run depends on --format to pick QOI.
    const QString qoi = m_dir.filePath(QStringLiteral("back.image"));
    QCOMPARE(pixo({QStringLiteral("convert"), source, png}).exitCode, 0);
    QCOMPARE(pixo({QStringLiteral("convert"), png, qoi, QStringLiteral("--format"), QStringLiteral("qoi")}).exitCode, 0);
    QFile a(source), b(qoi);
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    QCOMPARE(b.readAll(), a.readAll()); // ImageMagick's encoder and ours emit the same bytes
}

void PixoCommandTest::infoJson()
{
    // --decode: the colour space is known only once the pixels are read.
    const Result r = pixo({QStringLiteral("info"), QStringLiteral("--json"), QStringLiteral("--decode"),
                           QStringLiteral(PIXO_TEST_DATA "/qoi/im-rgb.qoi")});
    QCOMPARE(r.exitCode, 0);
    // The command prints an array. Output that is not JSON, or holds no entry, yields an empty
    // object, and the comparisons below then fail instead of crashing.
    const QJsonObject o = QJsonDocument::fromJson(r.out).array().at(0).toObject();
    QCOMPARE(o[QStringLiteral("format")].toString(), QStringLiteral("qoi"));
    QCOMPARE(o[QStringLiteral("width")].toInt(), 61);
    QCOMPARE(o[QStringLiteral("height")].toInt(), 37);
    QCOMPARE(o[QStringLiteral("imageFormat")].toString(), QStringLiteral("Format_RGB32"));
    QCOMPARE(o[QStringLiteral("colorSpace")].toString(), QStringLiteral("sRGB"));
    QCOMPARE(o[QStringLiteral("frames")].toInt(), 1);
    const QJsonArray options = o[QStringLiteral("options")].toArray();
    QVERIFY(options.contains(QStringLiteral("Size")) && options.contains(QStringLiteral("ImageFormat")));
}

void PixoCommandTest::failuresExitNonZero_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    const QString good = QStringLiteral(PIXO_TEST_DATA "/qoi/im-rgb.qoi");
    // Status 2 stands for a command line that names no known command, status 1 for a known command
    // that fails at its work.
    QTest::newRow("no command") << QStringList() << 2;
    QTest::newRow("unknown command") << QStringList{QStringLiteral("paint")} << 2;
    QTest::newRow("missing input") << QStringList{QStringLiteral("convert"), QStringLiteral("/nonexistent.qoi"),
                                                  m_dir.filePath(QStringLiteral("x.png"))} << 1;
    QTest::newRow("unwritable format") << QStringList{QStringLiteral("convert"), good,
                                                      m_dir.filePath(QStringLiteral("x.nosuch"))} << 1;
    // The file holds a single frame, as infoJson() checks, so 3 is out of range whether frames
    // count from 0 or from 1.
    QTest::newRow("frame out of range") << QStringList{QStringLiteral("convert"), good,
                                                       m_dir.filePath(QStringLiteral("x.png")), QStringLiteral("--frame"),
                                                       QStringLiteral("3")} << 1;
    // The file exists, so the failure has to come from its contents.
    QTest::newRow("info on foreign data") << QStringList{QStringLiteral("info"), QStringLiteral(PIXO_TEST_DATA "/qoi/make-fixtures.sh")} << 1;
}

void PixoCommandTest::failuresExitNonZero()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    const Result r = pixo(args);
    QCOMPARE(r.exitCode, exitCode);
    // A failing status alone is not enough: the run must also say something about it.
    QVERIFY(!r.err.isEmpty());
}

// A freedesktop thumbnail: a PNG within the size, with the source's URI and time.
void PixoCommandTest::thumbnail()
{
    const QString source = QStringLiteral(PIXO_TEST_DATA "/qoi/im-rgba.qoi");
    const QString out = m_dir.filePath(QStringLiteral("thumb.png"));
    QCOMPARE(pixo({QStringLiteral("thumbnail"), QStringLiteral("-s"), QStringLiteral("32"), source, out}).exitCode, 0);
    QImageReader reader(out, "png");
    const QImage thumb = reader.read();
    // 40 x 32 / 48 = 26.67: the expected height drops the fraction.
    QCOMPARE(thumb.size(), QSize(32, 26)); // 48 x 40, scaled to fit
    QCOMPARE(thumb.text(QStringLiteral("Thumb::URI")), QUrl::fromLocalFile(source).toString());
    QCOMPARE(thumb.text(QStringLiteral("Thumb::MTime")),
             QString::number(QFileInfo(source).lastModified().toSecsSinceEpoch()));
    // The width of the source, not the 32 of the thumbnail.
    QCOMPARE(thumb.text(QStringLiteral("Thumb::Image::Width")), QStringLiteral("48"));
    QCOMPARE(pixo({QStringLiteral("thumbnail"), QStringLiteral("/nonexistent.qoi"), out}).exitCode, 1);
}

// A folder and a file at once: every good file converted, one message for the
// bad one, and a failing exit status.
void PixoCommandTest::batchConvert()
{
    // A separate folder for the input, so that the command finds these three files and nothing
    // that other slots wrote.
    QTemporaryDir in;
    const QString outDir = m_dir.filePath(QStringLiteral("batch"));
    QVERIFY(QDir().mkpath(outDir));
    for (const char *name : {"im-rgb.qoi", "im-rgba.qoi"})
        QVERIFY(QFile::copy(QStringLiteral(PIXO_TEST_DATA "/qoi/") + QLatin1String(name), in.filePath(QLatin1String(name))));
    // The text starts with QOI's magic bytes qoif, but its 11 bytes are fewer than the 14 of a QOI
    // header: the file looks like QOI and still cannot be decoded.
    QFile bad(in.filePath(QStringLiteral("broken.qoi")));
    QVERIFY(bad.open(QIODevice::WriteOnly) && bad.write("qoif broken") > 0);
    // Closing writes out the buffered bytes before the other process reads the file.
    bad.close();
    const Result r = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"), QStringLiteral("--out"),
                           outDir, in.path(), QStringLiteral(PIXO_TEST_DATA "/tga/magick-rgb24.tga")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains("broken.qoi"));
    QCOMPARE(r.err.count('\n'), 1); // one line for the failure, no progress off a terminal
    // Sorted by name, since a folder's own order is not fixed. The exact list also proves that
    // broken.qoi left no broken.png behind.
    QStringList written = QDir(outDir).entryList(QDir::Files, QDir::Name);
    QCOMPARE(written, (QStringList{QStringLiteral("im-rgb.png"), QStringLiteral("im-rgba.png"), QStringLiteral("magick-rgb24.png")}));
    QCOMPARE(QImage(QDir(outDir).filePath(QStringLiteral("im-rgb.png"))).size(), QSize(61, 37));
}

// Every frame of an animation to numbered files, in order.
void PixoCommandTest::allFrames()
{
    const QString source = QStringLiteral(PIXO_TEST_DATA "/jxl/anim.jxl");
    if (!QFile::exists(source))
        QSKIP("the JPEG XL plug-in's fixtures are not here");
    const QString outDir = m_dir.filePath(QStringLiteral("frames"));
    QVERIFY(QDir().mkpath(outDir));
    const Result r = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"), QStringLiteral("--out"),
                           outDir, QStringLiteral("--all-frames"), source});
    QCOMPARE(r.exitCode, 0);
    QImageReader reader(source);
    QStringList expected;
    // Numbers are padded to four digits, starting at anim-0000.png, so that sorting by name is
    // also the frame order.
    for (int i = 0; i < reader.imageCount(); ++i)
        expected << QStringLiteral("anim-%1.png").arg(i, 4, 10, QLatin1Char('0'));
    // Without this, a reader that reports no image or just one would leave next to nothing to
    // compare.
    QVERIFY(expected.size() > 1);
    QCOMPARE(QDir(outDir).entryList(QDir::Files, QDir::Name), expected);
    for (int i = 0; i < expected.size(); ++i) {
        reader.jumpToImage(i);
        // QImage equality includes the pixel format, so both sides are brought to ARGB32 first.
        const QImage frame = reader.read().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(QImage(QDir(outDir).filePath(expected[i])).convertToFormat(QImage::Format_ARGB32), frame);
    }
}

QTEST_GUILESS_MAIN(PixoCommandTest)
#include "tst_pixo_command.moc"
