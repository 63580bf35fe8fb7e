// The XCF container: the header, the property lists, and the records of the
// layers and their masks.
#include "xcfformat.h"
#include "xcfcompressed.h"
#include "xcfeffects.h"

#include "imageio.h"
#include "logging.h"

#include <QBuffer>

#include <QtEndian>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

// The category is the frame's.
const QLoggingCategory &XCFPLUGIN()
{
    return pixo::lcXcf();
}

using pixo::DeviceReader;

namespace pixo::xcf {

namespace {

// The newest version that GIMP 3 writes (new layer modes, explicit blend spaces).
constexpr int HighestVersion = 23;
constexpr quint64 MaxPixels32 = 16384ull * 16384ull; // what a 32-bit address space can hold
// Both limits apply: 16384 x 16384 is 268,435,456 pixels, so a layer of the full 300000 width can
// be at most 894 high.
constexpr quint32 MaxSide = 300000;
// In bytes. Checked against the size field before the payload is read; the colour map is bounded
// by its colour count instead.
constexpr quint32 MaxPropertySize = 1024000;
// 3 x colours must stay within a 16-bit payload.
constexpr quint32 MaxColors = 21843;
// Ids past the last that GIMP 3 writes are skipped by their size.
constexpr quint32 KnownPropertyIds = 40;

// Word i of a property payload; 0 past its end.
quint32 word(const QByteArray &payload, qsizetype i)
{
    // A short payload is not an error: with 6 bytes, word 0 is read and word 1 is 0. A caller for
    // which 0 is a meaningful value has to check the payload size itself.
    return payload.size() >= (i + 1) * 4 ? qFromBigEndian<quint32>(payload.constData() + i * 4) : 0;
}

// The bits are taken over unchanged, so the result may be NaN or infinite. The opacity handlers
// compare it with 0 and 1, and NaN fails both comparisons.
float floatWord(const QByteArray &payload, qsizetype i)
{
    return std::bit_cast<float>(word(payload, i));
}

// Calls onProperty(type, payload) for every property of a list up to its end.
// Two records are read by their structure, their size fields being unreliable.
template<typename Fn>
bool readProperties(DeviceReader &in, Fn onProperty)
{
    // There are three ways out: the end marker, a failed read or oversized field, and a handler
    // that returns false. Only the first gives true, and it leaves the stream on the first byte
    // after the list, where the callers go on to read offsets.
    while (true) {
        const quint32 type = in.u32();
        if (!in.ok())
            return false;
        if (type == PROP_END) {
            // The end marker carries a size word too. Left unread, it would be taken for the first
            // word of whatever follows the list.
            in.u32();
            return in.ok();
        }
        // The record is stepped over field by field and not handed to onProperty. Reaching the end
        // of the data inside it is a failure, since at least the end marker has to follow.
        if (type == PROP_USER_UNIT) {
            in.u32(); // size
            in.u32(); // factor, a float
            in.u32(); // digits
            for (int i = 0; i < 5; ++i) {
                readString(in);
                if (!in.ok() || in.atEnd()) {
                    qCDebug(XCFPLUGIN) << "XCF: read failure on property" << type;
                    return false;
                }
            }
            continue;
        }
        const quint32 size = in.u32();
        if (!in.ok())
            return false;
        // Tested before the size limit, so a large property with an unknown id is skipped without
        // being held in memory and does not fail the document.
        if (type >= KnownPropertyIds) {
            if (!in.skip(size))
                return false;
            continue;
        }
        QByteArray payload;
        if (type == PROP_COLORMAP) {
            // The colour count is trusted, not the size field.
            const quint32 count = in.u32();
            // The bound also keeps the read small: 21843 colours are 65529 bytes. The payload
            // passed on holds only the colour triples, without the count.
            if (!in.ok() || count > MaxColors)
                return false;
            payload = in.readBytes(qint64(count) * 3);
            if (!in.ok())
                return false;
        } else {
            if (size > MaxPropertySize) {
                qCDebug(XCFPLUGIN) << "XCF: property" << type << "is too large";
                return false;
            }
            payload = in.readBytes(size);
            // Handlers rely on the payload having its declared length, so one cut off by the end
            // of the data stops here.
            if (payload.size() < qsizetype(size))
                return false;
        }
        if (!onProperty(type, payload))
            return false;
    }
}

// Walks the records with one cursor. A truncated record ends the walk without an error, and the
// parasites found before it are kept. When a name occurs twice, the later data replaces the
// earlier.
void readParasites(const QByteArray &payload, QHash<QString, QByteArray> &parasites)
{
    // name (a string), flags, data (a string); lengths bounded by the payload.
    qsizetype at = 0;
    // Reads one length-prefixed field and moves the cursor past it. For a record at 0 whose name
    // is "icc-profile" with its zero byte, the length is 12, the flags start at 16, the data
    // length at 20 and the data at 24.
    const auto field = [&](QByteArray *out) {
        if (payload.size() - at < 4)
            return false;
        const quint32 length = qFromBigEndian<quint32>(payload.constData() + at);
        at += 4;
        // Compares with the bytes that remain instead of adding the length to the cursor, so a
        // huge length cannot wrap round.
        if (length > quint64(payload.size() - at))
            return false;
        *out = payload.mid(at, length);
        at += length;
        return true;
    };
    while (at < payload.size()) {
        QByteArray name, data;
        if (!field(&name) || payload.size() - at < 4)
            return;
        at += 4; // flags
        if (!field(&data))
            return;
        // The stored name includes its terminator, which must go or the lookups by plain name in
        // readOutline would not match. The data is kept as stored.
        const qsizetype end = name.indexOf('\0');
        if (!name.isEmpty())
            parasites.insert(QString::fromUtf8(end < 0 ? name : name.left(end)), data);
    }
}

bool readImageProperties(DeviceReader &in, Document &doc)
{
    return readProperties(in, [&doc](quint32 type, const QByteArray &payload) {
        switch (type) {
        case PROP_COLORMAP:
            // A second colour map replaces the first instead of extending it, so pixel indices
            // keep counting from its first colour.
            doc.palette.clear();
            for (qsizetype i = 0; i + 3 <= payload.size(); i += 3)
                doc.palette.append(qRgb(uchar(payload[i]), uchar(payload[i + 1]), uchar(payload[i + 2])));
            break;
        case PROP_COMPRESSION:
            // The code is a single signed byte, so 0xFF becomes -1. An empty payload means no
            // compression.
            doc.compression = payload.isEmpty() ? int(COMPRESS_NONE) : int(qint8(payload[0]));
            break;
        case PROP_RESOLUTION:
            doc.xResolution = floatWord(payload, 0);
            doc.yResolution = floatWord(payload, 1);
            break;
        case PROP_PARASITES:
            readParasites(payload, doc.parasites);
            break;
        default:
            break;
        }
        return true;
    });
}

// Fields whose property is absent keep the defaults of Layer. The handler accepts whatever it
// gets, so a failure here comes from readProperties.
bool readLayerProperties(DeviceReader &in, Layer &layer)
{
    return readProperties(in, [&layer](quint32 type, const QByteArray &payload) {
        switch (type) {
        case PROP_OPACITY:
            // Clamped before the division, so opacity stays within 0 to 1: a stored 128 gives
            // about 0.502, and a stored 1000 gives 1.
            layer.opacity = float(std::min(word(payload, 0), 255u)) / 255.0f;
            break;
        case PROP_FLOAT_OPACITY: {
            // Written after PROP_OPACITY: the exact value wins.
            const float v = floatWord(payload, 0);
            // The size check matters because floatWord gives 0 for a missing word, which is in
            // range and would make the layer fully transparent.
            if (payload.size() == 4 && v >= 0.0f && v <= 1.0f)
                layer.opacity = v;
            break;
        }
        case PROP_MODE:
            layer.mode = word(payload, 0);
            break;
        case PROP_VISIBLE:
            layer.visible = word(payload, 0) != 0;
            break;
        case PROP_LOCK_ALPHA:
            layer.lockAlpha = word(payload, 0) != 0;
            break;
        case PROP_LOCK_POSITION:
            layer.lockPosition = word(payload, 0) != 0;
            break;
        case PROP_APPLY_MASK:
            layer.applyMask = word(payload, 0) != 0;
            break;
        case PROP_SHOW_MASK:
            layer.showMask = word(payload, 0) != 0;
            break;
        case PROP_OFFSETS:
            // Offsets are signed, as a layer may start left of or above the image: 0xFFFFFFF6 is
            // -10.
            layer.x = qint32(word(payload, 0));
            layer.y = qint32(word(payload, 1));
            break;
        case PROP_GROUP_ITEM:
            // The presence of the property is the flag; its payload is not looked at.
            layer.group = true;
            break;
        case PROP_ITEM_PATH:
            layer.path.clear();
            // Whole words only: a payload of 10 bytes gives two path elements and the last 2 bytes
            // are ignored.
            for (qsizetype i = 0; i < payload.size() / 4; ++i)
                layer.path.append(word(payload, i));
            break;
        case PROP_COMPOSITE_MODE:
            layer.compositeMode = qint32(word(payload, 0));
            break;
        case PROP_COMPOSITE_SPACE:
            layer.compositeSpace = qint32(word(payload, 0));
            break;
        case PROP_BLEND_SPACE:
            layer.blendSpace = qint32(word(payload, 0));
            break;
        default:
            break;
        }
        return true;
    });
}

// Expects the stream at the start of the layer record and reads its fields in file order. A false
// return makes readDocument give up on the whole document, not just on this layer.
bool readLayer(DeviceReader &in, Document &doc, Layer &layer)
{
    layer.width = in.u32();
    layer.height = in.u32();
    layer.type = in.u32();
    layer.name = readString(in);
    if (!in.ok()) {
        qCDebug(XCFPLUGIN) << "XCF: read failure on layer header";
        return false;
    }
    if (!readLayerProperties(in, layer)) {
        qCDebug(XCFPLUGIN) << "XCF: error loading layer properties";
        return false;
    }
    // One side is widened to 64 bits first; a 32-bit product of two large sides could wrap to a
    // small number and pass.
    if (quint64(layer.width) * layer.height > MaxPixels32) {
        qCWarning(XCFPLUGIN) << "On 32-bits programs the maximum layer size is limited to" << 16384 << "x" << 16384
                             << "px";
        return false;
    }
    if (layer.width > MaxSide || layer.height > MaxSide) {
        qCWarning(XCFPLUGIN) << "The maximum layer size is limited to" << MaxSide << "x" << MaxSide << "px";
        return false;
    }
    // The type indexes typeChannels further down, so it must be bounded before that.
    if (layer.type > INDEXEDA_GIMAGE) {
        qCWarning(XCFPLUGIN) << "Unhandled layer mode" << layer.type;
        return false;
    }
    const qint64 hierarchy = readOffset(in, doc.header);
    const qint64 mask = readOffset(in, doc.header);
    if (!in.ok())
        return false;
    // A layer needs a hierarchy, while a mask offset of 0 means there is no mask. Negative values
    // come from 64-bit offsets with the top bit set.
    if (hierarchy <= 0 || mask < 0) {
        qCDebug(XCFPLUGIN) << "XCF: invalid layer hierarchy or mask offset";
        return false;
    }
    // Has to run while the stream still stands just after the mask offset, before the seek to the
    // mask moves it. It runs for hidden layers as well, so a failure there still fails the
    // document.
    if (!readEffects(in, doc, layer))
        return false;
    // Hidden layers are never decoded.
    if (!layer.visible)
        return true;
    if (!readLevelTable(in, doc, hierarchy, layer.width, layer.height, typeChannels[layer.type], layer.image))
        return false;
    if (mask == 0)
        return true;

    // The mask: its size (the layer's), a name, channel properties, a hierarchy.
    if (!in.seek(mask))
        return false;
    in.u32();
    in.u32();
    readString(in);
    // The properties are parsed only to bring the stream to the hierarchy offset behind them;
    // their values are dropped.
    if (!in.ok() || !readProperties(in, [](quint32, const QByteArray &) { return true; }))
        return false;
    const qint64 maskHierarchy = readOffset(in, doc.header);
    if (!in.ok() || maskHierarchy <= 0) {
        qCDebug(XCFPLUGIN) << "XCF: invalid mask hierarchy offset";
        return false;
    }
    layer.hasMask = true;
    // One channel per pixel, with the layer's width and height in place of the two words skipped
    // above, so mask and layer cover the same pixels.
    return readLevelTable(in, doc, maskHierarchy, layer.width, layer.height, 1, layer.mask);
}

bool readChannelProperties(DeviceReader &in, Channel &channel)
{
    return readProperties(in, [&channel](quint32 type, const QByteArray &payload) {
        switch (type) {
        case PROP_OPACITY:
            channel.opacity = float(std::min(word(payload, 0), 255u)) / 255.0f;
            break;
        case PROP_FLOAT_OPACITY: {
            const float v = floatWord(payload, 0);
            if (payload.size() == 4 && v >= 0.0f && v <= 1.0f)
                channel.opacity = v;
            break;
        }
        case PROP_VISIBLE:
            channel.visible = word(payload, 0) != 0;
            break;
        case PROP_SHOW_MASKED:
            channel.showMasked = word(payload, 0) != 0;
            break;
        case PROP_SELECTION:
            channel.selection = true;
            break;
        case PROP_COLOR:
            // Bytes; a float colour, when present, comes after and wins.
            for (qsizetype i = 0; i < 3 && i < payload.size(); ++i)
                channel.color[i] = float(uchar(payload[i])) / 255.0f;
            break;
        case PROP_FLOAT_COLOR:
            // All three floats must be there: a missing word would read as 0 and darken the colour
            // instead of leaving the byte version in place.
            if (payload.size() == 12)
                for (qsizetype i = 0; i < 3; ++i)
                    channel.color[i] = std::clamp(floatWord(payload, i), 0.0f, 1.0f);
            break;
        default:
            break;
        }
        return true;
    });
}

// A channel: its size (the image's), a name, its properties, a hierarchy.
bool readChannel(DeviceReader &in, Document &doc, Channel &channel)
{
    channel.width = in.u32();
    channel.height = in.u32();
    readString(in);
    if (!in.ok() || !readChannelProperties(in, channel)) {
        qCDebug(XCFPLUGIN) << "XCF: error loading channel properties";
        return false;
    }
    const qint64 hierarchy = readOffset(in, doc.header);
    if (!in.ok() || hierarchy <= 0) {
        qCDebug(XCFPLUGIN) << "XCF: invalid channel hierarchy offset";
        return false;
    }
    // Hidden channels and the selection are never drawn.
    if (!channel.visible || channel.selection)
        return true;
    // Comes after the early return, so the size of a hidden channel or of the selection is not
    // limited: no level table is read for it.
    if (quint64(channel.width) * channel.height > MaxPixels32 || channel.width > MaxSide || channel.height > MaxSide)
        return false;
    return readLevelTable(in, doc, hierarchy, channel.width, channel.height, 1, channel.level);
}

} // namespace

// A string: a 32-bit length, then that many bytes, the last a zero byte.
QByteArray readString(DeviceReader &in)
{
    // An empty result stands for both a zero length and a failed read, so callers check in.ok()
    // afterwards. The returned bytes still include the terminator.
    const quint32 length = in.u32();
    if (!in.ok() || length == 0)
        return QByteArray();
    // The reader's window grows only with bytes that arrive, so a huge length costs nothing.
    return in.readBytes(length);
}

bool parseAnyHeader(DeviceReader &in, Header &header, qint64 compressedLimit)
{
    // Tag, size, base type and precision: all that a plain document's probe reads.
    constexpr qint64 HeaderBytes = 30;
    // 14 bytes of tag plus four 32-bit words make 30. Files before version 4 have no precision
    // word and need only 26.
    in.setReadLimit(HeaderBytes);
    const Wrapper wrapper = wrapperAt(in);
    if (wrapper == Wrapper::None)
        return parseHeader(in, header);
    // The 30-byte limit suits plain files only; getting 30 unpacked bytes can take more compressed
    // input than that, so the caller's limit replaces it before unwrapping.
    in.setReadLimit(compressedLimit);
    QByteArray head;
    if (!unwrap(wrapper, in, HeaderBytes, HeaderBytes, head))
        return false;
    QBuffer buffer(&head);
    if (!buffer.open(QIODevice::ReadOnly))
        return false;
    DeviceReader inner(&buffer);
    return parseHeader(inner, header);
}

int channelByteWidth(quint32 precision)
{
    // Only the listed codes count: 150 gives 1 byte, 160 gives 0. The 0 marks an unsupported
    // precision, and isSupportedPrecision is built on it.
    switch (precision) {
    case 100: case 150: case 175:
        return 1;
    case 200: case 250: case 275: case 500: case 550: case 575:
        return 2;
    case 300: case 350: case 375: case 600: case 650: case 675:
        return 4;
    case 700: case 750: case 775:
        return 8;
    default:
        return 0;
    }
}

bool isSupportedPrecision(quint32 precision)
{
    return channelByteWidth(precision) != 0;
}

Encoding encodingOf(quint32 precision)
{
    // Compares ranges and does not validate: 250 gives U16 and 550 gives Half, but an unlisted 160
    // would give U8. Check isSupportedPrecision first.
    if (precision < 200)
        return Encoding::U8;
    if (precision < 300)
        return Encoding::U16;
    if (precision < 400)
        return Encoding::U32;
    if (precision < 600)
        return Encoding::Half;
    if (precision < DOUBLE_LINEAR)
        return Encoding::Float;
    return Encoding::Double;
}

bool isLinear(quint32 precision)
{
    // Among the supported codes the round hundreds are the linear ones: 600 is linear, 650 and 675
    // are not.
    return precision % 100 == 0;
}

qint64 readOffset(DeviceReader &in, const Header &header)
{
    // Files before version 11 store 32-bit unsigned offsets.
    if (header.version < 11)
        return qint64(in.u32());
    // An offset with the top bit set turns negative here, and the callers reject negative offsets.
    // The 32-bit form cannot become negative.
    return qint64(in.u64());
}

// Fills the header and leaves the stream at the image properties. Zero sides and unknown precision
// codes of 100 or more pass; readDocument is the one that rejects them.
bool parseHeader(DeviceReader &in, Header &header)
{
    char tag[14];
    if (!in.read(tag, sizeof(tag))) {
        qCDebug(XCFPLUGIN) << "XCF: read failure on header tag";
        return false;
    }
    if (std::memcmp(tag, "gimp xcf", 8) != 0 || tag[13] != 0)
        return false;
    // The oldest tag has the word "file" where later ones have a version such as "v011", which
    // gives 11.
    if (std::memcmp(tag + 9, "file", 4) == 0) {
        header.version = 0;
    } else {
        // Three decimal digits; a sign or a space is no version.
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (tag[9] != 'v' || !digit(tag[10]) || !digit(tag[11]) || !digit(tag[12]))
            return false;
        header.version = (tag[10] - '0') * 100 + (tag[11] - '0') * 10 + (tag[12] - '0');
    }
    if (header.version > HighestVersion) {
        qCDebug(XCFPLUGIN) << "Unsupported version" << header.version;
        return false;
    }
    header.width = in.u32();
    header.height = in.u32();
    header.baseType = in.u32();
    // Older files have no such word, so header.precision keeps its default and the next bytes
    // already belong to the properties.
    if (header.version >= 4) {
        quint32 precision = in.u32();
        if (header.version < 7) {
            // Versions 4 to 6 numbered the precisions 0 to 4.
            static constexpr quint32 oldCodes[] = {U8_NON_LINEAR, U16_NON_LINEAR, U32_LINEAR, HALF_LINEAR,
                                                   FLOAT_LINEAR};
            // Code 3 becomes HALF_LINEAR. Values from 5 to 99 belong to neither numbering and
            // fail; from 100 on the value is kept as a current code.
            if (precision < 5)
                precision = oldCodes[precision];
            else if (precision < 100)
                return false;
        }
        header.precision = precision;
    }
    if (!in.ok())
        return false;
    if (quint64(header.width) * header.height > MaxPixels32) {
        qCWarning(XCFPLUGIN) << "On 32-bits programs the maximum image size is limited to" << 16384 << "x" << 16384
                             << "px";
        return false;
    }
    if (header.width > MaxSide || header.height > MaxSide) {
        qCWarning(XCFPLUGIN) << "The maximum image size is limited to" << MaxSide << "x" << MaxSide << "px";
        return false;
    }
    return true;
}

// The layer list, then the channel list, each ended by a zero offset.
bool readOffsetLists(DeviceReader &in, const Header &header, QList<qint64> &layers, QList<qint64> &channels)
{
    // Shared by both lists, so an offset that appears among the layers and again among the
    // channels is refused too. No record is thus read twice.
    QSet<qint64> seen;
    for (QList<qint64> *list : {&layers, &channels}) {
        while (true) {
            const qint64 offset = readOffset(in, header);
            if (!in.ok())
                return false;
            if (offset == 0)
                break;
            if (offset < 0 || seen.contains(offset)) {
                qCDebug(XCFPLUGIN) << "XCF: invalid or repeated layer offset";
                return false;
            }
            seen.insert(offset);
            list->append(offset);
        }
    }
    return true;
}

// Collects what can be known without visiting a layer: properties and the layer count. It does not
// check the precision or for zero sides, so it can succeed on a document that readDocument
// refuses.
bool readOutline(DeviceReader &in, Outline &outline)
{
    if (const Wrapper wrapper = wrapperAt(in); wrapper != Wrapper::None) {
        // The properties hold a profile and some text: a few megabytes reach
        // past the layer list of any document GIMP writes.
        constexpr qint64 OutlineBytes = 4 * 1024 * 1024;
        QByteArray head;
        if (!unwrap(wrapper, in, OutlineBytes, OutlineBytes, head))
            return false;
        QBuffer buffer(&head);
        if (!buffer.open(QIODevice::ReadOnly))
            return false;
        DeviceReader inner(&buffer);
        // Runs again on the unpacked bytes. The reader works on the buffer and the buffer on head,
        // so both must stay alive until this returns.
        return readOutline(inner, outline);
    }
    Document doc;
    QList<qint64> layers, channels;
    // The order is that of the file: each call starts where the one before it stopped, and the
    // offset width depends on the version from the header.
    if (!parseHeader(in, doc.header) || !readImageProperties(in, doc) || !readOffsetLists(in, doc.header, layers, channels))
        return false;
    outline.compression = doc.compression;
    outline.layers = int(layers.size());
    // A parasite that is absent gives an empty array, not an error.
    outline.icc = doc.parasites.value(QStringLiteral("icc-profile"));
    outline.comment = doc.parasites.value(QStringLiteral("gimp-comment"));
    outline.xResolution = doc.xResolution;
    outline.yResolution = doc.yResolution;
    return true;
}

bool readDocument(QIODevice *device, QImage *image)
{
    if (device->isSequential()) {
        // Layers, tiles and masks are found by absolute offsets, in any order.
        qCDebug(XCFPLUGIN) << "XCF: sequential devices are not supported";
        return false;
    }
    Document doc;
    // Taken before the reader touches the device, so TileReader gets the place where the document
    // begins even if that is not position 0.
    const qint64 start = device->pos();
    DeviceReader in(device);
    if (const Wrapper wrapper = wrapperAt(in); wrapper != Wrapper::None) {
        // A compressed document is read whole, within the frame's bound on whole files.
        QByteArray data;
        if (!unwrap(wrapper, in, std::numeric_limits<qint64>::max(), pixo::wholeFileLimit(), data)) {
            qCDebug(XCFPLUGIN) << "XCF: the compressed stream holds no readable document";
            return false;
        }
        QBuffer buffer(&data);
        // The unpacked data goes through the same function again. The buffer is seekable, so it
        // passes the first test, and its document starts at 0.
        return buffer.open(QIODevice::ReadOnly) && readDocument(&buffer, image);
    }
    if (!parseHeader(in, doc.header) || !isSupportedPrecision(doc.header.precision))
        return false;
    if (doc.header.width == 0 || doc.header.height == 0)
        return false;
    if (!readImageProperties(in, doc)) {
        qCDebug(XCFPLUGIN) << "XCF: error loading global image properties";
        return false;
    }

    QList<qint64> offsets, channels;
    if (!readOffsetLists(in, doc.header, offsets, channels))
        return false;
    // Channels alone are not enough: a file with channels but no layers is refused.
    if (offsets.isEmpty()) {
        qCDebug(XCFPLUGIN) << "XCF: no layers!";
        return false;
    }
    // Sized up front so that readLayer fills each element in place; the layers keep the order of
    // the offset list.
    doc.layers.resize(size_t(offsets.size()));
    for (qsizetype i = 0; i < offsets.size(); ++i) {
        // The seek is needed for each layer because reading the previous one leaves the stream at
        // its mask or tile tables, not at the next record.
        if (!in.seek(offsets[i]) || !readLayer(in, doc, doc.layers[size_t(i)]))
            return false;
    }
    for (qint64 offset : channels) {
        Channel channel;
        if (!in.seek(offset) || !readChannel(in, doc, channel))
            return false;
        // Only channels that will be drawn are kept. Hidden ones and the selection come back from
        // readChannel with success but without a level table.
        if (channel.visible && !channel.selection && !channel.level.empty())
            doc.channels.push_back(std::move(channel));
    }
    // Placed after the last level table is loaded, so that it covers layers, masks and channels,
    // and before flatten starts to use them.
    if (!distinctTiles(doc))
        return false;
    TileReader tiles(in, doc, start);
    return flatten(tiles, doc, image);
}

} // namespace pixo::xcf
