#include "anihandler.h"

#include "devicereader.h"
#include "imageio.h"

#include <QBuffer>
#include <QByteArrayView>
#include <QDebug>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QSize>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <limits>

namespace pixo::ani {

namespace {

constexpr QByteArrayView RiffId("RIFF");
constexpr QByteArrayView AconId("ACON");
constexpr QByteArrayView AnihId("anih");
constexpr QByteArrayView RateId("rate");
constexpr QByteArrayView SeqId("seq ");
constexpr QByteArrayView ListId("LIST");
constexpr QByteArrayView FramId("fram");
constexpr QByteArrayView IconId("icon");
constexpr QByteArrayView TitleId("INAM");
constexpr QByteArrayView AuthorId("IART");

constexpr int ProbeSize = 12;
constexpr quint32 AniHeaderSize = 36;
constexpr int ChunkHeaderSize = 8;
// An icon directory header, then its first entry: width, height, ...
constexpr int IconDirSize = 6;
constexpr int IconDirEntrySize = 16;
// Far beyond any real cursor resource (a 256 x 256 32-bit image is about 270 KB),
// so a size field alone cannot make a read hold on to large buffers.
constexpr quint32 MaxFrameBytes = 16 * 1024 * 1024;
constexpr int JiffiesPerSecond = 60;

struct ChunkId
{
    char bytes[4] = {};
    bool operator==(QByteArrayView id) const { return QByteArrayView(bytes, 4) == id; }
};

bool readId(pixo::DeviceReader &in, ChunkId *id)
{
    return in.read(id->bytes, 4);
}

// A RIFF list of 32-bit entries ("rate", "seq ").
bool readEntries(pixo::DeviceReader &in, quint32 size, QList<quint32> *entries)
{
    if (size % 4 != 0)
        return false;
    entries->clear();
    entries->reserve(size / 4);
    for (quint32 i = 0; i < size / 4; ++i)
        entries->append(in.u32());
    return in.ok();
}

// RIFF pads a chunk of odd size to an even one, but some writers (GIMP) leave the
// pad byte out. The byte after such a chunk is a pad when it is zero: a chunk
// id, the next thing a file may hold, never starts with one.
void skipPad(pixo::DeviceReader &in, quint32 size)
{
    if (size % 2 != 0 && in.ensure(1) == 1 && in.begin()[0] == 0)
        in.consume(1);
}

// One "icon" sub-chunk: a whole icon or cursor resource, and its pad.
bool readFrame(pixo::DeviceReader &in, QByteArray *frame)
{
    ChunkId id;
    if (!readId(in, &id) || !(id == IconId))
        return false;
    const quint32 size = in.u32();
    if (!in.ok() || size == 0 || size > MaxFrameBytes || size > in.size() - in.pos())
        return false;
    *frame = in.readBytes(size);
    if (!in.ok())
        return false;
    skipPad(in, size);
    return true;
}

// A frame's resource through Qt's cursor reader alone: detection would load
// every image plug-in there is to ask it about the data.
bool decodeCursor(const QByteArray &frame, QImage *image)
{
    QBuffer buffer;
    buffer.setData(frame);
    if (!buffer.open(QIODevice::ReadOnly))
        return false;
    QImageReader reader(&buffer, "cur");
    reader.setAutoDetectImageFormat(false);
    return reader.read(image);
}

int delayFromJiffies(quint32 jiffies)
{
    return int(std::min<qint64>(qint64(jiffies) * 1000 / JiffiesPerSecond, std::numeric_limits<int>::max()));
}

} // namespace

struct ANIHandler::Private
{
    // Device position where the file begins: the offsets below count from there.
    qint64 start = 0;

    quint32 nFrames = 0;
    quint32 nSteps = 0;
    QList<quint32> sequence; // empty when the steps show the frames in file order
    // Every "icon" sub-chunk; with a sequence, then the end of the last.
    QList<qint64> frameOffsets;
    qint64 firstFrameOffset = 0;
    quint32 displayRate = 0;
    QList<quint32> rates;
    QString title;
    QString author;
    int width = -1;
    int height = -1;
    QImage::Format firstFormat = QImage::Format_Invalid;

    bool scan(pixo::DeviceReader &in);
    qint64 stepOffset(qsizetype step) const;
    bool readFrameList(pixo::DeviceReader &in, quint32 listSize);
    bool validate() const;
};

bool ANIHandler::Private::scan(pixo::DeviceReader &in)
{
    ChunkId id;
    if (!readId(in, &id) || !(id == RiffId))
        return false;
    const quint32 riffSize = in.u32();
    if (!in.ok() || riffSize == 0)
        return false;

    // Chunks are read as long as the position stays below the RIFF size, which
    // also stops cleanly in files whose RIFF size counts its own header.
    while (in.pos() < qint64(riffSize)) {
        if (!readId(in, &id))
            return false;
        if (id == AconId)
            continue; // the form type, a bare word
        const quint32 size = in.u32();
        if (!in.ok())
            return false;
        const qint64 remaining = in.size() - in.pos();

        if (id == AnihId) {
            if (size != AniHeaderSize) {
                qWarning("anih chunk size does not match ANIHEADER size");
                return false;
            }
            in.u32(); // header size: the chunk size is what counts
            nFrames = in.u32();
            nSteps = in.u32();
            width = in.i32();
            height = in.i32();
            in.u32(); // bit count
            in.u32(); // planes
            displayRate = in.u32();
            in.u32(); // flags
            if (!in.ok())
                return false;
        } else if (id == RateId || id == SeqId) {
            if (size > remaining)
                return false;
            QList<quint32> entries;
            if (!readEntries(in, size, &entries))
                return false;
            if (id == RateId) {
                rates = entries;
            } else {
                sequence.clear();
                for (qsizetype i = 0; i < entries.size(); ++i) {
                    if (entries.at(i) != quint32(i)) {
                        sequence = entries; // 0, 1, 2, ... is the file order, no sequence at all
                        break;
                    }
                }
            }
        } else if (id == TitleId || id == AuthorId) {
            if (size > remaining)
                return false;
            const QByteArray bytes = in.readBytes(size);
            if (!in.ok())
                return false;
            if (size % 2 != 0 && remaining > size)
                in.skip(1); // RIFF pads odd-sized chunks
            const qsizetype nul = bytes.indexOf('\0');
            (id == TitleId ? title : author) = QString::fromLocal8Bit(nul < 0 ? bytes : bytes.left(nul));
        } else if (id == ListId) {
            ChunkId listType;
            if (!readId(in, &listType))
                return false;
            // The sub-chunks of any other list ("INFO") are read as chunks of their own.
            if (listType == FramId)
                return readFrameList(in, size);
        } else {
            if (size > remaining || !in.skip(size))
                return false;
            if (size % 2 != 0 && remaining > size)
                in.skip(1);
        }
    }
    return true;
}

// Walks the "icon" sub-chunks of the "fram" list. Without a sequence the list
// is the steps, as many as it holds: a frame the file cannot hold ends it.
bool ANIHandler::Private::readFrameList(pixo::DeviceReader &in, quint32 listSize)
{
    qint64 used = 4; // the list type
    while (used < qint64(listSize)) {
        ChunkId id;
        if (!readId(in, &id) || !(id == IconId))
            return true;
        const qint64 offset = in.pos() - 4;
        if (firstFrameOffset == 0) {
            firstFrameOffset = offset;
            if (width <= 0 || height <= 0) {
                uchar dir[IconDirSize + IconDirEntrySize];
                in.u32();
                if (in.read(dir, sizeof(dir))) {
                    // A directory entry gives 256 as 0: the byte holds no more.
                    width = dir[IconDirSize] == 0 ? 256 : dir[IconDirSize];
                    height = dir[IconDirSize + 1] == 0 ? 256 : dir[IconDirSize + 1];
                }
                in.clearTruncation();
                if (!in.seek(offset + 4))
                    return false;
            }
        }
        frameOffsets.append(offset);
        const quint32 size = in.u32();
        if (!in.ok() || size > in.size() - in.pos() || !in.skip(size))
            return sequence.isEmpty();
        const qint64 beforePad = in.pos();
        skipPad(in, size);
        used += ChunkHeaderSize + qint64(size) + (in.pos() - beforePad);
        if (!sequence.isEmpty() && quint32(frameOffsets.size()) == nFrames) {
            frameOffsets.append(in.pos()); // the end of the last frame
            return true;
        }
    }
    return true;
}

// Where the frame of a step starts; -1 past the last step or for an entry
// that names no frame.
qint64 ANIHandler::Private::stepOffset(qsizetype step) const
{
    if (step < 0)
        return -1;
    qsizetype entry = step;
    if (!sequence.isEmpty()) {
        if (step >= sequence.size() || sequence.at(step) >= nFrames)
            return -1;
        entry = sequence.at(step);
    }
    return frameOffsets.value(entry, -1);
}

bool ANIHandler::Private::validate() const
{
    if (nSteps != nFrames && sequence.isEmpty()) {
        qWarning("ANIHandler: 'nSteps' is not equal to 'nFrames' but no 'seq' entries were provided");
        return false;
    }
    if (!sequence.isEmpty() && quint32(sequence.size()) != nSteps) {
        qWarning("ANIHandler: count of entries in 'seq' does not match 'nSteps' in anih");
        return false;
    }
    if (!rates.isEmpty() && quint32(rates.size()) != nSteps) {
        qWarning("ANIHandler: count of entries in 'rate' does not match 'nSteps' in anih");
        return false;
    }
    if (!sequence.isEmpty() && !frameOffsets.isEmpty() && quint32(frameOffsets.size() - 1) != nFrames) {
        qWarning("ANIHandler: number of actual frames does not match 'nFrames' in anih");
        return false;
    }
    return true;
}

// Steps are read by their frames' offsets, each frame on its own; the
// sequence counts the steps handed out, as the file's step count says.
constexpr pixo::Sequence::Traits AniTraits{
    .independentFrames = true,
    .stopsAtEnd = true,
    .alwaysAnimation = true,
    .delayBeforeFirstIsLast = true,
    .readsBeyondCount = true,
};

ANIHandler::ANIHandler()
    : SequenceHandler("ani", &ANIHandler::canRead, AniTraits)
    , d(std::make_unique<Private>())
{
}

ANIHandler::~ANIHandler() = default;

// The device position where the file begins is taken at the first scan: the
// offsets count from there, and the device is left where it stood.
bool ANIHandler::scan() const
{
    QIODevice *dev = device();
    if (!dev || dev->isSequential())
        return false;
    const qint64 start = dev->pos();
    *d = Private();
    d->start = start;
    pixo::DeviceReader in(dev, pixo::DeviceReader::LittleEndian);
    bool ok = d->scan(in) && d->validate();
    // Without a sequence nothing checks nFrames against the file, so a
    // count that no file of this size can hold is refused here: it is the
    // image count that applications loop over.
    if (ok && d->sequence.isEmpty() && qint64(d->nFrames) > (in.size() - d->firstFrameOffset) / ChunkHeaderSize)
        ok = false;
    if (ok && d->nSteps > quint32(std::numeric_limits<int>::max()))
        ok = false;
    in.giveBack();
    dev->seek(start);
    return ok;
}

bool ANIHandler::canRead(QIODevice *device)
{
    if (!device) {
        pixo::warnNoDevice("ANIHandler");
        return false;
    }
    if (device->isSequential())
        return false;
    const QByteArray bytes = device->peek(ProbeSize);
    return bytes.size() == ProbeSize && bytes.startsWith(RiffId) && bytes.mid(8, 4) == AconId;
}

bool ANIHandler::prepareFrames() const
{
    if (sequence().hasFrames())
        return true;
    if (sequence().state() == pixo::Sequence::Failed || !scan())
        return sequence().fail();
    QList<int> delays;
    delays.reserve(d->nSteps);
    for (quint32 step = 0; step < d->nSteps; ++step)
        delays.append(delayFromJiffies(d->rates.isEmpty() ? d->displayRate : d->rates.at(step)));
    sequence().setFrames(delays, -1);
    return true;
}

// The frame at offset, decoded; the device is left after it, or where it
// stood when there is none.
bool ANIHandler::readFrameAt(qint64 offset, QImage *image) const
{
    QIODevice *dev = device();
    const qint64 restore = dev->pos();
    QByteArray frame;
    if (offset <= 0 || !dev->seek(d->start + offset)) {
        dev->seek(restore);
        return false;
    }
    pixo::DeviceReader in(dev, pixo::DeviceReader::LittleEndian);
    const bool ok = readFrame(in, &frame);
    in.giveBack();
    if (!ok)
        dev->seek(restore);
    return ok && decodeCursor(frame, image);
}

bool ANIHandler::decodeFrame(int index, QImage *image)
{
    return readFrameAt(d->stepOffset(index), image);
}

bool ANIHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Description || option == Name || option == Animation || option == ImageFormat;
}

// Qt's cursor reader tells the format of a frame only by decoding it (its
// directory's bit count is often 0, and alpha comes premultiplied or not by
// the data): the first frame, one small resource, is decoded once for it.
QImage::Format ANIHandler::firstFrameFormat() const
{
    if (d->firstFormat != QImage::Format_Invalid)
        return d->firstFormat;
    const qint64 restore = device()->pos();
    QImage image;
    if (readFrameAt(d->stepOffset(0), &image))
        d->firstFormat = image.format();
    device()->seek(restore);
    return d->firstFormat;
}

QVariant ANIHandler::option(ImageOption option) const
{
    if (!supportsOption(option) || !prepareFrames())
        return QVariant();
    switch (option) {
    case Size:
        return QSize(d->width, d->height);
    case Name:
        return d->title;
    case Animation:
        return true;
    case ImageFormat: {
        const QImage::Format format = firstFrameFormat();
        return format == QImage::Format_Invalid ? QVariant() : QVariant::fromValue(format);
    }
    case Description: {
        QString description;
        if (!d->title.isEmpty())
            description += QStringLiteral("Title: %1\n\n").arg(d->title);
        if (!d->author.isEmpty())
            description += QStringLiteral("Author: %1\n\n").arg(d->author);
        return description;
    }
    default:
        return QVariant();
    }
}

} // namespace pixo::ani
