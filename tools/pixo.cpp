// pixo: inspects and converts images through Qt's image plug-ins, as any Qt
// application would. It links no plug-in; it only points Qt's loader at the
// plug-ins of its own build tree or install prefix.
#include <QBuffer>
#include <QColorSpace>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QMutex>
#include <QSaveFile>
#include <QSet>
#include <QStringList>
#include <QTextStream>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

// The command's own texts.
const char usage[] =
    "usage: pixo COMMAND ... [-v] [--max-memory MB]\n"
    "       pixo info [--json] [--decode] FILE...\n"
    "       pixo convert IN OUT [--format F] [--quality Q] [--frame N]\n"
    "       pixo convert --to FORMAT [--out DIR] [-j N] [--quality Q] [--frame N | --all-frames] FILE|DIR...\n"
    "       pixo thumbnail [-s SIZE] IN OUT.png\n"
    "       pixo formats\n"
    "A FILE, IN or OUT of - is standard input or output.\n";

// printHelp() adds commonHelp to this text. The options are parsed by hand in info(), so a change
// there has to be repeated here.
const char infoHelp[] =
    "usage: pixo info [--json] [--decode] FILE...\n"
    "Format, size, pixel format and frame count of each file, from its header.\n"
    "  --decode    decode every frame: colour space, delays, frames counted\n"
    "  --json      a JSON array, with the options each plug-in supports\n";

const char convertHelp[] =
    "usage: pixo convert IN OUT [--format F] [--quality Q] [--frame N]\n"
    "       pixo convert --to FORMAT [--out DIR] [-j N] [--quality Q] [--frame N | --all-frames] FILE|DIR...\n"
    "  --format F    the output format when OUT has no suffix or is -\n"
    "  --to FORMAT   convert many files (and the files in folders) beside them, or into --out DIR\n"
    "  -j N          files converted at once (default: the number of cores)\n"
    "  --quality Q   the writer's quality, 0 to 100\n"
    "  --frame N     frame N of a sequence (from 0)\n"
    "  --all-frames  every frame, as NAME-0000.FORMAT, NAME-0001.FORMAT, ...\n"
    "Outputs of one run never overwrite each other: inputs that share a name get\n"
    "their whole file name before the new suffix (rose.qoi.png, rose.tga.png).\n";

const char thumbnailHelp[] =
    "usage: pixo thumbnail [-s SIZE] IN OUT.png\n"
    "A freedesktop.org thumbnail: an sRGB PNG within SIZE (256 unless given) with the\n"
    "source's URI, modification time, file size and original size as texts.\n";

const char formatsHelp[] =
    "usage: pixo formats\n"
    "The formats Qt can read and write, the Pixo plug-ins included.\n";

const char commonHelp[] =
    "  -v              show the plug-ins' debug messages too\n"
    "  --max-memory MB the largest image a read may allocate (default 4096, 0: no limit)\n"
    "Exit status: 0 success, 1 a file could not be read or written, 2 bad usage.\n";

constexpr int defaultMaxMemoryMB = 4096;
// A sequence whose reader never says it has ended stops here.
constexpr int maxFrames = 100000;

// This flag and the memory limit are set by main() while it is the only thread, and are only read
// after that, so the batch workers use them without a lock.
bool verbose = false;
int maxMemoryMB = defaultMaxMemoryMB;
// One flag per thread: Qt calls the message handler on the thread that logged the message, so a
// refusal in one batch worker does not colour the error of another. It has to be cleared before a
// read, as nothing resets it afterwards.
thread_local bool hitAllocationLimit = false;

// Guards both standard error and progressShown, so that lines from several workers do not mix.
QMutex stderrMutex;
bool progressShown = false;

// One line on standard error, clearing a progress line first.
void say(const QString &line)
{
    const QMutexLocker lock(&stderrMutex);
    QByteArray bytes = line.toLocal8Bit();
    // The carriage return goes back to the first column and the escape sequence erases to the end
    // of the line, so no tail of a longer progress line is left behind the message.
    if (progressShown) {
        bytes.prepend("\r\033[K");
        progressShown = false;
    }
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// Ends without a newline, so the next progress line is drawn over this one. progressShown tells
// say() that there is something to clear.
void showProgress(const QString &line)
{
    const QMutexLocker lock(&stderrMutex);
    const QByteArray bytes = "\r\033[K" + line.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    progressShown = true;
}

// Returns the exit status for bad usage, so a command can report the mistake and leave in a single
// return statement.
int usageError(const QString &message)
{
    say(message);
    std::fputs(usage, stderr);
    return 2;
}

// Help that was asked for goes to standard output, while usageError() prints its text to standard
// error.
void printHelp(const char *text)
{
    std::fputs(text, stdout);
    std::fputs(commonHelp, stdout);
}

// Debug messages only when asked for; warnings always. Qt's refusal of a
// large image is noted so that the command can name its own limit instead.
void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Recognised by its wording alone. Should Qt phrase the message differently, readError() still
    // has its own estimate of the image's size to go by.
    if (message.contains(QLatin1String("allocation limit"))) {
        hitAllocationLimit = true;
        if (!verbose)
            return;
    }
    if ((type == QtDebugMsg || type == QtInfoMsg) && !verbose)
        return;
    // Printed before the abort below, since say() flushes and the text of a fatal message would
    // otherwise be lost.
    say(message);
    if (type == QtFatalMsg)
        std::abort();
}

void addOwnPlugins()
{
    // A build tree keeps the plug-ins in <build>/plugins/imageformats beside
    // <build>/bin; an installed command finds them where the install put them,
    // relative to its own bin folder.
    for (const char *relative : {PIXO_BUILD_PLUGIN_DIR, PIXO_INSTALL_PLUGIN_DIR}) {
        const QDir dir(QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(relative));
        // Qt looks for image plug-ins in the imageformats folder of each library path, so it is
        // the parent folder that is added.
        if (dir.exists(QStringLiteral("imageformats")))
            QCoreApplication::addLibraryPath(dir.canonicalPath());
    }
}

QString displayName(const QString &path)
{
    return path == QLatin1String("-") ? QStringLiteral("standard input") : path;
}

// The options a handler of this format may answer, by name.
QJsonArray supportedOptions(QImageReader &reader)
{
    static const struct
    {
        QImageIOHandler::ImageOption option;
        const char *name;
    } options[] = {
        {QImageIOHandler::Size, "Size"},
        {QImageIOHandler::ClipRect, "ClipRect"},
        {QImageIOHandler::Description, "Description"},
        {QImageIOHandler::ScaledClipRect, "ScaledClipRect"},
        {QImageIOHandler::ScaledSize, "ScaledSize"},
        {QImageIOHandler::CompressionRatio, "CompressionRatio"},
        {QImageIOHandler::Gamma, "Gamma"},
        {QImageIOHandler::Quality, "Quality"},
        {QImageIOHandler::Name, "Name"},
        {QImageIOHandler::SubType, "SubType"},
        {QImageIOHandler::IncrementalReading, "IncrementalReading"},
        {QImageIOHandler::Endianness, "Endianness"},
        {QImageIOHandler::Animation, "Animation"},
        {QImageIOHandler::BackgroundColor, "BackgroundColor"},
        {QImageIOHandler::ImageFormat, "ImageFormat"},
        {QImageIOHandler::SupportedSubTypes, "SupportedSubTypes"},
        {QImageIOHandler::OptimizedWrite, "OptimizedWrite"},
        {QImageIOHandler::ProgressiveScanWrite, "ProgressiveScanWrite"},
        {QImageIOHandler::ImageTransformation, "ImageTransformation"},
    };
    QJsonArray names;
    for (const auto &o : options) {
        if (reader.supportsOption(o.option))
            names.append(QString::fromLatin1(o.name));
    }
    return names;
}

QString formatName(QImage::Format format)
{
    // valueToKey() gives null for a value without an enumerator; the bare number is shown then.
    const char *key = QMetaEnum::fromType<QImage::Format>().valueToKey(format);
    return key ? QString::fromLatin1(key) : QString::number(int(format));
}

QString colorSpaceName(const QColorSpace &cs)
{
    if (!cs.isValid())
        return QStringLiteral("none");
    if (!cs.description().isEmpty())
        return cs.description();
    // Without a description the name is put together from the enumerators. SRgb primaries with a
    // plain gamma of 2 read "SRgb / Gamma 2"; the number is added because "Gamma" alone would not
    // tell two such spaces apart.
    const char *primaries = QMetaEnum::fromType<QColorSpace::Primaries>().valueToKey(int(cs.primaries()));
    const char *transfer =
        QMetaEnum::fromType<QColorSpace::TransferFunction>().valueToKey(int(cs.transferFunction()));
    QString name = QStringLiteral("%1 / %2").arg(QLatin1String(primaries), QLatin1String(transfer));
    if (cs.transferFunction() == QColorSpace::TransferFunction::Gamma)
        name += QStringLiteral(" %1").arg(cs.gamma());
    return name;
}

// An input opened for reading: a file by name (so that Qt may use its suffix),
// or standard input held in memory.
struct Input
{
    // Declared before the reader on purpose: members are destroyed in reverse order, so the
    // reader, which keeps a pointer to this buffer, goes first. For a named file the buffer stays
    // unused.
    QBuffer buffer;
    std::unique_ptr<QImageReader> reader;
};

// Standard input, read to its end within the memory limit.
bool readStandardInput(QByteArray *data, QString *error)
{
    QFile in;
    if (!in.open(STDIN_FILENO, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        *error = QStringLiteral("cannot read standard input: %1").arg(in.errorString());
        return false;
    }
    // A limit of 0 means none, so the largest 64-bit value stands in and the comparison below
    // needs no special case.
    const qint64 limit = maxMemoryMB > 0 ? qint64(maxMemoryMB) * 1024 * 1024 : std::numeric_limits<qint64>::max();
    char chunk[65536];
    for (;;) {
        const qint64 got = in.read(chunk, sizeof chunk);
        // The end of the input may show up as zero bytes or as a negative result with atEnd() set.
        // Input without a single byte succeeds here and is turned down later by openInput(), when
        // no format is found.
        if (got == 0 || (got < 0 && in.atEnd()))
            return true;
        if (got < 0) {
            *error = QStringLiteral("cannot read standard input: %1").arg(in.errorString());
            return false;
        }
        // Checked before the chunk is added, so the array does not grow past the limit. With 1 MB,
        // 1048576 bytes are accepted and one more is refused.
        if (data->size() + got > limit) {
            *error = QStringLiteral("cannot read standard input: it is larger than the limit of %1 MB "
                                    "(--max-memory)").arg(maxMemoryMB);
            return false;
        }
        data->append(chunk, got);
    }
}

// Opens path for reading, or says why it cannot be read: each cause its own message.
bool openInput(const QString &path, Input *input, QString *error)
{
    if (path == QLatin1String("-")) {
        QByteArray data;
        if (!readStandardInput(&data, error))
            return false;
        // The data goes in before the buffer is opened, because QBuffer does not take new data
        // while it is open.
        input->buffer.setData(data);
        input->buffer.open(QIODevice::ReadOnly);
        input->reader = std::make_unique<QImageReader>(&input->buffer);
    } else {
        const QFileInfo info(path);
        if (!info.exists()) {
            *error = QStringLiteral("cannot read %1: no such file").arg(path);
            return false;
        }
        if (info.isDir()) {
            *error = QStringLiteral("cannot read %1: it is a directory").arg(path);
            return false;
        }
        // Opened only to learn whether it can be, and why not. The reader below opens the file
        // again by name, and this handle closes at the end of the block.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = !info.isReadable() ? QStringLiteral("cannot read %1: permission denied").arg(path)
                                        : QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        input->reader = std::make_unique<QImageReader>(path);
    }
    // Asking for the format makes the reader look for a handler that accepts the input. An empty
    // answer means that none does, and it is reported here rather than as a failed read later.
    if (input->reader->format().isEmpty()) {
        *error = QStringLiteral("cannot read %1: not an image in any format that Qt reads").arg(displayName(path));
        return false;
    }
    return true;
}

qint64 imageBytes(const QSize &size, QImage::Format format)
{
    // An unknown pixel format is counted as 32 bits. The product is worked out in 64 bits: 40000 x
    // 40000 at 32 bits is 6400000000 bytes, which would overflow an int.
    const int depth = format == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(format).bitsPerPixel();
    return qint64(size.width()) * size.height() * depth / 8;
}

// Why a read failed: the memory limit by name when the image would pass it.
QString readError(QImageReader &reader, const QString &name, int frame)
{
    // Frame 0 is not named, so the message for a still image does not speak of frames.
    const QString what = frame > 0 ? QStringLiteral("frame %1 of %2").arg(frame).arg(displayName(name))
                                   : displayName(name);
    // A scaled size, as set by thumbnail(), is the size the read would produce, so it counts
    // before the full one.
    const QSize size = reader.scaledSize().isValid() ? reader.scaledSize() : reader.size();
    // Covers handlers that fail on a large image without the message that sets hitAllocationLimit.
    // An image of 40000 x 40000 at 32 bits needs 6400000000 bytes and passes the default limit of
    // 4096 MB, which is 4294967296.
    const bool tooLarge =
        maxMemoryMB > 0 && size.isValid() && imageBytes(size, reader.imageFormat()) > qint64(maxMemoryMB) * 1024 * 1024;
    if (hitAllocationLimit || tooLarge) {
        const QString dimensions = size.isValid() ? QStringLiteral(" (%1 x %2)").arg(size.width()).arg(size.height())
                                                  : QString();
        return QStringLiteral("cannot read %1: the image%2 needs more memory than the limit of %3 MB; "
                              "raise it with --max-memory")
            .arg(what, dimensions)
            .arg(maxMemoryMB);
    }
    return QStringLiteral("cannot read %1: %2").arg(what, reader.errorString());
}

// Walks the frames of a reader in order. A sequence ends where imageCount()
// says, where canRead() says no more, where the reader wraps round to its
// first frame, or at maxFrames: no reader can keep it going for ever.
class FrameWalker
{
public:
    FrameWalker(QImageReader &reader, const QString &name)
        : m_reader(reader), m_name(name), m_count(reader.imageCount())
    {
    }

    // The number of frames the header gives, 0 when it does not say.
    int count() const { return m_count; }

    // The next frame, or nothing at the end. A read that fails where a frame
    // was promised leaves *error set.
    std::optional<QImage> next(QString *error)
    {
        const int index = m_index;
        if (index > 0) {
            // The first frame skips these tests and is always tried, so that a broken file gives
            // an error and not an empty sequence. Later frames need a reader that can hold
            // several, an index below the promised count, and a reader that still has something to
            // read.
            if (!isSequence() || (m_count > 0 && index >= m_count) || !m_reader.canRead())
                return std::nullopt;
            // Comes after the tests for a normal end, so a sequence whose header promises exactly
            // maxFrames frames still ends without an error.
            if (index >= maxFrames) {
                *error = QStringLiteral("%1: the sequence does not end; stopped after %2 frames")
                             .arg(displayName(m_name))
                             .arg(maxFrames);
                return std::nullopt;
            }
        }
        // Cleared for this read, as the same thread may have met the limit in an earlier frame or
        // an earlier file of a batch.
        hitAllocationLimit = false;
        QImage image;
        if (!m_reader.read(&image)) {
            // With no count to go by, a failed read after the first frame is taken as the end of
            // the sequence. With a count of 5, a failure at index 3 is an error.
            if (index == 0 || (m_count > 0 && index < m_count))
                *error = readError(m_reader, m_name, index);
            return std::nullopt;
        }
        // A handler that numbers its frames and gives the first frame's number
        // again has wrapped round to the start.
        const int number = m_reader.currentImageNumber();
        // m_numbered turns true once a number differs from the first, and only then does a return
        // to the first number mean a wrap. Numbers 0, 1, 2, 0 end after three frames, the fourth
        // image being dropped, while a handler that answers 0 every time is not taken for one that
        // wraps.
        if (index == 0)
            m_firstNumber = number;
        else if (number != m_firstNumber)
            m_numbered = true;
        else if (m_numbered)
            return std::nullopt;
        ++m_index;
        return image;
    }

private:
    // A handler may hold several pages without calling itself an animation, so a count above one
    // is enough.
    bool isSequence() const { return m_reader.supportsAnimation() || m_count > 1; }

    QImageReader &m_reader;
    QString m_name;
    // Asked once, when the walker is made. Zero or less means that the header does not say, which
    // is why the tests above ask for a value greater than zero.
    int m_count;
    int m_index = 0;
    int m_firstNumber = 0;
    bool m_numbered = false;
};

// Frame `frame` of a reader: an error naming the frame count when there is no such frame.
bool readFrame(QImageReader &reader, const QString &name, int frame, QImage *image, QString *error)
{
    // The walker has to start on a fresh reader, since it counts from the reader's current
    // position.
    FrameWalker walker(reader, name);
    // When the header gives the count, a frame out of range is refused before anything is decoded.
    // Frames count from 0, so in a file of 3 the last is frame 2.
    if (frame > 0 && walker.count() > 0 && frame >= walker.count()) {
        *error = QStringLiteral("%1 has %2 %3; there is no frame %4")
                     .arg(displayName(name))
                     .arg(walker.count())
                     .arg(walker.count() == 1 ? QStringLiteral("frame") : QStringLiteral("frames"))
                     .arg(frame);
        return false;
    }
    // Decodes the frames before the wanted one as well and keeps the latest, so the cost grows
    // with the frame number. It works for handlers that can only go forward.
    for (int i = 0; i <= frame; ++i) {
        std::optional<QImage> next = walker.next(error);
        if (!next) {
            // No frame and no error means that the sequence simply ended. At that point i is the
            // number of frames read: asking for frame 5 of a sequence with two stops at i = 2 and
            // reports two frames.
            if (error->isEmpty())
                *error = QStringLiteral("%1 has %2 %3; there is no frame %4")
                             .arg(displayName(name))
                             .arg(i)
                             .arg(i == 1 ? QStringLiteral("frame") : QStringLiteral("frames"))
                             .arg(frame);
            return false;
        }
        *image = *next;
    }
    return true;
}

// Everything that info reports about one file; an error string when it cannot be read.
QJsonObject describe(const QString &path, bool decode)
{
    QJsonObject info;
    info[QStringLiteral("file")] = path;
    Input input;
    QString error;
    // The "error" key is what marks a failure for info(), which looks for that key and nothing
    // else.
    if (!openInput(path, &input, &error)) {
        info[QStringLiteral("error")] = error;
        return info;
    }
    QImageReader &reader = *input.reader;
    info[QStringLiteral("format")] = QString::fromLatin1(reader.format());
    info[QStringLiteral("options")] = supportedOptions(reader);

    // The header first: enough for most questions, and cheap for any size.
    QSize size = reader.size();
    QImage::Format imageFormat = reader.imageFormat();
    const int count = reader.imageCount();
    const bool animation = reader.supportsAnimation();
    QJsonObject text;
    for (const QString &key : reader.textKeys())
        text[key] = reader.text(key);

    // A header without a size forces one decode even when none was asked for, as the width and
    // height have to come from somewhere.
    if (decode || !size.isValid()) {
        FrameWalker walker(reader, path);
        QJsonArray delays;
        int frames = 0;
        while (std::optional<QImage> image = walker.next(&error)) {
            // What the first decoded frame says replaces the header's answers, and its texts are
            // merged over those found earlier under the same keys. Size and pixel format of later
            // frames are not reported.
            if (frames == 0) {
                size = image->size();
                imageFormat = image->format();
                info[QStringLiteral("colorSpace")] = colorSpaceName(image->colorSpace());
                for (const QString &key : image->textKeys())
                    text[key] = image->text(key);
            }
            // Asked straight after the read, so the value belongs to the frame just decoded.
            delays.append(reader.nextImageDelay());
            ++frames;
            // One frame is enough to learn the size. The frame count is then left to the header,
            // as a walk cut short says nothing about it.
            if (!decode)
                break;
        }
        // An error in any frame fails the whole file, even when earlier frames were decoded.
        if (!error.isEmpty()) {
            info[QStringLiteral("error")] = error;
            return info;
        }
        if (decode) {
            info[QStringLiteral("frames")] = frames;
            if (animation)
                info[QStringLiteral("delays")] = delays;
        }
    }
    info[QStringLiteral("width")] = size.width();
    info[QStringLiteral("height")] = size.height();
    if (imageFormat != QImage::Format_Invalid)
        info[QStringLiteral("imageFormat")] = formatName(imageFormat);
    // A still image with no count is reported as 1 frame. An animation with no count gets no
    // "frames" key at all, which printInfo() shows as not counted, instead of a made-up number.
    if (!info.contains(QStringLiteral("frames")) && (count > 0 || !animation))
        info[QStringLiteral("frames")] = animation ? count : qMax(count, 1);
    if (animation)
        info[QStringLiteral("loopCount")] = reader.loopCount();
    info[QStringLiteral("text")] = text;
    return info;
}

// Expects an object from describe() without an "error" key. Optional parts are printed only when
// their key is there, so describe() decides what appears.
void printInfo(QTextStream &out, const QJsonObject &o)
{
    out << o[QStringLiteral("file")].toString() << ": " << o[QStringLiteral("format")].toString() << ", "
        << o[QStringLiteral("width")].toInt() << " x " << o[QStringLiteral("height")].toInt();
    if (o.contains(QStringLiteral("imageFormat")))
        out << ", " << o[QStringLiteral("imageFormat")].toString();
    if (o.contains(QStringLiteral("colorSpace")))
        out << ", colour space " << o[QStringLiteral("colorSpace")].toString();
    if (o.contains(QStringLiteral("frames"))) {
        const int frames = o[QStringLiteral("frames")].toInt();
        out << ", " << frames << (frames == 1 ? " frame" : " frames");
    } else {
        out << ", frames not counted (--decode counts them)";
    }
    if (o.contains(QStringLiteral("loopCount")))
        out << ", loop count " << o[QStringLiteral("loopCount")].toInt();
    if (o.contains(QStringLiteral("delays"))) {
        QStringList delays;
        for (const QJsonValue &v : o[QStringLiteral("delays")].toArray())
            delays << QString::number(v.toInt());
        out << ", delays " << delays.join(u',') << " ms";
    }
    const QJsonObject text = o[QStringLiteral("text")].toObject();
    if (!text.isEmpty())
        out << ", text keys " << text.keys().join(QStringLiteral(", "));
    // Qt::endl also flushes, so the lines on standard output keep their order among the messages
    // that say() writes to standard error.
    out << Qt::endl;
}

int info(const QStringList &args)
{
    bool json = false;
    bool decode = false;
    QStringList files;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--json"))
            json = true;
        else if (arg == QLatin1String("--decode"))
            decode = true;
        else if (arg.startsWith(QLatin1Char('-')) && arg != QLatin1String("-"))
            return usageError(QStringLiteral("pixo info: unknown option %1").arg(arg));
        else
            files << arg;
    }
    if (files.isEmpty())
        return usageError(QStringLiteral("pixo info: no file given"));
    // The first use reads standard input to its end, so a second would find nothing left.
    if (files.count(QStringLiteral("-")) > 1)
        return usageError(QStringLiteral("pixo info: standard input can be read only once"));
    QTextStream out(stdout);
    int status = 0;
    QJsonArray all;
    for (const QString &file : files) {
        const QJsonObject o = describe(file, decode);
        // A file that fails sets the exit status but does not stop the ones after it.
        const bool failed = o.contains(QStringLiteral("error"));
        if (failed) {
            status = 1;
            say(QStringLiteral("pixo: ") + o[QStringLiteral("error")].toString());
        }
        // With --json a failed file is part of the array too, with its "error" key, so the array
        // has one entry for each file argument, in the order given.
        if (json)
            all.append(o);
        else if (!failed)
            printInfo(out, o);
    }
    if (json)
        out << QJsonDocument(all).toJson();
    return status;
}

bool isFloatFormat(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return true;
    default:
        return false;
    }
}

// Writers that keep float samples and their colour space.
bool keepsFloatSamples(const QByteArray &format)
{
    // Compared as exact lower-case names. convert() lowers the case of what the user types before
    // it gets here.
    static const QList<QByteArray> deep = {"avif", "avifs", "jxl", "tif", "tiff"};
    return deep.contains(format);
}

bool isGrey(QImage::Format format)
{
    return format == QImage::Format_Grayscale16 || format == QImage::Format_Grayscale8;
}

// The image in sRGB. Float samples without a colour space are taken as linear light.
QImage toSrgb(QImage image)
{
    if (!image.colorSpace().isValid() && isFloatFormat(image.format()))
        image.setColorSpace(QColorSpace::SRgbLinear);
    const QColorSpace space = image.colorSpace();
    // An image without a colour space is returned unchanged, which in effect treats its values as
    // sRGB already. Only float images were given a space above.
    if (!space.isValid() || space == QColorSpace(QColorSpace::SRgb))
        return image;
    // Images with fewer than 32 bits per pixel are widened first, so the converted colours have 8
    // bits per channel to go into. An alpha channel is kept in that step.
    if (space.colorModel() == QColorSpace::ColorModel::Rgb && !isGrey(image.format())) {
        if (image.depth() < 32)
            image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        image.convertToColorSpace(QColorSpace::SRgb);
        return image;
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // Grey images and those with a colour model other than RGB have to change their pixel format
    // on the way to sRGB, which takes the overload with a target format. Built against a Qt before
    // 6.8, this step is left out and they come back in their own colour space.
    const QImage::Format rgb = image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    image = image.convertedToColorSpace(QColorSpace::SRgb, rgb);
#endif
    return image;
}

// Eight-bit sRGB, as viewers that do no colour management show correctly.
QImage toEightBitSrgb(QImage image)
{
    // Noted before the conversion, because toSrgb() may turn a grey image into an RGB one.
    // Grayscale8 is chosen below only if the image was grey and still is.
    const bool grey = isGrey(image.format());
    image = toSrgb(image);
    // The depth alone does not find them all: the 30-bit formats take 32 bits per pixel and
    // Grayscale16 takes 16, yet both hold more than 8 bits per channel, so they are listed by
    // name.
    const bool deep = image.depth() > 32 || image.format() == QImage::Format_Grayscale16 ||
                      image.format() == QImage::Format_A2RGB30_Premultiplied ||
                      image.format() == QImage::Format_A2BGR30_Premultiplied ||
                      image.format() == QImage::Format_RGB30 || image.format() == QImage::Format_BGR30;
    if (deep)
        image.convertTo(grey && isGrey(image.format()) ? QImage::Format_Grayscale8
                        : image.hasAlphaChannel()      ? QImage::Format_ARGB32
                                                       : QImage::Format_RGB32);
    return image;
}

// A float image bound for a format that does not keep float samples is
// brought to sRGB first, so that its samples are not linear values shown as
// if they were sRGB. Qt's PNG writer stores float images in 8 bits, 16-bit
// ones in 16: float images become 16-bit sRGB there.
QImage prepareForWriting(const QImage &image, const QByteArray &format)
{
    // Integer images pass through untouched, whatever their colour space, and so do float images
    // bound for a writer that keeps them.
    if (!isFloatFormat(image.format()) || keepsFloatSamples(format))
        return image;
    if (format == "png")
        return toSrgb(image).convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
    return toEightBitSrgb(image);
}

bool encode(QIODevice *device, const QImage &image, const QByteArray &format, int quality, QString *reason)
{
    QImageWriter writer(device, format);
    // A negative quality means that none was given, and the writer then keeps its own default.
    if (quality >= 0)
        writer.setQuality(quality);
    if (writer.write(image))
        return true;
    *reason = writer.errorString();
    return false;
}

// A device's own complaint beats the writer's, which may only say that the write failed.
// A QSaveFile that remembers a failed write: the device's error state may be
// cleared again by the writer's later calls.
class OutputFile : public QSaveFile
{
public:
    using QSaveFile::QSaveFile;

    bool writeFailed() const { return m_writeFailed; }

protected:
    qint64 writeData(const char *data, qint64 len) override
    {
        // A short count is a failure as much as -1 is. The flag is never cleared, so it still
        // tells of the failure when writeOutput() asks after the encoder has finished.
        const qint64 written = QSaveFile::writeData(data, len);
        if (written != len)
            m_writeFailed = true;
        return written;
    }

private:
    bool m_writeFailed = false;
};

// The device's own complaint beats the writer's, which may only say that the
// write failed. A device that took only part of a write (a full disk, a
// file-size limit) may have no word of its own for it.
QString writeReason(const QFileDevice &file, bool writeFailed, const QString &writerReason)
{
    // The writer's text is used only when the device has nothing against it: no failed write was
    // seen and no error is set.
    if (!writeFailed && file.error() == QFileDevice::NoError)
        return writerReason;
    // A write failed, but the device gives no usable cause. A short write leaves exactly this
    // trace, so the message names the likely reason instead of "Unknown error".
    if (file.error() == QFileDevice::NoError || file.errorString().isEmpty() ||
        file.errorString() == QLatin1String("Unknown error"))
        return QStringLiteral("the file system took only part of the data (is the disk full?)");
    return file.errorString();
}

// Writes into standard output, a device or a pipe, where there is no file to
// replace: every write, the flush and the close are checked.
bool writeDirect(QFile &out, const QString &name, const QImage &image, const QByteArray &format, int quality,
                 QString *error)
{
    QString reason;
    const bool encoded = encode(&out, image, format, quality, &reason);
    // Flushed even after a failure: the device then says what went wrong.
    bool ok = out.flush() && encoded && out.error() == QFile::NoError;
    // Closing can fail as well, so the error state is looked at once more after it. Success needs
    // the encoder, the flush and the close to have gone well.
    out.close();
    ok = ok && out.error() == QFile::NoError;
    if (!ok)
        *error = QStringLiteral("cannot write %1: %2").arg(name, writeReason(out, false, reason));
    return ok;
}

// Writes image to path: through a temporary file renamed over path only when
// every byte is written, so a failure leaves what was there. Standard output
// and devices are written directly, and every write and the flush are checked.
bool writeOutput(const QImage &source, const QString &path, const QByteArray &format, int quality, QString *error)
{
    // Done before the kind of target is known, so a file, a device and standard output get the
    // same pixels.
    const QImage image = prepareForWriting(source, format);
    if (path == QLatin1String("-")) {
        QFile out;
        if (!out.open(STDOUT_FILENO, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
            *error = QStringLiteral("cannot write standard output: %1").arg(out.errorString());
            return false;
        }
        return writeDirect(out, QStringLiteral("standard output"), image, format, quality, error);
    }
    const QFileInfo info(path);
    // Has to come before the test for devices below, as a directory also exists without being a
    // regular file.
    if (info.isDir()) {
        *error = QStringLiteral("cannot write %1: it is a directory").arg(path);
        return false;
    }
    // A device or a named pipe must be opened in place. Going through a temporary file would put a
    // regular file where the device was.
    if (info.exists() && !info.isFile()) {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly)) {
            *error = QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
            return false;
        }
        return writeDirect(out, path, image, format, quality, error);
    }
    QString reason;
    OutputFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        // The cause is looked for only after the open has failed. Permissions on the file or its
        // folder are tried first, then a missing folder, and last comes whatever Qt itself
        // reports.
        const QFileInfo dir(info.absolutePath());
        if ((info.exists() && !info.isWritable()) || (dir.exists() && !dir.isWritable()))
            *error = QStringLiteral("cannot write %1: permission denied").arg(path);
        else if (!dir.exists())
            *error = QStringLiteral("cannot write %1: no such directory %2").arg(path, info.path());
        else
            *error = QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
        return false;
    }
    if (!encode(&out, image, format, quality, &reason)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, writeReason(out, out.writeFailed(), reason));
        // Keeps the half-written data from reaching the target: the temporary file is dropped and
        // a file already at path stays as it was.
        out.cancelWriting();
        return false;
    }
    // The rename happens here, so a file that was encoded without trouble can still fail at this
    // step. Until it succeeds, nothing at path has changed.
    if (!out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}

bool canWriteFormat(const QByteArray &format)
{
    // The names Qt lists are in lower case, so the caller has to lower the case first.
    return QImageWriter::supportedImageFormats().contains(format);
}

// Files named on the command line, and the readable files in the folders named.
QStringList expandInputs(const QStringList &paths)
{
    QStringList files;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        // Anything that is not a folder is passed on, even a path that does not exist, so that
        // openInput() can name the problem for that file alone.
        if (!info.isDir()) {
            files << path;
            continue;
        }
        const QDir dir(path);
        // Takes the files directly inside the folder, without going into subfolders, and sorts
        // them by name so that runs go in the same order. They are not filtered by type, so a file
        // that is no image counts as a failure later.
        for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Readable, QDir::Name))
            files << entry.filePath();
    }
    return files;
}

struct BatchJob
{
    QString input;
    QString base; // the output path without ".suffix" (or "-NNNN.suffix")
};

// Makes paths comparable: in the folder /tmp, both "a/../b.png" and "b.png" become "/tmp/b.png".
// Every set and hash of paths below uses this form, and mixing in plain paths would let clashes
// through.
QString key(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The output base of every input. Inputs that would share one (rose.qoi and
// rose.tga both giving rose.png), or whose output would be an input of the
// run, keep their whole file name (rose.qoi.png). A clash that remains (two
// folders holding rose.qoi) is refused before anything is written.
bool planBatch(const QStringList &files, const QString &outDir, const QString &suffix, QList<BatchJob> *jobs,
               QString *error)
{
    auto dirOf = [&](const QFileInfo &info) { return outDir.isEmpty() ? info.path() : outDir; };
    auto shortBase = [&](const QFileInfo &info) { return dirOf(info) + QLatin1Char('/') + info.completeBaseName(); };
    QSet<QString> inputs;
    QHash<QString, int> uses;
    for (const QString &file : files) {
        // All the files are counted before any name is chosen. That way both rose.qoi and rose.tga
        // get the long name, rather than just the one that comes second.
        inputs.insert(key(file));
        uses[key(shortBase(QFileInfo(file)))] += 1;
    }
    QHash<QString, QString> claimed;
    for (const QString &file : files) {
        const QFileInfo info(file);
        QString base = shortBase(info);
        // The second test protects inputs: converting rose.png to png would write over rose.png
        // itself, so the output becomes rose.png.png.
        if (uses[key(base)] > 1 || inputs.contains(key(base + QLatin1Char('.') + suffix)))
            base = dirOf(info) + QLatin1Char('/') + info.fileName();
        const QString k = key(base);
        // The long name may be taken as well: with --out d, x/rose.qoi and y/rose.qoi both lead to
        // d/rose.qoi. Naming the same file twice ends here too.
        if (claimed.contains(k)) {
            *error = QStringLiteral("%1 and %2 would both be written as %3.%4")
                         .arg(claimed[k], file, QDir::cleanPath(base), suffix);
            return false;
        }
        claimed.insert(k, file);
        jobs->append({file, QDir::cleanPath(base)});
    }
    return true;
}

struct BatchOptions
{
    QByteArray format;
    QString outDir;
    // -1 leaves the choice to the writer, as in encode().
    int quality = -1;
    int frame = 0;
    bool allFrames = false;
    // convert() replaces this with the number of cores or the value of -j before the batch starts.
    int jobs = 0;
};

// The inputs of a run and the paths it has written, so that no output of the
// run overwrites an input or another output.
class OutputRegistry
{
public:
    explicit OutputRegistry(const QList<BatchJob> &jobs)
    {
        for (const BatchJob &job : jobs)
            m_inputs.insert(key(job.input));
    }

    // An error message when path is taken.
    QString claim(const QString &path, const QString &input)
    {
        // Looking up and inserting happen under one lock. With two separate steps, two workers
        // could both find a path free and then both write it.
        const QMutexLocker lock(&m_mutex);
        const QString k = key(path);
        if (m_inputs.contains(k))
            return QStringLiteral("%1 would overwrite %2, an input of this run").arg(input, path);
        if (m_written.contains(k))
            return QStringLiteral("%1 would overwrite %2, written in this run").arg(input, path);
        // The path counts as taken from here on, before it is written, and stays so even if the
        // write fails.
        m_written.insert(k);
        return {};
    }

private:
    QMutex m_mutex;
    // Filled by the constructor before the workers start and not changed after that. planBatch()
    // checks only the plain output names, so this set is what catches a frame such as
    // rose-0000.png that is itself an input.
    QSet<QString> m_inputs;
    QSet<QString> m_written;
};

// One file of a batch; an error message when it fails.
QString convertOne(const BatchJob &job, const BatchOptions &options, OutputRegistry &outputs)
{
    Input input;
    QString error;
    if (!openInput(job.input, &input, &error))
        return error;
    const QString suffix = QString::fromLatin1(options.format);
    auto writeTo = [&](const QImage &image, const QString &target) {
        // The claim comes first: if it fails, its message is returned and the target is not
        // touched.
        QString writeError = outputs.claim(target, job.input);
        if (writeError.isEmpty())
            writeOutput(image, target, options.format, options.quality, &writeError);
        return writeError;
    };
    if (!options.allFrames) {
        QImage image;
        if (!readFrame(*input.reader, job.input, options.frame, &image, &error))
            return error;
        return writeTo(image, job.base + QLatin1Char('.') + suffix);
    }
    FrameWalker walker(*input.reader, job.input);
    int n = 0;
    while (std::optional<QImage> image = walker.next(&error)) {
        // Numbers are padded to four digits and grow when they need more: frame 7 gives -0007 and
        // frame 12345 gives -12345.
        error = writeTo(*image, QStringLiteral("%1-%2.%3").arg(job.base).arg(n, 4, 10, QLatin1Char('0')).arg(suffix));
        // The first frame that cannot be written ends this file. Frames written before it stay on
        // disk.
        if (!error.isEmpty())
            return error;
        ++n;
    }
    // Empty when the sequence came to its normal end, otherwise the message that the walker left.
    return error;
}

// Many files to one format on several threads: a progress line on a terminal,
// a message per failure, and exit status 1 when any failed.
int convertBatch(const QStringList &paths, const BatchOptions &options)
{
    // The format, the folder and the whole plan are checked before any thread starts, so a mistake
    // in the command line leaves no half-finished batch.
    if (!canWriteFormat(options.format)) {
        say(QStringLiteral("pixo: cannot write the format \"%1\"").arg(QString::fromLatin1(options.format)));
        return 1;
    }
    if (paths.contains(QStringLiteral("-")))
        return usageError(QStringLiteral("pixo convert: --to converts files, not standard input"));
    if (!options.outDir.isEmpty() && !QFileInfo(options.outDir).isDir()) {
        say(QStringLiteral("pixo: %1 is not a directory").arg(options.outDir));
        return 1;
    }
    const QStringList files = expandInputs(paths);
    if (files.isEmpty())
        return usageError(QStringLiteral("pixo convert: no input files"));
    QList<BatchJob> jobs;
    QString error;
    if (!planBatch(files, options.outDir, QString::fromLatin1(options.format), &jobs, &error)) {
        say(QStringLiteral("pixo: ") + error);
        return 1;
    }

    // The progress line relies on terminal control codes, which would only clutter a log file.
    const bool progress = isatty(fileno(stderr));
    std::atomic<qsizetype> next = 0;
    std::atomic<qsizetype> done = 0;
    std::atomic<int> failed = 0;
    OutputRegistry outputs(jobs);
    auto work = [&] {
        // The shared counter hands each index to exactly one thread, and a thread takes the next
        // job as soon as it is free, so one slow file does not hold up the rest. A failed file is
        // counted and the loop goes on.
        for (qsizetype i = next++; i < jobs.size(); i = next++) {
            const QString message = convertOne(jobs[i], options, outputs);
            if (!message.isEmpty()) {
                say(QStringLiteral("pixo: ") + message);
                ++failed;
            }
            const qsizetype finished = ++done;
            if (progress)
                showProgress(QStringLiteral("[%1/%2] %3").arg(finished).arg(jobs.size()).arg(jobs[i].input));
        }
    };
    const int threads = int(qMin<qsizetype>(options.jobs, jobs.size()));
    QList<QThread *> workers;
    // Starts at 1 because the calling thread does a share of the work itself. With -j 3 and ten
    // files, two workers are created; with -j 8 and two files, only one.
    for (int t = 1; t < threads; ++t) {
        workers.append(QThread::create(work));
        workers.last()->start();
    }
    work();
    // All workers must have finished before this function returns, as they use its local variables
    // by reference.
    for (QThread *worker : workers) {
        worker->wait();
        delete worker;
    }
    if (progress)
        say(QStringLiteral("%1 of %2 converted").arg(jobs.size() - failed).arg(jobs.size()));
    return failed ? 1 : 0;
}

// A whole number option value, or nothing when it is not one.
std::optional<int> number(const QString &text)
{
    // toInt() takes the whole text or nothing, so "12x", an empty value and a number too large for
    // an int all give no value.
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

int convert(const QStringList &args)
{
    QStringList paths;
    QByteArray format;
    bool batch = false;
    BatchOptions options;
    options.jobs = QThread::idealThreadCount();
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--all-frames")) {
            options.allFrames = true;
            continue;
        }
        // A lone "-" stands for standard input or output and is a path, not an option.
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            paths << arg;
            continue;
        }
        // Accepts the joined form, as in -j4. The form with a space goes through the list below.
        if (arg.size() > 2 && arg.startsWith(QLatin1String("-j"))) {
            const std::optional<int> n = number(arg.mid(2));
            if (!n || *n < 1)
                return usageError(QStringLiteral("pixo convert: bad value for -j"));
            options.jobs = *n;
            continue;
        }
        static const QStringList valued = {QStringLiteral("--format"), QStringLiteral("--quality"),
                                           QStringLiteral("--frame"),  QStringLiteral("--to"),
                                           QStringLiteral("--out"),    QStringLiteral("-j")};
        if (!valued.contains(arg))
            return usageError(QStringLiteral("pixo convert: unknown option %1").arg(arg));
        if (i + 1 >= args.size())
            return usageError(QStringLiteral("pixo convert: %1 needs a value").arg(arg));
        // Taken as the value even when it begins with a dash, so "--quality -1" is reported as a
        // bad value for --quality and not as an unknown option.
        const QString value = args[++i];
        // Parsed for every option but used by the numeric ones alone. A number that is missing or
        // out of range matches none of their branches and falls through to the error at the end.
        const std::optional<int> n = number(value);
        if (arg == QLatin1String("--format")) {
            format = value.toLower().toLatin1();
        } else if (arg == QLatin1String("--to")) {
            options.format = value.toLower().toLatin1();
            batch = true;
        } else if (arg == QLatin1String("--out")) {
            options.outDir = value;
        } else if (arg == QLatin1String("--quality") && n && *n >= 0 && *n <= 100) {
            options.quality = *n;
        } else if (arg == QLatin1String("--frame") && n && *n >= 0) {
            options.frame = *n;
        } else if (arg == QLatin1String("-j") && n && *n >= 1) {
            options.jobs = *n;
        } else {
            return usageError(QStringLiteral("pixo convert: bad value %1 for %2").arg(value, arg));
        }
    }
    // An explicit --frame 0 passes, because it cannot be told from the default.
    if (options.allFrames && options.frame > 0)
        return usageError(QStringLiteral("pixo convert: --frame and --all-frames exclude each other"));
    if (batch) {
        if (!format.isEmpty())
            return usageError(QStringLiteral("pixo convert: give the format once, with --to"));
        return convertBatch(paths, options);
    }
    if (options.allFrames)
        return usageError(QStringLiteral("pixo convert: --all-frames goes with --to"));
    if (paths.size() != 2)
        return usageError(QStringLiteral("pixo convert: give one input and one output"));
    const QString &in = paths[0];
    const QString &target = paths[1];
    if (format.isEmpty()) {
        if (target == QLatin1String("-"))
            return usageError(QStringLiteral("pixo convert: give --format for standard output"));
        // The text after the last dot, in lower case: "rose.small.PNG" gives "png".
        format = QFileInfo(target).suffix().toLower().toLatin1();
        if (format.isEmpty())
            return usageError(QStringLiteral("pixo convert: %1 has no suffix; give --format").arg(target));
    }
    if (!canWriteFormat(format)) {
        say(QStringLiteral("pixo: cannot write the format \"%1\"").arg(QString::fromLatin1(format)));
        return 1;
    }
    Input input;
    QString error;
    QImage image;
    // The steps stop at the first that fails, so error holds the message of that step, and nothing
    // is written unless the frame was decoded.
    if (!openInput(in, &input, &error) || !readFrame(*input.reader, in, options.frame, &image, &error) ||
        !writeOutput(image, target, format, options.quality, &error)) {
        say(QStringLiteral("pixo: ") + error);
        return 1;
    }
    return 0;
}

// A thumbnail as freedesktop.org's thumbnail standard has it: a PNG no
// larger than SIZE on either side, with the source's URI and modification time.
int thumbnail(const QStringList &args)
{
    int size = 256;
    QStringList paths;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("-s") || arg == QLatin1String("--size")) {
            // A missing value and one that is no number both come out as no value, so a single
            // message covers them.
            const std::optional<int> n = i + 1 < args.size() ? number(args[++i]) : std::nullopt;
            if (!n || *n < 1 || *n > 4096)
                return usageError(QStringLiteral("pixo thumbnail: the size is a number from 1 to 4096"));
            size = *n;
        } else if (arg.startsWith(QLatin1Char('-')) && arg != QLatin1String("-")) {
            return usageError(QStringLiteral("pixo thumbnail: unknown option %1").arg(arg));
        } else {
            paths << arg;
        }
    }
    if (paths.size() != 2)
        return usageError(QStringLiteral("pixo thumbnail: give one input and one output"));
    Input input;
    QString error;
    if (!openInput(paths[0], &input, &error)) {
        say(QStringLiteral("pixo: ") + error);
        return 1;
    }
    QImageReader &reader = *input.reader;
    const QSize full = reader.size();
    const bool scalesItself = reader.supportsOption(QImageIOHandler::ScaledSize);
    // A handler that can scale while decoding is told the target size, which spares it the full
    // image. Whole-number scaling can reach zero: 10000 x 10 within 256 gives 256 x 0, so each
    // side is raised to at least 1.
    if (scalesItself && full.isValid() && (full.width() > size || full.height() > size))
        reader.setScaledSize(full.scaled(size, size, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    // This read does not go through FrameWalker, so the flag that readError() looks at has to be
    // cleared here.
    hitAllocationLimit = false;
    QImage image = reader.read();
    if (image.isNull()) {
        say(QStringLiteral("pixo: ") + readError(reader, paths[0], 0));
        return 1;
    }
    // The texts below need the size of the source, not that of a scaled read. If the header gave
    // none, no scaled size was set above, so the decoded image has the full size.
    const QSize original = full.isValid() ? full : image.size();
    if (image.width() > size || image.height() > size) {
        // A fast step down to twice the size, then a smooth one.
        if (image.width() > 4 * size || image.height() > 4 * size)
            image = image.scaled(2 * size, 2 * size, Qt::KeepAspectRatio, Qt::FastTransformation);
        // An image that already fits is not enlarged. With size 256, a 3000 x 2000 image passes
        // 1024, is cut to 512 x 341 by the fast step and then becomes 256 x 170 here, so the slow
        // smooth step works on few pixels.
        image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    image = toEightBitSrgb(image);
    // Standard input has no path and no file to ask for a time or size, so these three texts are
    // left out for it.
    if (paths[0] != QLatin1String("-")) {
        const QFileInfo info(paths[0]);
        image.setText(QStringLiteral("Thumb::URI"),
                      QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded));
        image.setText(QStringLiteral("Thumb::MTime"), QString::number(info.lastModified().toSecsSinceEpoch()));
        image.setText(QStringLiteral("Thumb::Size"), QString::number(info.size()));
    }
    image.setText(QStringLiteral("Thumb::Image::Width"), QString::number(original.width()));
    image.setText(QStringLiteral("Thumb::Image::Height"), QString::number(original.height()));
    image.setText(QStringLiteral("Software"), QStringLiteral("pixo"));
    if (!writeOutput(image, paths[1], "png", -1, &error)) {
        say(QStringLiteral("pixo: ") + error);
        return 1;
    }
    return 0;
}

int formats()
{
    QTextStream out(stdout);
    out << "read: " << QImageReader::supportedImageFormats().join(' ') << Qt::endl;
    out << "write: " << QImageWriter::supportedImageFormats().join(' ') << Qt::endl;
    return 0;
}

bool isHelp(const QString &arg)
{
    return arg == QLatin1String("--help") || arg == QLatin1String("-h");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Installed before anything loads a plug-in, so that messages from loading them pass through
    // the filter too.
    qInstallMessageHandler(messageHandler);
    QStringList args = app.arguments().mid(1);

    // The options of every command, before or after its name.
    for (qsizetype i = 0; i < args.size();) {
        const QString &arg = args[i];
        if (arg == QLatin1String("-v") || arg == QLatin1String("--verbose")) {
            verbose = true;
            // The index stays where it is, because the next argument has just moved into this
            // place.
            args.removeAt(i);
        } else if (arg == QLatin1String("--max-memory")) {
            const std::optional<int> n = i + 1 < args.size() ? number(args[i + 1]) : std::nullopt;
            if (!n || *n < 0)
                return usageError(QStringLiteral("pixo: --max-memory takes a number of megabytes (0: no limit)"));
            maxMemoryMB = *n;
            // Removes the option together with its value, so that the commands see neither.
            args.remove(i, 2);
        } else {
            ++i;
        }
    }
    const QString command = args.isEmpty() ? QString() : args.takeFirst();
    if (isHelp(command) || command == QLatin1String("help")) {
        printHelp(usage);
        return 0;
    }
    if (command.isEmpty())
        return usageError(QStringLiteral("pixo: no command given"));
    if (command.startsWith(QLatin1Char('-')))
        return usageError(QStringLiteral("pixo: unknown option %1").arg(command));
    static const QHash<QString, const char *> helps = {{QStringLiteral("info"), infoHelp},
                                                       {QStringLiteral("convert"), convertHelp},
                                                       {QStringLiteral("thumbnail"), thumbnailHelp},
                                                       {QStringLiteral("formats"), formatsHelp}};
    if (!helps.contains(command))
        return usageError(QStringLiteral("pixo: unknown command %1").arg(command));
    // A request for help anywhere after the command wins over its other arguments, which are not
    // checked in that case.
    if (std::any_of(args.cbegin(), args.cend(), isHelp)) {
        printHelp(helps[command]);
        return 0;
    }
    if (verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("nv.imageformats.plugins.*.debug=true"));
    // Set before the first reader is made. Qt takes the value in megabytes and treats 0 as no
    // limit, just as the option does.
    QImageReader::setAllocationLimit(maxMemoryMB);
    // Has to come before the commands run, as they ask Qt for its formats and by then it must know
    // where the plug-ins are. It also needs the application object, which supplies the path of the
    // executable.
    addOwnPlugins();
    if (command == QLatin1String("info"))
        return info(args);
    if (command == QLatin1String("convert"))
        return convert(args);
    if (command == QLatin1String("thumbnail"))
        return thumbnail(args);
    // The only command left: names that are not in helps were turned down above. A command added
    // to that table needs its own branch before this line.
    return formats();
}
