#include "pfmhandler.h"

#include "devicereader.h"
#include "headerfacts.h"
#include "imageio.h"
#include "logging.h"
#include "pfmwriter.h"

#include <QColorSpace>
#include <QImage>
#include <QVariant>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace pixo::pfm {

namespace {

// The messages: fixed texts, which logs and tests match.
constexpr char InvalidHeader[] = "PFMHandler::read() invalid header";
constexpr char AllocationFailed[] = "PFMHandler::read() error while allocating the image";
constexpr char CorruptedData[] = "PFMHandler::read() detected corrupted data";

// The longest token read: far beyond any number a header holds.
constexpr qsizetype MaxToken = 64;

bool isSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the header's tokens: white space of any kind separates them, and a '#'
// where a token may start comments out the rest of its line (ImageMagick copies
// an image's comment there, "#?RADIANCE" from a Radiance file).
class HeaderTokens
{
public:
    explicit HeaderTokens(DeviceReader &in)
        : m_in(in)
        , m_start(in.pos())
    {
    }

    // The next token; empty at the end of the data or past the limits. Whether
    // a line ended before it is told by lineBefore().
    QByteArray next()
    {
        m_lineBefore = isLineEnd(m_ended);
        int c = get();
        for (;;) {
            if (c == '#') {
                while (c >= 0 && !isLineEnd(c))
                    c = get();
            }
            if (c < 0 || !isSpace(c))
                break;
            m_lineBefore = m_lineBefore || isLineEnd(c);
            c = get();
        }
        QByteArray token;
        while (c >= 0 && !isSpace(c)) {
            if (token.size() == MaxToken)
                return {};
            token.append(char(c));
            c = get();
        }
        // One white space character ends the last token before the raster; a
        // line ending of CR LF counts as one.
        m_ended = c;
        if (c == '\r' && m_in.ensure(1) == 1 && m_in.begin()[0] == '\n')
            m_in.consume(1);
        return c < 0 ? QByteArray() : token;
    }

    bool lineBefore() const { return m_lineBefore; }

    // After the last token: blanks up to the end of its line belong to the
    // header too, as ImageMagick reads it; otherwise the one character that
    // ended the token was all.
    void endHeader()
    {
        if (m_ended != ' ' && m_ended != '\t')
            return;
        const qsizetype n = m_in.ensure(MaxToken);
        const uchar *p = m_in.begin();
        qsizetype i = 0;
        while (i < n && (p[i] == ' ' || p[i] == '\t'))
            ++i;
        if (i < n && p[i] == '\n')
            m_in.consume(i + 1);
        else if (i + 1 < n && p[i] == '\r' && p[i + 1] == '\n')
            m_in.consume(i + 2);
    }

private:
    int get() { return m_in.pos() - m_start < PFMHandler::Info.headerLimit ? m_in.getByte() : -1; }

    static bool isLineEnd(int c) { return c == '\n' || c == '\r'; }

    DeviceReader &m_in;
    qint64 m_start;
    int m_ended = -1; // the character that ended the last token
    bool m_lineBefore = false;
};

// Signature, size and scale: true for a header with a positive size.
bool parseTokens(DeviceReader &in, PfmHeader &header)
{
    HeaderTokens tokens(in);
    const QByteArray signature = tokens.next();
    if (signature == "PF")
        header.grey = false;
    else if (signature == "Pf")
        header.grey = true;
    else
        return false;

    bool widthOk = false;
    bool heightOk = false;
    bool scaleOk = false;
    const int width = tokens.next().toInt(&widthOk);
    const int height = tokens.next().toInt(&heightOk);
    // Width and height on lines of their own: the rows run top to bottom.
    header.topDown = tokens.lineBefore();
    const double scale = tokens.next().toDouble(&scaleOk);
    tokens.endHeader();
    // A scale that is 0, infinite or not a number tells no byte order: other
    // readers refuse such a file too.
    if (!scaleOk || !widthOk || !heightOk || scale == 0 || !std::isfinite(scale))
        return false;
    header.width = width;
    header.height = height;
    // The sign of the scale is the byte order.
    header.byteOrder = scale > 0 ? QDataStream::BigEndian : QDataStream::LittleEndian;
    return header.isValid();
}

// Widens one row in place: the file's floats were read into the end of the
// scan line, so each output pixel is written over bytes already used.
void expandRow(float *row, int width, int channels, bool swap)
{
    const qsizetype rawOffset = qsizetype(width) * (4 - channels);
    const auto *raw = reinterpret_cast<const quint32 *>(row + rawOffset);
    auto *out = reinterpret_cast<quint32 *>(row);
    constexpr quint32 One = 0x3F800000; // 1.0f
    if (channels == 3) {
        for (int x = 0; x < width; ++x, raw += 3, out += 4) {
            quint32 r = raw[0], g = raw[1], b = raw[2];
            if (swap) {
                r = qbswap(r);
                g = qbswap(g);
                b = qbswap(b);
            }
            out[0] = r;
            out[1] = g;
            out[2] = b;
            out[3] = One;
        }
    } else {
        for (int x = 0; x < width; ++x, ++raw, out += 4) {
            const quint32 v = swap ? qbswap(raw[0]) : raw[0];
            out[0] = out[1] = out[2] = v;
            out[3] = One;
        }
    }
}

} // namespace

bool PFMHandler::parseHeader(DeviceReader &in, PfmHeader *header)
{
    *header = PfmHeader();
    return parseTokens(in, *header);
}

QVariant PFMHandler::answer(const PfmHeader &h, ImageOption option)
{
    if (option == Size)
        return QSize(h.width, h.height);
    if (option == Endianness)
        return QVariant::fromValue(h.byteOrder);
    if (option == Description) {
        // The samples are linear light; the format names no primaries.
        QString description;
        addHeaderFact(&description, ColorSpaceKey, colorSpaceWords(QColorSpace(QColorSpace::SRgbLinear)));
        return description;
    }
    return QVariant::fromValue(QImage::Format_RGBX32FPx4);
}

bool PFMHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    DeviceReader in(dev, Info.order);
    const PfmHeader *header = readHeader(in);
    if (!header) {
        qCWarning(lcPfm) << InvalidHeader;
        return false;
    }
    const PfmHeader &h = *header;

    QImage result = allocateImageOrNull(QSize(h.width, h.height), QImage::Format_RGBX32FPx4);
    if (result.isNull()) {
        qCWarning(lcPfm) << AllocationFailed;
        return false;
    }

    const bool swap = (h.byteOrder == QDataStream::BigEndian) != (QSysInfo::ByteOrder == QSysInfo::BigEndian);
    const int channels = h.channels();
    const qint64 rowBytes = qint64(h.width) * channels * 4;
    for (int i = 0; i < h.height; ++i) {
        auto *row = reinterpret_cast<float *>(result.scanLine(h.topDown ? i : h.height - 1 - i));
        if (!in.read(row + qsizetype(h.width) * (4 - channels), rowBytes)) {
            qCWarning(lcPfm) << CorruptedData;
            return false;
        }
        expandRow(row, h.width, channels, swap);
    }
    in.giveBack();

    result.setColorSpace(QColorSpace(QColorSpace::SRgbLinear));
    *image = result;
    return true;
}

bool PFMHandler::write(const QImage &image)
{
    return writePfmImage(device(), image);
}

} // namespace pixo::pfm
