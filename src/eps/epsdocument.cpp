#include "epsdocument.h"

#include <QImageReader>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

Q_LOGGING_CATEGORY(EPSPLUGIN, "nv.imageformats.plugins.eps", QtWarningMsg)

namespace pixo::eps {

namespace {

constexpr uchar DosMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
constexpr QByteArrayView BoundingBoxKey("%%BoundingBox:");
// Lines are taken as QIODevice::readLine gives them into a 200-byte buffer: up
// to and including the line feed, at most 199 bytes, so a longer line is seen
// as several.
constexpr qsizetype MaxLine = 199;
constexpr qsizetype SendBlock = 64 * 1024;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The four numbers after the key, as "%f" reads them but independent of the
// application's locale (a decimal comma there must not change PostScript).
bool parseBoundingBox(QByteArrayView text, float values[4])
{
    const char *p = text.data();
    const char *end = p + text.size();
    for (int i = 0; i < 4; ++i) {
        while (p < end && isSpace(*p))
            ++p;
        if (p < end && *p == '+' && end - p > 1 && p[1] != '-')
            ++p;
        const auto [next, error] = std::from_chars(p, end, values[i], std::chars_format::general);
        if (error != std::errc())
            return false;
        p = next;
    }
    return true;
}

// Reads lines from the program until one is a bounding box whose numbers parse;
// `end` (0: none) bounds the search to the DOS section.
bool findBoundingBox(DeviceReader &reader, qint64 end, Document *doc)
{
    float values[4];
    for (;;) {
        qsizetype want = MaxLine;
        if (end > 0)
            want = qsizetype(std::min<qint64>(want, end - reader.pos()));
        if (want <= 0)
            return false;
        const qsizetype got = reader.ensure(want);
        if (got == 0)
            return false;
        const auto *first = reinterpret_cast<const char *>(reader.begin());
        const auto *feed = static_cast<const char *>(std::memchr(first, '\n', size_t(got)));
        const QByteArrayView line(first, feed ? feed - first + 1 : got);
        if (reader.isSequential())
            doc->head.append(line);
        reader.consume(line.size());
        if (line.startsWith(BoundingBoxKey) && parseBoundingBox(line.sliced(BoundingBoxKey.size()), values)) {
            doc->llx = values[0];
            doc->lly = values[1];
            doc->urx = values[2];
            doc->ury = values[3];
            return true;
        }
    }
}

bool readDosHeader(DeviceReader &reader, Document *doc)
{
    uchar rest[2];
    if (!reader.read(rest, 2)) {
        qCDebug(EPSPLUGIN) << "potential MS-DOS EPS file has less than 4 bytes.";
        return false;
    }
    if (rest[0] != DosMagic[2] || rest[1] != DosMagic[3]) {
        qCDebug(EPSPLUGIN) << "wrong magic for potential MS-DOS EPS file!";
        return false;
    }
    // Signed 32-bit fields: a length of 0 or less sends everything from the offset on.
    doc->offset = reader.i32();
    if (!reader.ok()) {
        qCDebug(EPSPLUGIN) << "cannot read offset of MS-DOS EPS file";
        return false;
    }
    doc->length = reader.i32();
    if (!reader.ok()) {
        qCDebug(EPSPLUGIN) << "cannot read size of MS-DOS EPS file";
        return false;
    }
    qCDebug(EPSPLUGIN) << "Offset: " << doc->offset << " Size: " << doc->length;
    if (doc->offset < 0 || (!reader.seek(doc->offset) && reader.status() == DeviceReader::DeviceError)) {
        qCDebug(EPSPLUGIN) << "cannot seek in MS-DOS EPS file";
        return false;
    }
    char magic[2];
    // A seek past the end leaves the status Truncated.
    if (!reader.ok() || !reader.read(magic, 2)) {
        qCDebug(EPSPLUGIN) << "PostScript code has less than 2 bytes.";
        return false;
    }
    if (magic[0] != '%' || magic[1] != '!') {
        qCDebug(EPSPLUGIN) << "supposed Postscript code of a MS-DOS EPS file doe not start with %!.";
        return false;
    }
    if (reader.isSequential())
        doc->head = QByteArray(magic, 2);
    qCDebug(EPSPLUGIN) << "MS-DOS EPS file";
    return true;
}

} // namespace

bool readDocument(DeviceReader &reader, Document *doc)
{
    *doc = Document();
    reader.setByteOrder(DeviceReader::LittleEndian);
    // Fills the window first: DeviceReader::read copies from it even when it is
    // still unallocated and nothing is to be copied.
    reader.ensure(2);
    uchar magic[2];
    if (!reader.read(magic, 2)) {
        qCDebug(EPSPLUGIN) << "EPS file has less than 2 bytes.";
        return false;
    }
    if (magic[0] == '%' && magic[1] == '!') {
        qCDebug(EPSPLUGIN) << "normal EPS file";
        if (reader.isSequential())
            doc->head = QByteArray("%!");
    } else if (magic[0] == DosMagic[0] && magic[1] == DosMagic[1]) {
        if (!readDosHeader(reader, doc))
            return false;
    } else {
        qCDebug(EPSPLUGIN) << "not an EPS file!";
        return false;
    }
    qCDebug(EPSPLUGIN) << "Offset:" << doc->offset << "; size:" << doc->length;

    if (!findBoundingBox(reader, doc->length > 0 ? doc->offset + doc->length : 0, doc)) {
        qCDebug(EPSPLUGIN) << "no bounding box found!";
        return false;
    }
    qCDebug(EPSPLUGIN) << "BBOX: " << doc->llx << doc->lly << doc->urx << doc->ury;
    if (!pageOfBoundingBox(doc->llx, doc->lly, doc->urx, doc->ury, &doc->page)) {
        qCDebug(EPSPLUGIN) << "bounding box gives no usable page";
        return false;
    }
    return true;
}

bool pageOfBoundingBox(double llx, double lly, double urx, double ury, Page *page)
{
    // Whole points by truncation, as the corner the prolog moves to the origin;
    // every value, and its negation, must be an int.
    constexpr double IntMax = std::numeric_limits<int>::max();
    const double corners[4] = {std::trunc(llx), std::trunc(lly), std::trunc(urx), std::trunc(ury)};
    for (double v : corners) {
        if (!std::isfinite(v) || v > IntMax || v < -IntMax)
            return false;
    }
    const double width = corners[2] - corners[0];
    const double height = corners[3] - corners[1];
    if (width < 1 || height < 1 || width > MaxPageSide || height > MaxPageSide)
        return false;
    // Qt's PPM reader delivers 4 bytes per pixel; the bitmap gs renders must not
    // pass the limit that reading it back would hit.
    const double bytes = width * height * 4;
    const double limit = double(QImageReader::allocationLimit()) * 1024 * 1024;
    if (bytes > std::numeric_limits<int>::max() || (limit > 0 && bytes > limit))
        return false;
    *page = Page{int(corners[0]), int(corners[1]), int(width), int(height)};
    return true;
}

QByteArray prolog(const Page &page)
{
    return "\n" + QByteArray::number(-page.x) + ' ' + QByteArray::number(-page.y) + " translate\n";
}

bool sendDocument(DeviceReader &reader, const Document &doc, const std::function<bool(QByteArrayView)> &sink)
{
    if (reader.isSequential()) {
        if (!sink(doc.head))
            return false;
    } else if (!reader.seek(doc.offset)) {
        return false;
    }
    qint64 left = doc.length > 0 ? doc.offset + doc.length - reader.pos() : std::numeric_limits<qint64>::max();
    while (left > 0) {
        const qsizetype got = reader.ensure(qsizetype(std::min<qint64>(left, SendBlock)));
        if (got == 0)
            break;
        if (!sink(QByteArrayView(reader.begin(), got)))
            return false;
        reader.consume(got);
        left -= got;
    }
    return reader.status() != DeviceReader::DeviceError;
}

} // namespace pixo::eps
