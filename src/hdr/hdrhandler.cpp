#include "hdrhandler.h"

#include "devicereader.h"
#include "hdrwriter.h"
#include "imageio.h"
#include "logging.h"

#include "headerfacts.h"

#include <QColorSpace>
#include <QImage>
#include <QList>
#include <QLocale>
#include <QPointF>
#include <QRegularExpression>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace pixo::hdr {

namespace {

// The messages: fixed texts, which logs and tests match; values follow them.
constexpr char WrongLineWidth[] = "Line of pixels had width";
constexpr char WrongLineWidthEnd[] = "instead of";
constexpr char TruncatedFile[] = "Truncated HDR file";
constexpr char UnknownFormat[] = "Unknown HDR format:";
constexpr char BadResolution[] = "Invalid HDR file, the first line after the header didn't have the expected format:";
constexpr char AllocationFailed[] = "Couldn't create image with size";
constexpr char AllocationFailedEnd[] = "and format RGB32";

// Header lines are read in pieces of at most this many bytes (a line feed included).
constexpr qsizetype LinePiece = 1023;
// The longest packet of a run-length component: a code byte and 128 literal bytes.
constexpr qsizetype LongestPacket = 129;


// One header line as QIODevice::readLine with a limit of 1024 gives it: up to
// and including the line feed, or LinePiece bytes of a longer line.
QByteArray readLinePiece(DeviceReader &in)
{
    const qsizetype n = in.ensure(LinePiece);
    const auto *begin = reinterpret_cast<const char *>(in.begin());
    const auto *lf = static_cast<const char *>(std::memchr(begin, '\n', size_t(n)));
    const qsizetype length = lf ? lf - begin + 1 : n;
    QByteArray line(begin, length);
    in.consume(length);
    return line;
}

QColorSpace primariesColorSpace(const QByteArray &value)
{
    QList<double> numbers;
    const QLocale c = QLocale::c();
    for (const QString &piece : QString::fromLatin1(value).trimmed().split(QLatin1Char(' '))) {
        bool ok = false;
        const double number = c.toDouble(piece, &ok);
        if (ok)
            numbers.append(number);
    }
    if (numbers.size() != 8)
        return QColorSpace();
    // Chromaticities outside the diagram (ImageMagick writes eight zeros) give
    // no colour space; Qt would warn about each.
    for (int i = 0; i < 8; i += 2) {
        const double x = numbers[i];
        const double y = numbers[i + 1];
        if (!(x >= 0 && y > 0 && x + y <= 1))
            return QColorSpace();
    }
    // Red, green, blue and white, each as x y.
    QColorSpace space(QPointF(numbers[6], numbers[7]), QPointF(numbers[0], numbers[1]),
                      QPointF(numbers[2], numbers[3]), QPointF(numbers[4], numbers[5]),
                      QColorSpace::TransferFunction::Linear, 0.0f);
    space.setDescription(QStringLiteral("Embedded RGB"));
    return space;
}

// The orientation of a resolution line "<first axis> h <second axis> w". The
// first axis runs across scan lines, the second along them; a minus sign means
// the axis runs from its high end, and Y points up, so "-Y h +X w" is the
// usual top-to-bottom, left-to-right order.
QImageIOHandler::Transformations transformationOf(const QString &first, const QString &second)
{
    const bool plus = second.at(0) == QLatin1Char('+');
    if (first == QLatin1String("-Y"))
        return plus ? QImageIOHandler::TransformationNone : QImageIOHandler::TransformationMirror;
    if (first == QLatin1String("+Y"))
        return plus ? QImageIOHandler::TransformationFlip : QImageIOHandler::TransformationRotate180;
    // Column by column: each scan line is a column of the picture.
    if (first == QLatin1String("-X")) // right column first
        return plus ? QImageIOHandler::TransformationMirrorAndRotate90 : QImageIOHandler::TransformationRotate90;
    return plus ? QImageIOHandler::TransformationRotate270 : QImageIOHandler::TransformationFlipAndRotate90;
}


// One scan line as four planes of width bytes (R, G, B, E), so that runs and
// literals of the run-length scheme are plain fills and copies.
class ScanLine
{
public:
    explicit ScanLine(int width)
        : m_width(width)
        , m_bytes(size_t(width) * 4)
    {
    }

    uchar *plane(int c) { return m_bytes.data() + qsizetype(c) * m_width; }
    const uchar *plane(int c) const { return m_bytes.data() + qsizetype(c) * m_width; }
    void setPixel(int x, const uchar *rgbe)
    {
        for (int c = 0; c < 4; ++c)
            plane(c)[x] = rgbe[c];
    }
    void copyPixel(int to, int from)
    {
        for (int c = 0; c < 4; ++c)
            plane(c)[to] = plane(c)[from];
    }
    // Pixels the data never reached are black.
    void clearFrom(int x)
    {
        for (int c = 0; c < 4; ++c)
            std::fill(plane(c) + x, plane(c) + m_width, uchar(0));
    }

private:
    int m_width;
    std::vector<uchar> m_bytes;
};

// Complete: every pixel read. Partial: the data ended inside the row's flat
// pixels (the rest of the row is black). NotReached: the data ended before the row.
enum class RowResult { Complete, Partial, NotReached, Failed };

// The flat scheme from pixel x on: four bytes a pixel, where 1, 1, 1, n repeats
// the pixel before n times, and consecutive markers multiply by 256 each.
// Returns where the row stopped (width when it was filled).
int readFlatPixels(DeviceReader &in, ScanLine &line, int x, int width, bool *endOfData)
{
    const int first = x;
    int shift = 0;
    while (x < width) {
        if (in.available() < 4 && in.ensure(4) < 4) {
            *endOfData = true;
            return x;
        }
        // Every whole pixel in the window, then a refill.
        const uchar *p = in.begin();
        const uchar *end = in.end();
        for (; x < width && end - p >= 4; p += 4) {
            if (p[0] == 1 && p[1] == 1 && p[2] == 1) {
                // No previous pixel to repeat, or a count beyond 32 bits: the row ends.
                if (shift > 31 || x == first) {
                    in.consumeTo(p + 4);
                    return x;
                }
                quint32 count = quint32(p[3]) << shift;
                for (; count > 0 && x < width; --count, ++x)
                    line.copyPixel(x, x - 1);
                shift += 8;
            } else {
                line.setPixel(x++, p);
                shift = 0;
            }
        }
        in.consumeTo(p);
    }
    return x;
}

// One component of a run-length row: codes above 128 are runs of one byte,
// codes up to 128 are that many literal bytes. Bytes past the row are dropped,
// and the literal bytes that would land there are not read.
bool readRunLengthComponent(DeviceReader &in, uchar *plane, int width)
{
    int x = 0;
    const uchar *p = in.begin();
    const uchar *end = in.end();
    while (x < width) {
        if (end - p < LongestPacket) {
            in.consumeTo(p);
            in.ensure(LongestPacket);
            p = in.begin();
            end = in.end();
            if (p == end)
                return false;
        }
        const int code = *p++;
        if (code > 128) {
            if (p == end)
                return false;
            const int n = std::min(code - 128, width - x);
            std::memset(plane + x, *p++, size_t(n));
            x += n;
        } else {
            const int n = std::min(code, width - x);
            if (end - p < n)
                return false;
            std::memcpy(plane + x, p, size_t(n));
            p += n;
            x += n;
        }
    }
    in.consumeTo(p);
    return true;
}

// Reads one scan line: run-length or flat, as its first bytes say.
RowResult readScanLine(DeviceReader &in, ScanLine &line, int width)
{
    bool endOfData = false;
    int filled = 0;
    if (width >= MinRunLengthWidth && width <= MaxRunLengthWidth) {
        if (in.ensure(1) < 1)
            return RowResult::NotReached;
        if (in.begin()[0] == 2) {
            if (in.ensure(4) < 4)
                return RowResult::NotReached;
            const uchar *p = in.begin();
            if (p[1] == 2 && p[2] < 128) {
                const int lineWidth = p[2] << 8 | p[3];
                if (lineWidth != width) {
                    qCDebug(lcHdr) << WrongLineWidth << lineWidth << WrongLineWidthEnd << width;
                    return RowResult::Failed;
                }
                in.consume(4);
                for (int c = 0; c < 4; ++c) {
                    if (!readRunLengthComponent(in, line.plane(c), width)) {
                        qCDebug(lcHdr) << TruncatedFile;
                        return RowResult::Failed;
                    }
                }
                return RowResult::Complete;
            }
            // An old-style row whose first pixel happens to start with 2.
            line.setPixel(0, p);
            in.consume(4);
            filled = readFlatPixels(in, line, 1, width, &endOfData);
        } else {
            filled = readFlatPixels(in, line, 0, width, &endOfData);
        }
    } else {
        filled = readFlatPixels(in, line, 0, width, &endOfData);
    }
    if (filled < width)
        line.clearFrom(filled);
    return endOfData ? RowResult::Partial : RowResult::Complete;
}

// Linear values: mantissa / 256 * 2^(E - 128), as Radiance defines RGBE (and
// stb_image and ImageMagick decode it), divided by the exposure the writer
// applied. Exponent 0 is black whatever the mantissas: the writers store
// 0 0 0 0 for values too small to encode. The powers of two are exact floats
// down to 2^-127, so scaling by one keeps the scaled mantissa's digits wherever
// the result is a normal float, and rounds it once below.
struct ExponentScale
{
    float mantissaScale;
    float power[256];

    explicit ExponentScale(float divisor)
        : mantissaScale(float(1.0 / 256.0 / double(divisor)))
    {
        power[0] = 0.0f;
        for (int e = 1; e < 256; ++e)
            power[e] = std::ldexp(1.0f, e - 128);
    }
};

void convertScanLine(const ScanLine &line, int width, const ExponentScale &exponents, float *out)
{
    const uchar *r = line.plane(0);
    const uchar *g = line.plane(1);
    const uchar *b = line.plane(2);
    const uchar *e = line.plane(3);
    const float k = exponents.mantissaScale;
    for (int x = 0; x < width; ++x) {
        // The mantissa scaled first: 255 times 2^127 would pass the largest float.
        const float p = exponents.power[e[x]];
        out[0] = (float(r[x]) * k) * p;
        out[1] = (float(g[x]) * k) * p;
        out[2] = (float(b[x]) * k) * p;
        out[3] = 1.0f;
        out += 4;
    }
}

} // namespace

// The header lines and the resolution line, field by field; true when the
// format is RGBE and the size is at least 1 x 1.
bool HDRHandler::parseHeader(DeviceReader &in, HdrHeader *header)
{
    HdrHeader &h = *header;
    QByteArray format;
    for (;;) {
        const QByteArray line = readLinePiece(in);
        if (line.isEmpty() || line.at(0) == '\n')
            break;
        if (line.startsWith("FORMAT=")) {
            format = line.mid(7).trimmed();
        } else if (line.startsWith("SOFTWARE=")) {
            h.software = QString::fromUtf8(line.mid(9)).trimmed();
        } else if (line.startsWith("EXPOSURE=")) {
            bool ok = false;
            const float exposure = QLocale::c().toFloat(QString::fromLatin1(line.mid(9)).trimmed(), &ok);
            if (ok)
                h.exposures.append(exposure);
        } else if (line.startsWith("PRIMARIES=")) {
            const QColorSpace space = primariesColorSpace(line.mid(10));
            if (space.isValid())
                h.colorSpace = space;
        }
    }
    if (format != "32-bit_rle_rgbe") {
        qCDebug(lcHdr) << UnknownFormat << format;
        return false;
    }

    static const QRegularExpression resolution(
        QStringLiteral("([+\\-][XY])\\s+([0-9]+)\\s+([+\\-][XY])\\s+([0-9]+)\\n"));
    const QString line = QString::fromLatin1(readLinePiece(in));
    const QRegularExpressionMatch match = resolution.match(line);
    if (!match.hasMatch()) {
        qCDebug(lcHdr) << BadResolution
                       << line;
        return false;
    }
    h.height = match.captured(2).toInt();
    h.width = match.captured(4).toInt();
    h.transformation = transformationOf(match.captured(1), match.captured(3));
    return h.isParsed();
}

// A signature line, or else a header that parses within the probe's limit.
bool HDRHandler::probe(QIODevice *device)
{
    return peekRecord(device, Info.headerLimit, Info.order, [](DeviceReader &in) {
        const qsizetype n = in.ensure(11);
        const QByteArrayView head(in.begin(), n);
        if (head == "#?RADIANCE\n" || head.startsWith("#?RGBE\n"))
            return true;
        HdrHeader scratch;
        return parseHeader(in, &scratch);
    });
}

QVariant HDRHandler::answer(const HdrHeader &h, ImageOption option)
{
    if (option == Size)
        return QSize(h.width, h.height);
    if (option == ImageTransformation)
        return QVariant::fromValue(h.transformation);
    if (option == Description) {
        QString description;
        addHeaderFact(&description, ColorSpaceKey, colorSpaceWords(h.colorSpace));
        addHeaderFact(&description, "Software", h.software);
        return description;
    }
    return QVariant::fromValue(QImage::Format_RGBX32FPx4);
}

// Parses a header from where the device stands; a failure keeps the record.
bool HDRHandler::parseFromDevice() const
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    DeviceReader in(dev, Info.order);
    HdrHeader parsed;
    const bool ok = parseHeader(in, &parsed);
    in.giveBack();
    if (!ok)
        return false;
    keepHeader(parsed);
    m_pixelsPending = true;
    return true;
}

bool HDRHandler::canRead() const
{
    // Once an option has parsed the header, the device stands at the pixels.
    if (!m_pixelsPending && !canRead(device()))
        return false;
    setFormat(Info.name);
    return true;
}

bool HDRHandler::read(QImage *image)
{
    // Pixels follow a header once: after them the device holds the next image or
    // nothing, never a second copy of this one's rows.
    QIODevice *dev = device();
    if (!m_pixelsPending && !parseFromDevice())
        return false;
    m_pixelsPending = false;
    const HdrHeader &h = *keptHeader();

    QImage result = allocateImageOrNull(QSize(h.width, h.height), QImage::Format_RGBX32FPx4);
    if (result.isNull()) {
        qCDebug(lcHdr) << AllocationFailed << h.width << h.height << AllocationFailedEnd;
        return false;
    }

    float exposure = 1.0f;
    for (float e : h.exposures)
        exposure *= e;
    const ExponentScale exponents(exposure > 0 ? exposure : 1.0f);

    DeviceReader in(dev);
    ScanLine line(h.width);
    int y = 0;
    for (; y < h.height; ++y) {
        const RowResult row = readScanLine(in, line, h.width);
        if (row == RowResult::Failed || in.status() == DeviceReader::DeviceError)
            return false;
        if (row == RowResult::NotReached)
            break;
        convertScanLine(line, h.width, exponents, reinterpret_cast<float *>(result.scanLine(y)));
        if (row == RowResult::Partial) {
            ++y;
            break;
        }
    }
    // The data ended early: the image counts as complete, and the rows it never
    // reached are black rather than whatever the allocation held.
    if (y < h.height)
        std::memset(result.scanLine(y), 0, size_t(result.bytesPerLine()) * size_t(h.height - y));
    in.giveBack();

    result.setColorSpace(h.colorSpace);
    if (!h.software.isEmpty())
        result.setText(QStringLiteral("Software"), h.software);
    *image = result;
    return true;
}

bool HDRHandler::write(const QImage &image)
{
    return writeHdrImage(device(), image);
}

// Size and orientation come from the header, parsed from the device and kept:
// the read continues after it.
QVariant HDRHandler::option(ImageOption option) const
{
    if (option == ImageFormat)
        return answer(HdrHeader(), option);
    if (!supportsOption(option) || (!keptHeader() && !parseFromDevice()))
        return {};
    return answer(*keptHeader(), option);
}

} // namespace pixo::hdr
