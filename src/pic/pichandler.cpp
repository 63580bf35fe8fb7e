#include "pichandler.h"

#include "devicereader.h"
#include "devicewriter.h"
#include "imageio.h"
#include "rowformatconverter.h"

#include <QDebug>
#include <QImage>
#include <QList>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace pixo::pic {

namespace {

// The messages: fixed texts, which logs and tests match; values follow them.
constexpr char RleFailed[] = "decodeRLEData failed";
constexpr char UnknownEncoding[] = "Unknown encoding";
constexpr char RowOverrun[] = "Row overrun:";
constexpr char StreamStatus[] = "DataStream status was";
constexpr char RowFailed[] = "readRow failed";
constexpr char ChannelSize[] = "Channel size was";
constexpr char NoChannel[] = "No channel stored";
constexpr char AllocationFailed[] = "Failed to allocate image, invalid dimensions?";
constexpr char SizeInvalid[] = "Image size invalid:";
constexpr char TooBig[] = "Image too big:";

constexpr quint32 PicMagic = 0x5380F634;
constexpr char PicId[4] = {'P', 'I', 'C', 'T'};
constexpr qsizetype PicCommentSize = 80;
constexpr float PicVersion = 3.71f;
constexpr quint16 PicFields = 3; // both fields of a frame
constexpr int PicMaxPackets = 8;
constexpr int PicMaxDimension = 65535;

// Packet encodings.
constexpr quint8 PicUncompressed = 0;
constexpr quint8 PicMixedRunLength = 2;

// Channel mask bits, and the order in which a pixel value holds them.
constexpr quint8 PicRed = 0x80;
constexpr quint8 PicGreen = 0x40;
constexpr quint8 PicBlue = 0x20;
constexpr quint8 PicAlpha = 0x10;
constexpr quint8 PicColor = PicRed | PicGreen | PicBlue;

// Count bytes of a mixed run-length group.
constexpr uchar PicLongRun = 128;    // 16-bit count and one value follow
constexpr int PicMaxLiteral = 128;   // count bytes 0 to 127: count + 1 values
constexpr int PicMaxShortRun = 128;  // count bytes 129 to 255: count - 127 copies
constexpr int PicMaxLongRun = 65535;
// Longest group: a count byte and 128 values of 4 bytes.
constexpr qsizetype PicLongestGroup = 1 + PicMaxLiteral * 4;

struct PicHeader
{
    quint32 magic = 0;
    float version = 0;
    QByteArray comment; // up to the first NUL
    char id[4] = {};
    quint16 width = 0;
    quint16 height = 0;
    float ratio = 0;
    quint16 fields = 0;
    quint16 pad = 0;
};

struct PicChannel
{
    quint8 size = 0;
    quint8 type = 0;
    quint8 channels = 0;
};

bool hasAlpha(const QList<PicChannel> &channels)
{
    return std::any_of(channels.begin(), channels.end(), [](const PicChannel &c) { return c.channels & PicAlpha; });
}

QImage::Format imageFormat(const QList<PicChannel> &channels)
{
    return hasAlpha(channels) ? QImage::Format_ARGB32 : QImage::Format_RGB32;
}

// Where a packet's values go in a 0xAARRGGBB word.
struct PixelLayout
{
    int count = 0;
    int shifts[4] = {};
    QRgb keep = 0xFFFFFFFF; // the channels the packet leaves alone

    explicit PixelLayout(quint8 mask)
    {
        const std::pair<quint8, int> order[] = {{PicRed, 16}, {PicGreen, 8}, {PicBlue, 0}, {PicAlpha, 24}};
        for (const auto &[bit, shift] : order) {
            if (mask & bit) {
                shifts[count++] = shift;
                keep &= ~(QRgb(0xFF) << shift);
            }
        }
    }

    QRgb value(const uchar *p) const
    {
        QRgb v = 0;
        for (int i = 0; i < count; ++i)
            v |= QRgb(p[i]) << shifts[i];
        return v;
    }
};

// One packet's part of a row: its values replace the channels of its mask.
class RowDecoder
{
public:
    RowDecoder(pixo::DeviceReader &in, const PicChannel &channel)
        : m_in(in)
        , m_layout(channel.channels)
        , m_type(channel.type)
        , m_rgb(channel.channels == PicColor)
    {
    }

    bool decode(QRgb *row, int width)
    {
        if (m_type == PicUncompressed)
            return decodeUncompressed(row, width);
        if (m_type == PicMixedRunLength) {
            if (decodeMixed(row, width))
                return true;
            qDebug() << RleFailed;
            return false;
        }
        qDebug() << UnknownEncoding;
        return false;
    }

private:
    QRgb value(const uchar *p) const
    {
        if (m_rgb)
            return QRgb(p[0]) << 16 | QRgb(p[1]) << 8 | p[2];
        return m_layout.value(p);
    }

    void put(QRgb *row, int n, const uchar *values)
    {
        const int step = m_layout.count;
        for (int i = 0; i < n; ++i, values += step)
            row[i] = (row[i] & m_layout.keep) | value(values);
    }

    void fill(QRgb *row, int n, QRgb v)
    {
        for (int i = 0; i < n; ++i)
            row[i] = (row[i] & m_layout.keep) | v;
    }

    bool decodeUncompressed(QRgb *row, int width)
    {
        // No values: nothing to read, nothing to change.
        if (m_layout.count == 0)
            return true;
        const qsizetype bytes = qsizetype(width) * m_layout.count;
        if (m_in.ensure(bytes) < bytes) {
            m_in.consume(m_in.available());
            reportStatus();
            return false;
        }
        put(row, width, m_in.begin());
        m_in.consume(bytes);
        return true;
    }

    // Bytes from p: at least n, refilling the window when it holds fewer.
    bool need(const uchar *&p, const uchar *&end, qsizetype n)
    {
        if (end - p >= n)
            return true;
        m_in.consumeTo(p);
        m_in.ensure(PicLongestGroup);
        p = m_in.begin();
        end = m_in.end();
        return end - p >= n;
    }

    bool decodeMixed(QRgb *row, int width)
    {
        const int step = m_layout.count;
        const uchar *p = m_in.begin();
        const uchar *end = m_in.end();
        int x = 0;
        while (x < width) {
            if (!need(p, end, 1))
                return truncated(p);
            const uchar c = *p++;
            const int left = width - x;
            int count = 0;
            if (c < PicLongRun) {
                count = c + 1;
                if (count > left)
                    return overrun(p, count, left);
                if (!need(p, end, qsizetype(count) * step))
                    return truncated(p);
                put(row + x, count, p);
                p += qsizetype(count) * step;
            } else {
                if (c == PicLongRun) {
                    if (!need(p, end, 2))
                        return truncated(p);
                    count = qFromBigEndian<quint16>(p);
                    p += 2;
                } else {
                    count = c - 127;
                }
                if (count > left)
                    return overrun(p, count, left);
                if (!need(p, end, step))
                    return truncated(p);
                fill(row + x, count, value(p));
                p += step;
            }
            x += count;
        }
        m_in.consumeTo(p);
        return true;
    }

    bool overrun(const uchar *p, int count, int left)
    {
        m_in.consumeTo(p);
        qDebug() << RowOverrun << count << ">" << left;
        return false;
    }

    bool truncated(const uchar *p)
    {
        m_in.consumeTo(p);
        reportStatus();
        return false;
    }

    void reportStatus()
    {
        qDebug() << StreamStatus << (m_in.status() == pixo::DeviceReader::DeviceError ? 2 : 1);
    }

    pixo::DeviceReader &m_in;
    PixelLayout m_layout;
    quint8 m_type;
    bool m_rgb;
};

// Values of one channel group of a row, for the writer: colour (red, green,
// blue) or alpha.
struct GroupValues
{
    const QRgb *pixels;
    bool alpha;

    quint32 operator[](int x) const { return alpha ? pixels[x] >> 24 : pixels[x] & 0x00FFFFFF; }

    uchar *put(uchar *out, int x) const
    {
        const QRgb p = pixels[x];
        if (alpha) {
            *out++ = uchar(qAlpha(p));
        } else {
            *out++ = uchar(qRed(p));
            *out++ = uchar(qGreen(p));
            *out++ = uchar(qBlue(p));
        }
        return out;
    }
};

uchar *encodeUncompressed(uchar *out, const GroupValues &values, int width)
{
    for (int x = 0; x < width; ++x)
        out = values.put(out, x);
    return out;
}

// Runs of two or more become run groups, the long form past 128; the rest goes
// into literal groups that stop before the next two equal values.
uchar *encodeMixed(uchar *out, const GroupValues &values, int width)
{
    int x = 0;
    while (x < width) {
        const int left = width - x;
        const int limit = std::min(left, PicMaxLongRun);
        const quint32 v = values[x];
        int run = 1;
        while (run < limit && values[x + run] == v)
            ++run;
        if (run > PicMaxShortRun) {
            *out++ = PicLongRun;
            qToBigEndian<quint16>(quint16(run), out);
            out += 2;
            out = values.put(out, x);
        } else if (run >= 2) {
            *out++ = uchar(run + 127);
            out = values.put(out, x);
        } else {
            const int most = std::min(left, PicMaxLiteral);
            run = 1;
            while (run < most && !(run + 1 < left && values[x + run] == values[x + run + 1]))
                ++run;
            *out++ = uchar(run - 1);
            for (int i = 0; i < run; ++i)
                out = values.put(out, x + i);
        }
        x += run;
    }
    return out;
}

// The comment field holds bytes, not characters: a text cut at 80 bytes is cut
// before a character that would not fit whole.
QByteArray commentBytes(const QByteArray &description)
{
    if (description.size() <= PicCommentSize)
        return description;
    qsizetype n = PicCommentSize;
    while (n > 0 && (uchar(description[n]) & 0xC0) == 0x80)
        --n;
    return description.left(n);
}

} // namespace

struct SoftimagePICHandler::Private
{
    enum State { Error, Ready, HeaderRead, ChannelsRead };

    State state = Ready;
    PicHeader header;
    QList<PicChannel> channels;
    // The header and packets of the image read last: they answer the options
    // until the next image's header is asked for.
    bool haveImage = false;
    bool compression = true;
    QByteArray description;

    bool readHeader(QIODevice *device);
    bool readChannels(QIODevice *device);
};

bool SoftimagePICHandler::Private::readHeader(QIODevice *device)
{
    if (state != Ready)
        return state != Error;
    haveImage = false;
    state = Error;
    if (!device)
        return false;
    // The file is read strictly forward: the header is consumed, and the device
    // is left right after it.
    pixo::DeviceReader in(device);
    PicHeader h;
    h.magic = in.u32();
    h.version = in.f32();
    char comment[PicCommentSize];
    in.read(comment, PicCommentSize);
    in.read(h.id, 4);
    h.width = in.u16();
    h.height = in.u16();
    h.ratio = in.f32();
    h.fields = in.u16();
    h.pad = in.u16();
    const bool ok = in.ok();
    in.giveBack();
    if (!ok)
        return false;
    h.comment = QByteArray(comment, qstrnlen(comment, PicCommentSize));
    header = h;
    if (h.magic == PicMagic && std::memcmp(h.id, PicId, 4) == 0)
        state = HeaderRead;
    return state != Error;
}

bool SoftimagePICHandler::Private::readChannels(QIODevice *device)
{
    if (haveImage)
        return true;
    if (!readHeader(device))
        return false;
    if (state != HeaderRead)
        return state != Error;
    channels.clear();
    state = Error;
    pixo::DeviceReader in(device);
    bool chained = true;
    while (chained && channels.size() < PicMaxPackets) {
        chained = in.u8() != 0;
        PicChannel c;
        c.size = in.u8();
        c.type = in.u8();
        c.channels = in.u8();
        if (!in.ok())
            break;
        channels.append(c);
    }
    const bool ok = in.ok();
    in.giveBack();
    // A chain still open after the last packet allowed is corrupt.
    if (ok && !chained)
        state = ChannelsRead;
    return state != Error;
}

SoftimagePICHandler::SoftimagePICHandler()
    : d(std::make_unique<Private>())
{
}

SoftimagePICHandler::~SoftimagePICHandler() = default;

bool SoftimagePICHandler::probe(QIODevice *device)
{
    return peekRecord(device, 4, DeviceReader::BigEndian, [](DeviceReader &in) { return in.u32() == PicMagic && in.ok(); });
}

bool SoftimagePICHandler::read(QImage *image)
{
    QIODevice *dev = device();
    // Each read starts with the next image's header.
    d->haveImage = false;
    if (!d->readChannels(dev))
        return false;
    for (const PicChannel &c : std::as_const(d->channels)) {
        if (c.size != 8) {
            qDebug() << ChannelSize << c.size;
            d->state = Private::Error;
            return false;
        }
    }

    // Packets whose mask names no channel change no pixel; with no other
    // packet the file holds a size and nothing to fill it with.
    const auto stored = [](const PicChannel &c) { return (c.channels & (PicColor | PicAlpha)) != 0; };
    if (std::none_of(d->channels.cbegin(), d->channels.cend(), stored)) {
        qDebug() << NoChannel;
        d->state = Private::Error;
        return false;
    }

    const QSize size(d->header.width, d->header.height);
    const QImage::Format format = imageFormat(d->channels);
    pixo::DeviceReader in(dev);
    // Every packet of a row takes at least a count byte and one value, so the
    // rest of the file bounds the rows it can hold before the image is made.
    qint64 leastRowBytes = 0;
    for (const PicChannel &c : std::as_const(d->channels)) {
        const int values = std::popcount(uint(c.channels & (PicColor | PicAlpha)));
        leastRowBytes += c.type == PicUncompressed ? qint64(size.width()) * values : 1 + values;
    }
    if (in.size() >= 0 && in.size() < leastRowBytes * size.height()) {
        qDebug() << StreamStatus << 1;
        qDebug() << RowFailed;
        d->state = Private::Error;
        return false;
    }
    QImage result = pixo::allocateImageOrNull(size, format);
    if (result.isNull()) {
        qDebug() << AllocationFailed << size << format;
        d->state = Private::Error;
        return false;
    }
    result.fill(0xFF000000);

    std::vector<RowDecoder> decoders;
    decoders.reserve(size_t(d->channels.size()));
    for (const PicChannel &c : std::as_const(d->channels))
        decoders.emplace_back(in, c);
    for (int y = 0; y < size.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(result.scanLine(y));
        for (RowDecoder &decoder : decoders) {
            if (!decoder.decode(row, size.width())) {
                qDebug() << RowFailed;
                in.giveBack();
                d->state = Private::Error;
                return false;
            }
        }
    }
    in.giveBack();

    *image = result;
    d->state = Private::Ready;
    d->haveImage = true;
    return true;
}

bool SoftimagePICHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    const int width = image.width();
    const int height = image.height();
    // A file of no pixels could not be read back.
    if (image.isNull() || width <= 0 || height <= 0) {
        qDebug() << SizeInvalid << width << height;
        return false;
    }
    if (width > PicMaxDimension || height > PicMaxDimension) {
        qDebug() << TooBig << width << height;
        return false;
    }
    const bool alpha = image.hasAlphaChannel();
    const quint8 type = d->compression ? PicMixedRunLength : PicUncompressed;

    pixo::DeviceWriter out(dev, pixo::DeviceWriter::BigEndian);
    out.u32(PicMagic);
    out.f32(PicVersion);
    const QByteArray comment = commentBytes(d->description);
    out.write(comment.constData(), comment.size());
    out.fill(0, PicCommentSize - comment.size());
    out.write(PicId, 4);
    out.u16(quint16(width));
    out.u16(quint16(height));
    out.f32(1.0f); // pixel ratio
    out.u16(PicFields);
    out.u16(0); // pad
    const uchar packets[8] = {uchar(alpha ? 1 : 0), 8, type, PicColor, 0, 8, type, PicAlpha};
    out.write(packets, alpha ? 8 : 4);

    pixo::RowFormatConverter converter(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // Worst case: a count byte per value, beside the values themselves.
    std::vector<uchar> encoded(size_t(width) * (alpha ? 6 : 4) + 8);
    for (int y = 0; y < height; ++y) {
        const auto *pixels = reinterpret_cast<const QRgb *>(converter.convertRow(image, y));
        if (!pixels)
            return false;
        uchar *o = encoded.data();
        for (const bool alphaGroup : {false, true}) {
            if (alphaGroup && !alpha)
                break;
            const GroupValues values{pixels, alphaGroup};
            o = d->compression ? encodeMixed(o, values, width) : encodeUncompressed(o, values, width);
        }
        if (!out.write(encoded.data(), o - encoded.data()))
            return false;
    }
    return out.flush();
}

QVariant SoftimagePICHandler::option(ImageOption option) const
{
    switch (option) {
    case Size:
        if (d->haveImage || d->readHeader(device()))
            return QSize(d->header.width, d->header.height);
        return {};
    case Description:
        if ((d->haveImage || d->readHeader(device())) && !d->header.comment.isEmpty())
            return QStringLiteral("Description: %1\n\n").arg(QString::fromUtf8(d->header.comment));
        return QString();
    case CompressionRatio:
        return d->compression;
    case ImageFormat:
        if (d->readChannels(device()))
            return QVariant::fromValue(imageFormat(d->channels));
        return {};
    default:
        return {};
    }
}

void SoftimagePICHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == CompressionRatio) {
        d->compression = value.toBool();
    } else if (option == Description) {
        d->description.clear();
        const QString prefix = QStringLiteral("Description: ");
        const QStringList parts = value.toString().split(QStringLiteral("\n\n"));
        for (const QString &part : parts) {
            if (part.startsWith(prefix))
                d->description = part.mid(prefix.size()).simplified().toUtf8();
        }
    }
}

} // namespace pixo::pic
