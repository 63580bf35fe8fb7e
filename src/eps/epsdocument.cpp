#include "epsdocument.h"

#include "imageio.h"

#include <QSize>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace pixo::eps {

namespace {

// The reader's fixed texts: what it says of the file.
namespace text {
constexpr char ShortFile[] = "EPS file has less than 2 bytes.";
constexpr char Plain[] = "normal EPS file";
constexpr char NotEps[] = "not an EPS file!";
constexpr char DosShort[] = "potential MS-DOS EPS file has less than 4 bytes.";
constexpr char DosWrongMagic[] = "wrong magic for potential MS-DOS EPS file!";
constexpr char DosNoOffset[] = "cannot read offset of MS-DOS EPS file";
constexpr char DosNoSize[] = "cannot read size of MS-DOS EPS file";
constexpr char DosOffset[] = "Offset: ";
constexpr char DosSize[] = " Size: ";
constexpr char DosNoSeek[] = "cannot seek in MS-DOS EPS file";
constexpr char DosShortCode[] = "PostScript code has less than 2 bytes.";
constexpr char DosNotPostScript[] = "supposed Postscript code of a MS-DOS EPS file doe not start with %!.";
constexpr char Dos[] = "MS-DOS EPS file";
constexpr char Offset[] = "Offset:";
constexpr char Size[] = "; size:";
constexpr char NoBox[] = "no bounding box found!";
constexpr char TooLarge[] = "the PostScript program is larger than";
constexpr char Bytes[] = "bytes";
constexpr char DeviceError[] = "could not read the EPS data";
constexpr char Box[] = "BBOX: ";
constexpr char NoPage[] = "bounding box gives no usable page";
// Worded as Qt's own refusal, which applications look for.
constexpr char PageOf[] = "the page of";
constexpr char By[] = "x";
constexpr char PastLimit[] = "points exceeds the allocation limit";
} // namespace text

constexpr uchar DosMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
constexpr QByteArrayView BoundingBoxKey("%%BoundingBox:");
constexpr QByteArrayView EndCommentsKey("%%EndComments");
// Lines are taken as QIODevice::readLine gives them into a 200-byte buffer: up
// to and including the line end, at most 199 bytes, so a longer line is seen
// as several.
constexpr qsizetype MaxLine = 199;
constexpr qsizetype SendBlock = 64 * 1024;
constexpr qsizetype HeadPiece = 64 * 1024;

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

// DSC lets a line end in LF, CR (old Mac files) or CR LF.
qsizetype lineLength(const char *p, qsizetype n)
{
    for (qsizetype i = 0; i < n; ++i) {
        if (p[i] == '\n')
            return i + 1;
        if (p[i] == '\r')
            return i + 1 < n && p[i + 1] == '\n' ? i + 2 : i + 1;
    }
    return n;
}

bool isAtEnd(QByteArrayView value)
{
    return value.trimmed().startsWith("(atend)");
}

enum class Search { Found, NotFound, TooLarge };

// The next line as QIODevice::readLine gives it into a 200-byte buffer, not
// past `end` (0: none); empty at the end. Left unconsumed.
QByteArrayView nextLine(DeviceReader &reader, qint64 end)
{
    qsizetype want = MaxLine;
    if (end > 0)
        want = qsizetype(std::min<qint64>(want, end - reader.pos()));
    if (want <= 0)
        return {};
    const qsizetype got = reader.ensure(want);
    const auto *first = reinterpret_cast<const char *>(reader.begin());
    return QByteArrayView(first, lineLength(first, got));
}

enum class Box { None, Found, Deferred };

// Whether the line is a bounding box whose numbers parse (then in doc), or one
// deferred to the trailer.
Box boxOfLine(QByteArrayView line, Document *doc)
{
    if (!line.startsWith(BoundingBoxKey))
        return Box::None;
    const QByteArrayView value = line.sliced(BoundingBoxKey.size());
    float values[4];
    if (parseBoundingBox(value, values)) {
        doc->llx = values[0];
        doc->lly = values[1];
        doc->urx = values[2];
        doc->ury = values[3];
        return Box::Found;
    }
    return isAtEnd(value) ? Box::Deferred : Box::None;
}

// Consumes the line, keeping it for gs within `limit` bytes kept in all.
bool keepLine(DeviceReader &reader, QByteArrayView line, qint64 limit, Document *doc)
{
    if (doc->headSize + line.size() > limit)
        return false;
    doc->keep(line);
    reader.consume(line.size());
    return true;
}

// Reads lines from the program until one is a bounding box whose numbers parse.
// The box belongs to the header comments, so the search ends with them
// (%%EndComments), unless the header defers it to the trailer with (atend):
// then the last box of the program counts, as an embedded document may bring
// its own. `end` (0: none) bounds the search to the DOS section; every line
// looked at is kept in doc->head, at most `limit` bytes.
Search findBoundingBox(DeviceReader &reader, qint64 end, qint64 limit, Document *doc)
{
    bool deferred = false;
    bool found = false;
    for (QByteArrayView line; !(line = nextLine(reader, end)).isEmpty();) {
        if (!keepLine(reader, line, limit, doc))
            return Search::TooLarge;
        switch (boxOfLine(line, doc)) {
        case Box::Found:
            if (!deferred)
                return Search::Found;
            found = true;
            break;
        case Box::Deferred:
            deferred = true;
            break;
        case Box::None:
            if (!deferred && line.startsWith(EndCommentsKey))
                return found ? Search::Found : Search::NotFound;
            break;
        }
    }
    return found ? Search::Found : Search::NotFound;
}

// Some writers state a DOS section that stops a few bytes short of the box
// line; ImageMagick and Ghostscript still read the file. When the section
// gave no box, the rest of it is kept for gs, and the first box after it
// counts: those bytes are looked at (at most `limit` of them), not sent.
Search findBoundingBoxPastSection(DeviceReader &reader, qint64 end, qint64 limit, Document *doc)
{
    for (QByteArrayView line; !(line = nextLine(reader, end)).isEmpty();) {
        if (!keepLine(reader, line, limit, doc))
            return Search::TooLarge;
    }
    for (qint64 looked = 0; looked < limit;) {
        const QByteArrayView line = nextLine(reader, 0);
        if (line.isEmpty())
            break;
        reader.consume(line.size());
        looked += line.size();
        if (boxOfLine(line, doc) == Box::Found)
            return Search::Found;
    }
    return Search::NotFound;
}

bool readDosHeader(DeviceReader &reader, Document *doc, bool report)
{
    uchar rest[2];
    if (!reader.read(rest, 2)) {
        if (report)
            qCDebug(lcEps) << text::DosShort;
        return false;
    }
    if (rest[0] != DosMagic[2] || rest[1] != DosMagic[3]) {
        if (report)
            qCDebug(lcEps) << text::DosWrongMagic;
        return false;
    }
    // Signed 32-bit fields: a length of 0 or less sends everything from the offset on.
    doc->offset = reader.i32();
    if (!reader.ok()) {
        if (report)
            qCDebug(lcEps) << text::DosNoOffset;
        return false;
    }
    doc->length = reader.i32();
    if (!reader.ok()) {
        if (report)
            qCDebug(lcEps) << text::DosNoSize;
        return false;
    }
    if (report)
        qCDebug(lcEps) << text::DosOffset << doc->offset << text::DosSize << doc->length;
    if (doc->offset < 0 || (!reader.seek(doc->offset) && reader.status() == DeviceReader::DeviceError)) {
        if (report)
            qCDebug(lcEps) << text::DosNoSeek;
        return false;
    }
    char magic[2];
    // A seek past the end leaves the status Truncated.
    if (!reader.ok() || !reader.read(magic, 2)) {
        if (report)
            qCDebug(lcEps) << text::DosShortCode;
        return false;
    }
    if (magic[0] != '%' || magic[1] != '!') {
        if (report)
            qCDebug(lcEps) << text::DosNotPostScript;
        return false;
    }
    doc->keep(QByteArrayView(magic, 2));
    if (report)
        qCDebug(lcEps) << text::Dos;
    return true;
}

} // namespace

void Document::keep(QByteArrayView bytes)
{
    if (head.isEmpty() || head.last().size() + bytes.size() > HeadPiece) {
        head.append(QByteArray());
        head.last().reserve(std::max(HeadPiece, bytes.size()));
    }
    head.last().append(bytes);
    headSize += bytes.size();
}

bool readDocument(DeviceReader &reader, qint64 limit, Document *doc, bool report)
{
    *doc = Document();
    reader.setByteOrder(DeviceReader::LittleEndian);
    uchar magic[2];
    if (!reader.read(magic, 2)) {
        if (report)
            qCDebug(lcEps) << text::ShortFile;
        return false;
    }
    if (magic[0] == '%' && magic[1] == '!') {
        if (report)
            qCDebug(lcEps) << text::Plain;
        doc->keep("%!");
    } else if (magic[0] == DosMagic[0] && magic[1] == DosMagic[1]) {
        if (!readDosHeader(reader, doc, report))
            return false;
    } else {
        if (report)
            qCDebug(lcEps) << text::NotEps;
        return false;
    }
    if (report)
        qCDebug(lcEps) << text::Offset << doc->offset << text::Size << doc->length;

    const qint64 sectionEnd = doc->length > 0 ? doc->offset + doc->length : 0;
    Search search = findBoundingBox(reader, sectionEnd, limit, doc);
    if (search == Search::NotFound && sectionEnd > 0)
        search = findBoundingBoxPastSection(reader, sectionEnd, limit, doc);
    switch (search) {
    case Search::Found:
        break;
    case Search::NotFound:
        if (report)
            qCDebug(lcEps) << text::NoBox;
        return false;
    case Search::TooLarge:
        if (report)
            qCDebug(lcEps) << text::TooLarge << limit << text::Bytes;
        return false;
    }
    if (reader.status() == DeviceReader::DeviceError) {
        if (report)
            qCDebug(lcEps) << text::DeviceError;
        return false;
    }
    if (report)
        qCDebug(lcEps) << text::Box << doc->llx << doc->lly << doc->urx << doc->ury;
    if (!pageOfBoundingBox(doc->llx, doc->lly, doc->urx, doc->ury, &doc->page)) {
        if (report)
            qCDebug(lcEps) << text::NoPage;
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
    // Qt's PPM reader (32 bits a pixel) reads no larger page back.
    if (width * height * 4 > std::numeric_limits<int>::max())
        return false;
    *page = Page{int(corners[0]), int(corners[1]), int(width), int(height)};
    return true;
}

bool pageFitsAllocationLimit(const Page &page)
{
    if (fitsAllocationLimit(QSize(page.width, page.height), QImage::Format_RGB32))
        return true;
    qCWarning(lcEps) << text::PageOf << page.width << text::By << page.height << text::PastLimit;
    qCDebug(lcEps) << text::NoPage;
    return false;
}

QByteArray prolog(const Page &page)
{
    return "\n" + QByteArray::number(-page.x) + ' ' + QByteArray::number(-page.y) + " translate\n";
}

Sent sendDocument(DeviceReader &reader, const Document &doc, qint64 limit,
                  const std::function<bool(QByteArrayView)> &sink)
{
    for (const QByteArray &piece : doc.head) {
        if (!sink(piece))
            return Sent::Refused;
    }
    qint64 sent = doc.headSize;
    qint64 left = doc.length > 0 ? doc.offset + doc.length - reader.pos() : std::numeric_limits<qint64>::max();
    while (left > 0) {
        const qsizetype got = reader.ensure(qsizetype(std::min<qint64>(left, SendBlock)));
        if (got == 0)
            break;
        if (got > limit - sent)
            return Sent::TooLarge;
        if (!sink(QByteArrayView(reader.begin(), got)))
            return Sent::Refused;
        reader.consume(got);
        sent += got;
        left -= got;
    }
    return reader.status() == DeviceReader::DeviceError ? Sent::DeviceError : Sent::All;
}

namespace {

// The next token of a PNM header, after white space and comments.
QByteArrayView pnmToken(QByteArrayView head, qsizetype *at)
{
    qsizetype i = *at;
    for (;;) {
        while (i < head.size() && isSpace(head[i]))
            ++i;
        if (i < head.size() && head[i] == '#') {
            while (i < head.size() && head[i] != '\n' && head[i] != '\r')
                ++i;
            continue;
        }
        break;
    }
    const qsizetype start = i;
    while (i < head.size() && !isSpace(head[i]) && head[i] != '#')
        ++i;
    *at = i;
    return head.sliced(start, i - start);
}

} // namespace

bool ppmHeaderMatches(QByteArrayView head, const Page &page)
{
    qsizetype at = 0;
    if (pnmToken(head, &at) != "P6")
        return false;
    int values[3];
    for (int &value : values) {
        const QByteArrayView token = pnmToken(head, &at);
        const auto [next, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (error != std::errc() || next != token.data() + token.size())
            return false;
    }
    // A single white-space byte ends the header; the pixels follow.
    return values[0] == page.width && values[1] == page.height && values[2] == 255 && at < head.size()
        && isSpace(head[at]);
}

} // namespace pixo::eps
