// pixo: inspects and converts images through Qt's image plug-ins, as any Qt
// application would. It links no plug-in; it only points Qt's loader at the
// plug-ins of its own build tree or install prefix.
#include "batch.h"
#include "console.h"
#include "info.h"
#include "interrupt.h"
#include "reading.h"
#include "writing.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImageIOHandler>
#include <QImageWriter>
#include <QLoggingCategory>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <optional>

namespace pixocmd {

// The command's own texts.
const char usageText[] =
    "usage: pixo COMMAND ... [-v] [-q] [--max-memory MB]\n"
    "       pixo info [--json] [--decode] FILE...\n"
    "       pixo convert IN OUT [--format F] [--quality Q] [--frame N]\n"
    "       pixo convert --to FORMAT [--out DIR] [-r] [--no-clobber] [-j N] [--quality Q] [--frame N | --all-frames] FILE|DIR...\n"
    "       pixo thumbnail [-s SIZE] IN OUT.png\n"
    "       pixo formats\n"
    "       pixo --version\n"
    "A FILE, IN or OUT of - is standard input or output; -- ends the options.\n";

namespace {

// The help texts leave out the options shared by the commands: printHelp adds commonHelp after
// whichever text it is given, so a new shared option is described once, there.
const char infoHelp[] =
    "usage: pixo info [--json] [--decode] FILE...\n"
    "From each file's header: format, size, bit depth and colour model, frames and\n"
    "looping, and the file's text.\n"
    "  --decode    decode every frame: colour space, resolution, delays, frames counted\n"
    "  --json      a JSON array, with Qt's names beside the words and the options each\n"
    "              plug-in supports\n";

const char convertHelp[] =
    "usage: pixo convert IN OUT [--format F] [--quality Q] [--frame N]\n"
    "       pixo convert --to FORMAT [--out DIR] [-r] [--no-clobber] [-j N] [--quality Q] [--frame N | --all-frames] FILE|DIR...\n"
    "  --format F    the output format when OUT has no suffix or is -\n"
    "  --to FORMAT   convert many files (and the images in folders) beside them, or into --out DIR\n"
    "  -r            the folders in folders too, mirrored under --out DIR\n"
    "  --no-clobber  keep outputs that are already there (reported as skipped)\n"
    "  -j N          files converted at once (default: the number of cores)\n"
    "  --quality Q   the writer's quality, 0 to 100\n"
    "  --frame N     frame N of a sequence (from 0)\n"
    "  --all-frames  every frame, as NAME-0000.FORMAT, NAME-0001.FORMAT, ...\n"
    "Outputs of one run never overwrite each other or an input: inputs that share a\n"
    "name get their whole file name before the new suffix (rose.qoi.png, rose.tga.png).\n"
    "Files of FORMAT in folders are taken for earlier outputs, and replaced: a second\n"
    "run gives the same files. Files in folders that are no image are skipped.\n";

const char thumbnailHelp[] =
    "usage: pixo thumbnail [-s SIZE] IN OUT.png\n"
    "A freedesktop.org thumbnail: an sRGB PNG within SIZE (256 unless given) with the\n"
    "source's URI, modification time, file size and original size as texts. The\n"
    "memory limit is 512 MB unless --max-memory is given.\n";

const char formatsHelp[] =
    "usage: pixo formats\n"
    "The formats Qt can read and write, the Pixo plug-ins included.\n";

const char commonHelp[] =
    "  -v              show the plug-ins' debug messages too\n"
    "  -q              no warnings, notes or progress; errors only\n"
    "  --max-memory MB the largest image a read may allocate (default 4096, 0: no limit)\n"
    "Exit status: 0 success, 1 a file could not be read or written, 2 bad usage,\n"
    "130 interrupted.\n";

// Thumbnailers run on every file that lands in a user's folders: a bound for
// a background service.
constexpr int thumbnailMaxMemoryMB = 512;

// Status 0, since help that was asked for is a success; wrong arguments go through usageError
// instead.
int printHelp(const char *text)
{
    print(QByteArray(text));
    print(QByteArray(commonHelp));
    return 0;
}

// Needs the QCoreApplication that main makes, and has to run before the commands ask Qt for
// readers or writers. Both folders are found from the executable's place, so the working directory
// has no part in it.
void addOwnPlugins()
{
    // A build tree keeps the plug-ins in <build>/plugins/imageformats beside
    // <build>/bin; an installed command finds them where the install put them,
    // relative to its own bin folder.
    for (const char *relative : {PIXO_BUILD_PLUGIN_DIR, PIXO_INSTALL_PLUGIN_DIR}) {
        const QDir dir(QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(relative));
        // Qt looks for image plug-ins in an imageformats folder under each library path, so the
        // folder above it is the one to add. addLibraryPath puts it first in the list, ahead of
        // the system's own plug-ins.
        if (dir.exists(QStringLiteral("imageformats")))
            QCoreApplication::addLibraryPath(dir.canonicalPath());
    }
}

// A whole number option value, or nothing when it is not one.
std::optional<int> number(const QString &text)
{
    // The whole text has to be the number: "12px", an empty text or a value too large for an int
    // give nothing. Negative numbers pass, so the callers check the range themselves.
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// The options that take a value, which may also be given as --opt=value.
bool takesValue(const QString &option)
{
    // One list for several commands: an option here is not thereby valid for each of them, and
    // parseConvert refuses those that are not its own. A new option with a value has to be added
    // here, or its --opt=value form stays in one piece.
    static const QStringList valued = {QStringLiteral("--max-memory"), QStringLiteral("--format"),
                                       QStringLiteral("--quality"),    QStringLiteral("--frame"),
                                       QStringLiteral("--to"),         QStringLiteral("--out"),
                                       QStringLiteral("--size"),       QStringLiteral("-j"),
                                       QStringLiteral("-s")};
    return valued.contains(option);
}

// --opt=value as two arguments, up to a "--" that ends the options.
QStringList splitValues(const QStringList &args)
{
    // Has to run before the arguments are parsed, as the parsers know only the two-argument form:
    // "--quality=80" becomes "--quality" and "80".
    QStringList result;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--")) {
            // The "--" itself is kept, because takeCommonOptions and the commands' parsers still
            // have to find it. A file named "--to=x" after it stays whole.
            result += args.mid(i);
            break;
        }
        // The first equals sign divides, so "--out=a=b" gives the value "a=b". An option that
        // takes no value, as in "--json=1", is passed on unsplit.
        const qsizetype equals = arg.indexOf(u'=');
        if (arg.startsWith(QLatin1String("--")) && equals > 2 && takesValue(arg.left(equals)))
            result << arg.left(equals) << arg.mid(equals + 1);
        else
            result << arg;
    }
    return result;
}

// The format a writer is asked for: a usage error names those there are.
std::optional<int> checkWritable(const QByteArray &format)
{
    // As in the parsers below, no value means go on, and a value is the exit status to stop with.
    if (canWriteFormat(format))
        return std::nullopt;
    return usageError(QStringLiteral("pixo convert: no writer for the format \"%1\"; these can be written: %2")
                          .arg(QString::fromLatin1(format), writableFormats()));
}

} // namespace
} // namespace pixocmd

namespace pixocmd {
namespace {

// Both forms of convert share this. For a single file only format and, from options, quality and
// frame are used; a batch gets the whole of options, with its format in options.format.
struct ConvertArgs
{
    // In the order given; the single form takes the first as input and the second as output.
    QStringList paths;
    QByteArray format;
    // Set by --to alone, and decides which of the two forms runs.
    bool batch = false;
    BatchOptions options;
};

// One option of convert with its value; a usage error's status when it is wrong.
std::optional<int> convertOption(const QString &arg, const QString &value, ConvertArgs *c)
{
    // Worked out for each option, but only the numeric ones look at it; a text value such as a
    // folder name simply gives nothing here.
    const std::optional<int> n = number(value);
    if (arg == QLatin1String("--format")) {
        c->format = value.toLower().toLatin1();
    } else if (arg == QLatin1String("--to")) {
        c->options.format = value.toLower().toLatin1();
        c->batch = true;
    } else if (arg == QLatin1String("--out")) {
        c->options.outDir = value;
    } else if (arg == QLatin1String("--quality") && n && *n >= 0 && *n <= 100) {
        c->options.quality = *n;
    } else if (arg == QLatin1String("--frame") && n && *n >= 0) {
        c->options.frame = *n;
    } else if (arg == QLatin1String("-j") && n && *n >= 1) {
        c->options.jobs = *n;
    } else {
        // Numeric options end here when their value is no number or out of range: "--quality 101"
        // fails its own condition and matches no other branch.
        return usageError(QStringLiteral("pixo convert: bad value %1 for %2").arg(value, arg));
    }
    return std::nullopt;
}

// Sorts the arguments into paths and options, then checks the combinations. The order of the
// branches matters: those for flags and for -jN come before the ones that expect a value in the
// next argument.
std::optional<int> parseConvert(const QStringList &args, ConvertArgs *c)
{
    // Set before the loop, so that a -j among the arguments replaces it.
    c->options.jobs = QThread::idealThreadCount();
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--")) {
            c->paths += args.mid(i + 1);
            break;
        }
        // A lone "-" is standard input or output, thus a path and not an option.
        if (!arg.startsWith(u'-') || arg == QLatin1String("-")) {
            c->paths << arg;
        } else if (arg == QLatin1String("--all-frames")) {
            c->options.allFrames = true;
        } else if (arg == QLatin1String("-r") || arg == QLatin1String("--recursive")) {
            c->options.recursive = true;
        } else if (arg == QLatin1String("--no-clobber")) {
            c->options.noClobber = true;
        } else if (arg.size() > 2 && arg.startsWith(QLatin1String("-j"))) {
            // The joined form, as in -j4. A bare "-j" is only two characters long and goes on to
            // the branches that take the next argument as its value.
            const std::optional<int> n = number(arg.mid(2));
            if (!n || *n < 1)
                return usageError(QStringLiteral("pixo convert: bad value for -j"));
            c->options.jobs = *n;
        } else if (!takesValue(arg) || arg == QLatin1String("--max-memory") || arg == QLatin1String("-s") ||
                   arg == QLatin1String("--size")) {
            // -s and --size do take a value, but they belong to thumbnail, so they are named here
            // to be refused.
            return usageError(QStringLiteral("pixo convert: unknown option %1").arg(arg));
        } else if (i + 1 >= args.size()) {
            // "--quality" as the last argument stops here, before the next branch would step past
            // the end of the list.
            return usageError(QStringLiteral("pixo convert: %1 needs a value").arg(arg));
        } else if (const std::optional<int> status = convertOption(arg, args[++i], c)) {
            // The value was stepped over by the ++i in the condition; when it was good, the loop
            // goes on with the argument after it.
            return status;
        }
    }
    // Combinations are checked only now, because the options may come in any order.
    if (c->options.allFrames && c->options.frame > 0)
        return usageError(QStringLiteral("pixo convert: --frame and --all-frames exclude each other"));
    // convertFile looks at none of these three, so without --to they are refused rather than
    // silently ignored.
    if (!c->batch && (c->options.allFrames || c->options.recursive || c->options.noClobber))
        return usageError(QStringLiteral("pixo convert: --all-frames, -r and --no-clobber go with --to"));
    if (c->batch && !c->format.isEmpty())
        return usageError(QStringLiteral("pixo convert: give the format once, with --to"));
    return std::nullopt;
}

// Settles the output format first, so that a wrong one is reported before any input is read, then
// reads one frame and writes it.
int convertFile(const ConvertArgs &c)
{
    if (c.paths.size() != 2)
        return usageError(QStringLiteral("pixo convert: give one input and one output"));
    const QString &in = c.paths[0];
    const QString &target = c.paths[1];
    // A copy, since the output's suffix may have to stand in for a missing --format.
    QByteArray format = c.format;
    if (format.isEmpty()) {
        if (target == QLatin1String("-"))
            return usageError(QStringLiteral("pixo convert: give --format for standard output"));
        // Only what follows the last dot counts, in lower case: "rose.old.PNG" gives "png".
        format = QFileInfo(target).suffix().toLower().toLatin1();
        if (format.isEmpty())
            return usageError(QStringLiteral("pixo convert: %1 has no suffix; give --format").arg(target));
        // A format taken from the file name is reported as an output that cannot be written, with
        // status 1; one named with --format goes through checkWritable and is a usage error.
        if (!canWriteFormat(format)) {
            say(QStringLiteral("pixo: cannot write the format \"%1\"; these can be written: %2")
                    .arg(QString::fromLatin1(format), writableFormats()));
            return 1;
        }
    } else if (const std::optional<int> status = checkWritable(format)) {
        return *status;
    }
    // Declared outside the block below because for standard input the reader reads from the buffer
    // held in here, and both must last as long as the reading does.
    Input input;
    QString error;
    QImage image;
    bool ok = false;
    {
        // The block ends the life of messages before the output is written and the error is said.
        FileMessages messages(displayName(in));
        ok = openInput(in, &input, &error) == OpenFailure::None &&
             readFrame(*input.reader, in, c.options.frame, &image, &error);
        // The limit message already gives the cause and the way out, so the other messages about
        // the file are dropped.
        if (!ok && isLimitMessage(error))
            messages.drop();
    }
    // After a failed read the writer is not called, so no empty image is written and error keeps
    // the reader's text.
    ok = ok && writeOutput(std::move(image), target, format, c.options.quality, &error);
    if (!ok)
        say(QStringLiteral("pixo: ") + error);
    // A signal outranks the result, good or bad: Ctrl-C (SIGINT, 2) gives 130 and SIGTERM (15)
    // gives 143.
    if (interruptSignal())
        return interruptedStatus();
    return ok ? 0 : 1;
}

// The one place where the two forms part, after the shared parsing.
int convert(const QStringList &args)
{
    ConvertArgs c;
    if (const std::optional<int> status = parseConvert(args, &c))
        return *status;
    if (!c.batch)
        return convertFile(c);
    // Checked once for the whole run, before any file of the batch is opened.
    if (const std::optional<int> status = checkWritable(c.options.format))
        return *status;
    return convertBatch(c.paths, c.options);
}

// The thumbnail's image: read at a reduced size where the reader can, else
// scaled down here, in eight-bit sRGB.
bool thumbnailImage(QImageReader &reader, const QString &path, int size, QImage *image, QString *error)
{
    // The size before any turning, though openInput has the reader turn the picture as it reads.
    const QSize stored = reader.size();
    // The rotate-90 bit is also part of the 270 degree and the mirrored quarter turns, so this one
    // test covers every case where width and height change places.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    // The reader scales the picture as stored, before turning it.
    const QSize box = turned ? QSize(size, size).transposed() : QSize(size, size);
    // Only a picture larger than the box is scaled, never a smaller one enlarged. 4000 x 3000 at
    // size 256 becomes 256 x 192; 10000 x 10 would come out with height 0, which expandedTo raises
    // to 1.
    if (reader.supportsOption(QImageIOHandler::ScaledSize) && stored.isValid() &&
        (stored.width() > box.width() || stored.height() > box.height()))
        reader.setScaledSize(stored.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    // readError asks whether the limit was hit; without this, a hit during an earlier read would
    // be blamed for this one's failure.
    clearAllocationLimitHit();
    if (!reader.read(image)) {
        *error = readError(reader, path, 0);
        return false;
    }
    // Reached when the reader could not scale by itself. 4000 x 3000 at size 256 is over 1024, so
    // it goes fast to 512 x 384 and then smoothly to 256 x 192. The colour conversion comes last,
    // when few pixels are left.
    if (image->width() > size || image->height() > size) {
        // A fast step down to twice the size, then a smooth one.
        if (image->width() > 4 * size || image->height() > 4 * size)
            *image = image->scaled(2 * size, 2 * size, Qt::KeepAspectRatio, Qt::FastTransformation);
        *image = image->scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    *image = toEightBitSrgb(std::move(*image));
    return true;
}

// Leaves size alone unless -s or --size is given, so the caller's default stands, and adds the
// paths in order, input first.
std::optional<int> parseThumbnail(const QStringList &args, int *size, QStringList *paths)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--")) {
            *paths += args.mid(i + 1);
            break;
        }
        if (arg == QLatin1String("-s") || arg == QLatin1String("--size")) {
            // A missing value and one that is no number both give nothing, and so share one
            // message. The index moves on only when there is a next argument.
            const std::optional<int> n = i + 1 < args.size() ? number(args[++i]) : std::nullopt;
            if (!n || *n < 1 || *n > 4096)
                return usageError(QStringLiteral("pixo thumbnail: the size is a number from 1 to 4096"));
            *size = *n;
        } else if (arg.startsWith(u'-') && arg != QLatin1String("-")) {
            // As in convert, a lone "-" is a path.
            return usageError(QStringLiteral("pixo thumbnail: unknown option %1").arg(arg));
        } else {
            *paths << arg;
        }
    }
    if (paths->size() != 2)
        return usageError(QStringLiteral("pixo thumbnail: give one input and one output"));
    return std::nullopt;
}

// A thumbnail as freedesktop.org's thumbnail standard has it: a PNG no
// larger than SIZE on either side, with the source's URI and modification time.
int thumbnail(const QStringList &args)
{
    int size = 256;
    QStringList paths;
    if (const std::optional<int> status = parseThumbnail(args, &size, &paths))
        return *status;
    // run has already set Qt's limit from the general default, so the setting and Qt's limit are
    // lowered together here, before the input is opened: standard input and readError go by the
    // setting. An explicit --max-memory, 0 included, is left as it is.
    if (!settings.maxMemoryGiven) {
        settings.maxMemoryMB = thumbnailMaxMemoryMB;
        QImageReader::setAllocationLimit(settings.maxMemoryMB);
    }
    Input input;
    QString error;
    QImage image;
    QSize original;
    {
        FileMessages messages(displayName(paths[0]));
        bool ok = openInput(paths[0], &input, &error) == OpenFailure::None;
        // Asked before thumbnailImage, which may set a smaller size on the reader and then uses up
        // the frame.
        if (ok)
            original = orientedSize(*input.reader);
        ok = ok && thumbnailImage(*input.reader, paths[0], size, &image, &error);
        if (!ok) {
            if (isLimitMessage(error))
                messages.drop();
            say(QStringLiteral("pixo: ") + error);
            return 1;
        }
    }
    if (!original.isValid())
        original = image.size();
    // Standard input has no path, time or file size to record, so its thumbnail carries only the
    // texts set further down.
    if (paths[0] != QLatin1String("-")) {
        const QFileInfo info(paths[0]);
        // The path is made absolute because a file URI cannot be relative, and fully encoded, so
        // that a space becomes %20.
        image.setText(QStringLiteral("Thumb::URI"), QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded));
        image.setText(QStringLiteral("Thumb::MTime"), QString::number(info.lastModified().toSecsSinceEpoch()));
        image.setText(QStringLiteral("Thumb::Size"), QString::number(info.size()));
    }
    // The source's size as it is shown, turned if need be, and not the thumbnail's.
    image.setText(QStringLiteral("Thumb::Image::Width"), QString::number(original.width()));
    image.setText(QStringLiteral("Thumb::Image::Height"), QString::number(original.height()));
    image.setText(QStringLiteral("Software"), QStringLiteral("pixo"));
    // PNG whatever suffix the output has, as the texts above are meant for one; -1 is Qt's value
    // for no chosen quality.
    if (!writeOutput(std::move(image), paths[1], "png", -1, &error)) {
        say(QStringLiteral("pixo: ") + error);
        return 1;
    }
    return 0;
}

// run adds the library paths before it calls this, so the lists include the command's own
// plug-ins.
int formats(const QStringList &args)
{
    if (!args.isEmpty())
        return usageError(QStringLiteral("pixo formats: unknown argument %1").arg(args.first()));
    print("read: " + QImageReader::supportedImageFormats().join(' ') + '\n');
    print("write: " + QImageWriter::supportedImageFormats().join(' ') + '\n');
    return 0;
}

// Also serves as the predicate with which run searches a command's arguments.
bool isHelp(const QString &arg)
{
    return arg == QLatin1String("--help") || arg == QLatin1String("-h");
}

// The options of every command, before or after its name (up to "--"); a
// usage error's status when one is wrong.
std::optional<int> takeCommonOptions(QStringList *args)
{
    // The index moves only past arguments that stay. Removing one brings the next into its place:
    // with "-q -v info", -v is at 0 once -q is gone.
    for (qsizetype i = 0; i < args->size() && args->at(i) != QLatin1String("--");) {
        // A reference into the list, so it must not be used after one of the removals below.
        const QString &arg = args->at(i);
        if (arg == QLatin1String("-v") || arg == QLatin1String("--verbose")) {
            settings.verbose = true;
            args->removeAt(i);
        } else if (arg == QLatin1String("-q") || arg == QLatin1String("--quiet")) {
            settings.quiet = true;
            args->removeAt(i);
        } else if (arg == QLatin1String("--max-memory")) {
            // splitValues has already parted "--max-memory=64", so the value is the next argument,
            // if there is one.
            const std::optional<int> n = i + 1 < args->size() ? number(args->at(i + 1)) : std::nullopt;
            if (!n || *n < 0)
                return usageError(QStringLiteral("pixo: --max-memory takes a number of megabytes (0: no limit)"));
            settings.maxMemoryMB = *n;
            settings.maxMemoryGiven = true;
            args->remove(i, 2);
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

// Takes the shared options out first, so that the first argument left is the command, then deals
// with help and version, sets up Qt and hands the rest to the command. Its result is the exit
// status.
int run(QStringList args)
{
    if (const std::optional<int> status = takeCommonOptions(&args))
        return *status;
    const QString command = args.isEmpty() ? QString() : args.takeFirst();
    if (isHelp(command) || command == QLatin1String("help"))
        return printHelp(usageText);
    if (command == QLatin1String("--version")) {
        print(QByteArray("pixo " PIXO_VERSION "\n"));
        return 0;
    }
    if (command.isEmpty())
        return usageError(QStringLiteral("pixo: no command given"));
    if (command.startsWith(u'-'))
        return usageError(QStringLiteral("pixo: unknown option %1").arg(command));
    // Doubles as the list of known commands. A new one needs an entry here and a branch at the
    // end, or it would fall through to formats.
    static const QHash<QString, const char *> helps = {{QStringLiteral("info"), infoHelp},
                                                       {QStringLiteral("convert"), convertHelp},
                                                       {QStringLiteral("thumbnail"), thumbnailHelp},
                                                       {QStringLiteral("formats"), formatsHelp}};
    if (!helps.contains(command))
        return usageError(QStringLiteral("pixo: unknown command %1").arg(command));
    // Help is looked for only before "--", so a file named "-h" can still be given after it. It is
    // found before the command parses anything, so "convert --bad -h" shows the help.
    const qsizetype end = args.indexOf(QStringLiteral("--"));
    if (std::any_of(args.cbegin(), end < 0 ? args.cend() : args.cbegin() + end, isHelp))
        return printHelp(helps[command]);
    if (settings.verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("nv.imageformats.plugins.*.debug=true"));
    // A limit for the whole process; Qt takes 0 as no limit, as --max-memory does.
    QImageReader::setAllocationLimit(settings.maxMemoryMB);
    addOwnPlugins();
    if (command == QLatin1String("info"))
        return info(args);
    if (command == QLatin1String("convert"))
        return convert(args);
    if (command == QLatin1String("thumbnail"))
        return thumbnail(args);
    // Only formats can be left, as names that are not in the table were refused above.
    return formats(args);
}

} // namespace
} // namespace pixocmd

// The application object comes first, as the arguments and the plug-in folders are asked of it.
// The handlers and the capture of library output are in place before run, which is where plug-ins
// first get to work.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    pixocmd::installMessageHandler();
    pixocmd::installInterruptHandler();
    pixocmd::captureLibraryOutput();
    // Read from the inside out: the program's name is dropped, joined values are split, the
    // command runs, and finishOutput turns its status into the one to exit with.
    const int status = pixocmd::finishOutput(pixocmd::run(pixocmd::splitValues(app.arguments().mid(1))));
    pixocmd::releaseLibraryOutput();
    return status;
}
