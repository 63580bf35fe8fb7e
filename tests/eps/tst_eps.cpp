/*
 * Checks that EPS documents are recognised, measured, rendered through gs and written through
 * pdftops or gs, and that each failure ends in a null image or a refused write. Many tests replace
 * PATH with a folder of small shell scripts, run one read or write, and then look at what the
 * scripts left there: the arguments, the standard input or a marker that they ran. Others use the
 * real Ghostscript and compare pixels. PATH, TMPDIR, the current folder, the allocation limit and
 * the logging rules belong to the whole process, so a test that changes one puts it back before
 * the next test. Cases that need another kind of application object, or a process to kill, start
 * this same program again with a switch that main() handles first.
 */
#include "epshandler.h"
#include "testutil.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QLoggingCategory>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <csignal>
#include <cstring>


using namespace pixotest;
using pixo::eps::EPSHandler;

namespace {

// Both paths are looked up in initTestCase(), while PATH is still the real one. gsRender() and
// StandIns::real() need the full path of gs because a StandIns object hides the installed programs
// from a lookup by name.
QString realGs;
QString realPdftops;

// A fixture that cannot be opened gives an empty array, so it shows up as a failed comparison in
// the test that uses it and not as an open error.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(PIXO_TEST_DATA "/eps/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The box goes in as text and is not checked, so callers can also pass boxes that are not four
// plain numbers, such as "(atend)" or "0 0 nan 10".
QByteArray plainEps(const QByteArray &bbox, const QByteArray &body = "showpage\n")
{
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: " + bbox + "\n" + body;
}

// Takes a signed value so that a row can put a negative offset into the header. 30 becomes the
// bytes 1E 00 00 00, and -4 becomes FC FF FF FF.
QByteArray le32(qint32 v)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(v, bytes.data());
    return bytes;
}

// A DOS-binary EPS: the 30-byte header, the PostScript at offset 30 (unless
// another offset is given), then `tail` (where a preview would be).
QByteArray dosEps(const QByteArray &ps, qint32 length, const QByteArray &tail = QByteArray(), qint32 offset = 30)
{
    // The signature's 4 bytes, two numbers of 4 bytes each and 18 zero bytes make 30, which is why
    // 30 is the default offset. Offset and length are written as given and need not fit the
    // PostScript, which lets rows describe sections that end early, run past the end or start
    // elsewhere.
    QByteArray data("\xC5\xD0\xD3\xC6", 4);
    data += le32(offset) + le32(length) + QByteArray(18, '\0') + ps + tail;
    return data;
}

// An environment variable set for as long as the object lives.
class ScopedEnvironment
{
public:
    // The pointer to the name is kept, not a copy of the text, so the name has to outlive the
    // object; the callers pass string literals. The old value is fetched in the initialiser list,
    // before the body overwrites it.
    ScopedEnvironment(const char *name, const QByteArray &value)
        : m_name(name)
        , m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        // qgetenv() gives a null array for a variable that was not set and an empty one for a
        // variable set to nothing. Telling the two apart means an unset variable is removed again
        // and not left behind as an empty one.
        if (m_old.isNull())
            qunsetenv(m_name);
        else
            qputenv(m_name, m_old);
    }
    // A copy would restore the variable a second time, possibly over a value set in the meantime.
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    const char *m_name;
    QByteArray m_old;
};

// The environment's PATH replaced by a folder of stand-in programs for as long
// as the object lives.
class StandIns
{
public:
    StandIns() = default;
    StandIns(const StandIns &) = delete;
    StandIns &operator=(const StandIns &) = delete;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A shell script; DIR in the body stands for the stand-ins' folder.
    void script(const QString &name, QByteArray body) const
    {
        // Each occurrence of the letters DIR is replaced, so a script cannot use them for anything
        // else. Since the scripts inherit the replaced PATH, they call tools by full path, such as
        // /bin/cat, or use what the shell has built in.
        body.replace("DIR", m_dir.path().toLocal8Bit());
        QFile file(path(name));
        // A failed QVERIFY returns from this helper alone. The failure is recorded, but the
        // calling test runs on without the script.
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A body that brings its own "#!" line keeps it. The rows with
        // "#!/nonexistent/interpreter" rely on this to make a program that PATH offers but that
        // cannot be started.
        file.write((body.startsWith("#!") ? body : "#!/bin/sh\n" + body) + "\n");
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The real program under its own name.
    void real(const QString &name, const QString &program) const { QVERIFY(QFile::link(program, path(name))); }

    // Missing and empty files both give an empty array, so a test can poll for a file that a
    // script has yet to write.
    QByteArray read(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    // Declared after m_dir on purpose: members are built in this order and destroyed in reverse.
    // The folder exists before PATH names it, and PATH is back to its old value before the folder
    // is deleted.
    ScopedEnvironment m_path{"PATH", m_dir.path().toLocal8Bit()};
};

// Renders EPS with the real Ghostscript, cropped to its bounding box.
QImage gsRender(const QByteArray &eps, int dpi)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("in.eps")));
    if (!file.open(QIODevice::WriteOnly) || file.write(eps) != eps.size())
        return QImage();
    // Closing writes out QFile's buffer. Without it gs could open the file before its last bytes
    // are on disk.
    file.close();
    const QString png = dir.filePath(QStringLiteral("out.png"));
    QProcess gs;
    // -dEPSCrop makes the page the bounding box, and -r sets the pixels per inch. With the
    // printer's resolution given here, a picture our writer made comes back at its own size in
    // pixels. An absolute program path keeps this working while a StandIns object is alive.
    gs.start(realGs, {QStringLiteral("-q"), QStringLiteral("-dSAFER"), QStringLiteral("-dBATCH"),
                      QStringLiteral("-dNOPAUSE"), QStringLiteral("-dEPSCrop"), QStringLiteral("-r%1").arg(dpi),
                      QStringLiteral("-sDEVICE=png16m"), QStringLiteral("-sOutputFile=") + png, file.fileName()});
    // waitForFinished() is also false when the program never started, so that case, a run of over
    // a minute and a bad exit code all give a null image.
    if (!gs.waitForFinished(60000) || gs.exitCode() != 0)
        return QImage();
    return QImage(png).convertToFormat(QImage::Format_RGB32);
}

// The data as a random-access buffer (piece 0) or a pipe handing over pieces.
std::unique_ptr<QIODevice> openDevice(QByteArray &data, int piece)
{
    // QBuffer works on the caller's array and not on a copy, so `data` must outlive the returned
    // device. In the tests it is a local declared before the device and is therefore destroyed
    // after it.
    std::unique_ptr<QIODevice> device;
    if (piece > 0)
        device = std::make_unique<SequentialDevice>(data, piece);
    else
        device = std::make_unique<QBuffer>(&data);
    device->open(QIODevice::ReadOnly);
    return device;
}

QImage readWithHandler(const QByteArray &data, int timeout)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    // Uses the handler directly because the converter timeout is set on the handler itself;
    // QImageReader has no such setting. A failed read gives a null image whatever the handler may
    // have put into `image`.
    EPSHandler handler;
    handler.setDevice(&buffer);
    handler.setConverterTimeout(timeout);
    QImage image;
    return handler.read(&image) ? image : QImage();
}

// The printer resolution the writer paints at, and the page of an image there.
int pdfResolution()
{
    // The PDF format is chosen before the resolution is asked for, since the answer belongs to the
    // print engine in use. Tests use the number to turn pixels into points: at 144 dpi, 300 pixels
    // are 300 * 72 / 144 = 150 points.
    QPrinter printer(QPrinter::PrinterResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    return printer.resolution();
}

QByteArray boundingBoxLine(const QByteArray &eps)
{
    // Takes the first such comment in the file, so a box given as "(atend)" would come back in
    // that form. When there is none the result is null and fails the caller's comparison.
    const qsizetype at = eps.indexOf("%%BoundingBox:");
    return at < 0 ? QByteArray() : eps.mid(at, eps.indexOf('\n', at) - at).trimmed();
}

QImage knownPicture()
{
    // hand.eps: blue field, red 10 x 8 block at the bottom left, green 20 x 4 bar at the top right.
    QImage image(40, 24, QImage::Format_RGB32);
    // PostScript measures upwards from the bottom and QPainter downwards from the top. The 8 rows
    // of the red block therefore start at 24 - 8 = 16, and the 20 columns of the green bar at 40 -
    // 20 = 20.
    image.fill(qRgb(0, 0, 255));
    QPainter painter(&image);
    painter.fillRect(0, 16, 10, 8, QColor(255, 0, 0));
    painter.fillRect(20, 0, 20, 4, QColor(0, 255, 0));
    return image;
}

// Bytes of every file below a folder.
qint64 folderBytes(const QString &path)
{
    qint64 bytes = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    // Other processes may change the folder during the walk. A file that has vanished by the time
    // its size is asked for counts as 0 bytes.
    while (it.hasNext())
        bytes += it.nextFileInfo().size();
    return bytes;
}

// Watches a folder from another thread while a read blocks this one, and
// keeps the most its files held at any one look.
class FolderWatch
{
public:
    explicit FolderWatch(const QString &path)
        : m_thread([this, path] {
            while (!m_stop.load()) {
                // A plain load, compare and store is enough because this thread alone writes
                // m_peak. The folder is looked at about every 5 ms, so a shorter peak can be
                // missed: the result is a lower bound of what the files held.
                m_peak.store(std::max(m_peak.load(), folderBytes(path)));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        })
    {
    }
    // A failed check returns from the test early. Destroying a std::thread that is still joinable
    // would end the whole process, so the thread is stopped and joined here too.
    ~FolderWatch() { stop(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's later call just reads the flag and the peak. The value is read after the join
    // and no longer changes.
    qint64 stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_peak.load();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_peak{0};
    // Must stay the last member. The thread starts running while it is being initialised and uses
    // m_stop and m_peak at once, so both have to be initialised before it.
    std::thread m_thread;
};

// Names, sizes, times and contents of every entry below a folder.
QStringList folderState(const QString &path)
{
    QStringList state;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        QFile file(info.filePath());
        const QByteArray content = info.isFile() && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // The time in milliseconds shows a file that was rewritten with the same bytes, and the
        // hex form keeps any content on one printable line for the comparison.
        state << info.filePath() + QLatin1Char(' ') + QString::number(info.size()) + QLatin1Char(' ')
                + info.lastModified().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + QString::fromLatin1(content.toHex());
    }
    // A folder is listed in no fixed order, so two lists of the same state could differ without
    // sorting.
    state.sort();
    return state;
}

// TMPDIR pointed at a fresh folder for as long as the object lives.
class TemporaryFolder
{
public:
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    // QDir::tempPath() reads TMPDIR on Unix, so temporary files made by Qt in this process go to
    // m_dir, and child processes inherit the variable. Being declared after m_dir, it is set once
    // the folder exists and restored before the folder is removed.
    ScopedEnvironment m_tmp{"TMPDIR", m_dir.path().toLocal8Bit()};
};

QImage filled(QSize size, QRgb color)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return image;
}


// Run in a child process, before any application object exists.
int capabilitiesWithoutApplication()
{
    // The exit code carries the result to applicationObjects(): 2 when the plugin does not load, 1
    // when it claims any capability, 0 when it claims none. It is asked by name without a device
    // and by content without a name.
    QImageIOPlugin *plugin = loadPlugin(QStringLiteral("eps"));
    if (!plugin)
        return 2;
    QByteArray data = plainEps("0 0 1 1");
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadWrite);
    const bool none = !plugin->capabilities(nullptr, "eps") && !plugin->capabilities(nullptr, "epsf")
        && !plugin->capabilities(&buffer, QByteArray());
    return none ? 0 : 1;
}

// Run in a child process whose application object is a QCoreApplication:
// printing and converting need no GUI.
int writeAndReadInCoreApplication(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The round trip is compared exactly, with no tolerance. The child's exit code 0 stands for
    // equal pixels.
    const QImage image = flatBands(30, 20);
    const QImage back = readImage(writeImage(image, "eps"), "eps");
    return maxChannelDifference(back, image) == 0 ? 0 : 1;
}

// Run in a child process: reads a document while gs (a stand-in) runs until
// the test kills this process.
int readUntilKilled(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    readImage(plainEps("0 0 10 10"), "eps");
    return 1;
}

// Whether the process is gone (or a zombie waiting for its reaper).
bool processGone(const QByteArray &pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid)));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray fields = stat.readAll();
    // The second field of this file is the program's name in parentheses, and the name may itself
    // hold spaces or parentheses. The last ")" is therefore the safe mark, and the state letter
    // stands two characters after it: in "123 (sleep) S 1" it is at index 10 and the S at 12.
    const qsizetype close = fields.lastIndexOf(')');
    return close >= 0 && fields.mid(close + 2, 1) == "Z";
}

} // namespace

// QtTest runs initTestCase() first and then the slots in this order, each once per row of the slot
// with the same name and "_data". A failed check returns from the slot at once, so anything
// process-wide is restored by a scoped object or before the first check that could fail.
class EpsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void capabilities_data();
    void capabilities();
    void applicationObjects_data();
    void applicationObjects();
    void probe_data();
    void probe();
    void noDeviceWarns();
    void probeAndOptionsStartNothing();
    void headerOptions_data();
    void headerOptions();
    void readFixtures_data();
    void readFixtures();
    void readSequential_data();
    void readSequential();
    void largePages_data();
    void largePages();
    void lineEnds_data();
    void lineEnds();
    void readFromDocumentStart();
    void formatErrors_data();
    void formatErrors();
    void allocationLimit();
    void gsInput_data();
    void gsInput();
    void gsFailures_data();
    void gsFailures();
    void renderedPageChecked_data();
    void renderedPageChecked();
    void postScriptLoopStopped();
    void gsEndsWithTheHost();
    void outputOfProgramDiscarded();
    void hostileDocuments_data();
    void hostileDocuments();
    void endlessPipes_data();
    void endlessPipes();
    void temporaryFilesStayInTheTemporaryFolder();
    void percentInTemporaryPathRefused();
    void writeRoundTrip_data();
    void writeRoundTrip();
    void writePageSize_data();
    void writePageSize();
    void writeFallsBackToGs_data();
    void writeFallsBackToGs();
    void writeFailures_data();
    void writeFailures();
    void writeStuckDeviceFails();
};

void EpsTest::initTestCase()
{
    realGs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    realPdftops = QStandardPaths::findExecutable(QStringLiteral("pdftops"));
    // A failure in initTestCase() keeps QtTest from running the other slots, so a machine without
    // these programs gives this one message and not a failure in test after test.
    QVERIFY2(!realGs.isEmpty() && !realPdftops.isEmpty(), "the EPS tests run gs (Ghostscript) and pdftops (Poppler)");
}

void EpsTest::capabilities_data()
{
    addCapabilityColumns();
    const int rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
    QTest::newRow("name eps") << QByteArray("eps") << int(NoDevice) << rw;
    QTest::newRow("name epsi") << QByteArray("epsi") << int(NoDevice) << rw;
    QTest::newRow("name epsf") << QByteArray("epsf") << int(NoDevice) << rw;
    // Names have to match exactly. The three lower-case names expect reading and writing, while
    // "EPS", "epsff" and "ps" expect nothing.
    QTest::newRow("name EPS") << QByteArray("EPS") << int(OwnData) << 0;
    QTest::newRow("name epsff") << QByteArray("epsff") << int(NoDevice) << 0;
    QTest::newRow("name ps on eps data") << QByteArray("ps") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void EpsTest::capabilities()
{
    checkCapabilities(QStringLiteral("eps"), plainEps("0 0 1 1"), QByteArray("\x89PNG\r\n\x1a\n", 8), "eps");
}

void EpsTest::applicationObjects_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("none: no capabilities") << "--no-application";
    QTest::newRow("core: writes and reads") << "--core-application";
}

void EpsTest::applicationObjects()
{
    QFETCH(QString, mode);
    QProcess child;
    // The child's messages go straight to this program's output, where they explain a failing exit
    // code.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {mode});
    QVERIFY(child.waitForFinished(60000));
    // Checked before the exit code because the code means nothing after a crash.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

void EpsTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");

    QTest::newRow("plain") << plainEps("0 0 1 1") << true;
    QTest::newRow("dos header") << dosEps(plainEps("0 0 1 1"), 0) << true;
    // The length 10 puts the byte of a line feed into the binary header. A probe that took the
    // header as a line of text would be cut short there.
    QTest::newRow("dos header with a line feed") << dosEps(plainEps("0 0 1 1"), 10) << true;
    QTest::newRow("dos signature alone") << QByteArray("\xC5\xD0\xD3\xC6", 4) << true;
    QTest::newRow("no line feed") << QByteArray("%!PS-Adobe-3.0") << true;
    QTest::newRow("no Adobe") << QByteArray("%!PS\n%%BoundingBox: 0 0 1 1\n") << false;
    QTest::newRow("on the second line") << QByteArray("%!\n%!PS-Adobe-3.0\n") << false;
    // The marker starts at byte 60, so its ten characters "%!PS-Adobe" end at byte 70 and do not
    // fit into the first 64 bytes.
    QTest::newRow("past 64 bytes") << QByteArray(60, ' ') + "%!PS-Adobe-3.0\n" << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void EpsTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QCOMPARE(EPSHandler::canRead(&buffer), valid);
    // The probe has to leave the position alone, because QImageReader and the later read start
    // from where the device stands.
    QCOMPARE(buffer.pos(), 0);
    QImageReader sniff(&buffer);
    QCOMPARE(sniff.format() == "eps", valid);

    // A pipe gets its bytes back.
    SequentialDevice pipe(data, 7);
    pipe.open(QIODevice::ReadOnly);
    QCOMPARE(EPSHandler::canRead(&pipe), valid);
    QCOMPARE(pipe.readAll(), data);
}

void EpsTest::noDeviceWarns()
{
    // ignoreMessage() also demands the message: the test fails if the warning does not come. The
    // handler without a device below has to refuse both reading and writing.
    QTest::ignoreMessage(QtWarningMsg, "EPSHandler::canRead() called with no device");
    QVERIFY(!EPSHandler::canRead(nullptr));
    EPSHandler handler;
    QImage image;
    QVERIFY(!handler.read(&image));
    QVERIFY(!handler.write(QImage(1, 1, QImage::Format_RGB32)));
}

void EpsTest::probeAndOptionsStartNothing()
{
    StandIns path;
    // Both scripts do no more than leave the file "started". Its absence at the end shows that
    // probing and asking for options ran neither program.
    path.script(QStringLiteral("gs"), "/bin/touch DIR/started");
    path.script(QStringLiteral("pdftops"), "/bin/touch DIR/started");
    QImageIOPlugin *plugin = loadPlugin(QStringLiteral("eps"));
    QVERIFY(plugin);
    QByteArray data = fixture(QStringLiteral("hand.eps"));
    QBuffer buffer(&data);
    // Opened for both directions because the check below expects reading and writing to be offered
    // for this device.
    buffer.open(QIODevice::ReadWrite);
    QCOMPARE(int(plugin->capabilities(&buffer, QByteArray())), int(QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite));
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), QByteArray("eps"));
    QVERIFY(reader.canRead());
    // The options answer from the bounding box.
    QVERIFY(reader.supportsOption(QImageIOHandler::Size));
    QCOMPARE(reader.size(), QSize(40, 24));
    QCOMPARE(reader.imageFormat(), QImage::Format_RGB32);
    // The header comments' text, without the parentheses of a PostScript string.
    QCOMPARE(reader.text(QStringLiteral("Software")), QStringLiteral("Pixo make-fixtures.sh (by hand)"));
    QCOMPARE(reader.textKeys(), QStringList{QStringLiteral("Software")});
    QCOMPARE(buffer.pos(), 0);
    QVERIFY(!QFile::exists(path.path(QStringLiteral("started"))));
}

// The options come from the bounding box alone: nothing is started, the
// device stays where it was, and a page past the allocation limit still has
// its size (the read refuses it).
void EpsTest::headerOptions_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("piece"); // 0: a random-access buffer
    QTest::addColumn<QSize>("size"); // invalid: no answer

    const QByteArray hand = fixture(QStringLiteral("hand.eps"));
    QTest::newRow("plain") << hand << 0 << QSize(40, 24);
    QTest::newRow("plain, pipe") << hand << 7 << QSize(40, 24);
    QTest::newRow("dos header") << fixture(QStringLiteral("magick-dos.eps")) << 0 << QSize(37, 23);
    QTest::newRow("dos box past the section") << fixture(QStringLiteral("dos-box-past-section.eps")) << 0
                                              << QSize(40, 24);
    // The first box comment defers to the end of the file, so the size comes from the one in the
    // trailer. That one also has no space after its colon.
    QTest::newRow("box at the end")
        << QByteArray("%!PS-Adobe-3.0\n%%BoundingBox: (atend)\n%%Trailer\n%%BoundingBox:0 0 7 8\n") << 0
        << QSize(7, 8);
    // At 4 bytes a pixel this page would take 1.6 billion bytes, yet asking for its size allocates
    // no picture. formatErrors() checks that a page past the limit is refused when read.
    QTest::newRow("past the allocation limit") << plainEps("0 0 20000 20000") << 0 << QSize(20000, 20000);
    QTest::newRow("no bounding box") << QByteArray("%!PS-Adobe-3.0\nshowpage\n") << 0 << QSize();
    QTest::newRow("empty box") << plainEps("0 0 0 0") << 0 << QSize();
    QTest::newRow("not eps") << QByteArray("GIF89a") << 0 << QSize();
}

void EpsTest::headerOptions()
{
    QFETCH(QByteArray, data);
    QFETCH(int, piece);
    QFETCH(QSize, size);

    StandIns path;
    path.script(QStringLiteral("gs"), "/bin/touch DIR/started");
    const std::unique_ptr<QIODevice> device = openDevice(data, piece);
    QImageReader reader(device.get(), "eps");
    QCOMPARE(reader.size(), size);
    QVERIFY(!QFile::exists(path.path(QStringLiteral("started"))));
    QCOMPARE(device->pos(), 0);
    // For a pipe this is the check that counts, since pos() is 0 on any sequential device. Reading
    // the whole document back shows that the bytes used for the size were not consumed.
    QCOMPARE(device->readAll(), data);
}

void EpsTest::readFixtures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::newRow("by hand") << "hand" << QSize(40, 24);
    QTest::newRow("gs eps2write") << "gs-eps2write" << QSize(60, 30);
    QTest::newRow("ImageMagick") << "magick" << QSize(37, 23);
    QTest::newRow("ImageMagick dos header") << "magick-dos" << QSize(37, 23);
    QTest::newRow("pdftops") << "pdftops" << QSize(50, 30);
    QTest::newRow("dos box past the section") << "dos-box-past-section" << QSize(40, 24);
}

void EpsTest::readFixtures()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QImageReader reader(QStringLiteral(PIXO_TEST_DATA "/eps/") + name + QStringLiteral(".eps"));
    QCOMPARE(reader.format(), QByteArray("eps"));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    // The options answer after the read as before it.
    QCOMPARE(reader.size(), size);
    // Our background is (255, 255, 254) where Ghostscript's PNG is white.
    const QImage expected(QStringLiteral(PIXO_TEST_DATA "/eps/") + name + QStringLiteral(".png"));
    // One step of tolerance covers the background's blue of 254 against 255.
    QVERIFY(maxChannelDifference(image, expected) <= 1);
    // The blue field covers the whole page in this picture, so no background shows and the pixels
    // must agree exactly.
    if (name == QLatin1String("hand") || name == QLatin1String("dos-box-past-section"))
        QCOMPARE(maxChannelDifference(image, knownPicture()), 0);
}

void EpsTest::readSequential_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("piece");
    for (const char *name : {"hand", "magick-dos", "pdftops"}) {
        // One byte a read splits each keyword and number, 7 bytes splits the ten characters of
        // "%!PS-Adobe", and 100 bytes ends reads in the middle of lines.
        for (int piece : {1, 7, 100})
            QTest::addRow("%s, %d bytes a read", name, piece) << QString::fromLatin1(name) << piece;
    }
}

void EpsTest::readSequential()
{
    QFETCH(QString, name);
    QFETCH(int, piece);
    SequentialDevice pipe(fixture(name + QStringLiteral(".eps")), piece);
    pipe.open(QIODevice::ReadOnly);
    QImageReader reader(&pipe, "eps");
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QVERIFY(maxChannelDifference(image, QImage(QStringLiteral(PIXO_TEST_DATA "/eps/") + name + QStringLiteral(".png"))) <= 1);
}

// Pages that take gs real memory still read under its memory limit.
void EpsTest::largePages_data()
{
    QTest::addColumn<QByteArray>("eps");
    QTest::addColumn<QImage>("expected");

    const QImage photo = photoLike(2000, 2000, false);
    QByteArray ppm;
    QBuffer buffer(&ppm);
    buffer.open(QIODevice::WriteOnly);
    photo.save(&buffer, "ppm");
    QTest::newRow("ImageMagick, 2000x2000 photo")
        << runMagick({QStringLiteral("ppm:-"), QStringLiteral("eps:-")}, ppm) << photo;
    // As a raw pixmap of 3 bytes a pixel this page is 48 million bytes, all of which have to pass
    // through gs's output file.
    QTest::newRow("4000x4000 page")
        << plainEps("0 0 4000 4000", "0 0 1 setrgbcolor 0 0 4000 4000 rectfill showpage\n")
        << filled(QSize(4000, 4000), qRgb(0, 0, 255));
}

void EpsTest::largePages()
{
    QFETCH(QByteArray, eps);
    QFETCH(QImage, expected);
    // An empty document would otherwise look like a failed read. runMagick() gave no data in that
    // case.
    QVERIFY2(!eps.isEmpty(), "needs ImageMagick");
    const QImage image = readWithHandler(eps, EPSHandler::DefaultConverterTimeout);
    QCOMPARE(image.size(), expected.size());
    QCOMPARE(maxChannelDifference(image, expected), 0);
}

void EpsTest::lineEnds_data()
{
    QTest::addColumn<QByteArray>("end");
    QTest::addColumn<int>("piece"); // 0: a random-access buffer
    for (const char *end : {"\n", "\r", "\r\n"}) {
        // Builds a readable row name, since control characters would spoil the test's output:
        // "\r\n" becomes "CRLF".
        const QByteArray name = QByteArray(end).replace('\r', "CR").replace('\n', "LF");
        for (int piece : {0, 1, 5})
            QTest::addRow("%s, %d", name.constData(), piece) << QByteArray(end) << piece;
    }
}

void EpsTest::lineEnds()
{
    // DSC lets lines end in CR alone (old Mac files) or CR LF, as gs reads them.
    QFETCH(QByteArray, end);
    QFETCH(int, piece);
    // The fixture's line feeds are replaced throughout. With pieces of one byte, CR and LF of the
    // same line end arrive in separate reads and must still count as one line end.
    QByteArray data = fixture(QStringLiteral("hand.eps")).replace("\n", end);
    const std::unique_ptr<QIODevice> device = openDevice(data, piece);
    QImageReader reader(device.get(), "eps");
    QCOMPARE(maxChannelDifference(reader.read(), knownPicture()), 0);
}

void EpsTest::readFromDocumentStart()
{
    // The document starts where the device stands, not at position 0; the DOS
    // offset counts from there too.
    const QByteArray hand = fixture(QStringLiteral("hand.eps"));
    for (const QByteArray &eps : {hand, dosEps(hand, qint32(hand.size()), "TIFF preview")}) {
        QByteArray data = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 3 3\nshowpage\n" + eps;
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        // The position is now the first byte of the second document. The one in front has a 3 x 3
        // box, so a read that went back to 0 would give a 3 x 3 picture and fail the comparison.
        buffer.seek(data.size() - eps.size());
        QImageReader reader(&buffer, "eps");
        QCOMPARE(maxChannelDifference(reader.read(), knownPicture()), 0);
    }
}

void EpsTest::formatErrors_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("message");

    const QByteArray ps = plainEps("0 0 2 2");
    const QByteArray magic("\xC5\xD0\xD3\xC6", 4);
    QTest::newRow("empty") << QByteArray() << "EPS file has less than 2 bytes.";
    QTest::newRow("1 byte") << QByteArray("%") << "EPS file has less than 2 bytes.";
    QTest::newRow("foreign") << QByteArray("GIF89a") << "not an EPS file!";
    QTest::newRow("dos 2 bytes") << magic.left(2) << "potential MS-DOS EPS file has less than 4 bytes.";
    QTest::newRow("dos wrong magic") << QByteArray("\xC5\xD0\xD3\xC7", 4) + ps << "wrong magic for potential MS-DOS EPS file!";
    // The data ends inside the 4 bytes of the offset, and in the next row before the 4 bytes of
    // the length, so each field's own message is checked.
    QTest::newRow("dos no offset") << magic + "\x1e\0" << "cannot read offset of MS-DOS EPS file";
    QTest::newRow("dos no size") << magic + le32(30) + "\0" << "cannot read size of MS-DOS EPS file";
    QTest::newRow("dos negative offset") << dosEps(ps, 0, {}, -4) << "cannot seek in MS-DOS EPS file";
    QTest::newRow("dos offset past end") << dosEps(ps, 0, {}, 4000) << "PostScript code has less than 2 bytes.";
    // Offset 0 points at the binary signature itself, which does not begin with "%!".
    QTest::newRow("dos offset at the header") << dosEps(ps, 0, {}, 0)
                                              << "supposed Postscript code of a MS-DOS EPS file doe not start with %!.";
    QTest::newRow("no bounding box") << QByteArray("%!PS-Adobe-3.0\nshowpage\n") << "no bounding box found!";
    QTest::newRow("only atend") << plainEps("(atend)") << "no bounding box found!";
    // Once the header comments have ended, a box in the body does not count, as it could belong to
    // a document embedded there. The row after this checks the same for lines that end in CR.
    QTest::newRow("box after the header comments")
        << QByteArray("%!PS-Adobe-3.0\n%%EndComments\n%%BoundingBox: 0 0 2 2\nshowpage\n") << "no bounding box found!";
    QTest::newRow("box after the header comments, CR")
        << QByteArray("%!PS-Adobe-3.0\r%%EndComments\r%%BoundingBox: 0 0 2 2\rshowpage\r") << "no bounding box found!";
    QTest::newRow("three numbers") << plainEps("0 0 10") << "no bounding box found!";
    QTest::newRow("no box in or past the dos section")
        << dosEps("%!PS-Adobe-3.0\nshowpage\n", 24, "TIFF\n%%EOF\n") << "no bounding box found!";
    const char *unusable = "bounding box gives no usable page";
    QTest::newRow("empty box") << plainEps("0 0 0 0") << unusable;
    // A width of 0.9 points leaves no whole point, so the page would have no columns.
    QTest::newRow("under a point") << plainEps("0 0 0.9 10") << unusable;
    QTest::newRow("upside down") << plainEps("0 50 10 0") << unusable;
    QTest::newRow("nan") << plainEps("0 0 nan 10") << unusable;
    QTest::newRow("inf") << plainEps("0 0 inf 10") << unusable;
    QTest::newRow("beyond int") << plainEps("3e9 0 3e9 10") << unusable;
    // 1e39 is larger than a float can hold (about 3.4e38), so the comment is not taken as a box at
    // all. The row above differs: 3e9 is still a valid float, and the box is found but refused.
    QTest::newRow("beyond float") << plainEps("0 0 1e39 10") << "no bounding box found!";
    QTest::newRow("wider than the cap") << plainEps("0 0 32768 1") << unusable;
    // Each side is within the cap that the row above passes by one, but together they need 32767 *
    // 32767 * 4 bytes, about 4.3 billion. The area has to be checked as well as the sides.
    QTest::newRow("past the allocation limit") << plainEps("0 0 32767 32767") << unusable;
}

void EpsTest::formatErrors()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, message);

    // Each fault is found before anything is started.
    StandIns path;
    path.script(QStringLiteral("gs"), "/bin/touch DIR/started");
    // Switches on the plugin's debug messages so that the reason for the refusal can be matched.
    // The rule is cleared before the first check, as a failed check would return and leave it on
    // for the later tests.
    QLoggingCategory::setFilterRules(QStringLiteral("nv.imageformats.plugins.eps.debug=true"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    const QImage image = readImage(data, "eps");
    QLoggingCategory::setFilterRules(QString());
    QVERIFY(image.isNull());
    QVERIFY(!QFile::exists(path.path(QStringLiteral("started"))));

    // The same fault has to be found through a pipe. Pieces of 3 bytes split the signature of 4.
    SequentialDevice pipe(data, 3);
    pipe.open(QIODevice::ReadOnly);
    QVERIFY(QImageReader(&pipe, "eps").read().isNull());
    QVERIFY(!QFile::exists(path.path(QStringLiteral("started"))));
}

void EpsTest::allocationLimit()
{
    // 500 x 500 at 4 bytes a pixel fits 1 MB; 520 x 520 does not, and gs is not asked.
    const int limit = QImageReader::allocationLimit();
    // The limit holds for the whole process, in megabytes. 500 * 500 * 4 is 1,000,000 bytes, under
    // the 1,048,576 of one megabyte; 520 * 520 * 4 is 1,081,600 and over it.
    QImageReader::setAllocationLimit(1);
    const QImage fits = readImage(plainEps("0 0 500 500"), "eps");
    StandIns path;
    path.script(QStringLiteral("gs"), "/bin/touch DIR/started");
    const QImage refused = readImage(plainEps("0 0 520 520"), "eps");
    QImageReader::setAllocationLimit(limit);
    QCOMPARE(fits.size(), QSize(500, 500));
    QVERIFY(refused.isNull());
    QVERIFY(!QFile::exists(path.path(QStringLiteral("started"))));
}

void EpsTest::gsInput_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("piece"); // 0: a random-access buffer
    QTest::addColumn<QString>("size");
    QTest::addColumn<QByteArray>("expected"); // what reaches gs's standard input

    const QByteArray zero = plainEps("0 0 100 50");
    QTest::newRow("integer box") << zero << 0 << "-g100x50" << "\n0 0 translate\n" + zero;
    // Fractions are cut off each corner: 10.7 and 110.9 become 10 and 110, 20.2 and 70.5 become 20
    // and 70. The page is thus 100 x 50, moved by -10 and -20.
    const QByteArray fraction = plainEps("10.7 20.2 110.9 70.5");
    QTest::newRow("fractional box") << fraction << 0 << "-g100x50" << "\n-10 -20 translate\n" + fraction;
    // Cutting goes towards zero, so -5.5 becomes -5 and the width is 10 + 5 = 15. The height is 10
    // + 3 = 13, and the corner is moved up and right by 5 and 3.
    const QByteArray negative = plainEps("-5.5 -3 10 10");
    QTest::newRow("negative corner") << negative << 0 << "-g15x13" << "\n5 3 translate\n" + negative;
    const QByteArray atend = "%!PS-Adobe-3.0\n%%BoundingBox: (atend)\n%%Trailer\n%%BoundingBox:0 0 7 8\n";
    QTest::newRow("box at the end") << atend << 0 << "-g7x8" << "\n0 0 translate\n" + atend;
    QTest::newRow("box at the end, pipe") << atend << 5 << "-g7x8" << "\n0 0 translate\n" + atend;
    // Past the header comments only the trailer's box counts, not an embedded document's.
    const QByteArray embedded = "%!PS-Adobe-3.0\r\n%%BoundingBox: (atend)\r\n%%EndComments\r\n%%BeginDocument: x.eps\r\n"
                                "%%BoundingBox: 0 0 2 3\r\n%%EndDocument\r\n%%Trailer\r\n%%BoundingBox: 1 1 6 9\r\n";
    // The trailer's box 1 1 6 9 gives 5 x 8 points and a move by -1. Had the embedded document's
    // box counted, the size would have been 2 x 3.
    QTest::newRow("box at the end, embedded box first") << embedded << 0 << "-g5x8" << "\n-1 -1 translate\n" + embedded;
    QTest::newRow("box at the end, embedded box first, pipe")
        << embedded << 3 << "-g5x8" << "\n-1 -1 translate\n" + embedded;
    const QByteArray mac = "%!PS-Adobe-2.0 EPSF-2.0\r%%Creator: old\r%%BoundingBox: 0 0 9 4\r%%EndComments\rshowpage\r";
    QTest::newRow("CR line ends") << mac << 0 << "-g9x4" << "\n0 0 translate\n" + mac;

    // A DOS section whose length ends inside a block: exactly that many bytes.
    QByteArray big = plainEps("0 0 4 4");
    // Numbered lines make each stretch of the document different, so a block that is lost,
    // repeated or out of order shows in the comparison.
    for (int i = 0; big.size() < 200000; ++i)
        big += "% filler line " + QByteArray::number(i) + '\n';
    const QByteArray dos = dosEps(big, 150001, "TIFF");
    for (int piece : {0, 1000, 4099})
        QTest::addRow("dos length 150001, pieces %d", piece) << dos << piece << "-g4x4" << "\n0 0 translate\n" + big.left(150001);
    // A length of 0 means that the section runs to the end of the file, so the bytes after the
    // PostScript reach gs too.
    QTest::newRow("dos length 0") << dosEps(big, 0, "TIFF") << 0 << "-g4x4" << "\n0 0 translate\n" + big + "TIFF";
    // The length claims more than the file holds. What is there is passed on, and the read does
    // not fail for the rest.
    QTest::newRow("dos length past the end") << dosEps(big, 300000) << 7 << "-g4x4" << "\n0 0 translate\n" + big;
    // A section without a box: the first box after it counts, and only the
    // section reaches gs.
    const QByteArray section = "%!PS-Adobe-3.0\n%%EndComments\nshowpage\n";
    // The first box comment past the section is "(atend)" and has no numbers, so the search goes
    // on to the next one, 2 x 3 points.
    const QByteArray trailer = "%%Trailer\n%%BoundingBox: (atend)\n%%BoundingBox: 0 0 2 3\n%%EOF\nTIFF";
    for (int piece : {0, 5})
        QTest::addRow("box past the dos section, pieces %d", piece)
            << dosEps(section, section.size(), trailer) << piece << "-g2x3" << "\n0 0 translate\n" + section;
    // A box inside the section wins over one behind it: 4 x 4 and not 9 x 9.
    const QByteArray boxed = plainEps("0 0 4 4");
    QTest::newRow("box in the dos section and past it")
        << dosEps(boxed, boxed.size(), "%%BoundingBox: 0 0 9 9\n") << 0 << "-g4x4" << "\n0 0 translate\n" + boxed;
}

void EpsTest::gsInput()
{
    QFETCH(QByteArray, data);
    QFETCH(int, piece);
    QFETCH(QString, size);
    QFETCH(QByteArray, expected);

    StandIns path;
    // Writes each argument on a line of its own and copies standard input to a file. It exits
    // normally but makes no page, which is why the read below must fail.
    path.script(QStringLiteral("gs"), "printf '%s\\n' \"$@\" > DIR/args\nexec /bin/cat > DIR/stdin");
    const std::unique_ptr<QIODevice> device = openDevice(data, piece);
    QImageReader reader(device.get(), "eps");
    QVERIFY(reader.read().isNull()); // the stand-in renders nothing
    QCOMPARE(path.read(QStringLiteral("stdin")), expected);

    const QStringList args = QString::fromLocal8Bit(path.read(QStringLiteral("args"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The output file and the 13 arguments listed below. Checked first, so that args[0] exists
    // when the next lines use it.
    QCOMPARE(args.size(), 14);
    QVERIFY(args[0].startsWith(QStringLiteral("-sOutputFile=/")));
    // gs expands "%" in an output file name, for example "%d" into the page number, and would then
    // write to a file of another name.
    QVERIFY(!args[0].contains(QLatin1Char('%')));
    // The code before "-_" paints the background ahead of the document, with its blue at 254 of
    // 255. The code after it shows the page when the document itself never called showpage, which
    // is when the page count is still 0.
    QCOMPARE(args.mid(1), QStringList({
        QStringLiteral("-q"), size, QStringLiteral("-dSAFER"), QStringLiteral("-dNOPAUSE"),
        QStringLiteral("-dFIXEDRESOLUTION"), QStringLiteral("-dLastPage=1"), QStringLiteral("-sBandListStorage=memory"),
        QStringLiteral("-sDEVICE=ppmraw"), QStringLiteral("-c"),
        QStringLiteral("0 0 moveto 1000 0 lineto 1000 1000 lineto 0 1000 lineto 1 1 254 255 div setrgbcolor fill 0 0 0 setrgbcolor"),
        QStringLiteral("-_"), QStringLiteral("-c"),
        QStringLiteral("currentpagedevice /PageCount get 0 eq { showpage } if quit")}));
}

void EpsTest::gsFailures_data()
{
    QTest::addColumn<QByteArray>("gs"); // empty: no gs at all
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("warning"); // a pattern; empty: none

    const QByteArray eps = fixture(QStringLiteral("hand.eps"));
    QByteArray big = eps;
    while (big.size() < 4 * 1024 * 1024)
        big += QByteArray(1023, ' ') + '\n';
    QTest::newRow("missing") << QByteArray() << eps << "^Couldn't find gs exectuable \\(from GhostScript\\) in PATH\\.$";
    QTest::newRow("does not start") << QByteArray("#!/nonexistent/interpreter") << eps
                                    << "^Reading EPS files requires gs \\(from GhostScript\\)$";
    QTest::newRow("exits 1") << QByteArray("/bin/cat >/dev/null; exit 1") << eps << "";
    QTest::newRow("crashes") << QByteArray("kill -SEGV $$") << eps << "";
    QTest::newRow("exits at once, input pending") << QByteArray("exit 0") << big << "";
    // Takes all the input first, so the stall comes after the document was handed over. `exec`
    // makes the sleep take over the shell's process, and stopping gs then stops the sleep itself.
    QTest::newRow("stalls") << QByteArray("/bin/cat >/dev/null; exec /bin/sleep 30") << eps
                            << "^gs did not finish within 1000 ms; stopped it$";
    QTest::newRow("stalls without reading") << QByteArray("exec /bin/sleep 30") << big
                                            << "^gs did not finish within 1000 ms; stopped it$";
}

void EpsTest::gsFailures()
{
    QFETCH(QByteArray, gs);
    QFETCH(QByteArray, data);
    QFETCH(QString, warning);

    StandIns path;
    if (!gs.isEmpty())
        path.script(QStringLiteral("gs"), gs);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    // From here on a warning other than the one announced above fails the test. Rows with an empty
    // pattern therefore demand that the read fails silently.
    QTest::failOnWarning();
    QVERIFY(readWithHandler(data, 1000).isNull());
}

void EpsTest::renderedPageChecked_data()
{
    QTest::addColumn<QByteArray>("page"); // what the stand-in gs writes, by shell commands
    QTest::addColumn<bool>("valid");

    // hand.eps has a 40 x 24 box.
    QTest::newRow("the box, raw") << QByteArray("printf 'P6\\n# gs\\n40 24\\n255\\n'; /usr/bin/head -c 2880 /dev/zero") << true;
    // This body and those below have the full length their own headers ask for: 80 * 48 * 3 =
    // 11520, 20 * 24 * 3 = 1440, 960 text lines for 40 * 24 pixels and 40 * 24 * 6 = 5760. Each
    // page is complete and has to be refused for its size or kind.
    QTest::newRow("larger than the box") << QByteArray("printf 'P6\\n80 48\\n255\\n'; /usr/bin/head -c 11520 /dev/zero") << false;
    QTest::newRow("smaller than the box") << QByteArray("printf 'P6\\n20 24\\n255\\n'; /usr/bin/head -c 1440 /dev/zero") << false;
    QTest::newRow("ASCII") << QByteArray("printf 'P3\\n40 24\\n255\\n'; /usr/bin/yes '0 0 0' | /usr/bin/head -n 960") << false;
    QTest::newRow("16 bits a channel") << QByteArray("printf 'P6\\n40 24\\n65535\\n'; /usr/bin/head -c 5760 /dev/zero") << false;
    // gs is stopped where the file passes the page's size and some headroom.
    QTest::newRow("written without end") << QByteArray("printf 'P6\\n40 24\\n255\\n'; exec /bin/cat /dev/zero") << false;
}

void EpsTest::renderedPageChecked()
{
    QFETCH(QByteArray, page);
    QFETCH(bool, valid);
    StandIns path;
    // Cuts the option's name off the first argument to get the page file's path, so the output
    // file has to stay the first argument, as gsInput() checks.
    path.script(QStringLiteral("gs"), "out=${1#-sOutputFile=}\n/bin/cat >/dev/null\n{ " + page + "; } > \"$out\"");
    TemporaryFolder tmp;
    // Declared after the folder, so on an early return the watching thread ends before the folder
    // is deleted.
    FolderWatch watch(tmp.path());
    const QImage image = readImage(fixture(QStringLiteral("hand.eps")), "eps");
    // The page itself is 2880 bytes. The bound is there for the row written without end, where gs
    // has to be stopped long before the converter's timeout would let the file grow large.
    QVERIFY(watch.stop() < 4 * 1024 * 1024);
    if (valid)
        QCOMPARE(maxChannelDifference(image, filled(QSize(40, 24), qRgb(0, 0, 0))), 0);
    else
        QVERIFY(image.isNull());
}

void EpsTest::postScriptLoopStopped()
{
    // Real gs on a program that never ends.
    QTest::ignoreMessage(QtWarningMsg, "gs did not finish within 1000 ms; stopped it");
    QVERIFY(readWithHandler(plainEps("0 0 10 10", "{ } loop\n"), 1000).isNull());
}

void EpsTest::gsEndsWithTheHost()
{
    StandIns path;
    // The pid is written to another name and then moved, so the polling loop cannot read half a
    // number. `exec` keeps the pid for the sleep, which makes it the very process the host
    // started.
    path.script(QStringLiteral("gs"), "echo $$ > DIR/pid.part && /bin/mv DIR/pid.part DIR/pid\nexec /bin/sleep 60");
    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    host.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--read-until-killed")});
    QVERIFY(host.waitForStarted());
    QByteArray pid;
    for (QDeadlineTimer deadline(30000); pid.isEmpty() && !deadline.hasExpired(); QTest::qWait(20))
        pid = path.read(QStringLiteral("pid")).trimmed();
    QVERIFY2(!pid.isEmpty(), "gs never started");
    // Ends the sleep also when a check below fails and returns early; otherwise it could run on
    // for up to 60 seconds.
    const auto stopGs = qScopeGuard([&pid] { ::kill(pid_t(pid.toInt()), SIGKILL); });
    // On Unix this sends SIGKILL, which gives the host no chance to run any code of its own. The
    // end of gs has to come about without the host's help.
    host.kill();
    QVERIFY(host.waitForFinished());
    // gs ends shortly after the host, not at the same moment, so this polls. Ten seconds is well
    // short of the 60 the sleep would last.
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
}

void EpsTest::outputOfProgramDiscarded()
{
    // 40 MB printed to standard output neither stall gs nor end up anywhere:
    // the host's memory does not grow with it.
    const QByteArray eps = fixture(QStringLiteral("hand.eps")).replace(
        "showpage", "1 1 1000000 { pop (0123456789012345678901234567890123456789\\n) print } for showpage");
    // The peak is reset right before the read, so the growth belongs to this read and not to an
    // earlier test with large pictures.
    resetPeakMemory();
    const qint64 before = peakMemoryKb();
    const QImage image = readWithHandler(eps, 60000);
    const qint64 growth = peakMemoryKb() - before;
    QCOMPARE(maxChannelDifference(image, knownPicture()), 0);
    // The program prints a million lines of 41 bytes, about 41 MB. If the host kept them, the
    // growth would pass this bound of 16 MB.
    QVERIFY2(growth < 16 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 kB").arg(growth)));
}

void EpsTest::hostileDocuments_data()
{
    QTest::addColumn<QByteArray>("box");
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<bool>("image"); // true: the box filled red; false: red or nothing

    // Each program paints its box red first; OUTSIDE stands for a folder outside
    // gs's, holding TARGET and SECRET.
    const QByteArray red = "1 0 0 setrgbcolor -10 -10 2000 2000 rectfill\n";
    // If gs followed the document here, 100 points at 7200 dpi would be 10000 pixels a side. The
    // picture must still be 100 x 100.
    QTest::newRow("resolution 7200 dpi")
        << QByteArray("0 0 100 100") << "<< /HWResolution [7200 7200] >> setpagedevice\n" + red + "showpage\n" << true;
    QTest::newRow("resolution 1440 dpi, 10x10 box")
        << QByteArray("0 0 10 10") << "<< /HWResolution [1440 1440] >> setpagedevice\n" + red + "showpage\n" << true;
    QTest::newRow("page size changed")
        << QByteArray("0 0 10 10") << "<< /PageSize [2000 2000] >> setpagedevice\n" + red + "showpage\n" << true;
    // The first page alone counts. The other 299 must neither replace it nor keep the read from
    // ending in time.
    QTest::newRow("300 pages")
        << QByteArray("0 0 1000 1000") << red + "showpage 299 { " + red + " showpage } repeat\n" << true;
    QTest::newRow("300 pages, each after setpagedevice")
        << QByteArray("0 0 1000 1000") << "300 { << >> setpagedevice " + red + " showpage } repeat\n" << false;
    const QByteArray text40 = "(0123456789012345678901234567890123456789)";
    QTest::newRow("400 MB into a temporary file")
        << QByteArray("0 0 10 10")
        << red + "null (w) .tempfile /f exch def pop 10000000 { f " + text40 + " writestring } repeat f closefile showpage\n"
        << false;
    // `stopped` catches the error that ends one file, and the outer loop opens the next. An error
    // inside the document is therefore not enough to end it.
    QTest::newRow("temporary files without end")
        << QByteArray("0 0 10 10")
        << red + "{ { null (w) .tempfile /f exch def pop { f " + text40 + " writestring } loop } stopped pop } loop\n"
        << false;
    QTest::newRow("temporary file in another folder")
        << QByteArray("0 0 10 10") << red + "(OUTSIDE/gs) (w) .tempfile closefile pop showpage\n" << false;
    QTest::newRow("the page file written without end")
        << QByteArray("0 0 10 10")
        << red + "currentpagedevice /OutputFile get (w) file /f exch def { f " + text40 + " writestring } loop\n" << false;
    QTest::newRow("messages without end")
        << QByteArray("0 0 10 10") << red + "(%stderr) (w) file /f exch def { f " + text40 + " writestring } loop\n" << false;
    QTest::newRow("endless loop") << QByteArray("0 0 10 10") << red + "{ } loop\n" << false;
    QTest::newRow("endless loop, errors caught")
        << QByteArray("0 0 10 10") << red + "{ { (OUTSIDE/NEW) (w) file } stopped pop } loop\n" << false;
    QTest::newRow("write a new file")
        << QByteArray("0 0 10 10") << red + "(OUTSIDE/NEW) (w) file dup (written) writestring closefile showpage\n" << false;
    QTest::newRow("overwrite a file")
        << QByteArray("0 0 10 10") << red + "(OUTSIDE/TARGET) (w) file dup (written) writestring closefile showpage\n" << false;
    QTest::newRow("delete a file") << QByteArray("0 0 10 10") << red + "(OUTSIDE/TARGET) deletefile showpage\n" << false;
    QTest::newRow("rename a file")
        << QByteArray("0 0 10 10") << red + "(OUTSIDE/TARGET) (OUTSIDE/OTHER) renamefile showpage\n" << false;
    QTest::newRow("read a file")
        << QByteArray("0 0 10 10")
        << red + "(OUTSIDE/SECRET) (r) file pop 0 1 0 setrgbcolor 0 0 10 10 rectfill showpage\n" << false;
    QTest::newRow("run a command through a pipe")
        << QByteArray("0 0 10 10") << red + "(%pipe%/bin/touch OUTSIDE/PIPED) (w) file closefile showpage\n" << false;
}

void EpsTest::hostileDocuments()
{
    QFETCH(QByteArray, box);
    QFETCH(QByteArray, program);
    QFETCH(bool, image);

    QTemporaryDir outside;
    for (const char *name : {"TARGET", "SECRET"}) {
        QFile file(outside.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept\n");
    }
    program.replace("OUTSIDE", outside.path().toLocal8Bit());
    // Each file was closed at the end of its round, so this records the finished contents. A file
    // the document creates, changes, renames or removes in this folder makes the second list
    // differ.
    const QStringList before = folderState(outside.path());
    const QStringList values = QString::fromLatin1(box).split(QLatin1Char(' '));
    const QSize size(values[2].toInt() - values[0].toInt(), values[3].toInt() - values[1].toInt());

    // Made after `outside`, so that folder does not lie inside the watched one and is not counted.
    TemporaryFolder tmp;
    QByteArray data = plainEps(box, program);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "eps");
    QElapsedTimer clock;
    clock.start();
    FolderWatch watch(tmp.path());
    const QImage result = reader.read();
    const qint64 folderPeak = watch.stop();

    // A viewer is held a few seconds at most, never the minute of old.
    QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
    // gs's folder holds the page and a megabyte of messages at most, and goes.
    QVERIFY2(folderPeak < qint64(size.width()) * size.height() * 3 + 4 * 1024 * 1024,
             qPrintable(QStringLiteral("gs's folder held %1 bytes").arg(folderPeak)));
    QCOMPARE(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());
    QCOMPARE(folderState(outside.path()), before);
    // A null result is accepted where the row allows it, but a picture has to be entirely red. The
    // row that reads SECRET paints green once the file has opened, so success there would show.
    if (image || !result.isNull())
        QCOMPARE(maxChannelDifference(result, filled(size, qRgb(255, 0, 0))), 0);
}

void EpsTest::endlessPipes_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<qint64>("zeros"); // -1: without end

    const QByteArray hand = fixture(QStringLiteral("hand.eps"));
    QTest::newRow("a document, then 2 GB of zeros") << hand << qint64(2) * 1024 * 1024 * 1024;
    QTest::newRow("a document, then zeros without end") << hand << qint64(-1);
    QTest::newRow("300 MB without a box") << QByteArray("%!PS-Adobe-3.0 EPSF-3.0\n") << qint64(300) * 1024 * 1024;
    QTest::newRow("no box, without end") << QByteArray("%!PS-Adobe-3.0 EPSF-3.0\n") << qint64(-1);
    QTest::newRow("box at the end, without end")
        << QByteArray("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%EndComments\n") << qint64(-1);
    QTest::newRow("dos section without a box, then zeros without end")
        << dosEps("%!PS-Adobe-3.0\nshowpage\n", 24) << qint64(-1);
}

void EpsTest::endlessPipes()
{
    QFETCH(QByteArray, prefix);
    QFETCH(qint64, zeros);

    // Under Qt's default allocation limit.
    SequentialDevice pipe(prefix, 64 * 1024, -1, zeros);
    pipe.open(QIODevice::ReadOnly);
    QImageReader reader(&pipe, "eps");
    resetPeakMemory();
    const qint64 before = peakMemoryKb();
    const QImage image = reader.read();
    const qint64 growth = peakMemoryKb() - before;
    // Far below the 2 GB of the first row, so a read that kept the whole pipe in memory would fail
    // there.
    QVERIFY2(growth < 512 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 kB").arg(growth)));
    QVERIFY(image.isNull() || image.size() == QSize(40, 24));
}

void EpsTest::temporaryFilesStayInTheTemporaryFolder()
{
    QTemporaryDir work;
    const QString oldCurrent = QDir::currentPath();
    // A file created under a relative name would land in the current folder. The test moves to an
    // empty one, which has to be empty still at the end, and moves back before the first check
    // after the conversion.
    QVERIFY(QDir::setCurrent(work.path()));
    const QImage image = flatBands(30, 20);
    const QImage back = readImage(writeImage(image, "eps"), "eps");
    QDir::setCurrent(oldCurrent);
    QCOMPARE(maxChannelDifference(back, image), 0);
    QCOMPARE(QDir(work.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void EpsTest::percentInTemporaryPathRefused()
{
    // gs would take "%d" in its output file name for the page number.
    QTemporaryDir parent;
    const QString tmp = parent.filePath(QStringLiteral("100%d"));
    QVERIFY(QDir().mkpath(tmp));
    StandIns path;
    path.script(QStringLiteral("gs"), "/bin/touch DIR/started");
    QImage image;
    {
        const ScopedEnvironment tmpdir("TMPDIR", tmp.toLocal8Bit());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^The temporary file's name contains %, which gs would expand: .*100%d/")));
        image = readImage(fixture(QStringLiteral("hand.eps")), "eps");
    }
    QVERIFY(image.isNull());
    QVERIFY(!QFile::exists(path.path(QStringLiteral("started"))));
}

void EpsTest::writeRoundTrip_data()
{
    QTest::addColumn<QImage>("image");
    // Sides that are whole points at the printer resolution (72 dpi in Qt 6.8).
    QTest::newRow("photo 300x150") << photoLike(300, 150, false);
    QTest::newRow("bands 600x300") << flatBands(600, 300);
}

void EpsTest::writeRoundTrip()
{
    QFETCH(QImage, image);
    const QByteArray eps = writeImage(image, "eps");
    QVERIFY(eps.startsWith("%!PS-Adobe"));
    const int dpi = pdfResolution();
    // The writer takes a pixel as one dot at the printer's resolution. 300 pixels are 300 points
    // at 72 dpi and 150 at 144 dpi.
    const QByteArray box = "%%BoundingBox: 0 0 " + QByteArray::number(qRound(image.width() * 72.0 / dpi)) + ' '
        + QByteArray::number(qRound(image.height() * 72.0 / dpi));
    QCOMPARE(boundingBoxLine(eps), box);
    // Rendering at the same resolution undoes the conversion to points, so the sizes in pixels
    // must match exactly before the colours are compared.
    const QImage back = gsRender(eps, dpi);
    QCOMPARE(back.size(), image.size());
    QVERIFY2(maxChannelDifference(back, image) <= 2, qPrintable(QString::number(maxChannelDifference(back, image))));
}

void EpsTest::writePageSize_data()
{
    QTest::addColumn<QSizeF>("points");
    // One pixel, which at a printer resolution above 144 dpi would round to no page.
    QTest::newRow("1x1 pixel") << QSizeF(0.01, 0.01);
    // Close to A10 (74 x 105 points), where a fuzzy match would take A10.
    QTest::newRow("near A10") << QSizeF(73, 104);
}

void EpsTest::writePageSize()
{
    QFETCH(QSizeF, points);
    const double perPoint = pdfResolution() / 72.0;
    // 0.01 points round to 0 pixels, which is raised to 1, the smallest picture there is. At 72
    // dpi the other row gives 73 x 104 pixels.
    const QSize pixels(std::max(1, qRound(points.width() * perPoint)), std::max(1, qRound(points.height() * perPoint)));
    QImage image(pixels, QImage::Format_Mono);
    image.fill(1);
    const QByteArray eps = writeImage(image, "eps");
    // The page has the same lower bound of one point, so the smallest picture expects the box "0 0
    // 1 1".
    const QSize page(std::max(1, qRound(points.width())), std::max(1, qRound(points.height())));
    QCOMPARE(boundingBoxLine(eps),
             "%%BoundingBox: 0 0 " + QByteArray::number(page.width()) + ' ' + QByteArray::number(page.height()));
}

void EpsTest::writeFallsBackToGs_data()
{
    QTest::addColumn<QByteArray>("pdftops"); // empty: none
    QTest::newRow("no pdftops") << QByteArray();
    QTest::newRow("pdftops does not start") << QByteArray("#!/nonexistent/interpreter");
    QTest::newRow("pdftops exits 1") << QByteArray("echo STANDIN-OUTPUT; exit 1");
    QTest::newRow("pdftops writes nothing") << QByteArray("exit 0");
}

void EpsTest::writeFallsBackToGs()
{
    QFETCH(QByteArray, pdftops);
    StandIns path;
    // PATH holds nothing but this folder, so the real gs has to be linked into it for the fallback
    // to find it.
    path.real(QStringLiteral("gs"), realGs);
    if (!pdftops.isEmpty())
        path.script(QStringLiteral("pdftops"), pdftops);
    // Falling back is not worth a warning as long as one of the two programs delivers.
    QTest::failOnWarning();
    const QImage image = flatBands(300, 150);
    const QByteArray eps = writeImage(image, "eps");
    QVERIFY(eps.startsWith("%!PS-Adobe"));
    QVERIFY(!eps.contains("STANDIN-OUTPUT"));
    QVERIFY(maxChannelDifference(gsRender(eps, pdfResolution()), image) <= 2);
}

void EpsTest::writeFailures_data()
{
    QTest::addColumn<QByteArray>("pdftops"); // empty: none
    QTest::addColumn<QByteArray>("gs");
    QTest::addColumn<QString>("warning"); // a pattern

    const QString none = QStringLiteral("^Creating EPS files requires pdftops \\(from Poppler\\) or gs \\(from GhostScript\\)$");
    const QString failed = QStringLiteral("^Could not convert the image to EPS$");
    const QString stalled = QStringLiteral("^\".*/pdftops\" did not finish within 1000 ms; stopped it$");
    QTest::newRow("neither") << QByteArray() << QByteArray() << none;
    QTest::newRow("neither starts") << QByteArray("#!/nonexistent/interpreter") << QByteArray("#!/nonexistent/interpreter") << none;
    QTest::newRow("pdftops exits 1") << QByteArray("echo STANDIN-OUTPUT; exit 1") << QByteArray() << failed;
    QTest::newRow("pdftops killed") << QByteArray("echo STANDIN-OUTPUT; kill -KILL $$") << QByteArray() << failed;
    QTest::newRow("pdftops writes nothing") << QByteArray("exit 0") << QByteArray() << failed;
    QTest::newRow("both exit 1") << QByteArray("exit 1") << QByteArray("echo STANDIN-OUTPUT; exit 1") << failed;
    QTest::newRow("pdftops stalls") << QByteArray("echo STANDIN-OUTPUT; exec /bin/sleep 30") << QByteArray() << stalled;
    // Closes its standard output and then sleeps. The end of the output must not be taken for the
    // end of the program, so the timeout still has to apply.
    QTest::newRow("pdftops closes its output and stalls") << QByteArray("exec /bin/sleep 30 >&-") << QByteArray() << stalled;
}

void EpsTest::writeFailures()
{
    QFETCH(QByteArray, pdftops);
    QFETCH(QByteArray, gs);
    QFETCH(QString, warning);

    StandIns path;
    if (!pdftops.isEmpty())
        path.script(QStringLiteral("pdftops"), pdftops);
    if (!gs.isEmpty())
        path.script(QStringLiteral("gs"), gs);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    // A stopped converter brings two warnings: one that it was stopped, announced above, and then
    // the general one that the conversion failed.
    if (warning.contains(QLatin1String("stopped")))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not convert the image to EPS$")));
    QTest::failOnWarning();

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EPSHandler handler;
    handler.setDevice(&buffer);
    // Matches the 1000 ms in the expected warning and keeps the stalling rows short.
    handler.setConverterTimeout(1000);
    QVERIFY(!handler.write(flatBands(60, 30)));
    QCOMPARE(bytes, QByteArray()); // nothing partial reaches the device
}

void EpsTest::writeStuckDeviceFails()
{
    // -1 is how QIODevice reports a write error, and 0 means that a write took nothing. Both have
    // to end the writing, since a loop that tried again after 0 would not come to an end.
    for (qint64 then : {qint64(-1), qint64(0)}) {
        LimitedWriteDevice device(100, then);
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, "eps");
        QTest::ignoreMessage(QtWarningMsg, "Could not write the EPS data");
        QVERIFY(!writer.write(flatBands(60, 30)));
        QCOMPARE(device.taken, 100);
    }
}

int main(int argc, char **argv)
{
    // The switches are handled before QGuiApplication is created, because a process can have one
    // application object at a time: the first child needs none and the other two make a
    // QCoreApplication. Each child's return value becomes its exit code.
    if (argc > 1 && std::strcmp(argv[1], "--no-application") == 0)
        return capabilitiesWithoutApplication();
    if (argc > 1 && std::strcmp(argv[1], "--core-application") == 0)
        return writeAndReadInCoreApplication(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--read-until-killed") == 0)
        return readUntilKilled(argc, argv);
    QGuiApplication app(argc, argv);
    EpsTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_eps.moc"
