// The installed pixo command, run as a user would run it: from its install
// prefix, without QT_PLUGIN_PATH, and for the permission cases as a user that
// is not root (root may write anything, so it would show nothing).
#include <QColorSpace>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "testutil.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace pixotest;

namespace {

// One number serves as both user and group id. run() passes it to setpriv, while rowDir() and
// keepsExistingFile() give files to it with chown, so the user who runs the command is also the
// owner whose permission bits the tests set.
constexpr uid_t unprivileged = 65534; // nobody

using Result = CommandResult;

// Callers fill this by position, as in {args, input, outputFile, unprivileged, pluginPath}. The
// order of the fields is therefore part of the interface: swapping the two QString fields would
// still compile and would send a plug-in path to the output file.
struct Call
{
    QStringList args;
    QByteArray input;         // standard input
    QString outputFile;       // standard output into this file
    // Has an effect only when the test itself runs as root; otherwise run() starts the command as
    // the current user, who is already not root. Inside run() the plain name means the user id
    // above, and call.unprivileged means this flag.
    bool unprivileged = false; // as a user that is not root
    QString pluginPath;       // QT_PLUGIN_PATH, for test plug-ins
};

// The effective id is what the kernel goes by for file permissions, so it decides both whether the
// permission tests need another user and whether chown can work.
bool isRoot()
{
    return geteuid() == 0;
}

// The command that the unprivileged user runs: the staged one, or a copy of
// the stage where that user can reach it.
QString unprivilegedCommand = QStringLiteral(PIXO_INSTALLED_COMMAND);

// Copies files and folders, hidden ones included, under the same relative paths. It stops at the
// first failure and leaves what was copied so far. QFile::copy does not replace a file, so the
// target should be a new folder.
bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry = it.nextFileInfo();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(entry.filePath());
        // The whole condition is true on failure. A file's parent folder is made before the copy
        // because the iterator promises no order in which folders come before their contents;
        // mkpath also succeeds when the folder is already there.
        if (entry.isDir() ? !QDir().mkpath(target) : !(QDir().mkpath(QFileInfo(target).path()) && QFile::copy(entry.filePath(), target)))
            return false;
    }
    return true;
}

// The one place where a Call becomes a process. Standard output goes into Result::out unless
// outputFile sends it to a file, and dropping root's rights is done by wrapping the command line,
// so tests look the same whoever runs them.
Result run(const Call &call)
{
    QProcess process;
    QProcessEnvironment env = environmentWithoutPluginPath();
    // The variable is set just for calls that name a test plug-in folder. In the other runs the
    // command has to find its image plug-ins from its own install prefix, which is part of what is
    // tested.
    if (!call.pluginPath.isEmpty())
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), call.pluginPath);
    process.setProcessEnvironment(env);
    if (!call.outputFile.isEmpty())
        process.setStandardOutputFile(call.outputFile);
    QString program = QStringLiteral(PIXO_INSTALLED_COMMAND);
    QStringList args = call.args;
    // Becoming another user takes root. The result reads: setpriv --reuid=65534 --regid=65534
    // --clear-groups -- COMMAND ARGS. The command is prepended first and setpriv's options go
    // before it; the -- keeps setpriv from taking pixo's options as its own. Without
    // --clear-groups the process would keep root's supplementary groups, and a group permission
    // could still let it in.
    if (call.unprivileged && isRoot()) {
        args.prepend(unprivilegedCommand);
        args = QStringList{QStringLiteral("--reuid=%1").arg(unprivileged), QStringLiteral("--regid=%1").arg(unprivileged),
                           QStringLiteral("--clear-groups"), QStringLiteral("--")} +
               args;
        program = QStringLiteral("setpriv");
    }
    return runCommand(process, program, args, call.input, 120000);
}

// The plain case: no input, output captured, and the user who runs the tests, even if that is
// root. Permission tests must call run() with the flag instead.
Result pixo(const QStringList &args)
{
    return run({args, {}, {}, false, {}});
}

// A missing or unreadable file gives the same empty result as an empty file. A test that compares
// two results should know that one of them is not empty, as keepsExistingFile() checks, unless "no
// file in either case" is a result it accepts.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held. QFile buffers its writes, so without the flush a full disk could go
// unnoticed until the file is closed, after true was returned.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// The folder's entries, so that a failed write is seen to leave no temporary file.
QStringList entries(const QString &dir)
{
    // Hidden covers names that begin with a dot, a common choice for temporary files. Subfolders
    // are not listed. Sorting by name makes two lists comparable with ==, whatever order the file
    // system gives.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Decodes in the test's own process, apart from the command under test. Bringing images to one
// pixel format lets files of different kinds be compared channel by channel. A file that cannot be
// read gives a null image.
QImage decoded(const QString &path, QImage::Format format = QImage::Format_ARGB32)
{
    QImageReader reader(path);
    return reader.read().convertToFormat(format);
}

// The same for a file held in memory, such as captured standard output. There is no name to go by,
// so the format is recognised from the content.
QImage decoded(const QByteArray &bytes, QImage::Format format = QImage::Format_ARGB32)
{
    return QImage::fromData(bytes).convertToFormat(format);
}

// A run-length TGA of width x height in one colour: a few megabytes on disk,
// width * height * 4 bytes once decoded.
QByteArray flatRleTga(int width, int height)
{
    // The 18 bytes are the TGA header; bytes left at zero mean no image id, no colour map and an
    // origin of 0, 0. Width and height are 16-bit with the low byte first: 8200 becomes 8 and 32,
    // as 32 * 256 + 8 = 8200. Neither may pass 65535.
    QByteArray tga(18, '\0');
    tga[2] = 10; // run-length true colour
    tga[12] = char(width & 0xff);
    tga[13] = char(width >> 8);
    tga[14] = char(height & 0xff);
    tga[15] = char(height >> 8);
    tga[16] = 24;
    // TGA stores blue, green, red, so the colour is red 10, green 20, blue 30. It has 3 bytes to
    // match the 24 bits per pixel in the header.
    const QByteArray bgr("\x1e\x14\x0a", 3);
    QByteArray row;
    // A run packet is one byte with the high bit set and the count less one in the low seven bits,
    // then one pixel, so it covers at most 128 pixels. A width of 8200 gives 64 packets of 0xff
    // and a last one of 0x87 for the remaining 8 pixels: 65 packets, 260 bytes. No packet crosses
    // the end of a row, so the same row can be repeated.
    for (int x = 0; x < width; x += 128) {
        row += char(0x80 | (qMin(128, width - x) - 1));
        row += bgr;
    }
    // Takes the space in one go, 18 + 260 * 8200 bytes for the big image, in place of growing the
    // array as rows are added.
    tga.reserve(tga.size() + row.size() * height);
    for (int y = 0; y < height; ++y)
        tga += row;
    return tga;
}

} // namespace

// Qt Test calls initTestCase() first and then the slots in the order declared, filling each table
// from the slot of the same name with _data at its end; renaming one of a pair breaks the link.
// The data slots may use m_dir and m_bigTga because initTestCase() has run by then. Tests that
// write mostly do so in a folder from rowDir(), so rows do not see each other's files; the
// messages and big-out.png paths are shared between rows.
class InstalledCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void help_data();
    void help();
    void usageAndMessages_data();
    void usageAndMessages();
    void keepsExistingFile_data();
    void keepsExistingFile();
    void fullDevice_data();
    void fullDevice();
    void fileSizeLimit_data();
    void fileSizeLimit();
    void batchWithSharedNames_data();
    void batchWithSharedNames();
    void batchRefusesToOverwrite();
    void sequences_data();
    void sequences();
    void misbehavingSequences_data();
    void misbehavingSequences();
    void memoryLimit_data();
    void memoryLimit();
    void standardStreams();
    void debugOnlyWhenVerbose();
    void parallelBatchEqualsSerial();
    void floatImagesBecomeSrgb_data();
    void floatImagesBecomeSrgb();
    void hdrLooksLikeItsSource_data();
    void hdrLooksLikeItsSource();

private:
    QString example(const char *name) const { return QStringLiteral(PIXO_EXAMPLES "/") + QLatin1String(name); }
    QString rowDir();

    // Holds the files that the tests write and is deleted with its contents when the test object
    // goes. That is why keepsExistingFile() gives a read-only folder its write permission back.
    QTemporaryDir m_dir;
    // Written once by initTestCase() and then only read, since the rows of memoryLimit() share it.
    QString m_bigTga;
    // Empty while the command can be run without root's rights. Otherwise it holds the reason,
    // which keepsExistingFile() shows as it skips its rows.
    QString m_unprivilegedSkip;
    // Counts the folders handed out by rowDir(), so that no name is used twice in a run: row1,
    // row2 and so on.
    int m_rows = 0;
};

// Sets up what the later slots share: a temporary folder others can enter, a command the
// unprivileged user can run, and the big TGA. A check that fails here stops the whole test run, so
// a missing privilege ends in a skip reason instead.
void InstalledCommandTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFileInfo(QStringLiteral(PIXO_INSTALLED_COMMAND)).isExecutable(), "the install stage has no pixo");
    // QTemporaryDir makes a folder that its owner alone may enter. The unprivileged user has to
    // pass through it to reach its row folders and the copied stage, so the others get read and
    // enter permission, but not write.
    QVERIFY(QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                    QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                    QFileDevice::ExeGroup));
    if (isRoot()) {
        // Asking for the formats and looking for qoi shows more than that the program starts: its
        // image plug-ins must be within that user's reach too. The lambda goes through run(),
        // which reads unprivilegedCommand at the time of the call, so the same check can be
        // repeated after the path has changed.
        auto works = [] {
            const Result r = run({{QStringLiteral("formats")}, {}, {}, true, {}});
            return r.exitCode == 0 && r.out.contains("qoi");
        };
        if (!works()) {
            // The build tree may be out of that user's reach: a copy of the stage is not.
            const QString stage = QStringLiteral(PIXO_INSTALL_STAGE);
            const QString copy = m_dir.filePath(QStringLiteral("stage"));
            QVERIFY(copyTree(stage, copy));
            // Keeps the command's place within the stage: if it is bin/pixo below the stage, it
            // becomes bin/pixo below the copy. The second works() then tries this path.
            unprivilegedCommand = copy + QLatin1Char('/') + QDir(stage).relativeFilePath(QStringLiteral(PIXO_INSTALLED_COMMAND));
            if (!works())
                m_unprivilegedSkip = QStringLiteral("cannot run the installed command as user %1").arg(unprivileged);
        }
    }
    // 8200 is just large enough: 8200 * 8200 * 4 is 268,960,000 bytes, while Qt's default limit of
    // 256 MB is 256 * 1024 * 1024 = 268,435,456. A square of 8192 would land exactly on the limit
    // and not pass it.
    m_bigTga = m_dir.filePath(QStringLiteral("big.tga"));
    QVERIFY(writeBytes(m_bigTga, flatRleTga(8200, 8200)));
}

// A fresh folder for one row, which the unprivileged user owns.
QString InstalledCommandTest::rowDir()
{
    // An empty string means that the folder could not be made or given away. Ownership changes
    // only under root; otherwise the folder already belongs to the user who runs the command.
    const QString dir = m_dir.filePath(QStringLiteral("row%1").arg(++m_rows));
    if (!QDir().mkpath(dir))
        return {};
    if (isRoot() && chown(QFile::encodeName(dir).constData(), unprivileged, unprivileged) != 0)
        return {};
    return dir;
}

// The start column tells the general help from a command's own: "usage: pixo info" is not how the
// general text may begin. The row with a file before -h checks that asking for help wins over
// converting, even though an output path is lacking.
void InstalledCommandTest::help_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << QByteArray("usage: pixo");
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << QByteArray("usage: pixo");
    QTest::newRow("help") << QStringList{QStringLiteral("help")} << QByteArray("usage: pixo");
    QTest::newRow("info --help") << QStringList{QStringLiteral("info"), QStringLiteral("--help")}
                                 << QByteArray("usage: pixo info");
    QTest::newRow("convert --help") << QStringList{QStringLiteral("convert"), QStringLiteral("--help")}
                                    << QByteArray("usage: pixo convert");
    QTest::newRow("convert FILE -h") << QStringList{QStringLiteral("convert"), example("rose.qoi"), QStringLiteral("-h")}
                                     << QByteArray("usage: pixo convert");
    QTest::newRow("thumbnail --help") << QStringList{QStringLiteral("thumbnail"), QStringLiteral("--help")}
                                      << QByteArray("usage: pixo thumbnail");
    QTest::newRow("formats --help") << QStringList{QStringLiteral("formats"), QStringLiteral("--help")}
                                    << QByteArray("usage: pixo formats");
}

// Help goes to standard output with status 0, as with any tool.
void InstalledCommandTest::help()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, start);
    const Result r = pixo(args);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.startsWith(start), r.out.constData());
    // The memory limit is an option of all commands, so each of the help texts has to mention it.
    QVERIFY(r.out.contains("--max-memory"));
    QCOMPARE(r.err, QByteArray());
}

// The table fixes the meaning of the exit status: 2 for a command line that makes no sense, 1 for
// a sensible one whose work failed, 0 for success. A new row should follow this, since scripts
// rely on the difference.
void InstalledCommandTest::usageAndMessages_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("message"); // pieces of the message on standard error

    // The files are made here and not in the test because the rows hold their paths. The folder
    // itself also serves as the input that is a directory. The text file is named .png so that its
    // suffix promises an image and only its content can show otherwise.
    const QString dir = m_dir.filePath(QStringLiteral("messages"));
    QVERIFY(QDir().mkpath(dir));
    const QString notImage = dir + QStringLiteral("/notes.png");
    QVERIFY(writeBytes(notImage, "shopping list: milk, eggs\n"));
    const QString missing = dir + QStringLiteral("/missing.qoi");
    const QString out = dir + QStringLiteral("/out.png");
    const QString rose = example("rose.qoi");

    QTest::newRow("no command") << QStringList() << 2 << QStringList{QStringLiteral("usage:")};
    QTest::newRow("unknown command") << QStringList{QStringLiteral("paint")} << 2 << QStringList{QStringLiteral("paint")};
    QTest::newRow("unknown option") << QStringList{QStringLiteral("convert"), QStringLiteral("--colour"), rose, out} << 2
                                    << QStringList{QStringLiteral("--colour")};
    QTest::newRow("one path") << QStringList{QStringLiteral("convert"), rose} << 2 << QStringList{QStringLiteral("usage:")};
    QTest::newRow("bad frame") << QStringList{QStringLiteral("convert"), rose, out, QStringLiteral("--frame"), QStringLiteral("x")}
                               << 2 << QStringList{QStringLiteral("--frame")};
    QTest::newRow("bad -j") << QStringList{QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"),
                                           QStringLiteral("-j"), QStringLiteral("0"), rose}
                            << 2 << QStringList{QStringLiteral("-j")};
    QTest::newRow("output without suffix") << QStringList{QStringLiteral("convert"), rose, dir + QStringLiteral("/plain")} << 2
                                           << QStringList{QStringLiteral("plain"), QStringLiteral("--format")};
    QTest::newRow("standard output without format") << QStringList{QStringLiteral("convert"), rose, QStringLiteral("-")} << 2
                                                    << QStringList{QStringLiteral("--format")};
    QTest::newRow("missing file") << QStringList{QStringLiteral("convert"), missing, out} << 1
                                  << QStringList{missing, QStringLiteral("no such file")};
    QTest::newRow("missing file, info") << QStringList{QStringLiteral("info"), missing} << 1
                                        << QStringList{missing, QStringLiteral("no such file")};
    QTest::newRow("directory") << QStringList{QStringLiteral("convert"), dir, out} << 1
                               << QStringList{dir, QStringLiteral("is a directory")};
    QTest::newRow("directory, thumbnail") << QStringList{QStringLiteral("thumbnail"), dir, out} << 1
                                          << QStringList{dir, QStringLiteral("is a directory")};
    QTest::newRow("not an image") << QStringList{QStringLiteral("convert"), notImage, out} << 1
                                  << QStringList{notImage, QStringLiteral("not an image")};
    QTest::newRow("not an image, info") << QStringList{QStringLiteral("info"), notImage} << 1
                                        << QStringList{notImage, QStringLiteral("not an image")};
    QTest::newRow("unwritable format") << QStringList{QStringLiteral("convert"), rose, dir + QStringLiteral("/x.nosuch")} << 1
                                       << QStringList{QStringLiteral("nosuch")};
    QTest::newRow("output into a missing folder") << QStringList{QStringLiteral("convert"), rose, dir + QStringLiteral("/no/x.png")}
                                                  << 1 << QStringList{QStringLiteral("no such directory")};
    // Format names are accepted in upper case. The output has no suffix here, so the format can
    // come from the option alone.
    QTest::newRow("--format PNG") << QStringList{QStringLiteral("convert"), rose, dir + QStringLiteral("/upper"),
                                                 QStringLiteral("--format"), QStringLiteral("PNG")}
                                  << 0 << QStringList();
    QTest::newRow("--to PNG") << QStringList{QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("PNG"),
                                             QStringLiteral("--out"), dir, rose}
                              << 0 << QStringList();
}

void InstalledCommandTest::usageAndMessages()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, message);
    const Result r = pixo(args);
    QCOMPARE(r.exitCode, exitCode);
    // Rows that expect success have no pieces, so the loop does nothing for them, and the check
    // after it asks for an empty standard error. The pieces become bytes in the local encoding
    // because the captured output is bytes.
    for (const QString &piece : message)
        QVERIFY2(r.err.contains(piece.toLocal8Bit()), r.err.constData());
    if (exitCode == 0)
        QCOMPARE(r.err, QByteArray());
}

// In the last row keep.png is read-only as well, since readOnlyFolder is false, yet the message
// has to name the input.
void InstalledCommandTest::keepsExistingFile_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("readOnlyFolder"); // else the file itself is read-only
    QTest::addColumn<bool>("unreadableInput");
    QTest::newRow("convert onto a read-only file") << QStringLiteral("convert") << false << false;
    QTest::newRow("thumbnail onto a read-only file") << QStringLiteral("thumbnail") << false << false;
    QTest::newRow("convert into a read-only folder") << QStringLiteral("convert") << true << false;
    QTest::newRow("thumbnail into a read-only folder") << QStringLiteral("thumbnail") << true << false;
    QTest::newRow("convert from an unreadable file") << QStringLiteral("convert") << false << true;
}

// A write that cannot happen leaves the file that was there, and no other.
void InstalledCommandTest::keepsExistingFile()
{
    QFETCH(QString, command);
    QFETCH(bool, readOnlyFolder);
    QFETCH(bool, unreadableInput);
    if (!m_unprivilegedSkip.isEmpty())
        QSKIP(qPrintable(m_unprivilegedSkip));
    // The row's files are put in place while everything is still writable. Permissions are taken
    // away from the files first and from the folder last, because a read-only folder would refuse
    // the copies.
    const QString dir = rowDir();
    QVERIFY(!dir.isEmpty());
    const QString input = dir + QStringLiteral("/rose.qoi");
    const QString keep = dir + QStringLiteral("/keep.png");
    QVERIFY(QFile::copy(example("rose.qoi"), input));
    QVERIFY(QFile::copy(example("logo-alpha.qoi"), dir + QStringLiteral("/logo.qoi")));
    // The file to be kept shows the logo, while the command under test would write the rose. Had
    // it been replaced, its bytes would differ from before.
    QVERIFY(pixo({QStringLiteral("convert"), dir + QStringLiteral("/logo.qoi"), keep}).exitCode == 0);
    const QByteArray before = fileBytes(keep);
    QVERIFY(!before.isEmpty());
    const QFileDevice::Permissions readable = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    // An empty permission set takes reading from the owner too, which matters because the command
    // runs as the owner of the file.
    QVERIFY(QFile::setPermissions(input, unreadableInput ? QFileDevice::Permissions() : readable));
    // With a read-only folder the file itself stays writable, so that the folder alone stands in
    // the way; otherwise the folder is writable and the file is not. Each case tests one obstacle
    // on the output side.
    QVERIFY(QFile::setPermissions(keep, readOnlyFolder ? readable | QFileDevice::WriteOwner : readable));
    if (isRoot()) {
        // Handing over the files makes the owner bits set above apply to the user who runs the
        // command. Left with root, keep.png would be closed to that user even where the row means
        // it to be writable.
        for (const QString &path : {input, keep})
            QCOMPARE(chown(QFile::encodeName(path).constData(), unprivileged, unprivileged), 0);
    }
    // Reading and entering stay allowed, so files can be found and opened, but none can be
    // created, renamed or removed in the folder.
    if (readOnlyFolder)
        QVERIFY(QFile::setPermissions(dir, readable | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther));
    // Listed after the set-up, so the comparison at the end shows just what the command added or
    // removed.
    const QStringList listed = entries(dir);

    const Result r = run({{command, input, keep}, {}, {}, true, {}});
    // Comes before the checks because a failing QCOMPARE leaves the function at once. The folder
    // would then stay read-only, and without root's rights the temporary folder could not be
    // removed.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("permission denied"), r.err.constData());
    // The message must name the file that refused. encodeName gives the bytes the file system
    // uses, which is the form to look for in captured output.
    QVERIFY2(r.err.contains(QFile::encodeName(unreadableInput ? input : keep)), r.err.constData());
    QCOMPARE(fileBytes(keep), before);
    QCOMPARE(entries(dir), listed);
}

// The device has no suffix, so the convert rows name a format. The thumbnail row names none and
// must still get as far as writing: a complaint about the format would be status 2, not 1.
void InstalledCommandTest::fullDevice_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("stdoutToDevice");
    const QString rose = example("rose.qoi");
    // A small TGA fits the write buffer: only the flush can fail.
    QTest::newRow("convert to png") << QStringList{QStringLiteral("convert"), rose, QStringLiteral("/dev/full"),
                                                   QStringLiteral("--format"), QStringLiteral("png")}
                                    << false;
    QTest::newRow("convert to tga") << QStringList{QStringLiteral("convert"), rose, QStringLiteral("/dev/full"),
                                                   QStringLiteral("--format"), QStringLiteral("tga")}
                                    << false;
    QTest::newRow("thumbnail") << QStringList{QStringLiteral("thumbnail"), rose, QStringLiteral("/dev/full")} << false;
    QTest::newRow("standard output, png") << QStringList{QStringLiteral("convert"), rose, QStringLiteral("-"),
                                                         QStringLiteral("--format"), QStringLiteral("png")}
                                          << true;
    QTest::newRow("standard output, qoi") << QStringList{QStringLiteral("convert"), rose, QStringLiteral("-"),
                                                         QStringLiteral("--format"), QStringLiteral("qoi")}
                                          << true;
}

// A device that takes no byte is a failure, named, never a success.
void InstalledCommandTest::fullDevice()
{
    QFETCH(QStringList, args);
    QFETCH(bool, stdoutToDevice);
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("this system has no /dev/full");
    // Standard output is opened on the device by QProcess, so the command sees an ordinary
    // descriptor whose writes fail. No other user is needed here: /dev/full answers root with "no
    // space left" as well, because that is not a matter of permission.
    const Result r = run({args, {}, stdoutToDevice ? QStringLiteral("/dev/full") : QString(), false, {}});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("No space left on device"), r.err.constData());
    QVERIFY(r.err.contains(stdoutToDevice ? "standard output" : "/dev/full"));
}

// The two states of the target need different proof: an existing file must keep its bytes, and a
// new one must not appear at all.
void InstalledCommandTest::fileSizeLimit_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("existing");
    QTest::newRow("convert onto a file") << QStringLiteral("convert") << true;
    QTest::newRow("convert to a new file") << QStringLiteral("convert") << false;
    QTest::newRow("thumbnail onto a file") << QStringLiteral("thumbnail") << true;
}

// A file system that takes only the first bytes, as a full disk does (here a
// file-size limit, which any user may set): the failure is reported, the file
// that was there stays, and no part of a file is left.
void InstalledCommandTest::fileSizeLimit()
{
    QFETCH(QString, command);
    QFETCH(bool, existing);
    const QString dir = rowDir();
    const QString target = dir + QStringLiteral("/keep.png");
    QByteArray before;
    if (existing) {
        QCOMPARE(pixo({QStringLiteral("convert"), example("rose.qoi"), target}).exitCode, 0);
        before = fileBytes(target);
    }
    // For a new file this list is empty, for an existing one it holds keep.png alone. A temporary
    // or partial file left by the command would make the later list longer.
    const QStringList listed = entries(dir);
    // 16 KB: the 320 x 240 logo needs more as a PNG, and so does its thumbnail.
    const QString script = QStringLiteral("trap '' XFSZ; ulimit -f 16 && exec \"$0\" \"$@\"");
    QProcess process;
    process.setProcessEnvironment(environmentWithoutPluginPath());
    // With sh -c the first word after the script becomes $0 and the rest $@, so the script ends by
    // running the installed command with its arguments unchanged. The limit and the ignored XFSZ
    // signal both carry over through exec. If the signal were not ignored it would kill the
    // process at the limit; ignored, the write returns an error that the command can report. After
    // exec the exit status is the command's own.
    QStringList args{QStringLiteral("-c"), script, QStringLiteral(PIXO_INSTALLED_COMMAND), command};
    // A size of 512 is larger than the logo in both directions, so the thumbnail is not reduced to
    // a file small enough to fit the limit.
    if (command == QLatin1String("thumbnail"))
        args << QStringLiteral("-s") << QStringLiteral("512");
    process.start(QStringLiteral("sh"), args << example("logo-alpha.qoi") << target);
    QVERIFY(process.waitForFinished(60000));
    const QByteArray err = process.readAllStandardError();
    // Asks first that the command ended by itself. A process killed by a signal has no exit status
    // worth comparing.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    // Two messages are right. A write that crosses the limit may store some bytes and report a
    // short count, and a write that starts at the limit fails with "File too large". Which one
    // comes first depends on how the data is split into writes.
    QVERIFY2(err.contains("keep.png") && (err.contains("File too large") || err.contains("only part of the data")),
             err.constData());
    QCOMPARE(entries(dir), listed);
    if (existing)
        QCOMPARE(fileBytes(target), before);
}

// The naming rule under test: inputs that would share an output name keep their own suffix in it,
// so rose.qoi and rose.tga become rose.qoi.png and rose.tga.png. An input whose name is shared
// with none just changes its suffix, as logo-alpha.qoi becomes logo-alpha.png.
void InstalledCommandTest::batchWithSharedNames_data()
{
    QTest::addColumn<QStringList>("inputs");   // examples copied into the row's folder
    QTest::addColumn<bool>("intoOut");         // --out DIR, else beside the inputs
    QTest::addColumn<QStringList>("outputs");  // written for those inputs, in order
    QTest::newRow("three roses") << QStringList{QStringLiteral("rose.qoi"), QStringLiteral("rose.tga"), QStringLiteral("rose.ras")}
                                 << true
                                 << QStringList{QStringLiteral("rose.qoi.png"), QStringLiteral("rose.tga.png"),
                                                QStringLiteral("rose.ras.png")};
    QTest::newRow("a name of its own stays") << QStringList{QStringLiteral("rose.qoi"), QStringLiteral("rose.tga"),
                                                            QStringLiteral("logo-alpha.qoi")}
                                             << true
                                             << QStringList{QStringLiteral("rose.qoi.png"), QStringLiteral("rose.tga.png"),
                                                            QStringLiteral("logo-alpha.png")};
    // rose.png is an input: neither output may replace it.
    QTest::newRow("an input of the same name") << QStringList{QStringLiteral("rose.qoi"), QStringLiteral("rose.png")}
                                               << false
                                               << QStringList{QStringLiteral("rose.qoi.png"), QStringLiteral("rose.png.png")};
}

// Every input of a batch gets its own output.
void InstalledCommandTest::batchWithSharedNames()
{
    QFETCH(QStringList, inputs);
    QFETCH(bool, intoOut);
    QFETCH(QStringList, outputs);
    const QString dir = rowDir();
    const QString in = dir + QStringLiteral("/in");
    const QString out = intoOut ? dir + QStringLiteral("/out") : in;
    QVERIFY(QDir().mkpath(in) && QDir().mkpath(out));
    // rose.png is not copied from the examples but made from rose.tga with the command, before the
    // batch runs.
    for (const QString &name : inputs) {
        if (name == QLatin1String("rose.png"))
            QCOMPARE(pixo({QStringLiteral("convert"), example("rose.tga"), in + QStringLiteral("/rose.png")}).exitCode, 0);
        else
            QVERIFY(QFile::copy(example(name.toLatin1().constData()), in + QLatin1Char('/') + name));
    }
    // Empty in the rows without a rose.png. The comparison at the end then shows that none has
    // appeared among the inputs; in the last row it shows that the input was not replaced.
    const QByteArray inputPng = fileBytes(in + QStringLiteral("/rose.png"));
    QStringList args{QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png")};
    if (intoOut)
        args << QStringLiteral("--out") << out;
    const Result r = pixo(args << in);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err, QByteArray());
    // Pairs the lists by position, so outputs[i] must be the name for inputs[i]. Comparing pixels
    // and not just names shows that no two inputs had their outputs exchanged.
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        const QString written = out + QLatin1Char('/') + outputs[i];
        QVERIFY2(QFileInfo::exists(written), qPrintable(written));
        QCOMPARE(maxChannelDifference(decoded(written), decoded(in + QLatin1Char('/') + inputs[i])), 0);
    }
    QCOMPARE(fileBytes(in + QStringLiteral("/rose.png")), inputPng);
}

// What no renaming can keep apart fails, and the files stay as they were: two
// folders holding rose.qoi converted into one folder are refused before any
// write, and a frame that would land on an input of the run is not written.
void InstalledCommandTest::batchRefusesToOverwrite()
{
    // Folder a holds two roses, so the shared-name rule already turns a/rose.qoi into
    // rose.qoi.png. The logo in b is also called rose.qoi and gets that same name, and nothing is
    // left to tell them apart.
    const QString dir = rowDir();
    const QString a = dir + QStringLiteral("/a"), b = dir + QStringLiteral("/b"), out = dir + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(a) && QDir().mkpath(b) && QDir().mkpath(out));
    QVERIFY(QFile::copy(example("rose.qoi"), a + QStringLiteral("/rose.qoi")));
    QVERIFY(QFile::copy(example("rose.tga"), a + QStringLiteral("/rose.tga")));
    QVERIFY(QFile::copy(example("logo-alpha.qoi"), b + QStringLiteral("/rose.qoi")));
    const Result clash = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"), QStringLiteral("--out"),
                               out, a, b});
    QCOMPARE(clash.exitCode, 1);
    QVERIFY2(clash.err.contains("a/rose.qoi") && clash.err.contains("b/rose.qoi"), clash.err.constData());
    // Nothing may be written, not even rose.tga.png, which clashes with no other name. The names
    // are settled for the whole batch before the first file is converted.
    QCOMPARE(entries(out), QStringList());

    // Frames are numbered from 0000, so the first frame of cursor.ani would be called
    // cursor-0000.png, which is here an input of the same run. Unlike the clash above, this run
    // goes on: that one frame is refused and the status becomes 1, but the still image is
    // converted to cursor-0000.png-0000.png.
    const QString frames = dir + QStringLiteral("/frames");
    QVERIFY(QDir().mkpath(frames));
    QVERIFY(QFile::copy(example("cursor.ani"), frames + QStringLiteral("/cursor.ani")));
    const QString input = frames + QStringLiteral("/cursor-0000.png");
    QCOMPARE(pixo({QStringLiteral("convert"), example("rose.qoi"), input}).exitCode, 0);
    const QByteArray before = fileBytes(input);
    const Result onInput = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"),
                                 QStringLiteral("--all-frames"), frames});
    QCOMPARE(onInput.exitCode, 1);
    QVERIFY2(onInput.err.contains("an input of this run"), onInput.err.constData());
    QCOMPARE(fileBytes(input), before);
    QVERIFY(QFileInfo::exists(frames + QStringLiteral("/cursor-0000.png-0000.png")));
}

void InstalledCommandTest::sequences_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("frames"); // -1: as many as the reader counts
    QTest::newRow("ani cursor") << example("cursor.ani") << 3;
    QTest::newRow("jxl animation") << QStringLiteral(PIXO_TEST_DATA "/jxl/anim.jxl") << 4;
    QTest::newRow("avif sequence") << QStringLiteral(PIXO_TEST_DATA "/avif/anim.avifs") << -1;
    QTest::newRow("still qoi") << example("rose.qoi") << 1;
}

// info counts the frames there are, --all-frames writes each once, and
// --frame past the last is an error.
void InstalledCommandTest::sequences()
{
    QFETCH(QString, file);
    QFETCH(int, frames);
    if (!QFileInfo::exists(file))
        QSKIP("the plug-in's fixtures are not here");
    // The expected frames come from Qt's reader in the test process. The count is asked before
    // each read and ends the loop, so a reader that starts again after its last frame cannot add
    // frames twice.
    QImageReader reader(file);
    QList<QImage> expected;
    for (QImage image; reader.imageCount() > expected.size() && reader.read(&image);)
        expected << image.convertToFormat(QImage::Format_ARGB32);
    // For a row with -1 the number is taken from the reader, so the comparison below always holds
    // for it; the checks on the command's output are then what counts.
    if (frames < 0)
        frames = int(expected.size());
    QCOMPARE(expected.size(), frames);

    // Without --decode the number comes from the header, with it from reading the frames. Both
    // have to agree with the frames read above.
    const Result header = pixo({QStringLiteral("info"), QStringLiteral("--json"), file});
    QCOMPARE(header.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(header.out).array().at(0).toObject()[QStringLiteral("frames")].toInt(), frames);
    const Result decodedInfo = pixo({QStringLiteral("info"), QStringLiteral("--json"), QStringLiteral("--decode"), file});
    QCOMPARE(decodedInfo.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(decodedInfo.out).array().at(0).toObject()[QStringLiteral("frames")].toInt(), frames);

    const QString dir = rowDir();
    const Result all = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"), QStringLiteral("--out"),
                             dir, QStringLiteral("--all-frames"), file});
    QCOMPARE(all.exitCode, 0);
    const QStringList written = QDir(dir).entryList(QDir::Files, QDir::Name);
    QCOMPARE(written.size(), frames);
    // Works because the file names carry the frame number padded with zeros, as in
    // cursor-0000.png, so the order by name is the order of the frames.
    for (int i = 0; i < frames; ++i)
        QCOMPARE(maxChannelDifference(decoded(QDir(dir).filePath(written[i])), expected[i]), 0);

    // Frames count from 0. For the cursor with its 3 frames, --frame 2 gives the last image and
    // --frame 3 is refused. The still image obeys the same rule, with 0 as its one valid number.
    const QString last = dir + QStringLiteral("/last.png");
    QCOMPARE(pixo({QStringLiteral("convert"), file, last, QStringLiteral("--frame"), QString::number(frames - 1)}).exitCode, 0);
    QCOMPARE(maxChannelDifference(decoded(last), expected.last()), 0);
    const Result past = pixo({QStringLiteral("convert"), file, dir + QStringLiteral("/past.png"), QStringLiteral("--frame"),
                              QString::number(frames)});
    QCOMPARE(past.exitCode, 1);
    QVERIFY2(past.err.contains("no frame " + QByteArray::number(frames)), past.err.constData());
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/past.png")));
}

// Each mode has a different sign of the end. "counted" gives a count of 3. "wrapping" gives no
// count, but its frame number goes 0, 1, 2 and then 0 again at the fourth read. "canread" answers
// false once 3 frames are read. "forever" shows no sign at all: its numbers keep growing and
// canRead() stays true.
void InstalledCommandTest::misbehavingSequences_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("frames"); // -1: the command must stop and say so
    QTest::newRow("read() wraps past imageCount()") << QByteArray("counted") << 3;
    QTest::newRow("frame numbers wrap round") << QByteArray("wrapping") << 3;
    QTest::newRow("canRead() says no more") << QByteArray("canread") << 3;
    QTest::newRow("never ends") << QByteArray("forever") << -1;
}

// A reader whose read() never fails cannot keep the command going.
void InstalledCommandTest::misbehavingSequences()
{
    QFETCH(QByteArray, mode);
    QFETCH(int, frames);
    const QString dir = rowDir();
    const QString file = dir + QStringLiteral("/seq.endless");
    // The plug-in knows the file by its first 8 bytes, "ENDLESS " with the space, and takes the
    // rest of the line as the mode. Both spellings have to match the ones in the plug-in.
    QVERIFY(writeBytes(file, "ENDLESS " + mode + "\n"));
    const QString plugins = QStringLiteral(PIXO_ENDLESS_PLUGIN_PATH);

    const Result info = run({{QStringLiteral("info"), QStringLiteral("--json"), QStringLiteral("--decode"), file}, {}, {}, false, plugins});
    // A sequence without an end must be an error and not a cut-off success. There is no right
    // number of frames for it, so the conversions below do not apply.
    if (frames < 0) {
        QCOMPARE(info.exitCode, 1);
        QVERIFY2(info.err.contains("does not end"), info.err.constData());
        return;
    }
    QCOMPARE(info.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(info.out).array().at(0).toObject()[QStringLiteral("frames")].toInt(), frames);
    const Result all = run({{QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("qoi"), QStringLiteral("--out"),
                             dir, QStringLiteral("--all-frames"), file},
                            {}, {}, false, plugins});
    QCOMPARE(all.exitCode, 0);
    // Counts just the qoi files, because the folder also holds seq.endless, the input.
    QCOMPARE(QDir(dir).entryList({QStringLiteral("*.qoi")}, QDir::Files).size(), frames);
    // The handler would return an image for this frame too, as its read() never fails. The refusal
    // has to come from the command's own idea of where the sequence ends.
    const Result past = run({{QStringLiteral("convert"), file, dir + QStringLiteral("/past.qoi"), QStringLiteral("--frame"),
                              QString::number(frames)},
                             {}, {}, false, plugins});
    QCOMPARE(past.exitCode, 1);
    QVERIFY2(past.err.contains("no frame"), past.err.constData());
}

// The same file goes through each command on both sides of the limit. A limit of 1 is enough for
// info, as it does not decode the pixels; 100 is too little for the 269 MB of the decoded image.
// One row puts the option after the command, where it must count as well.
void InstalledCommandTest::memoryLimit_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // a file the run must leave or not
    // The 8200 x 8200 TGA decodes to 269 MB, past Qt's default of 256 MB.
    const QString png = m_dir.filePath(QStringLiteral("big-out.png"));
    QTest::newRow("info reads the header only") << QStringList{QStringLiteral("--max-memory"), QStringLiteral("1"),
                                                               QStringLiteral("info"), m_bigTga}
                                                << 0 << QString();
    QTest::newRow("default decodes it") << QStringList{QStringLiteral("info"), QStringLiteral("--decode"), m_bigTga} << 0
                                        << QString();
    QTest::newRow("thumbnail within the default") << QStringList{QStringLiteral("thumbnail"), QStringLiteral("-s"),
                                                                 QStringLiteral("64"), m_bigTga, png}
                                                  << 0 << png;
    QTest::newRow("convert past the limit") << QStringList{QStringLiteral("--max-memory"), QStringLiteral("100"),
                                                           QStringLiteral("convert"), m_bigTga, png}
                                            << 1 << QString();
    QTest::newRow("thumbnail past the limit") << QStringList{QStringLiteral("--max-memory"), QStringLiteral("100"),
                                                             QStringLiteral("thumbnail"), m_bigTga, png}
                                              << 1 << QString();
    QTest::newRow("info --decode past the limit") << QStringList{QStringLiteral("--max-memory"), QStringLiteral("100"),
                                                                 QStringLiteral("info"), QStringLiteral("--decode"), m_bigTga}
                                                  << 1 << QString();
    QTest::newRow("the limit after the command") << QStringList{QStringLiteral("convert"), m_bigTga, png,
                                                                QStringLiteral("--max-memory"), QStringLiteral("100")}
                                                 << 1 << QString();
    QTest::newRow("a limit that is no number") << QStringList{QStringLiteral("--max-memory"), QStringLiteral("lots"),
                                                              QStringLiteral("info"), m_bigTga}
                                               << 2 << QString();
}

// The limit is the user's to set, and a read that passes it says so.
void InstalledCommandTest::memoryLimit()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    // The rows share this output file, and the thumbnail row leaves one behind. Without the
    // removal, the later rows that expect no file would find the old one.
    QFile::remove(m_dir.filePath(QStringLiteral("big-out.png")));
    const Result r = pixo(args);
    QCOMPARE(r.exitCode, exitCode);
    if (exitCode == 0) {
        // info prints the size and must show it; thumbnail prints nothing, so empty output is
        // accepted too.
        QVERIFY2(r.out.isEmpty() || r.out.contains("8200 x 8200"), r.out.constData());
    } else if (exitCode == 1) {
        // The text can be fixed at 100 MB because the rows with status 1 all set that limit; a row
        // with another limit needs another text here. The message must also name the option that
        // raises it.
        QVERIFY2(r.err.contains("limit of 100 MB") && r.err.contains("--max-memory"), r.err.constData());
        QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("big-out.png"))));
    }
    // The source is square, so a thumbnail of size 64 measures 64 in both directions.
    if (!output.isEmpty())
        QCOMPARE(QImage(output).size(), QSize(64, 64));
}

// - reads standard input and writes standard output.
void InstalledCommandTest::standardStreams()
{
    const QByteArray qoi = fileBytes(example("rose.qoi"));
    const QImage rose = decoded(example("rose.qoi"));
    // There is no file name on either side: the input format has to be recognised from the bytes,
    // and the output format must come from --format.
    const Result both = run({{QStringLiteral("convert"), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("--format"),
                              QStringLiteral("png")},
                             qoi, {}, false, {}});
    QCOMPARE(both.exitCode, 0);
    // The first bytes of the PNG signature. Any stray text printed to standard output before the
    // image would show up here.
    QVERIFY(both.out.startsWith("\x89PNG"));
    QCOMPARE(maxChannelDifference(decoded(both.out), rose), 0);

    const Result toStdout = pixo({QStringLiteral("convert"), example("rose.tga"), QStringLiteral("-"), QStringLiteral("--format"),
                                  QStringLiteral("qoi")});
    QCOMPARE(toStdout.exitCode, 0);
    QCOMPARE(maxChannelDifference(decoded(toStdout.out), decoded(example("rose.tga"))), 0);

    const QString dir = rowDir();
    const QString tga = dir + QStringLiteral("/from-stdin.tga");
    // Only the input is a stream here, so the output format follows from the suffix of the file
    // name.
    QCOMPARE(run({{QStringLiteral("convert"), QStringLiteral("-"), tga}, qoi, {}, false, {}}).exitCode, 0);
    QCOMPARE(maxChannelDifference(decoded(tga), rose), 0);

    const Result info = run({{QStringLiteral("info"), QStringLiteral("-")}, qoi, {}, false, {}});
    QCOMPARE(info.exitCode, 0);
    QVERIFY2(info.out.contains("qoi, 70 x 46"), info.out.constData());

    const Result thumb = run({{QStringLiteral("thumbnail"), QStringLiteral("-s"), QStringLiteral("32"), QStringLiteral("-"),
                               QStringLiteral("-")},
                              qoi, {}, false, {}});
    QCOMPARE(thumb.exitCode, 0);
    // The rose is 70 x 46. Its longer side becomes 32 and the other 46 * 32 / 70 = 21.03, rounded
    // to 21. No --format was given, so PNG is what thumbnail writes to standard output by default.
    QCOMPARE(QImage::fromData(thumb.out, "png").size(), QSize(32, 21));

    // The message has to call the input "standard input", since "-" would tell the user little.
    const Result garbage = run({{QStringLiteral("info"), QStringLiteral("-")}, "no image here", {}, false, {}});
    QCOMPARE(garbage.exitCode, 1);
    QVERIFY(garbage.err.contains("standard input"));
}

// The plug-ins' debug messages only with -v.
void InstalledCommandTest::debugOnlyWhenVerbose()
{
    // The EPS reader serves as the example because it prints debug messages while it works. The
    // first run must show none of them, though it does the same conversion onto the same path.
    const QString dir = rowDir();
    const QString out = dir + QStringLiteral("/rose.png");
    const Result quiet = pixo({QStringLiteral("convert"), example("rose.eps"), out});
    QCOMPARE(quiet.exitCode, 0);
    QCOMPARE(quiet.err, QByteArray());
    const Result verbose = pixo({QStringLiteral("-v"), QStringLiteral("convert"), example("rose.eps"), out});
    QCOMPARE(verbose.exitCode, 0);
    QVERIFY(!verbose.err.isEmpty());
    const Result after = pixo({QStringLiteral("convert"), example("rose.eps"), out, QStringLiteral("-v")});
    QCOMPARE(after.exitCode, 0);
    QVERIFY(after.err.startsWith("starting...\nnormal EPS file\n")); // -v anywhere on the line
}

// Converting on many threads gives the files, the failures and the status of one at a time.
void InstalledCommandTest::parallelBatchEqualsSerial()
{
    // The samples' folder as a whole, and the fixtures of four plug-ins file by file.
    QStringList inputs{QStringLiteral(PIXO_EXAMPLES)};
    // In these four folders the name is also the file suffix, so one word serves for both: *.tga
    // in tga, and so on. Files given one by one take another way into the batch than the folder of
    // samples.
    for (const char *folder : {"tga", "pcx", "rgb", "ras"}) {
        const QDir dir(QStringLiteral(PIXO_TEST_DATA "/") + QLatin1String(folder));
        for (const QString &name : dir.entryList({QStringLiteral("*.") + QLatin1String(folder)}, QDir::Files))
            inputs << dir.filePath(name);
    }
    for (const QString &format : {QStringLiteral("png"), QStringLiteral("qoi")}) {
        // Two separate folders, so that neither run sees or replaces the other's files.
        const QString serial = rowDir(), parallel = rowDir();
        const Result one = pixo(QStringList{QStringLiteral("convert"), QStringLiteral("--to"), format, QStringLiteral("--out"),
                                            serial, QStringLiteral("-j"), QStringLiteral("1")} +
                                inputs);
        const Result many = pixo(QStringList{QStringLiteral("convert"), QStringLiteral("--to"), format, QStringLiteral("--out"),
                                             parallel, QStringLiteral("-j"), QStringLiteral("8")} +
                                 inputs);
        // The status need not be 0, since some inputs may fail to convert. What counts is that
        // both runs say the same.
        QCOMPARE(many.exitCode, one.exitCode);
        // Threads finish in no fixed order, so the lines are sorted before they are compared; a
        // lost or doubled message still shows. The output folders differ between the runs, so a
        // message that named its output path would make this comparison fail.
        QList<QByteArray> oneLines = one.err.split('\n'), manyLines = many.err.split('\n');
        std::sort(oneLines.begin(), oneLines.end());
        std::sort(manyLines.begin(), manyLines.end());
        QCOMPARE(manyLines, oneLines);
        const QStringList written = entries(serial);
        // Guards the comparisons that follow: two empty folders would be equal as well.
        QVERIFY(written.size() > 50); // a batch of many files of many formats
        QCOMPARE(entries(parallel), written);
        for (const QString &name : written)
            QVERIFY2(fileBytes(parallel + QLatin1Char('/') + name) == fileBytes(serial + QLatin1Char('/') + name),
                     qPrintable(name));
    }
}

// The bits column shows the depth of the file written: 32 for 8 bits a channel, 64 for 16. convert
// keeps 16 bits in a PNG made from float data, while thumbnails, QOI and TGA get 8.
void InstalledCommandTest::floatImagesBecomeSrgb_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("bits"); // a pixel of the file written
    QTest::newRow("hdr thumbnail") << example("rose.hdr") << QStringLiteral("thumbnail") << QStringLiteral("png") << 32;
    QTest::newRow("pfm thumbnail") << example("rose.pfm") << QStringLiteral("thumbnail") << QStringLiteral("png") << 32;
    QTest::newRow("hdr to qoi") << example("rose.hdr") << QStringLiteral("convert") << QStringLiteral("qoi") << 32;
    QTest::newRow("pfm to tga") << example("rose.pfm") << QStringLiteral("convert") << QStringLiteral("tga") << 32;
    QTest::newRow("hdr to 16-bit png") << example("rose.hdr") << QStringLiteral("convert") << QStringLiteral("png") << 64;
}

// Linear float samples reach 8-bit files as sRGB, as viewers show them.
void InstalledCommandTest::floatImagesBecomeSrgb()
{
    QFETCH(QString, file);
    QFETCH(QString, command);
    QFETCH(QString, suffix);
    QFETCH(int, bits);
    QImageReader reader(file);
    QImage source = reader.read();
    QVERIFY(!source.isNull());
    // Setting the colour space labels the samples without changing them; the conversion in the
    // next statement then alters the values. An image without a label is taken as linear. A linear
    // 0.5 becomes about 188 of 255 in sRGB, not 128, so a skipped conversion would be far outside
    // the allowed difference.
    if (!source.colorSpace().isValid())
        source.setColorSpace(QColorSpace::SRgbLinear);
    const QImage expected = source.convertedToColorSpace(QColorSpace::SRgb).convertToFormat(QImage::Format_ARGB32);
    const QString out = rowDir() + QStringLiteral("/out.") + suffix;
    const Result r = pixo({command, file, out});
    QCOMPARE(r.exitCode, 0);
    QImageReader back(out);
    // The depth is read from the file before anything is converted, because decoded() below turns
    // every image into 8 bits a channel.
    QCOMPARE(int(QImage::toPixelFormat(back.imageFormat()).bitsPerPixel()), bits);
    const QImage written = decoded(out);
    // Holds for the thumbnail rows as well, because the sample is small enough to keep its size. A
    // larger sample would need an explicit size.
    QCOMPARE(written.size(), expected.size());
    // A file may carry no colour space, and viewers then take it as sRGB. What must not happen is
    // a label that names another space, such as the linear one of the source.
    QVERIFY(written.colorSpace() == QColorSpace(QColorSpace::SRgb) || !written.colorSpace().isValid());
    QVERIFY2(maxChannelDifference(written, expected) <= 1, "8-bit rounding is the only difference");
}

// The args column holds just the command; the test adds the input and the output path. The output
// name's suffix picks the format.
void InstalledCommandTest::hdrLooksLikeItsSource_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("output");
    QTest::newRow("thumbnail") << QStringList{QStringLiteral("thumbnail")} << QStringLiteral("thumb.png");
    QTest::newRow("png") << QStringList{QStringLiteral("convert")} << QStringLiteral("rose.png");
    QTest::newRow("qoi") << QStringList{QStringLiteral("convert")} << QStringLiteral("rose.qoi");
}

// examples/rose.hdr is ImageMagick's built-in rose written as HDR: what the
// command makes of it looks like the rose itself, within the HDR format's
// shared-exponent rounding.
void InstalledCommandTest::hdrLooksLikeItsSource()
{
    QFETCH(QStringList, args);
    QFETCH(QString, output);
    // ImageMagick draws its rose and writes it as PNG to standard output. If the program is
    // missing or fails, the bytes make no image, and the row is skipped.
    const QImage rose = QImage::fromData(runMagick({QStringLiteral("rose:"), QStringLiteral("png:-")}), "png");
    if (rose.isNull())
        QSKIP("ImageMagick is not installed");
    const QString out = rowDir() + QLatin1Char('/') + output;
    QCOMPARE(pixo(args << example("rose.hdr") << out).exitCode, 0);
    const QImage written = decoded(out);
    // Two limits catch two kinds of error. The mean stays below 1 only if there is no general
    // shift in brightness or colour. The maximum of 12 leaves room for single pixels: HDR stores
    // three 8-bit values with one exponent, so beside a channel of 1.0 the others move in steps of
    // 1/128, which is coarse for dark values.
    QVERIFY2(meanDifference(written, rose) < 1.0, qPrintable(QString::number(meanDifference(written, rose))));
    QVERIFY2(maxChannelDifference(written, rose) <= 12, qPrintable(QString::number(maxChannelDifference(written, rose))));
}

// Starts without a GUI application object, so the tests run on a machine without a display; QImage
// and its readers do not need one. The moc file is included after it because the class is declared
// in this source file and not in a header.
QTEST_GUILESS_MAIN(InstalledCommandTest)
#include "tst_installed_command.moc"
