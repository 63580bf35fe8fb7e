#include "avifboxes.h"

#include <QByteArrayView>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace pixo::avif {

namespace {

// Boxes nest a few levels deep; a file that nests further is not walked.
constexpr int MaxDepth = 12;

// A view of one box's payload, read field by field; a read past its end
// makes the view fail and answer 0.
class Payload
{
public:
    Payload(const uchar *data, qint64 size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool ok() const { return m_ok; }
    qint64 remaining() const { return m_size - m_pos; }
    quint32 u8() { return take(1) ? m_data[m_pos - 1] : 0; }
    quint32 u16() { return take(2) ? qFromBigEndian<quint16>(m_data + m_pos - 2) : 0; }
    quint32 u32() { return take(4) ? qFromBigEndian<quint32>(m_data + m_pos - 4) : 0; }
    // Version and flags of a full box; the version.
    quint32 fullBox() { return take(4) ? m_data[m_pos - 4] : 0; }
    void skip(qint64 n) { take(n); }

private:
    bool take(qint64 n)
    {
        if (!m_ok || n > remaining()) {
            m_ok = false;
            return false;
        }
        m_pos += n;
        return true;
    }
    const uchar *m_data;
    qint64 m_size;
    qint64 m_pos = 0;
    bool m_ok = true;
};

struct Walker
{
    Structure *structure;
    const uchar *file;
    Track *track = nullptr;

    bool walk(const uchar *data, qint64 size, int depth);
    void box(QByteArrayView type, Payload in, const uchar *data, qint64 size, int depth, bool *ok);
    void itemReferences(Payload in);
    void sampleTable(QByteArrayView type, Payload in);
};

bool isContainer(QByteArrayView type)
{
    for (const char *c : {"moov", "trak", "mdia", "minf", "stbl", "iprp"}) {
        if (type == QByteArrayView(c, 4))
            return true;
    }
    return false;
}

bool Walker::walk(const uchar *data, qint64 size, int depth)
{
    if (depth > MaxDepth)
        return false;
    qint64 pos = 0;
    while (size - pos >= 8) {
        qint64 boxSize = qFromBigEndian<quint32>(data + pos);
        const QByteArrayView type(reinterpret_cast<const char *>(data + pos + 4), 4);
        qint64 header = 8;
        if (boxSize == 1) {
            if (size - pos < 16)
                return false;
            const quint64 large = qFromBigEndian<quint64>(data + pos + 8);
            if (large > quint64(size - pos))
                return false;
            boxSize = qint64(large);
            header = 16;
        } else if (boxSize == 0) {
            boxSize = size - pos; // to the end of its parent
        }
        if (boxSize < header || boxSize > size - pos)
            return false;
        bool ok = true;
        const uchar *payload = data + pos + header;
        if (track && type == "stts" && header == 8) {
            track->timingBox = data + pos - file;
            track->timingBoxSize = boxSize;
        }
        box(type, Payload(payload, boxSize - header), payload, boxSize - header, depth, &ok);
        if (!ok)
            return false;
        pos += boxSize;
    }
    return true;
}

void Walker::box(QByteArrayView type, Payload in, const uchar *data, qint64 size, int depth, bool *ok)
{
    Structure &s = *structure;
    if (type == "trak") {
        s.tracks.append(Track());
        track = &s.tracks.last();
    }
    if (isContainer(type)) {
        *ok = walk(data, size, depth + 1);
    } else if (type == "meta") {
        // A full box whose payload is boxes.
        *ok = size >= 4 && walk(data + 4, size - 4, depth + 1);
    } else if (type == "iinf") {
        const quint32 version = in.fullBox();
        s.items = std::max<quint64>(s.items, version == 0 ? in.u16() : in.u32());
    } else if (type == "iloc") {
        const quint32 version = in.fullBox();
        in.skip(2); // offset, length, base offset and index sizes
        s.items = std::max<quint64>(s.items, version < 2 ? in.u16() : in.u32());
    } else if (type == "ipma") {
        in.fullBox();
        s.items = std::max<quint64>(s.items, in.u32());
    } else if (type == "iref") {
        itemReferences(in);
    } else if (track) {
        sampleTable(type, in);
    }
}

// Each reference box names one item and the items it comes from; a grid's
// tiles are its "dimg" references.
void Walker::itemReferences(Payload in)
{
    const quint32 version = in.fullBox();
    const qint64 idSize = version == 0 ? 2 : 4;
    while (in.ok() && in.remaining() >= 8) {
        const qint64 size = in.u32();
        const quint32 type = in.u32();
        if (size < 8 || size - 8 > in.remaining())
            return;
        Payload reference = in;
        in.skip(size - 8);
        reference.skip(idSize);
        const quint32 count = reference.u16();
        if (reference.ok() && type == qFromBigEndian<quint32>("dimg"))
            structure->largestGrid = std::max<quint64>(structure->largestGrid, count);
    }
}

// The tables of a track's samples: none holds more entries than the track
// has samples (chunks and sync samples are samples too).
void Walker::sampleTable(QByteArrayView type, Payload in)
{
    if (type == "stsz" || type == "stz2") {
        in.fullBox();
        in.u32(); // a common size, or the field size of stz2
        track->samples = in.u32();
        return;
    }
    const bool table = type == "stts" || type == "stsc" || type == "stco" || type == "co64" || type == "stss"
        || type == "ctts";
    if (!table)
        return;
    in.fullBox();
    const quint32 entries = in.u32();
    track->longestTable = std::max<quint64>(track->longestTable, entries);
    if (type != "stts" || entries > MaxFrames)
        return;
    track->timing.clear();
    for (quint32 i = 0; i < entries && in.remaining() >= 8; ++i) {
        const quint32 count = in.u32();
        track->timing.append(TimeToSample{count, in.u32()});
    }
}

} // namespace

bool scanStructure(const QByteArray &file, Structure *structure)
{
    *structure = Structure();
    const auto *data = reinterpret_cast<const uchar *>(file.constData());
    Walker walker{structure, data};
    return walker.walk(data, file.size(), 0);
}

const char *refusal(const Structure &structure)
{
    if (structure.items > MaxItems)
        return "AVIF file has more items than any image needs";
    if (structure.largestGrid > MaxGridTiles)
        return "AVIF grid has more tiles than any image needs";
    for (const Track &track : structure.tracks) {
        if (track.samples > MaxFrames)
            return "AVIF sequence has more frames than the plug-in reads";
        if (track.longestTable > track.samples)
            return "AVIF sample table is longer than its frames";
    }
    return nullptr;
}

void compactTimeTables(QByteArray *file, const Structure &structure)
{
    // The box: size, "stts", version and flags, one entry of count and
    // delta; then a "free" box over what is left of it.
    constexpr qint64 Compact = 24;
    for (const Track &track : structure.tracks) {
        if (track.timing.size() < 2 || track.timingBox < 0 || track.timingBoxSize < Compact + 8)
            continue;
        uchar *box = reinterpret_cast<uchar *>(file->data()) + track.timingBox;
        quint64 samples = 0;
        for (const TimeToSample &entry : track.timing)
            samples += entry.count;
        qToBigEndian<quint32>(quint32(Compact), box);
        qToBigEndian<quint32>(1, box + 12);
        qToBigEndian<quint32>(quint32(std::min<quint64>(samples, 0xFFFFFFFFu)), box + 16);
        qToBigEndian<quint32>(track.timing.first().delta, box + 20);
        qToBigEndian<quint32>(quint32(track.timingBoxSize - Compact), box + Compact);
        std::memcpy(box + Compact + 4, "free", 4);
    }
}

} // namespace pixo::avif
