/*
 * Tells what is known about image files, as one line of words each or as a JSON array. describe()
 * gathers the facts of a file into a QJsonObject, from the header first and from decoded frames
 * when asked or when the header gives no size. The object is all that passes to the output side:
 * JSON prints it whole, while infoLine() and framesWords() look fields up by name and leave out
 * optional ones that are absent, so a key renamed on one side must be renamed on the other. An
 * error field marks a file that could not be read.
 */
#include "info.h"

#include "console.h"
#include "headerfacts.h"
#include "reading.h"

#include <QImageIOHandler>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>

#include <functional>

namespace pixocmd {

namespace {

// Counted in UTF-16 units without the dots: a value of 60 is shown whole, one of 61 is cut to 60
// and gains three dots.
constexpr qsizetype maxTextShown = 60;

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
    // These names reach only the JSON output; infoLine() does not read the options field.
    for (const auto &o : options) {
        if (reader.supportsOption(o.option))
            names.append(QString::fromLatin1(o.name));
    }
    return names;
}

QString formatName(QImage::Format format)
{
    // valueToKey() gives null for a value the enum does not name, and the number is then shown
    // instead.
    const char *key = QMetaEnum::fromType<QImage::Format>().valueToKey(format);
    return key ? QString::fromLatin1(key) : QString::number(int(format));
}

// The samples of a pixel format in words: bits per channel, channels and colour model.
struct PixelWords
{
    QString bits;  // "8-bit", "16-bit float", ...
    QString model; // "RGB", "RGBA", "grey", "grey+alpha", "indexed", "CMYK", "alpha"
};

PixelWords pixelWords(QImage::Format format)
{
    // Indexed, grey, alpha-only and CMYK formats need words of their own, which the general rule
    // after the switch cannot give. Format_RGBA16FPx4 takes the general rule: 16 red bits,
    // floating point and alpha in use make "16-bit float" and "RGBA".
    switch (format) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        return {QStringLiteral("1-bit"), QStringLiteral("indexed")};
    case QImage::Format_Indexed8:
        return {QStringLiteral("8-bit"), QStringLiteral("indexed")};
    case QImage::Format_Grayscale8:
        return {QStringLiteral("8-bit"), QStringLiteral("grey")};
    case QImage::Format_Grayscale16:
        return {QStringLiteral("16-bit"), QStringLiteral("grey")};
    case QImage::Format_Alpha8:
        return {QStringLiteral("8-bit"), QStringLiteral("alpha")};
    case QImage::Format_RGB16:
        return {QStringLiteral("5/6/5-bit"), QStringLiteral("RGB")};
    case QImage::Format_RGB555:
        return {QStringLiteral("5-bit"), QStringLiteral("RGB")};
    case QImage::Format_RGB444:
        return {QStringLiteral("4-bit"), QStringLiteral("RGB")};
    case QImage::Format_ARGB4444_Premultiplied:
        return {QStringLiteral("4-bit"), QStringLiteral("RGBA")};
    case QImage::Format_RGB30:
    case QImage::Format_BGR30:
        return {QStringLiteral("10-bit"), QStringLiteral("RGB")};
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_A2BGR30_Premultiplied:
        return {QStringLiteral("10-bit"), QStringLiteral("RGBA")};
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // Qt has this format from 6.8 on; without the guard the file would not compile with older
    // versions.
    case QImage::Format_CMYK8888:
        return {QStringLiteral("8-bit"), QStringLiteral("CMYK")};
#endif
    default:
        break;
    }
    const QPixelFormat pixel = QImage::toPixelFormat(format);
    // The count is a divisor below, so zero is replaced by 3.
    const int channels = pixel.channelCount() > 0 ? pixel.channelCount() : 3;
    const bool alpha = pixel.alphaUsage() == QPixelFormat::UsesAlpha;
    // The red channel stands for all of them. Only where its size is zero are the bits shared out:
    // 24 bits over 3 channels would make 8.
    const int bits = pixel.redSize() > 0 ? int(pixel.redSize()) : int(pixel.bitsPerPixel()) / channels;
    QString depth = QStringLiteral("%1-bit").arg(bits);
    if (pixel.typeInterpretation() == QPixelFormat::FloatingPoint)
        depth += QStringLiteral(" float");
    return {depth, alpha ? QStringLiteral("RGBA") : QStringLiteral("RGB")};
}

// Qt's and the plug-ins' own bookkeeping, not the file's text.
bool isInternalKey(const QString &key)
{
    return key.startsWith(QLatin1String("_q_"));
}

// The callback lets one loop serve both the reader and a decoded image. A key already present is
// overwritten, so the decoded frame's text replaces the header's.
void addText(QJsonObject *text, const QStringList &keys, const std::function<QString(const QString &)> &value)
{
    for (const QString &key : keys) {
        if (!isInternalKey(key))
            (*text)[key] = value(key);
    }
}

// The plug-ins' words on how the file is stored, which the reader's text
// carries: fields of their own, not the file's text.
void takeHeaderFacts(QJsonObject *info, QJsonObject *text)
{
    // take() removes the entry from the text as it reads it; a missing key gives an undefined
    // value, which isString() turns down.
    if (const QJsonValue layers = text->take(QLatin1String(pixo::LayersKey)); layers.isString())
        (*info)[QStringLiteral("layers")] = layers.toString().toInt();
    if (const QJsonValue compression = text->take(QLatin1String(pixo::CompressionKey)); compression.isString())
        (*info)[QStringLiteral("compression")] = compression;
    if (const QJsonValue space = text->take(QLatin1String(pixo::ColorSpaceKey)); space.isString())
        (*info)[QStringLiteral("colorSpace")] = space;
    if (const QJsonValue depth = text->take(QLatin1String(pixo::BitDepthKey)); depth.isString())
        (*info)[QStringLiteral("storedBitDepth")] = depth;
    if (const QJsonValue dpi = text->take(QLatin1String(pixo::ResolutionKey)); dpi.isString()) {
        const QStringList xy = dpi.toString().split(u'x');
        // "300 x 150" gives 300 and 150, but "0x72" gives neither. The two are set together or not
        // at all, since infoLine() tests only dpiX before it reads both.
        if (xy.size() == 2 && xy[0].trimmed().toInt() > 0 && xy[1].trimmed().toInt() > 0) {
            (*info)[QStringLiteral("dpiX")] = xy[0].trimmed().toInt();
            (*info)[QStringLiteral("dpiY")] = xy[1].trimmed().toInt();
        }
    }
}

void addPixelFormat(QJsonObject *info, QImage::Format format)
{
    if (format == QImage::Format_Invalid)
        return;
    const PixelWords words = pixelWords(format);
    (*info)[QStringLiteral("imageFormat")] = formatName(format);
    (*info)[QStringLiteral("bitDepth")] = words.bits;
    (*info)[QStringLiteral("colorModel")] = words.model;
}

// What decoding tells beyond the header: the colour space, the resolution,
// the text of the first frame, and the frames counted with their delays.
QString addDecoded(QJsonObject *info, QJsonObject *text, QImageReader &reader, const QString &path, bool all)
{
    FrameWalker walker(reader, path);
    QJsonArray delays;
    int frames = 0;
    QString error;
    while (std::optional<QImage> image = walker.next(&error)) {
        // Only the first frame describes the file. Its values overwrite those from the header, and
        // so replace the invalid size left by a header that gave none.
        if (frames == 0) {
            (*info)[QStringLiteral("width")] = image->width();
            (*info)[QStringLiteral("height")] = image->height();
            addPixelFormat(info, image->format());
            (*info)[QStringLiteral("colorSpace")] = pixo::colorSpaceWords(image->colorSpace());
            // A reader that finds no resolution leaves QImage's default.
            const QImage plain(1, 1, QImage::Format_RGB32);
            // Dots per metre become dots per inch: 11811 times 0.0254 is 299.9994, rounded to 300.
            // At the default resolution nothing is set, and a dpi from the header facts stays.
            if (image->dotsPerMeterX() != plain.dotsPerMeterX() || image->dotsPerMeterY() != plain.dotsPerMeterY()) {
                (*info)[QStringLiteral("dpiX")] = qRound(image->dotsPerMeterX() * 0.0254);
                (*info)[QStringLiteral("dpiY")] = qRound(image->dotsPerMeterY() * 0.0254);
            }
            addText(text, image->textKeys(), [&](const QString &key) { return image->text(key); });
        }
        delays.append(reader.nextImageDelay());
        ++frames;
        // Without a full count one frame is enough for the fields above, and no frames field is
        // set here, since the total is not known.
        if (!all)
            break;
    }
    // An error part of the way discards the count, but the fields of the first frame are already
    // in the object and stay in the JSON.
    if (!error.isEmpty())
        return error;
    if (all) {
        (*info)[QStringLiteral("frames")] = frames;
        if (reader.supportsAnimation())
            (*info)[QStringLiteral("delays")] = delays;
    }
    return {};
}

// Everything that info reports about one file; an error string when it cannot be read.
QJsonObject describe(const QString &path, bool decode)
{
    QJsonObject info;
    info[QStringLiteral("file")] = path;
    Input input;
    QString error;
    if (openInput(path, &input, &error) != OpenFailure::None) {
        info[QStringLiteral("error")] = error;
        return info;
    }
    QImageReader &reader = *input.reader;
    info[QStringLiteral("format")] = QString::fromLatin1(reader.format());
    info[QStringLiteral("options")] = supportedOptions(reader);

    // The header first: enough for most questions, and cheap for any size.
    const QSize size = orientedSize(reader);
    // Both are asked before addDecoded() moves the reader along its frames.
    const int count = reader.imageCount();
    const bool animation = reader.supportsAnimation();
    info[QStringLiteral("width")] = size.width();
    info[QStringLiteral("height")] = size.height();
    addPixelFormat(&info, reader.imageFormat());
    // How the file stores its pixels where the plug-in says (a CMYK document
    // read as RGB).
    if (const QByteArray subType = reader.subType(); !subType.isEmpty())
        info[QStringLiteral("subType")] = QString::fromLatin1(subType);
    QJsonObject text;
    addText(&text, reader.textKeys(), [&](const QString &key) { return reader.text(key); });
    takeHeaderFacts(&info, &text);
    // When the header gives no size, one frame is decoded even without --decode; passing decode on
    // as the last argument makes the loop stop after it.
    if (decode || !size.isValid()) {
        error = addDecoded(&info, &text, reader, path, decode);
        if (!error.isEmpty()) {
            info[QStringLiteral("error")] = error;
            return info;
        }
    }
    // A count from decoding is kept. Otherwise a still image that reports 0 has 1 frame, while an
    // animation that reports 0 gets no field, so that framesWords() can say it was not counted.
    if (!info.contains(QStringLiteral("frames")) && (count > 0 || !animation))
        info[QStringLiteral("frames")] = animation ? count : qMax(count, 1);
    if (animation)
        info[QStringLiteral("loopCount")] = reader.loopCount();
    // The object takes a copy, so this must come after addDecoded() has added the frame's text.
    info[QStringLiteral("text")] = text;
    return info;
}

QString framesWords(const QJsonObject &o)
{
    if (!o.contains(QStringLiteral("frames")))
        return QStringLiteral("frames not counted (--decode counts them)");
    const int frames = o[QStringLiteral("frames")].toInt();
    QString words = QStringLiteral("%1 %2").arg(frames).arg(frames == 1 ? QStringLiteral("frame") : QStringLiteral("frames"));
    if (o.contains(QStringLiteral("loopCount"))) {
        const int loops = o[QStringLiteral("loopCount")].toInt();
        // A count of -1 gives "loops forever", 2 gives "plays 2 times", and 0 adds nothing.
        if (loops < 0)
            words += QStringLiteral(", loops forever");
        else if (loops > 0)
            words += QStringLiteral(", plays %1 %2").arg(loops).arg(loops == 1 ? QStringLiteral("time") : QStringLiteral("times"));
    }
    return words;
}

// One line per file: the fields in words, as far as the file gives them.
QString infoLine(const QJsonObject &o)
{
    QStringList fields{o[QStringLiteral("format")].toString(),
                       QStringLiteral("%1 x %2").arg(o[QStringLiteral("width")].toInt()).arg(o[QStringLiteral("height")].toInt())};
    if (o.contains(QStringLiteral("bitDepth")))
        fields << o[QStringLiteral("bitDepth")].toString() + u' ' + o[QStringLiteral("colorModel")].toString();
    // How the file stores its samples where the read gives them otherwise:
    // their depth (10-bit read as 16) and colour model (CMYK read as RGB).
    QStringList stored;
    // Said only where the two differ: 10-bit stored and 16-bit read give "stored as 10-bit", and a
    // subtype such as CMYK is appended after it.
    if (o.contains(QStringLiteral("storedBitDepth")) && o[QStringLiteral("storedBitDepth")] != o[QStringLiteral("bitDepth")])
        stored << o[QStringLiteral("storedBitDepth")].toString();
    if (o.contains(QStringLiteral("subType")))
        stored << o[QStringLiteral("subType")].toString();
    if (!stored.isEmpty())
        fields << QStringLiteral("stored as ") + stored.join(u' ');
    if (o.contains(QStringLiteral("compression")))
        fields << QStringLiteral("compression ") + o[QStringLiteral("compression")].toString();
    if (o.contains(QStringLiteral("colorSpace")))
        fields << QStringLiteral("colour space ") + o[QStringLiteral("colorSpace")].toString();
    if (o.contains(QStringLiteral("dpiX")))
        fields << QStringLiteral("%1 x %2 dpi").arg(o[QStringLiteral("dpiX")].toInt()).arg(o[QStringLiteral("dpiY")].toInt());
    fields << framesWords(o);
    if (o.contains(QStringLiteral("layers"))) {
        const int layers = o[QStringLiteral("layers")].toInt();
        fields << QStringLiteral("%1 %2").arg(layers).arg(layers == 1 ? QStringLiteral("layer") : QStringLiteral("layers"));
    }
    if (o.contains(QStringLiteral("delays"))) {
        QStringList delays;
        for (const QJsonValue &v : o[QStringLiteral("delays")].toArray())
            delays << QString::number(v.toInt());
        fields << QStringLiteral("delays ") + delays.join(u',') + QStringLiteral(" ms");
    }
    const QJsonObject text = o[QStringLiteral("text")].toObject();
    // simplified() turns line breaks into spaces, so that a text of several lines does not break
    // the output line up.
    for (auto it = text.constBegin(); it != text.constEnd(); ++it) {
        // Long values (XMP packets, profiles) are cut on the line; --json has them whole.
        QString value = it.value().toString().simplified();
        if (value.size() > maxTextShown)
            value = value.left(maxTextShown) + QStringLiteral("...");
        // Both values go into one arg() call: chained calls would take a %2 inside the key for a
        // placeholder.
        fields << QStringLiteral("%1: %2").arg(it.key(), value);
    }
    return o[QStringLiteral("file")].toString() + QStringLiteral(": ") + fields.join(QStringLiteral(", ")) + u'\n';
}

} // namespace

int info(const QStringList &args)
{
    bool json = false;
    bool decode = false;
    bool optionsEnded = false;
    QStringList files;
    for (const QString &arg : args) {
        // A lone - is a file (standard input), and after -- everything is, so that a name such as
        // -x.png can be given.
        if (optionsEnded || !arg.startsWith(u'-') || arg == QLatin1String("-"))
            files << arg;
        else if (arg == QLatin1String("--"))
            optionsEnded = true;
        else if (arg == QLatin1String("--json"))
            json = true;
        else if (arg == QLatin1String("--decode"))
            decode = true;
        else
            return usageError(QStringLiteral("pixo info: unknown option %1").arg(arg));
    }
    if (files.isEmpty())
        return usageError(QStringLiteral("pixo info: no file given"));
    if (files.count(QStringLiteral("-")) > 1)
        return usageError(QStringLiteral("pixo info: standard input can be read only once"));
    int status = 0;
    QJsonArray all;
    for (const QString &file : files) {
        QJsonObject o;
        {
            // The block ends the life of messages here, so warnings held for the file are printed
            // before its error or its line.
            FileMessages messages(displayName(file));
            o = describe(file, decode);
        }
        const bool failed = o.contains(QStringLiteral("error"));
        // A failed file does not stop the rest. With --json its object stays in the array, error
        // field included, and the message is still said on standard error.
        if (failed) {
            status = 1;
            say(QStringLiteral("pixo: ") + o[QStringLiteral("error")].toString());
        }
        if (json)
            all.append(o);
        else if (!failed)
            print(infoLine(o));
    }
    // Printed once after the loop, so that the output is one JSON document, an array even for a
    // single file.
    if (json)
        print(QJsonDocument(all).toJson());
    return status;
}

} // namespace pixocmd
