// The installed pixo command, run as a user would run it: from its install
// prefix, without QT_PLUGIN_PATH, and for the permission cases as a user that
// is not root (root may write anything, so it would show nothing).
#include <QColorSpace>
#include <QDeadlineTimer>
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
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "testutil.h"

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace pixotest;

namespace {

// One number serves as both user id and group id: rowDir() and the permission tests hand files to
// it with chown(), and run() passes it to setpriv as --reuid and --regid.
constexpr uid_t unprivileged = 65534; // nobody

using Result = CommandResult;

// One run of the command, as run() takes it. The tests fill it by position, as in {args, input,
// outputFile, unprivileged, pluginPath}, so a new field belongs at the end: put in the middle, it
// would shift the meaning of the calls that exist.
struct Call
{
    // The arguments after the program name; run() puts the program, and setpriv when it is needed,
    // in front of them.
    QStringList args;
    QByteArray input;         // standard input
    QString outputFile;       // standard output into this file
    bool unprivileged = false; // as a user that is not root
    QString pluginPath;       // QT_PLUGIN_PATH, for test plug-ins
};

// The effective user id is asked for, because that is the one the system goes by when it checks
// file permissions. A test started by an ordinary user gets false, and the chown() calls and
// setpriv are then left out.
bool isRoot()
{
    return geteuid() == 0;
}

// The command that the unprivileged user runs: the staged one, or a copy of
// the stage where that user can reach it.
QString unprivilegedCommand = QStringLiteral(PIXO_INSTALLED_COMMAND);

// Copies the tree file by file, hidden entries included, and stops with false at the first entry
// that fails; what was copied by then stays. QFile::copy() does not overwrite, so the target has
// to be a new folder.
bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry = it.nextFileInfo();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(entry.filePath());
        // The iterator promises no order between a folder and what lies in it, so the parent of a
        // file is made before the file is copied. mkpath() succeeds on a folder that is already
        // there, which makes the repeated calls harmless.
        if (entry.isDir() ? !QDir().mkpath(target) : !(QDir().mkpath(QFileInfo(target).path()) && QFile::copy(entry.filePath(), target)))
            return false;
    }
    return true;
}

// Every field of the call is applied to the process before runCommand() starts it, since QProcess
// takes up its environment and redirections at the start. The result holds the exit status and
// what came out on the two output streams.
Result run(const Call &call)
{
    QProcess process;
    QProcessEnvironment env = environmentWithoutPluginPath();
    // The variable is set only for a call that names a path. Otherwise the command has to find its
    // plug-ins from its own install prefix, which is part of what is tested.
    if (!call.pluginPath.isEmpty())
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), call.pluginPath);
    process.setProcessEnvironment(env);
    // With standard output sent to a file, QProcess has nothing to hand back for it: such a call
    // can be judged by its status and by standard error, not by the text in out.
    if (!call.outputFile.isEmpty())
        process.setStandardOutputFile(call.outputFile);
    QString program = QStringLiteral(PIXO_INSTALLED_COMMAND);
    QStringList args = call.args;
    // When the tests already run as an ordinary user there is nothing to give up, and the command
    // is started directly. As root the line becomes: setpriv --reuid=65534 --regid=65534
    // --clear-groups -- COMMAND ARGS. Without --clear-groups the process would keep root's
    // supplementary groups, and their rights with them.
    if (call.unprivileged && isRoot()) {
        // The program here is the variable and not the macro, because initTestCase() may have
        // pointed it at a copy of the stage.
        args.prepend(unprivilegedCommand);
        args = QStringList{QStringLiteral("--reuid=%1").arg(unprivileged), QStringLiteral("--regid=%1").arg(unprivileged),
                           QStringLiteral("--clear-groups"), QStringLiteral("--")} +
               args;
        program = QStringLiteral("setpriv");
    }
    return runCommand(process, program, args, call.input, 120000);
}

// The plain case: nothing on standard input, output captured, the user of the tests, and no
// plug-in path.
Result pixo(const QStringList &args)
{
    return run({args, {}, {}, false, {}});
}

// A file that is missing or cannot be opened gives an empty array, the same as an empty file. A
// test that compares contents before and after must therefore know that the file was there, as
// keepsExistingFile() makes sure, or mean that both may be absent, as batchWithSharedNames() does.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held. QFile buffers its writes, so the flush is part of the result:
// without it a full disk could go unnoticed until the file is closed, when nobody asks.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// The folder's entries, so that a failed write is seen to leave no temporary file.
QStringList entries(const QString &dir)
{
    // Folders are left out and hidden files are included, since a temporary file may well start
    // with a dot. The names come sorted, upper case before lower case, so two lists can be
    // compared directly.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Brings a picture to one pixel format, so that pictures from different file formats can be
// compared channel by channel. The conversion changes the storage and leaves the colour space as
// it was read. A failed read gives a null image, whose size matches no real picture.
QImage decoded(const QString &path, QImage::Format format = QImage::Format_ARGB32)
{
    QImageReader reader(path);
    return reader.read().convertToFormat(format);
}

// The same for a file held in memory, such as the command's standard output. There is no file name
// here, so the format is recognised from the content alone.
QImage decoded(const QByteArray &bytes, QImage::Format format = QImage::Format_ARGB32)
{
    return QImage::fromData(bytes).convertToFormat(format);
}

// A run-length TGA of width x height in one colour: a few megabytes on disk,
// width * height * 4 bytes once decoded.
QByteArray flatRleTga(int width, int height)
{
    // The header of a TGA file is 18 bytes, and the fields left at zero say: no identification
    // text, no colour map, origin at 0,0. Sizes are stored low byte first: 8200 is 0x2008, so
    // bytes 12 and 13 become 0x08 and 0x20. Width and height must fit 16 bits.
    QByteArray tga(18, '\0');
    tga[2] = 10; // run-length true colour
    tga[12] = char(width & 0xff);
    tga[13] = char(width >> 8);
    tga[14] = char(height & 0xff);
    tga[15] = char(height >> 8);
    tga[16] = 24;
    // TGA stores blue, green, red: this is red 10, green 20, blue 30.
    const QByteArray bgr("\x1e\x14\x0a", 3);
    QByteArray row;
    // A packet covers at most 128 pixels and ends with its row. A width of 8200 gives 64 packets
    // of 128 pixels and one of 8.
    for (int x = 0; x < width; x += 128) {
        // The high bit marks a run and the low seven bits hold its length less one: 128 pixels
        // give 0xff, the last 8 give 0x87. One colour value follows, for the whole run.
        row += char(0x80 | (qMin(128, width - x) - 1));
        row += bgr;
    }
    // For 8200 x 8200 a row takes 65 packets of 4 bytes, 260 bytes, and the file 18 + 260 * 8200 =
    // 2132018 bytes. Reserving that at once spares the appends below from growing the array again
    // and again.
    tga.reserve(tga.size() + row.size() * height);
    for (int y = 0; y < height; ++y)
        tga += row;
    return tga;
}

} // namespace

// Drives the command from outside and judges it by its exit status, its two output streams and the
// files it leaves. Qt Test runs initTestCase() first, then each test slot once per row of the
// table that the slot named with _data builds. The statuses expected are 0 for success, 1 when a
// file or an output failed, 2 for a command line that makes no sense, and 128 + SIGINT after
// Ctrl-C. Rows that write take a folder of their own from rowDir() or a named one under m_dir, so
// that no row depends on another's output.
class InstalledCommandTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds tests among the private slots and pairs NAME with NAME_data by name. A new
    // test has to be declared here, and its table has to bear the same name, or it runs once
    // without rows and its QFETCH fails.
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
    void optionForms_data();
    void optionForms();
    void textOnFullOutput_data();
    void textOnFullOutput();
    void batchInputsByAnyName_data();
    void batchInputsByAnyName();
    void folderRerunChangesNothing();
    void folderContents_data();
    void folderContents();
    void interruptedEpsBatch();
    void limitNamedForEveryReader_data();
    void limitNamedForEveryReader();
    void thumbnailOfHeaderBomb_data();
    void thumbnailOfHeaderBomb();
    void libraryMessageNamesItsFile();
    void hdrOrientations_data();
    void hdrOrientations();
    void otherSpacesBecomeSrgb_data();
    void otherSpacesBecomeSrgb();
    void infoFields_data();
    void infoFields();
    void progressOnTerminal();

private:
    QString example(const char *name) const { return QStringLiteral(PIXO_EXAMPLES "/") + QLatin1String(name); }
    QString rowDir();

    // Everything the tests write goes below this folder, which is removed with the object. That
    // removal needs write permission on the folders inside, so a test that takes it away gives it
    // back.
    QTemporaryDir m_dir;
    // Written in initTestCase(), which runs before the tables are built: memoryLimit_data() puts
    // this path into its rows.
    QString m_bigTga;
    // Empty while the command can be run as a user that is not root; otherwise the reason, which
    // keepsExistingFile() and the unreadable row of folderContents() give when they skip.
    QString m_unprivilegedSkip;
    // Counts the folders handed out by rowDir(), which makes their names distinct: row1, row2 and
    // so on.
    int m_rows = 0;
};

// Prepares what the tests share: a folder other users can enter, a command the unprivileged user
// can run, and the large TGA. A failed check here stops the whole run, since Qt Test calls no test
// after initTestCase() fails.
void InstalledCommandTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFileInfo(QStringLiteral(PIXO_INSTALLED_COMMAND)).isExecutable(), "the install stage has no pixo");
    // QTemporaryDir makes its folder for the owner alone. The unprivileged user must be able to
    // pass through it to reach its row folders, so reading and entering are opened to everyone,
    // while writing stays with the owner.
    QVERIFY(QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                    QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                    QFileDevice::ExeGroup));
    if (isRoot()) {
        // Listing the formats tries more than whether the program starts: qoi in the list shows
        // that image formats were found as well. The lambda goes through run(), which reads
        // unprivilegedCommand afresh, so the second call below tries the copy.
        auto works = [] {
            const Result r = run({{QStringLiteral("formats")}, {}, {}, true, {}});
            return r.exitCode == 0 && r.out.contains("qoi");
        };
        if (!works()) {
            // The build tree may be out of that user's reach: a copy of the stage is not.
            const QString stage = QStringLiteral(PIXO_INSTALL_STAGE);
            const QString copy = m_dir.filePath(QStringLiteral("stage"));
            // The whole stage is copied and not just the program, because the command looks for
            // its plug-ins relative to its prefix and needs the same layout around it.
            QVERIFY(copyTree(stage, copy));
            // The command's place within the stage is kept: if it is usr/bin/pixo below the stage,
            // it is usr/bin/pixo below the copy.
            unprivilegedCommand = copy + QLatin1Char('/') + QDir(stage).relativeFilePath(QStringLiteral(PIXO_INSTALLED_COMMAND));
            // Not being able to switch users is a matter of the machine and not of the command.
            // The reason is kept for the rows that need that user, and the rest of the tests still
            // run.
            if (!works())
                m_unprivilegedSkip = QStringLiteral("cannot run the installed command as user %1").arg(unprivileged);
        }
    }
    m_bigTga = m_dir.filePath(QStringLiteral("big.tga"));
    // 8200 x 8200 at 4 bytes a pixel is 268960000 bytes, a little more than the 268435456 bytes of
    // 256 MB; 8192 x 8192 would come to exactly that and not pass it.
    QVERIFY(writeBytes(m_bigTga, flatRleTga(8200, 8200)));
}

// A fresh folder for one row, which the unprivileged user owns.
QString InstalledCommandTest::rowDir()
{
    // The counter goes up before it is used, so a name is not given twice, even when making the
    // folder fails. An empty string tells the caller of a failure.
    const QString dir = m_dir.filePath(QStringLiteral("row%1").arg(++m_rows));
    if (!QDir().mkpath(dir))
        return {};
    // A folder made by root could not be written by the unprivileged user. For an ordinary user
    // the folder already has the right owner, and chown() is not called.
    if (isRoot() && chown(QFile::encodeName(dir).constData(), unprivileged, unprivileged) != 0)
        return {};
    return dir;
}

// The second column is how the text must begin, so a command's help is told from the general one:
// "usage: pixo" alone would also match "usage: pixo info".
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
    // Asking for help wins over what is wrong with the rest of the line: without -h this line
    // lacks an output and would be a usage error, as the row "one path" of usageAndMessages shows.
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
    // The option applies to all commands, so the general help and the help of each command listed
    // in the table have to mention it.
    QVERIFY(r.out.contains("--max-memory"));
    QCOMPARE(r.err, QByteArray());
}

// Status 2 stands for a command line that cannot be understood and 1 for a run that was understood
// and failed. The pieces of a message are looked for one by one, so the words between them may
// change without breaking a row.
void InstalledCommandTest::usageAndMessages_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("message"); // pieces of the message on standard error

    // The table is built once for all its rows, before the first of them runs, so these files live
    // in a folder of their own and not in one from rowDir().
    const QString dir = m_dir.filePath(QStringLiteral("messages"));
    QVERIFY(QDir().mkpath(dir));
    // The name promises a PNG and the content is text: the message has to come from looking at the
    // data, not at the suffix.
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
    // Without a suffix there is nothing to take the format from. That is a fault of the command
    // line, hence 2, and the message has to point to --format, the way out. The row below asks the
    // same of standard output, which has no name at all.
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
    // A suffix that no writer knows counts as a failed run, status 1, unlike an unknown name given
    // to --to or --format, which optionForms() expects to be refused with 2.
    QTest::newRow("unwritable format") << QStringList{QStringLiteral("convert"), rose, dir + QStringLiteral("/x.nosuch")} << 1
                                       << QStringList{QStringLiteral("nosuch")};
    QTest::newRow("output into a missing folder") << QStringList{QStringLiteral("convert"), rose, dir + QStringLiteral("/no/x.png")}
                                                  << 1 << QStringList{QStringLiteral("no such directory")};
    // Format names are taken in upper case too. The output has no suffix, so success shows that
    // the option was what decided the format.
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
    // The paths in the pieces are turned into the local encoding, since standard error is a stream
    // of bytes and holds them in that form.
    for (const QString &piece : message)
        QVERIFY2(r.err.contains(piece.toLocal8Bit()), r.err.constData());
    // A run that succeeds has nothing to say on standard error; a stray warning fails the row.
    if (exitCode == 0)
        QCOMPARE(r.err, QByteArray());
}

// Three ways to be refused: the target is read-only, its folder is read-only, or the input cannot
// be read. The columns say which one the row sets up; with both false it is the target.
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
    // The row's folder belongs to the unprivileged user, so that user could write in it until the
    // permissions below say otherwise.
    const QString dir = rowDir();
    QVERIFY(!dir.isEmpty());
    const QString input = dir + QStringLiteral("/rose.qoi");
    const QString keep = dir + QStringLiteral("/keep.png");
    QVERIFY(QFile::copy(example("rose.qoi"), input));
    QVERIFY(QFile::copy(example("logo-alpha.qoi"), dir + QStringLiteral("/logo.qoi")));
    // The file to be kept is made from the logo, while the run under test converts the rose: an
    // overwrite would change the bytes and could not pass unseen.
    QVERIFY(pixo({QStringLiteral("convert"), dir + QStringLiteral("/logo.qoi"), keep}).exitCode == 0);
    const QByteArray before = fileBytes(keep);
    QVERIFY(!before.isEmpty());
    const QFileDevice::Permissions readable = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    // No permission bits at all for the unreadable input: not even its owner may open it.
    QVERIFY(QFile::setPermissions(input, unreadableInput ? QFileDevice::Permissions() : readable));
    // In the rows with a read-only folder the file itself stays writable for its owner. That
    // leaves the folder as the only obstacle, and the run is expected to be refused all the same.
    QVERIFY(QFile::setPermissions(keep, readOnlyFolder ? readable | QFileDevice::WriteOwner : readable));
    // The files were made by root and belong to it. They change hands so that the owner's
    // permission bits set above are the ones that apply to the user running the command.
    if (isRoot()) {
        for (const QString &path : {input, keep})
            QCOMPARE(chown(QFile::encodeName(path).constData(), unprivileged, unprivileged), 0);
    }
    // Closing the folder comes last in the preparation, since after it an ordinary user could not
    // have placed the files.
    if (readOnlyFolder)
        QVERIFY(QFile::setPermissions(dir, readable | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther));
    // Taken after the preparation and right before the run, so that any difference afterwards is
    // the command's doing.
    const QStringList listed = entries(dir);

    const Result r = run({{command, input, keep}, {}, {}, true, {}});
    // Write permission is given back before the first check. A failing QCOMPARE leaves the
    // function at once, and the temporary folder could then not be emptied by an ordinary user.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("permission denied"), r.err.constData());
    // The message has to name the file at fault: the input when it could not be read, otherwise
    // the target.
    QVERIFY2(r.err.contains(QFile::encodeName(unreadableInput ? input : keep)), r.err.constData());
    QCOMPARE(fileBytes(keep), before);
    QCOMPARE(entries(dir), listed);
}

// /dev/full can be opened like any file, but a write to it fails as on a full disk. It is reached
// in two ways: as the output path, and as the file behind standard output when the path is "-".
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
    // A thumbnail needs no --format even where the path has no suffix: the failure expected is
    // that of the device, status 1, and not a usage error.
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
    // The redirection is made by run() before the command starts, so the command itself only sees
    // a standard output that takes nothing.
    const Result r = run({args, {}, stdoutToDevice ? QStringLiteral("/dev/full") : QString(), false, {}});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("No space left on device"), r.err.constData());
    QVERIFY(r.err.contains(stdoutToDevice ? "standard output" : "/dev/full"));
}

// The rows with an existing file check that it survives; the row without one checks that no
// partial file appears under the new name.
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
    // Empty in the row without an existing file: the folder must then still be empty after the
    // failed run.
    const QStringList listed = entries(dir);
    // 16 KB: the 320 x 240 logo needs more as a PNG, and so does its thumbnail.
    const QString script = QStringLiteral("trap '' XFSZ; ulimit -f 16 && exec \"$0\" \"$@\"");
    // A process that passes its file-size limit is normally killed by SIGXFSZ. The shell sets that
    // signal to be ignored, which carries over through exec, so the write fails with an error that
    // the command can report. exec also puts the command in the shell's place, and the exit status
    // seen here is its own.
    QProcess process;
    process.setProcessEnvironment(environmentWithoutPluginPath());
    // After -c and the script, the shell takes the next argument as $0 and the rest as $@: the
    // first is the command to run, the others its arguments. Passed this way, paths need no
    // quoting inside the script.
    QStringList args{QStringLiteral("-c"), script, QStringLiteral(PIXO_INSTALLED_COMMAND), command};
    // The size is given outright, so that the thumbnail is large enough to meet the limit whatever
    // size the command would choose by itself.
    if (command == QLatin1String("thumbnail"))
        args << QStringLiteral("-s") << QStringLiteral("512");
    process.start(QStringLiteral("sh"), args << example("logo-alpha.qoi") << target);
    QVERIFY(process.waitForFinished(60000));
    const QByteArray err = process.readAllStandardError();
    // A normal exit with status 1 tells a failure the command noticed from a death by signal.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    // The limit can show itself in two ways: as an error from the system, or as a write that took
    // fewer bytes than it was given. Either wording will do, but the file has to be named.
    QVERIFY2(err.contains("keep.png") && (err.contains("File too large") || err.contains("only part of the data")),
             err.constData());
    QCOMPARE(entries(dir), listed);
    if (existing)
        QCOMPARE(fileBytes(target), before);
}

// The naming rule under test: inputs that would share an output name keep their whole name and
// gain the new suffix, so rose.qoi and rose.tga become rose.qoi.png and rose.tga.png. The outputs
// column runs parallel to the inputs column.
void InstalledCommandTest::batchWithSharedNames_data()
{
    QTest::addColumn<QStringList>("inputs");   // examples copied into the row's folder
    QTest::addColumn<bool>("intoOut");         // --out DIR, else beside the inputs
    QTest::addColumn<QStringList>("outputs");  // written for those inputs, in order
    QTest::addColumn<bool>("named");           // the files named, else their folder
    QTest::newRow("three roses") << QStringList{QStringLiteral("rose.qoi"), QStringLiteral("rose.tga"), QStringLiteral("rose.ras")}
                                 << true
                                 << QStringList{QStringLiteral("rose.qoi.png"), QStringLiteral("rose.tga.png"),
                                                QStringLiteral("rose.ras.png")}
                                 << false;
    // Only the names that collide grow longer. logo-alpha.qoi shares its name with no other input
    // and becomes logo-alpha.png as usual.
    QTest::newRow("a name of its own stays") << QStringList{QStringLiteral("rose.qoi"), QStringLiteral("rose.tga"),
                                                            QStringLiteral("logo-alpha.qoi")}
                                             << true
                                             << QStringList{QStringLiteral("rose.qoi.png"), QStringLiteral("rose.tga.png"),
                                                            QStringLiteral("logo-alpha.png")}
                                             << false;
    // rose.png is named as an input: neither output may replace it. (In a
    // folder named instead, a PNG is an earlier output: see folderRerunChangesNothing.)
    QTest::newRow("an input of the same name") << QStringList{QStringLiteral("rose.qoi"), QStringLiteral("rose.png")}
                                               << false
                                               << QStringList{QStringLiteral("rose.qoi.png"), QStringLiteral("rose.png.png")}
                                               << true;
}

// Every input of a batch gets its own output.
void InstalledCommandTest::batchWithSharedNames()
{
    QFETCH(QStringList, inputs);
    QFETCH(bool, intoOut);
    QFETCH(QStringList, outputs);
    QFETCH(bool, named);
    const QString dir = rowDir();
    const QString in = dir + QStringLiteral("/in");
    // Without --out the command writes beside its inputs, so the folder to look in is the input
    // folder itself.
    const QString out = intoOut ? dir + QStringLiteral("/out") : in;
    QVERIFY(QDir().mkpath(in) && QDir().mkpath(out));
    for (const QString &name : inputs) {
        // This input has to be a real PNG, so it is converted from rose.tga, while the others are
        // plain copies of the examples.
        if (name == QLatin1String("rose.png"))
            QCOMPARE(pixo({QStringLiteral("convert"), example("rose.tga"), in + QStringLiteral("/rose.png")}).exitCode, 0);
        else
            QVERIFY(QFile::copy(example(name.toLatin1().constData()), in + QLatin1Char('/') + name));
    }
    // Where a row has no rose.png this is empty, and the comparison at the end then shows that the
    // run made no rose.png with content in the input folder.
    const QByteArray inputPng = fileBytes(in + QStringLiteral("/rose.png"));
    QStringList args{QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png")};
    if (intoOut)
        args << QStringLiteral("--out") << out;
    // Naming the files makes each of them an input; naming the folder leaves the choice to the
    // command, which may take a file of the target format for an earlier output.
    if (named) {
        for (const QString &name : inputs)
            args << in + QLatin1Char('/') + name;
    } else {
        args << in;
    }
    const Result r = pixo(args);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err, QByteArray());
    // Output i must hold the picture of input i. PNG loses nothing, so the difference has to be
    // exactly 0, and two outputs written under each other's names would show wherever their
    // pictures differ.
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
    const QString dir = rowDir();
    const QString a = dir + QStringLiteral("/a"), b = dir + QStringLiteral("/b"), out = dir + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(a) && QDir().mkpath(b) && QDir().mkpath(out));
    // Folder a holds two files called rose, so its outputs need their whole names, as does the
    // rose of b. That still leaves two inputs for one rose.qoi.png in the common output folder.
    QVERIFY(QFile::copy(example("rose.qoi"), a + QStringLiteral("/rose.qoi")));
    QVERIFY(QFile::copy(example("rose.tga"), a + QStringLiteral("/rose.tga")));
    QVERIFY(QFile::copy(example("logo-alpha.qoi"), b + QStringLiteral("/rose.qoi")));
    const Result clash = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"), QStringLiteral("--out"),
                               out, a, b});
    QCOMPARE(clash.exitCode, 1);
    QVERIFY2(clash.err.contains("a/rose.qoi") && clash.err.contains("b/rose.qoi"), clash.err.constData());
    // Nothing may be written at all, not even the output of a/rose.tga, whose name collides with
    // no other: the refusal comes before the first write.
    QCOMPARE(entries(out), QStringList());

    const QString frames = dir + QStringLiteral("/frames");
    QVERIFY(QDir().mkpath(frames));
    QVERIFY(QFile::copy(example("cursor.ani"), frames + QStringLiteral("/cursor.ani")));
    // Frame 0 of cursor.ani would be written under just this name, and here it is an input of the
    // same run.
    const QString input = frames + QStringLiteral("/cursor-0000.png");
    QCOMPARE(pixo({QStringLiteral("convert"), example("rose.qoi"), input}).exitCode, 0);
    const QByteArray before = fileBytes(input);
    const Result onInput = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"),
                                 QStringLiteral("--all-frames"), frames + QStringLiteral("/cursor.ani"), input});
    QCOMPARE(onInput.exitCode, 1);
    QVERIFY2(onInput.err.contains("an input of this run"), onInput.err.constData());
    QCOMPARE(fileBytes(input), before);
    // The refusal concerns one output only. The other input is still converted, and its single
    // frame goes to a name made of the whole input name and the frame number.
    QVERIFY(QFileInfo::exists(frames + QStringLiteral("/cursor-0000.png-0000.png")));
}

// A still picture counts as a sequence of one frame, so the same checks hold for it.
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
    // The test reads the file itself to learn what the frames look like, and then holds the
    // command's files against them.
    QImageReader reader(file);
    QList<QImage> expected;
    // The count limits the loop, and not only read(), because a reader may go on delivering frames
    // after the last. A read that fails ends it too, and the size check below then catches the
    // shortfall.
    for (QImage image; reader.imageCount() > expected.size() && reader.read(&image);)
        expected << image.convertToFormat(QImage::Format_ARGB32);
    if (frames < 0)
        frames = int(expected.size());
    QCOMPARE(expected.size(), frames);

    const Result header = pixo({QStringLiteral("info"), QStringLiteral("--json"), file});
    QCOMPARE(header.exitCode, 0);
    // info --json prints an array with an object per file; with one file given, its object is the
    // first.
    QCOMPARE(QJsonDocument::fromJson(header.out).array().at(0).toObject()[QStringLiteral("frames")].toInt(), frames);
    // The same question with the frames really decoded: the count taken from the file's
    // description and the count found by reading must agree.
    const Result decodedInfo = pixo({QStringLiteral("info"), QStringLiteral("--json"), QStringLiteral("--decode"), file});
    QCOMPARE(decodedInfo.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(decodedInfo.out).array().at(0).toObject()[QStringLiteral("frames")].toInt(), frames);

    const QString dir = rowDir();
    const Result all = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"), QStringLiteral("--out"),
                             dir, QStringLiteral("--all-frames"), file});
    QCOMPARE(all.exitCode, 0);
    // The frame number in a name is padded with zeros, as in cursor-0000.png, so sorting by name
    // gives the frames in order and entry i can be compared with frame i.
    const QStringList written = QDir(dir).entryList(QDir::Files, QDir::Name);
    QCOMPARE(written.size(), frames);
    for (int i = 0; i < frames; ++i)
        QCOMPARE(maxChannelDifference(decoded(QDir(dir).filePath(written[i])), expected[i]), 0);

    const QString last = dir + QStringLiteral("/last.png");
    // Frames are numbered from 0: of 3 frames the last is --frame 2, and --frame 3 below is the
    // first that does not exist.
    QCOMPARE(pixo({QStringLiteral("convert"), file, last, QStringLiteral("--frame"), QString::number(frames - 1)}).exitCode, 0);
    QCOMPARE(maxChannelDifference(decoded(last), expected.last()), 0);
    const Result past = pixo({QStringLiteral("convert"), file, dir + QStringLiteral("/past.png"), QStringLiteral("--frame"),
                              QString::number(frames)});
    QCOMPARE(past.exitCode, 1);
    QVERIFY2(past.err.contains("no frame " + QByteArray::number(frames)), past.err.constData());
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/past.png")));
}

void InstalledCommandTest::misbehavingSequences_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("frames"); // -1: the command must stop and say so
    // The modes are the words the test plug-in looks for in the first line of the file. In
    // "counted" and "wrapping" its frame number is one less than the reads so far, modulo 3: after
    // the fourth read it is 3 % 3 = 0, the sign that the sequence has started over.
    QTest::newRow("read() wraps past imageCount()") << QByteArray("counted") << 3;
    QTest::newRow("frame numbers wrap round") << QByteArray("wrapping") << 3;
    QTest::newRow("canRead() says no more") << QByteArray("canread") << 3;
    // Nothing the reader says gives this one away: the numbers climb, canRead() holds and there is
    // no count. The command has to stop by a bound of its own and report it.
    QTest::newRow("never ends") << QByteArray("forever") << -1;
}

// A reader whose read() never fails cannot keep the command going.
void InstalledCommandTest::misbehavingSequences()
{
    QFETCH(QByteArray, mode);
    QFETCH(int, frames);
    const QString dir = rowDir();
    const QString file = dir + QStringLiteral("/seq.endless");
    // The plug-in recognises the eight bytes "ENDLESS " and takes the text from there to the end
    // of the line as its mode, so the newline belongs to the format.
    QVERIFY(writeBytes(file, "ENDLESS " + mode + "\n"));
    const QString plugins = QStringLiteral(PIXO_ENDLESS_PLUGIN_PATH);

    const Result info = run({{QStringLiteral("info"), QStringLiteral("--json"), QStringLiteral("--decode"), file}, {}, {}, false, plugins});
    // For a sequence without an end the error is the whole expectation. There is no number of
    // frames to check, so the row ends here.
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
    // The folder also holds seq.endless, so only the files written by the run are counted.
    QCOMPARE(QDir(dir).entryList({QStringLiteral("*.qoi")}, QDir::Files).size(), frames);
    // The reader would hand out a picture for this frame too, since its read() does not fail. The
    // command must hold to the number of frames it found and refuse.
    const Result past = run({{QStringLiteral("convert"), file, dir + QStringLiteral("/past.qoi"), QStringLiteral("--frame"),
                              QString::number(frames)},
                             {}, {}, false, plugins});
    QCOMPARE(past.exitCode, 1);
    QVERIFY2(past.err.contains("no frame"), past.err.constData());
}

// An empty output column means that no picture is to be checked. The rows that fail with status 1
// all set the limit to 100, because memoryLimit() looks for that number in the message.
void InstalledCommandTest::memoryLimit_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // a file the run must leave or not
    // The 8200 x 8200 TGA decodes to 269 MB, past Qt's default of 256 MB.
    const QString png = m_dir.filePath(QStringLiteral("big-out.png"));
    // A limit of 1 MB is far below the decoded size, and the run still has to succeed: without
    // --decode, info may not decode the pixels.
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
    // The option counts wherever it stands on the line, before the command or after its paths.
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
    // Several rows use this name. Without the removal, a thumbnail left by an earlier row could
    // pass for the output of this one, or make a row fail that rightly wrote nothing.
    QFile::remove(m_dir.filePath(QStringLiteral("big-out.png")));
    const Result r = pixo(args);
    QCOMPARE(r.exitCode, exitCode);
    if (exitCode == 0) {
        // thumbnail prints nothing, while info has to give the size of the picture.
        QVERIFY2(r.out.isEmpty() || r.out.contains("8200 x 8200"), r.out.constData());
    } else if (exitCode == 1) {
        QVERIFY2(r.err.contains("limit of 100 MB") && r.err.contains("--max-memory"), r.err.constData());
        QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("big-out.png"))));
    }
    // The source is square, so a thumbnail of size 64 fills the box in both directions.
    if (!output.isEmpty())
        QCOMPARE(QImage(output).size(), QSize(64, 64));
}

// - reads standard input and writes standard output.
void InstalledCommandTest::standardStreams()
{
    const QByteArray qoi = fileBytes(example("rose.qoi"));
    const QImage rose = decoded(example("rose.qoi"));
    // Nothing names the format of the input, which must be recognised from its content. --format
    // speaks of the output only.
    const Result both = run({{QStringLiteral("convert"), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("--format"),
                              QStringLiteral("png")},
                             qoi, {}, false, {}});
    QCOMPARE(both.exitCode, 0);
    QVERIFY(both.out.startsWith("\x89PNG"));
    QCOMPARE(maxChannelDifference(decoded(both.out), rose), 0);

    const Result toStdout = pixo({QStringLiteral("convert"), example("rose.tga"), QStringLiteral("-"), QStringLiteral("--format"),
                                  QStringLiteral("qoi")});
    QCOMPARE(toStdout.exitCode, 0);
    QCOMPARE(maxChannelDifference(decoded(toStdout.out), decoded(example("rose.tga"))), 0);

    const QString dir = rowDir();
    const QString tga = dir + QStringLiteral("/from-stdin.tga");
    // With a file as output, its suffix decides the format again and --format is not needed.
    QCOMPARE(run({{QStringLiteral("convert"), QStringLiteral("-"), tga}, qoi, {}, false, {}}).exitCode, 0);
    QCOMPARE(maxChannelDifference(decoded(tga), rose), 0);

    const Result info = run({{QStringLiteral("info"), QStringLiteral("-")}, qoi, {}, false, {}});
    QCOMPARE(info.exitCode, 0);
    QVERIFY2(info.out.contains("qoi, 70 x 46"), info.out.constData());

    const Result thumb = run({{QStringLiteral("thumbnail"), QStringLiteral("-s"), QStringLiteral("32"), QStringLiteral("-"),
                               QStringLiteral("-")},
                              qoi, {}, false, {}});
    QCOMPARE(thumb.exitCode, 0);
    // The rose is 70 x 46. Fitted into 32 its height is 46 * 32 / 70 = 21.03, rounded to 21.
    // Decoding strictly as "png" also shows what format a thumbnail has on standard output.
    QCOMPARE(QImage::fromData(thumb.out, "png").size(), QSize(32, 21));

    const Result garbage = run({{QStringLiteral("info"), QStringLiteral("-")}, "no image here", {}, false, {}});
    QCOMPARE(garbage.exitCode, 1);
    // There is no path to name, so the message calls the input by what it is.
    QVERIFY(garbage.err.contains("standard input"));
}

// The plug-ins' debug messages only with -v.
void InstalledCommandTest::debugOnlyWhenVerbose()
{
    const QString dir = rowDir();
    const QString out = dir + QStringLiteral("/rose.png");
    // An EPS file serves here because its reader writes debug messages; the same file is converted
    // three times, and only -v makes the difference.
    const Result quiet = pixo({QStringLiteral("convert"), example("rose.eps"), out});
    QCOMPARE(quiet.exitCode, 0);
    QCOMPARE(quiet.err, QByteArray());
    const Result verbose = pixo({QStringLiteral("-v"), QStringLiteral("convert"), example("rose.eps"), out});
    QCOMPARE(verbose.exitCode, 0);
    QVERIFY(!verbose.err.isEmpty());
    const Result after = pixo({QStringLiteral("convert"), example("rose.eps"), out, QStringLiteral("-v")});
    QCOMPARE(after.exitCode, 0);
    // This ties the test to the wording of the EPS reader's first two messages and to their coming
    // first on standard error.
    QVERIFY(after.err.startsWith("starting...\nnormal EPS file\n")); // -v anywhere on the line
}

// Converting on many threads gives the files, the failures and the status of one at a time.
void InstalledCommandTest::parallelBatchEqualsSerial()
{
    // The samples' folder as a whole, and the fixtures of four plug-ins file by file.
    QStringList inputs{QStringLiteral(PIXO_EXAMPLES)};
    // The folder's name doubles as the suffix looked for in it. A folder that is absent adds
    // nothing, and the check for more than 50 outputs below notices when too little is left.
    for (const char *folder : {"tga", "pcx", "rgb", "ras"}) {
        const QDir dir(QStringLiteral(PIXO_TEST_DATA "/") + QLatin1String(folder));
        for (const QString &name : dir.entryList({QStringLiteral("*.") + QLatin1String(folder)}, QDir::Files))
            inputs << dir.filePath(name);
    }
    for (const QString &format : {QStringLiteral("png"), QStringLiteral("qoi")}) {
        const QString serial = rowDir(), parallel = rowDir();
        const Result one = pixo(QStringList{QStringLiteral("convert"), QStringLiteral("--to"), format, QStringLiteral("--out"),
                                            serial, QStringLiteral("-j"), QStringLiteral("1")} +
                                inputs);
        const Result many = pixo(QStringList{QStringLiteral("convert"), QStringLiteral("--to"), format, QStringLiteral("--out"),
                                             parallel, QStringLiteral("-j"), QStringLiteral("8")} +
                                 inputs);
        // Some of these files may rightly fail to convert, so the two runs are compared with each
        // other and not with status 0.
        QCOMPARE(many.exitCode, one.exitCode);
        // Threads finish in no fixed order, so only the order of the lines may differ. Sorting
        // removes that difference, and a line missing, doubled or torn by another thread still
        // shows.
        QList<QByteArray> oneLines = one.err.split('\n'), manyLines = many.err.split('\n');
        std::sort(oneLines.begin(), oneLines.end());
        std::sort(manyLines.begin(), manyLines.end());
        QCOMPARE(manyLines, oneLines);
        const QStringList written = entries(serial);
        QVERIFY(written.size() > 50); // a batch of many files of many formats
        QCOMPARE(entries(parallel), written);
        // The files are compared byte for byte, which is stricter than comparing pictures: the
        // encoding may not depend on the number of threads either.
        for (const QString &name : written)
            QVERIFY2(fileBytes(parallel + QLatin1Char('/') + name) == fileBytes(serial + QLatin1Char('/') + name),
                     qPrintable(name));
    }
}

// The last column is the depth of the file written: 32 bits for four channels of 8 bits, 64 for
// four of 16. An HDR converted to PNG keeps 16 bits a channel, while a thumbnail of it has 8.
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
    // A reader that names no colour space for its float samples is taken to give linear light, so
    // that the conversion below has a source space to start from.
    if (!source.colorSpace().isValid())
        source.setColorSpace(QColorSpace::SRgbLinear);
    // The change of colour space comes first, on the float samples, and the rounding to 8 bits
    // last. The other way round, dark tones would be squeezed into a few levels before the sRGB
    // curve spreads them out.
    const QImage expected = source.convertedToColorSpace(QColorSpace::SRgb).convertToFormat(QImage::Format_ARGB32);
    const QString out = rowDir() + QStringLiteral("/out.") + suffix;
    const Result r = pixo({command, file, out});
    QCOMPARE(r.exitCode, 0);
    QImageReader back(out);
    QCOMPARE(int(QImage::toPixelFormat(back.imageFormat()).bitsPerPixel()), bits);
    const QImage written = decoded(out);
    QCOMPARE(written.size(), expected.size());
    // Some formats do not record a colour space. An untagged file is as good as one tagged sRGB,
    // but another space would mean the samples were left unconverted.
    QVERIFY(written.colorSpace() == QColorSpace(QColorSpace::SRgb) || !written.colorSpace().isValid());
    QVERIFY2(maxChannelDifference(written, expected) <= 1, "8-bit rounding is the only difference");
}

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
    // ImageMagick writes its built-in picture as PNG to standard output. When it cannot be run
    // there are no bytes, the image is null and the row is skipped.
    const QImage rose = QImage::fromData(runMagick({QStringLiteral("rose:"), QStringLiteral("png:-")}), "png");
    if (rose.isNull())
        QSKIP("ImageMagick is not installed");
    const QString out = rowDir() + QLatin1Char('/') + output;
    QCOMPARE(pixo(args << example("rose.hdr") << out).exitCode, 0);
    const QImage written = decoded(out);
    // The mean catches an overall shift in brightness, such as a missing gamma curve. The largest
    // difference is allowed to be greater, because a dark channel beside a bright one is stored
    // coarsely: next to a sample of 1.0 the step is 1/128, so 0.01 becomes 1.28 steps and is kept
    // as 1.
    QVERIFY2(meanDifference(written, rose) < 1.0, qPrintable(QString::number(meanDifference(written, rose))));
    QVERIFY2(maxChannelDifference(written, rose) <= 12, qPrintable(QString::number(maxChannelDifference(written, rose))));
}

void InstalledCommandTest::optionForms_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // a piece of standard output
    QTest::addColumn<QString>("err"); // a piece of standard error; empty: none at all
    const QString dir = m_dir.filePath(QStringLiteral("options"));
    QVERIFY(QDir().mkpath(dir));
    // A file name that looks like an option. It is given as a bare relative name in the row for
    // "--", which is why optionForms() runs the command inside this folder.
    const QString dashed = dir + QStringLiteral("/-rose.qoi");
    // QFile::copy() refuses an existing target, so a file that is already there counts as done.
    QVERIFY(QFile::exists(dashed) || QFile::copy(example("rose.qoi"), dashed));
    QVERIFY(writeBytes(dir + QStringLiteral("/notes.txt"), "not an image\n"));
    QVERIFY(QFile::exists(dir + QStringLiteral("/rose.tga")) || QFile::copy(example("rose.tga"), dir + QStringLiteral("/rose.tga")));
    const QString rose = example("rose.qoi");
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0 << QStringLiteral("pixo ") << QString();
    QTest::newRow("-- ends the options") << QStringList{QStringLiteral("info"), QStringLiteral("--"), QStringLiteral("-rose.qoi")}
                                         << 0 << QStringLiteral("70 x 46") << QString();
    // The rose needs 70 * 46 * 4 = 12880 bytes, so a limit of 1 MB lets it through and the row
    // tests only the form of the options.
    QTest::newRow("--opt=value") << QStringList{QStringLiteral("--max-memory=1"), QStringLiteral("convert"), rose,
                                                dir + QStringLiteral("/eq.png"), QStringLiteral("--quality=50")}
                                 << 0 << QString() << QString();
    QTest::newRow("--to=FORMAT --out=DIR") << QStringList{QStringLiteral("convert"), QStringLiteral("--to=qoi"),
                                                          QStringLiteral("--out=") + dir, example("rose.tga")}
                                           << 0 << QString() << QString();
    QTest::newRow("a flag takes no value") << QStringList{QStringLiteral("info"), QStringLiteral("--json=yes"), rose} << 2
                                           << QString() << QStringLiteral("--json=yes");
    // The folder holds notes.txt and a subfolder: both noted without -q.
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/q")));
    QTest::newRow("-q keeps notes back") << QStringList{QStringLiteral("-q"), QStringLiteral("convert"), QStringLiteral("--to"),
                                                        QStringLiteral("qoi"), QStringLiteral("--out"), dir + QStringLiteral("/q"), dir}
                                         << 0 << QString() << QString();
    QTest::newRow("formats --bogus") << QStringList{QStringLiteral("formats"), QStringLiteral("--bogus")} << 2 << QString()
                                     << QStringLiteral("--bogus");
    // An unknown format given to --to is caught as a usage error, and the message has to list what
    // could be chosen instead. The row below looks for qoi in such a list.
    QTest::newRow("--to without a writer") << QStringList{QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("xyz"), rose}
                                           << 2 << QString() << QStringLiteral("these can be written: ");
    QTest::newRow("--format without a writer") << QStringList{QStringLiteral("convert"), rose, QStringLiteral("-"),
                                                              QStringLiteral("--format"), QStringLiteral("xyz")}
                                               << 2 << QString() << QStringLiteral("qoi");
}

// The forms users know from other tools.
void InstalledCommandTest::optionForms()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // The process is set up here and not by pixo(), because the working directory has to be the
    // options folder.
    QProcess process;
    process.setProcessEnvironment(environmentWithoutPluginPath());
    process.setWorkingDirectory(m_dir.filePath(QStringLiteral("options")));
    const Result r = runCommand(process, QStringLiteral(PIXO_INSTALLED_COMMAND), args, {}, 120000);
    QCOMPARE(r.exitCode, exitCode);
    // An empty piece is found in any output, so rows that leave it empty ask nothing of standard
    // output. Standard error is treated more strictly: empty there means that nothing may be
    // printed.
    QVERIFY2(r.out.contains(out.toLocal8Bit()), r.out.constData());
    if (err.isEmpty())
        QCOMPARE(r.err, QByteArray());
    else
        QVERIFY2(r.err.contains(err.toLocal8Bit()), r.err.constData());
}

void InstalledCommandTest::textOnFullOutput_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("info --json") << QStringList{QStringLiteral("info"), QStringLiteral("--json"), example("rose.qoi")};
    QTest::newRow("info") << QStringList{QStringLiteral("info"), example("rose.qoi")};
    QTest::newRow("formats") << QStringList{QStringLiteral("formats")};
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")};
    QTest::newRow("convert --help") << QStringList{QStringLiteral("convert"), QStringLiteral("--help")};
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")};
}

// Text that does not reach standard output is a failure, said once.
void InstalledCommandTest::textOnFullOutput()
{
    QFETCH(QStringList, args);
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("this system has no /dev/full");
    // The redirection leaves nothing to read back, so the row is judged by the status and the
    // message alone.
    const Result r = run({args, {}, QStringLiteral("/dev/full"), false, {}});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("standard output") && r.err.contains("No space left on device"), r.err.constData());
    // One newline means one line: the failure may not be reported once per write, nor again at the
    // end.
    QCOMPARE(r.err.count('\n'), 1);
}

void InstalledCommandTest::batchInputsByAnyName_data()
{
    QTest::addColumn<QString>("link");   // how the second input is reached
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("written"); // in A, besides the inputs
    // B is a symbolic link to A: B/x.qoi is A/x.qoi, so both keep their whole names.
    QTest::newRow("folder through a symbolic link") << QStringLiteral("symlink") << 0
                                                    << QStringList{QStringLiteral("x.qoi.qoi"), QStringLiteral("x.tga.qoi")};
    // C/x.qoi is a hard link to A/x.qoi: no name tells, the file does.
    QTest::newRow("file through a hard link") << QStringLiteral("hardlink") << 1 << QStringList{};
}

// No run writes onto one of its inputs, however it was named.
void InstalledCommandTest::batchInputsByAnyName()
{
    // x.tga converted to QOI beside itself would become A/x.qoi. That file is an input of the run
    // in both rows, though it is named by another path.
    QFETCH(QString, link);
    QFETCH(int, exitCode);
    QFETCH(QStringList, written);
    const QString dir = rowDir();
    const QString a = dir + QStringLiteral("/A");
    QVERIFY(QDir().mkpath(a));
    QVERIFY(QFile::copy(example("rose.tga"), a + QStringLiteral("/x.tga")));
    QVERIFY(QFile::copy(example("logo-alpha.qoi"), a + QStringLiteral("/x.qoi")));
    QString second;
    if (link == QLatin1String("symlink")) {
        // QFile::link() makes a symbolic link, so B/x.qoi differs from A/x.qoi only until the path
        // is resolved.
        QVERIFY(QFile::link(a, dir + QStringLiteral("/B")));
        second = dir + QStringLiteral("/B/x.qoi");
    } else {
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/C")));
        second = dir + QStringLiteral("/C/x.qoi");
        // The system's link() makes a second name for the same file, with no original and no link
        // to tell apart. Both names lie in the row's folder, since a hard link cannot cross file
        // systems.
        QCOMPARE(::link(QFile::encodeName(a + QStringLiteral("/x.qoi")).constData(), QFile::encodeName(second).constData()), 0);
    }
    // Read from the example and not from the copy, so that the comparison after the run has a
    // source that the run does not touch.
    const QByteArray logo = fileBytes(example("logo-alpha.qoi"));
    const Result r = pixo({QStringLiteral("convert"), QStringLiteral("-j"), QStringLiteral("1"), QStringLiteral("--to"),
                           QStringLiteral("qoi"), a + QStringLiteral("/x.tga"), second});
    QCOMPARE(r.exitCode, exitCode);
    if (exitCode != 0)
        QVERIFY2(r.err.contains("an input of this run"), r.err.constData());
    QCOMPARE(fileBytes(a + QStringLiteral("/x.qoi")), logo);
    // The inputs and the files written, sorted as entries() sorts them: anything beyond these in
    // the folder fails the row.
    QStringList expected = QStringList{QStringLiteral("x.qoi"), QStringLiteral("x.tga")} + written;
    expected.sort();
    QCOMPARE(entries(a), expected);
    for (const QString &name : written)
        QVERIFY(!decoded(a + QLatin1Char('/') + name).isNull());
}

// A folder converted again gives the same files: earlier outputs are replaced,
// never taken for inputs; --no-clobber keeps them and says so.
void InstalledCommandTest::folderRerunChangesNothing()
{
    const QString dir = rowDir();
    QVERIFY(QFile::copy(example("rose.qoi"), dir + QStringLiteral("/rose.qoi")));
    QVERIFY(QFile::copy(example("rose.tga"), dir + QStringLiteral("/rose.tga")));
    QVERIFY(QFile::copy(example("logo-alpha.qoi"), dir + QStringLiteral("/logo.qoi")));
    QVERIFY(writeBytes(dir + QStringLiteral("/README"), "photos of the garden\n"));
    // rose.qoi and rose.tga share a name and keep their suffixes, while the logo becomes logo.png.
    // README stands first because upper case sorts before lower case.
    const QStringList expected{QStringLiteral("README"),       QStringLiteral("logo.png"),     QStringLiteral("logo.qoi"),
                               QStringLiteral("rose.qoi"),     QStringLiteral("rose.qoi.png"), QStringLiteral("rose.tga"),
                               QStringLiteral("rose.tga.png")};
    // The first run makes the PNG files, the second is the first to meet them, and the third shows
    // that nothing builds up. Were outputs taken as inputs, a name such as logo.png.png would
    // appear in the list.
    for (int run = 1; run <= 3; ++run) {
        const Result r = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"), dir});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        // README is the only file worth a word. A second line would mean that the earlier outputs
        // were remarked on too.
        QVERIFY2(r.err.contains("README") && r.err.contains("not an image") && r.err.count('\n') == 1, r.err.constData());
        QCOMPARE(entries(dir), expected);
    }
    QCOMPARE(maxChannelDifference(decoded(dir + QStringLiteral("/logo.png")), decoded(example("logo-alpha.qoi"))), 0);
    // Text in place of the picture: any rewrite by the next run would replace it and be seen at
    // once.
    QVERIFY(writeBytes(dir + QStringLiteral("/logo.png"), "kept"));
    const Result kept = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"),
                              QStringLiteral("--no-clobber"), dir});
    QCOMPARE(kept.exitCode, 0);
    QVERIFY2(kept.err.contains("logo.png") && kept.err.contains("--no-clobber"), kept.err.constData());
    QCOMPARE(fileBytes(dir + QStringLiteral("/logo.png")), QByteArray("kept"));
    QCOMPARE(entries(dir), expected);
}

// The written column lists paths relative to the output folder in sorted order. The subfolder
// exists in every row, so without -r it has to be passed over.
void InstalledCommandTest::folderContents_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("written"); // under --out
    QTest::addColumn<QStringList>("named");   // in the messages
    // The unreadable file makes the run fail with 1, but the readable one beside it is still
    // converted.
    QTest::newRow("an unreadable file") << QStringLiteral("unreadable") << 1
                                        << QStringList{QStringLiteral("rose.png")}
                                        << QStringList{QStringLiteral("secret.qoi"), QStringLiteral("permission denied")};
    QTest::newRow("a subfolder without -r") << QStringLiteral("subfolder") << 0 << QStringList{QStringLiteral("rose.png")}
                                            << QStringList{QStringLiteral("sub"), QStringLiteral("skipped"), QStringLiteral("-r")};
    // The tree is rebuilt below --out. rose.qoi and sub/rose.tga share a name but land in
    // different folders, so both keep the short form.
    QTest::newRow("a tree with -r") << QStringLiteral("tree") << 0
                                    << QStringList{QStringLiteral("rose.png"), QStringLiteral("sub/deeper/logo.png"),
                                                   QStringLiteral("sub/rose.png")}
                                    << QStringList();
}

// Every input that could not be converted is named and fails the run;
// subfolders are converted with -r, else named as skipped.
void InstalledCommandTest::folderContents()
{
    QFETCH(QString, kind);
    QFETCH(int, exitCode);
    QFETCH(QStringList, written);
    QFETCH(QStringList, named);
    const bool unreadable = kind == QLatin1String("unreadable");
    if (unreadable && !m_unprivilegedSkip.isEmpty())
        QSKIP(qPrintable(m_unprivilegedSkip));
    const QString dir = rowDir();
    const QString in = dir + QStringLiteral("/in"), out = dir + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(in + QStringLiteral("/sub/deeper")) && QDir().mkpath(out));
    // rowDir() gave away only the row's folder. This one was made afterwards by root, and the
    // unprivileged user has to write into it.
    if (isRoot())
        QCOMPARE(chown(QFile::encodeName(out).constData(), unprivileged, unprivileged), 0);
    QVERIFY(QFile::copy(example("rose.qoi"), in + QStringLiteral("/rose.qoi")));
    QVERIFY(QFile::copy(example("rose.tga"), in + QStringLiteral("/sub/rose.tga")));
    QVERIFY(QFile::copy(example("logo-alpha.qoi"), in + QStringLiteral("/sub/deeper/logo.qoi")));
    if (unreadable) {
        QVERIFY(QFile::copy(example("logo-alpha.qoi"), in + QStringLiteral("/secret.qoi")));
        QVERIFY(QFile::setPermissions(in + QStringLiteral("/secret.qoi"), QFileDevice::Permissions()));
    }
    QStringList args{QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"), QStringLiteral("--out"), out};
    if (kind == QLatin1String("tree"))
        args << QStringLiteral("-r");
    // Only the unreadable row gives up root's rights, since root could read the file whatever its
    // permissions.
    const Result r = run({args << in, {}, {}, unreadable, {}});
    QCOMPARE(r.exitCode, exitCode);
    for (const QString &piece : named)
        QVERIFY2(r.err.contains(piece.toLocal8Bit()), r.err.constData());
    if (named.isEmpty())
        QCOMPARE(r.err, QByteArray());
    QStringList found;
    QDirIterator it(out, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(out).relativeFilePath(it.next());
    // The iterator gives the files in no fixed order, while the expected list is sorted.
    found.sort();
    QCOMPARE(found, written);
}

// Ctrl-C during a batch of EPS files: the command stops, Ghostscript with it,
// and neither its working folders nor a partial output stay behind.
void InstalledCommandTest::interruptedEpsBatch()
{
    const QString dir = rowDir();
    const QString in = dir + QStringLiteral("/in"), out = dir + QStringLiteral("/out"), tmp = dir + QStringLiteral("/tmp");
    QVERIFY(QDir().mkpath(in) && QDir().mkpath(out) && QDir().mkpath(tmp));
    // A page that takes Ghostscript a while, well within the reader's deadline.
    const QByteArray slow = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 300 300\n"
                            "0 1 60000000 { pop } for 0 0 moveto 300 300 lineto stroke\nshowpage\n%%EOF\n";
    // Eight files for four threads: when the signal comes, some are being converted and others
    // still wait, and the command has to drop both kinds.
    for (int i = 0; i < 8; ++i)
        QVERIFY(writeBytes(in + QStringLiteral("/slow%1.eps").arg(i), slow));
    QProcess process;
    QProcessEnvironment env = environmentWithoutPluginPath();
    // A temporary folder for this run alone, so that whatever is left in it afterwards can only
    // come from the command or its children.
    env.insert(QStringLiteral("TMPDIR"), tmp);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(PIXO_INSTALLED_COMMAND),
                  {QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("png"), QStringLiteral("-j"),
                   QStringLiteral("4"), QStringLiteral("--out"), out, in});
    QVERIFY(process.waitForStarted());
    // A working folder of this name shows that the conversion of an EPS file has begun.
    auto workFolders = [&] { return QDir(tmp).entryList({QStringLiteral("eps-*")}, QDir::Dirs | QDir::Files | QDir::Hidden); };
    QDeadlineTimer deadline(60000);
    // Interrupting too early would test nothing, so the loop waits for the first working folder.
    // It also ends when the command exits by itself or a minute has passed. qWait() lets events
    // run, without which the state of the process would not be brought up to date.
    while (workFolders().isEmpty() && process.state() == QProcess::Running && !deadline.hasExpired())
        QTest::qWait(10);
    QVERIFY2(!workFolders().isEmpty(), "Ghostscript never started");
    // The signal goes to the command's process only. Ctrl-C in a terminal would reach the whole
    // foreground group, Ghostscript included; here the command itself has to stop its children.
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // SIGINT is 2, so the status is 130, the number shells use for a program ended by that signal.
    // The command gives it by exiting normally, after clearing up.
    QCOMPARE(process.exitCode(), 128 + SIGINT);
    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    // Files that were finished before the signal may stay, but they must be whole: a PNG that
    // decodes to the 300 x 300 of the bounding box.
    for (const QString &name : entries(out)) {
        QVERIFY2(name.endsWith(QLatin1String(".png")), qPrintable(name));
        QCOMPARE(decoded(out + QLatin1Char('/') + name).size(), QSize(300, 300));
    }
}

void InstalledCommandTest::limitNamedForEveryReader_data()
{
    QTest::addColumn<QString>("file");
    // A reason is carried in the row because QSKIP inside the table function would skip the whole
    // test and not just the row it concerns.
    QTest::addColumn<QString>("skip"); // why the row cannot run, when it cannot
    const QString dir = m_dir.filePath(QStringLiteral("limits"));
    QVERIFY(QDir().mkpath(dir));
    // 8192 x 8192 at 4 bytes a pixel is 256 MB decoded, well past the 20 MB that the test allows.
    QTest::newRow("avif") << QStringLiteral(PIXO_TEST_DATA "/avif/flat-8192x8192.avif") << QString();
    // cjxl makes a 4096 x 4096 file of one colour from a PNG written here.
    const QString png = dir + QStringLiteral("/flat.png"), jxl = dir + QStringLiteral("/flat.jxl");
    // Decoded, this is 4096 * 4096 * 4 bytes, 64 MB. One flat colour keeps both the PNG and the
    // JPEG XL file small on disk.
    QImage flat(4096, 4096, QImage::Format_RGB32);
    flat.fill(qRgb(40, 90, 160));
    QVERIFY(flat.save(png));
    QProcess cjxl;
    const Result made = runCommand(cjxl, QStringLiteral("cjxl"), {png, jxl, QStringLiteral("-d"), QStringLiteral("0")}, {}, 120000);
    QTest::newRow("jxl") << jxl << (made.exitCode == 0 ? QString() : QStringLiteral("cjxl is not installed"));
    // At one pixel a point the page is 4000 x 4000, about 61 MB at 4 bytes a pixel, again past the
    // limit.
    const QString eps = dir + QStringLiteral("/page.eps");
    QVERIFY(writeBytes(eps, "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 4000 4000\n0 0 moveto 4000 4000 lineto stroke\n"
                            "showpage\n%%EOF\n"));
    QTest::newRow("eps") << eps << QString();
    // A header that multiplies past 64 bits.
    const QString hdr = dir + QStringLiteral("/huge.hdr");
    // Each side is 2^31 - 1, so the picture has nearly 2^62 pixels, and at 16 bytes for four
    // floats the size comes close to 2^66. A size worked out in 64 bits would wrap round and could
    // seem small enough. The file ends after its header.
    QVERIFY(writeBytes(hdr, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2147483647 +X 2147483647\n"));
    QTest::newRow("hdr of 2147483647 x 2147483647") << hdr << QString();
}

// A read past --max-memory names the limit, whatever reader it was.
void InstalledCommandTest::limitNamedForEveryReader()
{
    QFETCH(QString, file);
    QFETCH(QString, skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    const QString out = rowDir() + QStringLiteral("/out.png");
    // Both commands get the same file and the same output path. The path must not exist after
    // either, so the first cannot leave anything that hides a failure of the second.
    for (const QString &command : {QStringLiteral("convert"), QStringLiteral("thumbnail")}) {
        const Result r = pixo({QStringLiteral("--max-memory"), QStringLiteral("20"), command, file, out});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains("needs more memory than the limit of 20 MB; raise it with --max-memory"), r.err.constData());
        // These are the words with which an undefined-behaviour sanitizer opens its reports, such
        // as one on an overflow in working out the huge size.
        QVERIFY2(!r.err.contains("runtime error"), r.err.constData());
        QCOMPARE(r.err.count('\n'), 1);
        QVERIFY(!QFileInfo::exists(out));
    }
}

void InstalledCommandTest::thumbnailOfHeaderBomb_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("message");
    // 30000 x 30000 (0x7530), RGBA, then a few bytes of data.
    const QByteArray qoi = QByteArray("qoif\0\0\x75\x30\0\0\x75\x30\x04\x00", 14) + QByteArray(100, '\0');
    // No --max-memory is given for these files, so the 512 MB in the message is the command's
    // default. 30000 x 30000 at 4 bytes a pixel would need 3600000000 bytes.
    QTest::newRow("qoi, 114 bytes") << qoi << QStringLiteral("qoi") << QStringLiteral("limit of 512 MB");
    // The same claim as an uncompressed true-colour TGA: 30000 is 0x7530, stored low byte first as
    // 0x30, 0x75. The 100 bytes that follow are far from even one row of 90000.
    QByteArray tga(18, '\0');
    tga[2] = 2;
    tga[12] = char(30000 & 0xff);
    tga[13] = char(30000 >> 8);
    tga[14] = char(30000 & 0xff);
    tga[15] = char(30000 >> 8);
    tga[16] = 24;
    QTest::newRow("tga, 118 bytes") << tga + QByteArray(100, '\x10') << QStringLiteral("tga") << QStringLiteral("limit of 512 MB");
    // 11000 x 11000 fits the limit: the data's end fails the read.
    tga[12] = tga[14] = char(11000 & 0xff);
    // 11000 is 0x2af8, stored as 0xf8, 0x2a. Decoded it takes 484000000 bytes, about 462 MB, so
    // the limit has no objection, and it is the missing data that has to stop the read.
    tga[13] = tga[15] = char(11000 >> 8);
    QTest::newRow("tga within the limit, 118 bytes") << tga + QByteArray(100, '\x10') << QStringLiteral("tga")
                                                     << QStringLiteral("cannot read");
}

// A thumbnailer meets any file in a user's folders: one whose header claims
// gigabytes it does not hold fails at once, within a small memory.
void InstalledCommandTest::thumbnailOfHeaderBomb()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, suffix);
    QFETCH(QString, message);
    const QString dir = rowDir();
    const QString file = dir + QStringLiteral("/bomb.") + suffix;
    QVERIFY(writeBytes(file, bytes));
    // Python reports the child's peak memory, which QProcess cannot.
    const QString script = QStringLiteral("import resource, subprocess, sys\n"
                                          "code = subprocess.call(sys.argv[1:])\n"
                                          "print(code, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n");
    QProcess process;
    process.setProcessEnvironment(environmentWithoutPluginPath());
    // The status in the result is Python's own, which is 0 whenever the script ran. The status of
    // the command is the first number the script prints and its peak memory is the second.
    const Result r = runCommand(process, QStringLiteral("python3"),
                                {QStringLiteral("-c"), script, QStringLiteral(PIXO_INSTALLED_COMMAND), QStringLiteral("thumbnail"),
                                 file, dir + QStringLiteral("/thumb.png")},
                                {}, 120000);
    if (r.exitCode != 0)
        QSKIP("python3 is not installed");
    const QList<QByteArray> fields = r.out.trimmed().split(' ');
    // The command shares the script's standard output, so anything it printed there would add
    // fields and fail here.
    QCOMPARE(fields.size(), 2);
    QCOMPARE(fields[0].toInt(), 1);
    QVERIFY2(r.err.contains(message.toLocal8Bit()), r.err.constData());
    // 256 * 1024 kilobytes are 256 MB, less than the picture of 11000 x 11000 would fill. The
    // missing data therefore has to be noticed before memory for the whole picture has been
    // written to.
    QVERIFY2(fields[1].toLongLong() < 256 * 1024, fields[1].constData()); // kilobytes
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/thumb.png")));
}

// In a batch on many threads, what a library says while reading a file carries
// that file's name.
void InstalledCommandTest::libraryMessageNamesItsFile()
{
    const QString dir = rowDir();
    const QString in = dir + QStringLiteral("/in"), out = dir + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(in) && QDir().mkpath(out));
    QCOMPARE(pixo({QStringLiteral("convert"), example("logo-alpha.qoi"), in + QStringLiteral("/whole.png")}).exitCode, 0);
    const QByteArray whole = fileBytes(in + QStringLiteral("/whole.png"));
    // The first half of a good PNG: signature and header are intact, so the file is taken for a
    // PNG and libpng comes upon the cut only while it reads the pixels.
    QVERIFY(writeBytes(in + QStringLiteral("/broken.png"), whole.left(whole.size() / 2)));
    for (int i = 0; i < 8; ++i)
        QVERIFY(QFile::copy(example("rose.qoi"), in + QStringLiteral("/rose%1.qoi").arg(i)));
    // The sound files keep the other threads busy while the broken one is read, which gives a
    // message the chance to be tied to the wrong file. The exit status is not what is tested here.
    const Result r = pixo({QStringLiteral("convert"), QStringLiteral("--to"), QStringLiteral("tga"), QStringLiteral("-j"),
                           QStringLiteral("4"), QStringLiteral("--out"), out, in + QStringLiteral("/broken.png"),
                           in + QStringLiteral("/whole.png"), in});
    QVERIFY2(r.err.contains("broken.png"), r.err.constData());
    // Counting the lines keeps the test from passing when libpng said nothing, in which case the
    // loop would have checked no line at all.
    int library = 0;
    for (const QByteArray &line : r.err.split('\n')) {
        if (line.contains("libpng")) {
            QVERIFY2(line.contains("broken.png"), line.constData());
            ++library;
        }
    }
    QVERIFY2(library > 0, r.err.constData());
}

void InstalledCommandTest::hdrOrientations_data()
{
    QTest::addColumn<QString>("name");
    // Each name leads to a pair of fixtures: orient-NAME.hdr, the picture as stored, and
    // orient-NAME.f32, the samples it should show.
    for (const char *name : {"pXpY", "pXmY", "mXpY", "mXmY", "pYpX", "pYmX", "mYpX", "mYmX"})
        QTest::newRow(name) << QStringLiteral("orient-") + QLatin1String(name);
}

// Radiance files stored in any of the eight orientations show the picture
// upright: in info, convert and thumbnail alike.
void InstalledCommandTest::hdrOrientations()
{
    QFETCH(QString, name);
    const QString file = QStringLiteral(PIXO_TEST_DATA "/hdr/") + name + QStringLiteral(".hdr");
    const QByteArray floats = fileBytes(QStringLiteral(PIXO_TEST_DATA "/hdr/") + name + QStringLiteral(".f32"));
    // Two columns, three rows and three floats a pixel make 72 bytes. The check comes before the
    // copying below, which relies on that length.
    QCOMPARE(floats.size(), qsizetype(2 * 3 * 3 * sizeof(float)));
    // A float format takes the samples as they are, with no rounding before the change to sRGB.
    QImage truth(2, 3, QImage::Format_RGBX32FPx4);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 2; ++x) {
            float rgb[3];
            // The rows follow each other from the top. The pixel at x = 1, y = 2 starts at (2 * 2
            // + 1) * 12 = 60 and ends with the file at 72. memcpy() is used because the bytes of
            // an array need not be aligned for float.
            std::memcpy(rgb, floats.constData() + (y * 2 + x) * sizeof rgb, sizeof rgb);
            truth.setPixelColor(x, y, QColor::fromRgbF(rgb[0], rgb[1], rgb[2]));
        }
    }
    truth.setColorSpace(QColorSpace::SRgbLinear);
    const QImage expected = truth.convertedToColorSpace(QColorSpace::SRgb).convertToFormat(QImage::Format_ARGB32);

    const Result info = pixo({QStringLiteral("info"), QStringLiteral("--json"), file});
    QCOMPARE(info.exitCode, 0);
    const QJsonObject o = QJsonDocument::fromJson(info.out).array().at(0).toObject();
    // The picture is taller than wide, so a file stored with its axes exchanged shows here if info
    // gives the stored size and not the upright one.
    QCOMPARE(QSize(o[QStringLiteral("width")].toInt(), o[QStringLiteral("height")].toInt()), QSize(2, 3));
    const QString dir = rowDir();
    for (const QString &command : {QStringLiteral("convert"), QStringLiteral("thumbnail")}) {
        const QString out = dir + QLatin1Char('/') + command + QStringLiteral(".png");
        QCOMPARE(pixo({command, file, out}).exitCode, 0);
        const QImage written = decoded(out);
        QCOMPARE(written.size(), QSize(2, 3));
        // The shared exponent keeps 8 bits of each sample.
        QVERIFY2(maxChannelDifference(written, expected) <= 3, qPrintable(QString::number(maxChannelDifference(written, expected))));
        QImageReader back(out);
        QCOMPARE(back.size(), QSize(2, 3));
    }
}

void InstalledCommandTest::otherSpacesBecomeSrgb_data()
{
    // The table tells formats that can carry a colour space from those that cannot: the first keep
    // the samples as they are, the others have to get them converted.
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("keepsSpace"); // the format stores the colour space
    QTest::newRow("to tga") << QStringLiteral("tga") << false;
    QTest::newRow("to qoi") << QStringLiteral("qoi") << false;
    QTest::newRow("to pcx") << QStringLiteral("pcx") << false;
    QTest::newRow("to sgi") << QStringLiteral("rgb") << false;
    QTest::newRow("to png") << QStringLiteral("png") << true;
}

// An 8-bit source in linear light reaches a format without a colour space at
// the levels sRGB gives it; a format that stores the space keeps it.
void InstalledCommandTest::otherSpacesBecomeSrgb()
{
    QFETCH(QString, suffix);
    QFETCH(bool, keepsSpace);
    const QString dir = rowDir();
    const QString source = dir + QStringLiteral("/linear.png");
    QImage linear(4, 2, QImage::Format_RGB32);
    for (int x = 0; x < 4; ++x) {
        // Ramps through 0, 64, 128 and 192 in red and green and back down from 255 in blue, with
        // fixed levels beside them, so that dark, middle and bright samples are all converted.
        linear.setPixel(x, 0, qRgb(64 * x, 128, 255 - 64 * x));
        linear.setPixel(x, 1, qRgb(32, 64 * x, 200));
    }
    // This only labels the samples as linear light and changes none of them;
    // convertedToColorSpace() further down does change them.
    linear.setColorSpace(QColorSpace::SRgbLinear);
    QVERIFY(linear.save(source)); // Qt's PNG writer stores the profile
    // Makes sure that the source really carries its space before the command gets it. Otherwise
    // the samples would pass for sRGB and the rows would test nothing.
    QCOMPARE(QImage(source).colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    const QString out = dir + QStringLiteral("/out.") + suffix;
    QCOMPARE(pixo({QStringLiteral("convert"), source, out}).exitCode, 0);
    const QImage written = decoded(out, QImage::Format_RGB32);
    // Keeping the space means both halves: the label is still linear, and the samples are
    // untouched.
    if (keepsSpace) {
        QCOMPARE(written.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
        QCOMPARE(maxChannelDifference(written, linear), 0);
        return;
    }
    const QImage srgb = linear.convertedToColorSpace(QColorSpace::SRgb);
    QVERIFY2(maxChannelDifference(written, srgb) <= 1, qPrintable(QString::number(maxChannelDifference(written, srgb))));
    // A check against a known level, apart from the image computed above: had neither side been
    // converted, the two would agree with each other and only this line would tell.
    QVERIFY(qGreen(written.pixel(0, 0)) > 180); // linear 128 is sRGB 188, not 128
}

// Each piece has to appear as it stands in what info prints. A long piece therefore also fixes the
// order of the fields and the commas between them, while two short ones leave open what comes
// between.
void InstalledCommandTest::infoFields_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("words"); // on the line `pixo info` prints
    auto data = [](const char *path) { return QStringLiteral(PIXO_TEST_DATA "/") + QLatin1String(path); };
    auto words = [](std::initializer_list<const char *> pieces) {
        QStringList list;
        for (const char *piece : pieces)
            list << QString::fromUtf8(piece);
        return list;
    };
    QTest::newRow("qoi") << example("rose.qoi") << words({"qoi, 70 x 46, 8-bit RGB, colour space sRGB, 1 frame"});
    QTest::newRow("qoi with alpha") << example("logo-alpha.qoi") << words({"320 x 240, 8-bit RGBA"});
    QTest::newRow("tga") << example("rose.tga") << words({"tga, 70 x 46, 8-bit RGB, compression RLE"});
    // 216 x 144 appears twice because the size in pixels and the resolution happen to be the same
    // numbers.
    QTest::newRow("pcx") << example("netscape.pcx") << words({"pcx, 216 x 144, 8-bit indexed, compression RLE, 216 x 144 dpi"});
    QTest::newRow("sgi") << example("rose-rle.sgi") << words({"rgb, 70 x 46, 8-bit RGB, compression RLE"});
    QTest::newRow("ras") << example("rose.ras") << words({"ras, 70 x 46, 8-bit indexed, compression RLE"});
    QTest::newRow("hdr") << example("rose.hdr") << words({"hdr, 70 x 46, 32-bit float RGB, colour space Linear sRGB"});
    QTest::newRow("hdr, software") << data("hdr/exposure.hdr") << words({"Software: Pixo fixture generator"});
    QTest::newRow("pfm") << example("rose.pfm") << words({"pfm, 70 x 46, 32-bit float RGB, colour space Linear sRGB"});
    QTest::newRow("pic") << data("pic/pic-rgb-raw.pic") << words({"pic, ", "8-bit RGB"});
    QTest::newRow("pxr") << data("pxr/rgb-512.pxr") << words({"pxr, ", "8-bit RGB"});
    // Where "stored as" appears, the words before it tell what a read delivers and the words after
    // it what the file holds. A layered file can be stored as RGB and still be delivered with an
    // alpha channel.
    QTest::newRow("psd") << example("rose.psd")
                         << words({"psd, 70 x 46, 8-bit RGBA, stored as RGB, compression none", "1 frame, 1 layer"});
    QTest::newRow("psd, cmyk") << data("psd/magick-cmyk8-rle.psd") << words({"stored as CMYK", "compression RLE"});
    QTest::newRow("psd, cmyk profile") << data("psd/magick-cmyk16-icc.psd")
                                       << words({"16-bit RGB, stored as CMYK", "colour space Artifex CMYK SWOP Profile"});
    QTest::newRow("psd, lab") << data("psd/gen-lab8.psd") << words({"stored as Lab", "0 layers"});
    // The two depths differ: the file holds 32-bit float grey and the picture delivered has 16
    // bits.
    QTest::newRow("psd, 32-bit grey") << data("psd/gen-grey32.psd") << words({"16-bit grey, stored as 32-bit float Grayscale"});
    QTest::newRow("psd, gimp") << data("psd/gimp-rgb8.psd")
                               << words({"colour space GIMP built-in sRGB, 300 x 300 dpi", "1 layer"});
    // The read gives RGBA whatever the base type; opacity is known only once flattened.
    QTest::newRow("xcf") << example("layers.xcf")
                         << words({"xcf, 130 x 70, 8-bit RGBA, stored as RGB, compression RLE, colour space sRGB, 300 x 300 dpi",
                                   "7 layers"});
    QTest::newRow("xcf, grey") << data("xcf/effect-api-grey.xcf") << words({"stored as Grayscale", "1 layer"});
    QTest::newRow("xcf, 32-bit") << data("xcf/precision-u32.xcf") << words({"16-bit RGBA, stored as 32-bit RGB"});
    QTest::newRow("xcf, linear float") << data("xcf/effect-api-float-linear-shadow.xcf")
                                       << words({"32-bit float RGBA", "colour space linear sRGB"});
    QTest::newRow("avif") << example("rose.avif") << words({"avif, 70 x 46, 8-bit RGB, colour space sRGB, 1 frame"});
    QTest::newRow("avif, display p3") << data("avif/cicp-12-13-12.avif") << words({"colour space Display P3"});
    QTest::newRow("avif, grey") << data("avif/grey8-400.avif") << words({"8-bit grey"});
    // Ten bits a channel are delivered in the next larger size, 16, and the true depth is given
    // after "stored as".
    QTest::newRow("avif, 10-bit") << data("avif/rgb10-420.avif") << words({"16-bit RGB, stored as 10-bit, colour space sRGB"});
    QTest::newRow("jxl") << example("rose.jxl") << words({"jxl, 70 x 46, 8-bit RGB, colour space sRGB, 1 frame"});
    QTest::newRow("jxl, grey profile") << data("jxl/grey8-table-icc-lossless.jxl") << words({"8-bit grey, colour space Pixo grey table"});
    QTest::newRow("jxl, gamma") << data("jxl/grey8-gamma-lossless.jxl") << words({"colour space sRGB primaries, gamma 1.8"});
    QTest::newRow("jxl, animation") << data("jxl/anim.jxl") << words({"8-bit RGBA", "4 frames, loops forever"});
    QTest::newRow("ani") << example("cursor.ani")
                         << words({"ani, 32 x 32, 8-bit RGBA", "3 frames, loops forever", "Title: Pixo test cursor", "Author: Pixo"});
    QTest::newRow("ora") << example("gimp.ora") << words({"ora, 37 x 23, 8-bit RGBA, 1 frame, 2 layers"});
    // From the bounding box: Ghostscript renders nothing for info.
    QTest::newRow("eps") << example("rose.eps") << words({"eps, 140 x 92, 8-bit RGB, 1 frame", "Software: ImageMagick", "Title: rose.eps"});
    QTest::newRow("mox") << data("mox/deflated.mox") << words({"mox, 37 x 23, 8-bit RGBA, 1 frame, 1 layer"});
}

// info tells each format's fields in words a user knows.
void InstalledCommandTest::infoFields()
{
    QFETCH(QString, file);
    QFETCH(QStringList, words);
    if (!QFileInfo::exists(file))
        QSKIP("the plug-in's fixtures are not here");
    const Result r = pixo({QStringLiteral("info"), file});
    QCOMPARE(r.exitCode, 0);
    for (const QString &piece : words)
        QVERIFY2(r.out.contains(piece.toLocal8Bit()), r.out.constData());
    // Names such as Format_ARGB32 are Qt's own, and neither they nor keys with _q_ belong in text
    // for users. The JSON form does give the Qt name, in imageFormat, as checked below.
    QVERIFY2(!r.out.contains("Format_") && !r.out.contains("_q_"), r.out.constData());
    const Result json = pixo({QStringLiteral("info"), QStringLiteral("--json"), file});
    const QJsonObject o = QJsonDocument::fromJson(json.out).array().at(0).toObject();
    QVERIFY(o[QStringLiteral("width")].toInt() > 0);
    if (o.contains(QStringLiteral("bitDepth")))
        QVERIFY(o[QStringLiteral("imageFormat")].toString().startsWith(QLatin1String("Format_")));
    // The facts a plug-in tells of the file are fields, not the file's text.
    const QJsonObject text = o[QStringLiteral("text")].toObject();
    // Facts like these have fields of their own. Found among the texts as well, they would appear
    // twice and look like something the author of the picture wrote.
    for (const char *key : {"Layers", "Compression", "ColorSpace", "Resolution", "BitDepth"})
        QVERIFY2(!text.contains(QLatin1String(key)), key);
    // The two forms of info are held against each other: what the line says of layers or
    // resolution has to be there as numbers in the JSON object.
    if (r.out.contains(" layer"))
        QVERIFY(o[QStringLiteral("layers")].isDouble());
    if (r.out.contains(" dpi"))
        QVERIFY(o[QStringLiteral("dpiX")].toInt() > 0 && o[QStringLiteral("dpiY")].toInt() > 0);
}

// On a terminal the progress line counts finished files, only forward, and
// ends with what became of them.
void InstalledCommandTest::progressOnTerminal()
{
    const QString dir = rowDir();
    const QString in = dir + QStringLiteral("/in"), out = dir + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(in) && QDir().mkpath(out));
    // The numbers are padded to two digits, f00.qoi to f23.qoi, with the logo and the rose in
    // turn, so that the conversions take unequal time and the threads do not finish in step.
    for (int i = 0; i < 24; ++i)
        QVERIFY(QFile::copy(example(i % 2 ? "rose.qoi" : "logo-alpha.qoi"), in + QStringLiteral("/f%1.qoi").arg(i, 2, 10, QLatin1Char('0'))));
    // The 25th file of the folder. It cannot be converted, but it counts towards the progress and
    // is reported as skipped.
    QVERIFY(writeBytes(in + QStringLiteral("/README"), "notes\n"));
    // util-linux's script gives the command a terminal.
    QProcess process;
    process.setProcessEnvironment(environmentWithoutPluginPath());
    // script hands this to a shell as one string, so the paths stand in single quotes, which hold
    // as long as no path contains one.
    const QString line = QStringLiteral("'%1' convert --to png -j 4 --out '%2' '%3'").arg(QStringLiteral(PIXO_INSTALLED_COMMAND), out, in);
    const Result r = runCommand(process, QStringLiteral("script"), {QStringLiteral("-qec"), line, QStringLiteral("/dev/null")}, {}, 120000);
    // A negative status means that script did not run. A failure without any output is taken for a
    // script that does not know these options, and the row is skipped as well.
    if (r.exitCode < 0 || (r.exitCode != 0 && r.out.isEmpty()))
        QSKIP("script (util-linux) is not installed");
    QCOMPARE(r.exitCode, 0);
    const QRegularExpression step(QStringLiteral("\\[(\\d+)/25\\]"));
    int last = 0;
    // The output holds every state the progress line went through, since each one overwrites the
    // last only on the screen. Going through the matches in order therefore replays it.
    for (auto it = step.globalMatch(QString::fromLocal8Bit(r.out)); it.hasNext();) {
        const int n = it.next().captured(1).toInt();
        // Each step has to be exactly one more than the last: with four threads at work, no number
        // may be left out, repeated or come late.
        QVERIFY2(n == last + 1, r.out.constData());
        last = n;
    }
    QCOMPARE(last, 25);
    QVERIFY2(r.out.contains("24 converted, 1 skipped, 0 failed in "), r.out.constData());
}

// Makes a main() with a QCoreApplication, so the tests need no display. The moc file is included
// after it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(InstalledCommandTest)
#include "tst_installed_command.moc"
