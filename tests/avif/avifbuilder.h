// AVIF files built box by box for the tests: sequences of any length made
// from the first frame of a small avifenc sequence, and stills whose item
// tables are grown past what any image needs.
#pragma once

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include <functional>

namespace avifbuilder {

inline QByteArray u16(quint32 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(quint16(v), b.data());
    return b;
}

inline QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

inline QByteArray box(const char *type, const QByteArray &payload)
{
    return u32(quint32(8 + payload.size())) + QByteArray(type, 4) + payload;
}

inline QByteArray fullBox(const char *type, quint8 version, const QByteArray &payload)
{
    return box(type, QByteArray(1, char(version)) + QByteArray(3, '\0') + payload);
}

// The boxes of a byte range, as (type, whole box) in file order.
struct Box
{
    QByteArray type;
    QByteArray bytes;
    QByteArray payload() const { return bytes.mid(8); }
};

inline QList<Box> boxes(const QByteArray &data)
{
    QList<Box> list;
    for (qsizetype pos = 0; pos + 8 <= data.size();) {
        const qsizetype size = qFromBigEndian<quint32>(data.constData() + pos);
        if (size < 8 || pos + size > data.size())
            break;
        list.append({data.mid(pos + 4, 4), data.mid(pos, size)});
        pos += size;
    }
    return list;
}

// The box with its children rebuilt: each child of a container on the path
// is passed to `edit`, which returns its new bytes (empty drops it).
inline QByteArray rebuild(const Box &parent, const std::function<QByteArray(const Box &)> &edit)
{
    QByteArray children;
    for (const Box &child : boxes(parent.payload()))
        children += edit(child);
    return box(parent.type.constData(), children);
}

inline Box find(const QByteArray &data, const char *type)
{
    for (const Box &b : boxes(data)) {
        if (b.type == type)
            return b;
    }
    return {};
}

// A sequence of `frames` samples, each a copy of the first (key) frame of an
// avifenc sequence, so every one decodes alone; durations[i % size] in the
// track's time scale, the time table holding `timeEntries` entries where
// that is given (more than the frames, for a hostile file). The media data comes before the movie box, at a known
// offset, and the still image item of the original points at the same frame.
inline QByteArray sequence(const QByteArray &avifs, int frames, const QList<quint32> &durations, int timeEntries = 0)
{
    const Box ftyp = find(avifs, "ftyp");
    const Box meta = find(avifs, "meta");
    const Box moov = find(avifs, "moov");
    const Box mdat = find(avifs, "mdat");
    const QByteArray stbl = find(find(find(find(moov.payload(), "trak").payload(), "mdia").payload(), "minf").payload(),
                                 "stbl").payload();
    const QByteArray stsz = find(stbl, "stsz").payload();
    const quint32 firstSize = qFromBigEndian<quint32>(stsz.constData() + 12);
    const quint32 oldOffset = qFromBigEndian<quint32>(find(stbl, "stco").payload().constData() + 8);
    const QByteArray frame = avifs.mid(qsizetype(oldOffset), firstSize);

    QByteArray newMeta = meta.bytes;
    const quint32 newOffset = quint32(ftyp.bytes.size() + newMeta.size() + 8);
    // The item's extent names the old offset of the first frame: moved with it.
    const qsizetype iloc = newMeta.indexOf("iloc");
    const qsizetype at = newMeta.indexOf(u32(oldOffset), iloc);
    newMeta.replace(at, 4, u32(newOffset));

    QByteArray stts;
    if (durations.size() == 1 && timeEntries == 0) {
        stts = u32(1) + u32(quint32(frames)) + u32(durations[0]);
    } else {
        const int entries = timeEntries ? timeEntries : frames;
        stts = u32(quint32(entries));
        for (int i = 0; i < entries; ++i)
            stts += u32(1) + u32(durations[i % durations.size()]);
    }
    QByteArray sizes = u32(0) + u32(quint32(frames));
    for (int i = 0; i < frames; ++i)
        sizes += u32(firstSize);
    auto editStbl = [&](const Box &b) -> QByteArray {
        if (b.type == "stts")
            return fullBox("stts", 0, stts);
        if (b.type == "stsc")
            return fullBox("stsc", 0, u32(1) + u32(1) + u32(quint32(frames)) + u32(1));
        if (b.type == "stsz")
            return fullBox("stsz", 0, sizes);
        if (b.type == "stco")
            return fullBox("stco", 0, u32(1) + u32(newOffset));
        if (b.type == "stss")
            return QByteArray(); // every frame is a key frame
        return b.bytes;
    };
    std::function<QByteArray(const Box &)> edit = [&](const Box &b) -> QByteArray {
        if (b.type == "stbl")
            return rebuild(b, editStbl);
        if (b.type == "trak" || b.type == "mdia" || b.type == "minf")
            return rebuild(b, edit);
        return b.bytes;
    };
    const QByteArray newMoov = rebuild(moov, edit);
    return ftyp.bytes + newMeta + box("mdat", frame.repeated(frames)) + newMoov;
}

// A still whose item info table holds `extra` more entries than the image
// has (each an item of no data), so that libavif walks them all.
inline QByteArray manyItems(const QByteArray &avif, quint32 extra)
{
    const Box ftyp = find(avif, "ftyp");
    const Box meta = find(avif, "meta");
    const QByteArray metaPayload = meta.payload();
    QByteArray children;
    for (const Box &b : boxes(metaPayload.mid(4))) {
        if (b.type != "iinf") {
            children += b.bytes;
            continue;
        }
        const QByteArray payload = b.payload();
        const quint32 version = quint8(payload[0]);
        const quint32 count = version == 0 ? qFromBigEndian<quint16>(payload.constData() + 4)
                                           : qFromBigEndian<quint32>(payload.constData() + 4);
        QByteArray entries = payload.mid(version == 0 ? 6 : 8);
        for (quint32 i = 0; i < extra; ++i)
            entries += fullBox("infe", 3, u32(1000 + i) + u16(0) + QByteArray("Exif") + QByteArray(1, '\0'));
        children += fullBox("iinf", 1, u32(count + extra) + entries);
    }
    QByteArray rest = avif.mid(ftyp.bytes.size() + meta.bytes.size());
    return ftyp.bytes + box("meta", metaPayload.left(4) + children) + rest;
}

// A still with a grid's references from its item to `tiles` others, which
// the file does not hold.
inline QByteArray gridReferences(const QByteArray &avif, quint32 tiles)
{
    const Box ftyp = find(avif, "ftyp");
    const Box meta = find(avif, "meta");
    QByteArray references = u16(1) + u16(tiles);
    for (quint32 i = 0; i < tiles; ++i)
        references += u16(2 + i % 60000);
    const QByteArray iref = fullBox("iref", 0, box("dimg", references));
    QByteArray rest = avif.mid(ftyp.bytes.size() + meta.bytes.size());
    return ftyp.bytes + box("meta", meta.payload() + iref) + rest;
}

} // namespace avifbuilder
