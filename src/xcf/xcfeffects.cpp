// Layer effects as GIMP 3 saves and renders them: the records, the operations
// (one function each, in the working format GIMP gives it), and how each
// effect's output is mixed into its input.
#include "xcfeffects.h"
#include "xcfeffectops.h"

#include <QBuffer>
#include <QtEndian>
#include <QSet>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

using pixo::DeviceReader;

namespace pixo::xcf {

namespace {

enum EffectProperty : quint32 {
    PROP_FILTER_REGION = 44,
    PROP_FILTER_ARGUMENT = 45,
    PROP_FILTER_CLIP = 46,
};

enum ArgumentType : quint32 {
    ArgInt = 1,
    ArgBool = 2,
    ArgFloat = 3,
    ArgString = 4,
    ArgEnum = 5,
    ArgConfig = 6,
    ArgUint = 7,
    ArgColour = 8,
};

constexpr quint32 ReplaceMode = 62;
// Effects are saved from version 20 on; the op version string came with 22.
constexpr int FirstEffectVersion = 20;
constexpr int OpVersionVersion = 22;
constexpr quint32 MaxPropertySize = 1024000;

// --- Reading the records -------------------------------------------------------

// A little-endian value from a byte array, 0 when it does not hold it.
template<typename T>
T little(const QByteArray &bytes, qsizetype at)
{
    T v{};
    if (at >= 0 && bytes.size() - at >= qsizetype(sizeof(T)))
        std::memcpy(&v, bytes.constData() + at, sizeof(T));
    return v;
}

// A string without its closing zero byte.
QByteArray readName(DeviceReader &in)
{
    QByteArray s = readString(in);
    if (s.endsWith('\0'))
        s.chop(1);
    return s;
}

// A colour in the model it was picked in, as GIMP keeps it: HSV or HSL of
// sRGB-encoded values, or CMYK on linear values. False for another.
bool decodeModelColour(const QByteArray &format, const QByteArray &bytes, Px *out)
{
    static const struct
    {
        const char *name;
        int channels;
    } models[] = {{"HSV float", 3}, {"HSVA float", 4}, {"HSL float", 3}, {"HSLA float", 4}, {"CMYK float", 4},
                  {"CMYKA float", 5}};
    int channels = 0;
    for (const auto &m : models)
        if (format == m.name)
            channels = m.channels;
    if (channels == 0 || bytes.size() != channels * 4)
        return false;
    float in[5] = {};
    for (int i = 0; i < channels; ++i)
        in[i] = little<float>(bytes, i * 4);
    float c[4] = {0, 0, 0, 1};
    if (format.startsWith("CMYK")) {
        for (int i = 0; i < 3; ++i)
            c[i] = (1 - in[i]) * (1 - in[3]);
        if (channels == 5)
            c[3] = in[4];
    } else {
        if (format.startsWith("HSV"))
            fx::fromHsv(in[0], in[1], in[2], c);
        else
            fx::fromHsl({in[0], in[1], in[2]}, c);
        if (channels == 4)
            c[3] = in[3];
        convert(c, NonLinear, Linear);
    }
    *out = {c[0], c[1], c[2], c[3]};
    return true;
}

// One pixel of a saved colour as straight linear RGBA; false for a format
// outside the usual ones, or a byte count that does not fit it.
bool decodeColour(const QByteArray &format, const QByteArray &bytes, Px *out)
{
    if (decodeModelColour(format, bytes, out))
        return true;
    const bool encoded = format.startsWith("R'G'B'");
    const bool linear = format.startsWith("RGBA ");
    const bool hasAlpha = encoded ? format.startsWith("R'G'B'A ") : linear;
    if (!encoded && !linear)
        return false;
    const QByteArray type = format.mid(format.indexOf(' ') + 1);
    const int channels = hasAlpha ? 4 : 3;
    float c[4] = {0, 0, 0, 1};
    for (int i = 0; i < channels; ++i) {
        if (type == "float" && bytes.size() == channels * 4)
            c[i] = little<float>(bytes, i * 4);
        else if (type == "double" && bytes.size() == channels * 8)
            c[i] = float(little<double>(bytes, i * 8));
        else if (type == "u8" && bytes.size() == channels)
            c[i] = float(uchar(bytes[i])) / 255.0f;
        else if (type == "u16" && bytes.size() == channels * 2)
            c[i] = float(little<quint16>(bytes, i * 2)) / 65535.0f;
        else
            return false;
    }
    if (encoded)
        convert(c, NonLinear, Linear);
    *out = {c[0], c[1], c[2], c[3]};
    return true;
}

bool readArgument(const QByteArray &payload, EffectArgument *arg)
{
    QBuffer buffer;
    buffer.setData(payload);
    buffer.open(QIODevice::ReadOnly);
    DeviceReader in(&buffer);
    arg->name = readName(in);
    arg->type = in.u32();
    switch (arg->type) {
    case ArgInt:
    case ArgEnum:
        arg->number = qint32(in.u32());
        break;
    case ArgUint:
    case ArgBool:
        arg->number = in.u32();
        break;
    case ArgFloat:
        arg->number = std::bit_cast<float>(in.u32());
        break;
    case ArgString:
    case ArgConfig:
        arg->text = readName(in);
        break;
    case ArgColour: {
        const QByteArray format = readName(in);
        if (format.isEmpty())
            return in.ok(); // a null colour: the default stays
        const QByteArray bytes = in.readBytes(in.u32());
        // An unusual format leaves the default; the profile is taken as sRGB.
        arg->hasColour = in.ok() && decodeColour(format, bytes, &arg->colour);
        break;
    }
    default:
        return false;
    }
    return in.ok();
}

// The effect's property list; unknown ids are skipped by their size.
bool readEffectProperties(DeviceReader &in, Effect &effect)
{
    while (true) {
        const quint32 type = in.u32();
        const quint32 size = in.u32();
        if (!in.ok())
            return false;
        if (type == PROP_END)
            return true;
        if (size > MaxPropertySize)
            return false;
        const QByteArray payload = in.readBytes(size);
        if (payload.size() < qsizetype(size))
            return false;
        const quint32 word = payload.size() >= 4 ? qFromBigEndian<quint32>(payload.constData()) : 0;
        switch (type) {
        case PROP_VISIBLE: effect.visible = word != 0; break;
        case PROP_FLOAT_OPACITY: effect.opacity = std::clamp(std::bit_cast<float>(word), 0.0f, 1.0f); break;
        case PROP_MODE: effect.mode = word == 5 ? 19 : word; break; // old overlay is soft light
        case PROP_FILTER_CLIP: effect.clip = word != 0; break;
        case PROP_FILTER_REGION: effect.wholeDrawable = word == 1; break;
        case PROP_FILTER_ARGUMENT: {
            EffectArgument arg;
            if (readArgument(payload, &arg))
                effect.arguments.push_back(std::move(arg));
            else
                qCWarning(XCFPLUGIN) << "XCF: an argument of" << effect.operation << "could not be read";
            break;
        }
        default: break; // the stored blend and composite settings mean nothing here
        }
    }
}

bool readEffect(DeviceReader &in, Document &doc, qint64 offset, Effect &effect)
{
    if (!in.seek(offset))
        return false;
    readString(in); // the name the user gave it
    readString(in); // an icon
    effect.operation = readName(in);
    if (doc.header.version >= OpVersionVersion)
        effect.opVersion = readName(in);
    if (!in.ok() || !readEffectProperties(in, effect))
        return false;
    const qint64 maskOffset = readOffset(in, doc.header);
    if (!in.ok() || maskOffset < 0)
        return false;
    if (maskOffset == 0)
        return true;
    // The selection when the effect was made: a channel record of canvas size.
    if (!in.seek(maskOffset))
        return false;
    effect.maskWidth = in.u32();
    effect.maskHeight = in.u32();
    readString(in);
    Effect channelProperties;
    if (!in.ok() || !readEffectProperties(in, channelProperties))
        return false;
    const qint64 hierarchy = readOffset(in, doc.header);
    if (!in.ok() || hierarchy <= 0)
        return false;
    if (effect.maskWidth != doc.header.width || effect.maskHeight != doc.header.height) {
        effect.maskWidth = effect.maskHeight = 0;
        return true;
    }
    return readLevelTable(in, doc, hierarchy, effect.maskWidth, effect.maskHeight, 1, effect.mask);
}


// --- Rendering -----------------------------------------------------------------

enum class Outcome { Done, TooLarge, Failed };

// Working buffers stay within a fixed share of the canvas and of the pixels
// the file's tiles hold, with a floor for small ones, whatever sizes a layer
// or its effects claim: a lone pixel blurred over a huge canvas is left out.
constexpr qint64 MinBudgetPixels = qint64(1) << 22;
constexpr qint64 BudgetPerCanvasPixel = 4;
constexpr qint64 BudgetPerTilePixel = 4;
// All the effects of a document together touch at most this many buffers' worth,
constexpr qint64 WorkPerBudget = 32;
// and their outputs, all held until the layers are merged, fill at most this many.
constexpr qint64 HeldPerBudget = 2;
// Far more than GIMP users stack; it keeps every grown rectangle within int.
constexpr int MaxEffectsPerLayer = 256;
// Layers this far off the canvas stay off it whatever their effects.
constexpr qint64 MaxLayerOffset = qint64(1) << 30;

QRect layerRect(const Layer &layer)
{
    return QRect(0, 0, int(layer.width), int(layer.height));
}

// Calls fn(index, tile rectangle) for the tiles of a level that meet `area`.
template<typename Fn>
bool forTiles(const Level &level, const QRect &area, Fn fn)
{
    const QRect all(0, 0, int(level.width), int(level.height));
    const QRect part = area & all;
    if (part.isEmpty() || level.empty())
        return true;
    for (int row = part.top() / TileSize; row <= part.bottom() / TileSize; ++row)
        for (int column = part.left() / TileSize; column <= part.right() / TileSize; ++column) {
            const QRect tile = QRect(column * TileSize, row * TileSize, TileSize, TileSize) & all;
            if (!fn(quint32(row) * level.columns + quint32(column), tile, tile & part))
                return false;
        }
    return true;
}

// The layer's stored pixels within the window, straight linear.
Outcome readStored(DeviceReader &in, const Document &doc, const Layer &layer, const fx::Budget &budget,
                   const QRect &window, fx::Buffer &out)
{
    if (!budget.make(out, layerRect(layer), window))
        return Outcome::TooLarge;
    std::vector<uchar> bytes;
    const int bpp = int(layer.image.bpp);
    const bool ok = forTiles(layer.image, out.rect, [&](quint32 index, const QRect &tile, const QRect &part) {
        if (!readTile(in, doc, layer.image, index, bytes))
            return false;
        for (int y = part.top(); y <= part.bottom(); ++y) {
            const qsizetype at = qsizetype(y - tile.y()) * tile.width() + (part.x() - tile.x());
            loadPixels(doc, layer.type, bytes.data() + at * bpp, part.width(), Linear,
                       out.row(y) + (part.x() - out.rect.x()));
        }
        return true;
    });
    return ok ? Outcome::Done : Outcome::Failed;
}

// A pass-through group's input within the window, from what its children make
// of the layers below. Effects that need more of it than is known are not drawn.
Outcome takeComposite(const CompositeBelow &below, QPoint layerAt, const fx::Budget &budget, const QRect &window,
                      fx::Buffer &out)
{
    EffectOutput input;
    if (!below(window.translated(layerAt), budget.pixels, input))
        return Outcome::Failed;
    const QRect held = input.rect.translated(-layerAt);
    const QRect needed = window & input.extent.translated(-layerAt);
    if ((!needed.isEmpty() && !held.contains(needed)) || !budget.make(out, input.extent.translated(-layerAt), window))
        return Outcome::TooLarge;
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y)
        std::copy_n(input.px.data() + qsizetype(y - held.y()) * held.width() + (out.rect.x() - held.x()),
                    out.rect.width(), out.row(y));
    return Outcome::Done;
}

// Mask values of a level (a layer's mask or an effect's selection) over `area`,
// 0 outside the level. `encoded`: 8-bit values on the sRGB curve.
bool readMaskValues(DeviceReader &in, const Document &doc, const Level &level, const QRect &area, bool encoded,
                    std::vector<float> &out)
{
    out.assign(size_t(qint64(area.width()) * area.height()), 0.0f);
    std::vector<uchar> bytes;
    const int bpp = int(level.bpp);
    const auto &curve = tables().toLinear;
    return forTiles(level, area, [&](quint32 index, const QRect &tile, const QRect &part) {
        if (!readTile(in, doc, level, index, bytes))
            return false;
        for (int y = part.top(); y <= part.bottom(); ++y) {
            const uchar *src = bytes.data() + qsizetype((y - tile.y()) * tile.width() + part.x() - tile.x()) * bpp;
            float *dst = out.data() + qsizetype(y - area.y()) * area.width() + (part.x() - area.x());
            if (encoded)
                for (int x = 0; x < part.width(); ++x)
                    dst[x] = curve[src[x]];
            else
                loadMask(doc, src, part.width(), dst);
        }
        return true;
    });
}

// The selection an effect was made with, in layer coordinates; empty when
// there was none (all zero), which means the whole layer.
struct Selection
{
    QRect rect; // where the values are; nothing outside
    QRect box;  // the bounding box of what is selected
    std::vector<float> values;
    bool active() const { return !values.empty(); }
    float at(int x, int y) const
    {
        return rect.contains(x, y) ? values[size_t(qsizetype(y - rect.y()) * rect.width() + (x - rect.x()))] : 0.0f;
    }
};

bool readSelection(DeviceReader &in, const Document &doc, const Effect &effect, QPoint layerAt, Selection &out)
{
    if (effect.mask.empty())
        return true;
    const QRect canvas(0, 0, int(effect.maskWidth), int(effect.maskHeight));
    const bool encoded = encodingOf(doc.header.precision) == Encoding::U8 && !isLinear(doc.header.precision);
    std::vector<float> values;
    if (!readMaskValues(in, doc, effect.mask, canvas, encoded, values))
        return false;
    int x0 = canvas.width(), y0 = canvas.height(), x1 = -1, y1 = -1;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            if (values[size_t(qsizetype(y) * canvas.width() + x)] > 0.0f) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    if (x1 < 0)
        return true;
    out.rect = canvas.translated(-layerAt);
    out.values = std::move(values);
    out.box = QRect(QPoint(x0, y0), QPoint(x1, y1)).translated(-layerAt);
    return true;
}

// How an effect's output l is mixed into its input b: by its opacity, the
// selection and its mode; Replace mixes premultiplied linear colour.
bool mixEffect(const Effect &effect, const fx::Buffer &b, const fx::Buffer &l, const Selection &selection,
               bool lockAlpha, const QRect &window, const fx::Budget &budget, fx::Buffer &out)
{
    const bool replace = effect.mode == ReplaceMode;
    if (replace && effect.opacity >= 1.0f && !selection.active() && !lockAlpha) {
        out = l;
        return true;
    }
    if (!budget.make(out, b.extent | l.extent, window))
        return false;
    Layer modeOf;
    modeOf.mode = effect.mode;
    const Op op = resolveOp(modeOf);
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            Px bp = b.at(x, y);
            Px lp = l.at(x, y);
            const float k = effect.opacity * (selection.active() ? selection.at(x, y) : 1.0f);
            Px &o = row[x - out.rect.x()];
            if (replace) {
                const float alpha = bp.a + (lp.a - bp.a) * k;
                const float r = alpha > 0.0f ? k * lp.a / alpha : k;
                o = {bp.r + (lp.r - bp.r) * r, bp.g + (lp.g - bp.g) * r, bp.b + (lp.b - bp.b) * r, alpha};
            } else {
                convert(&bp.r, Linear, op.space);
                convert(&lp.r, Linear, op.space);
                compositePixel(op, bp, lp, lp.a * k);
                convert(&bp.r, op.space, Linear);
                o = bp;
            }
            if (lockAlpha)
                o.a = b.at(x, y).a;
        }
    }
    return true;
}

} // namespace

bool readEffects(DeviceReader &in, Document &doc, Layer &layer)
{
    if (doc.header.version < FirstEffectVersion)
        return true;
    QList<qint64> offsets;
    QSet<qint64> seen;
    while (true) {
        const qint64 offset = readOffset(in, doc.header);
        if (!in.ok() || offset < 0)
            return false;
        if (offset == 0)
            break;
        // Each record is read once, so a list that repeats one costs nothing.
        if (!seen.contains(offset))
            offsets.append(offset);
        seen.insert(offset);
    }
    if (!layer.visible)
        return true;
    for (qint64 offset : offsets) {
        if (const auto known = doc.effectRecords.constFind(offset); known != doc.effectRecords.cend()) {
            if (*known)
                layer.effects.push_back(*known);
            continue;
        }
        auto effect = std::make_shared<Effect>();
        const bool read = readEffect(in, doc, offset, *effect);
        doc.effectRecords.insert(offset, read ? effect : nullptr);
        if (read) {
            layer.effects.push_back(std::move(effect));
            continue;
        }
        // As GIMP does, a record that cannot be read costs only that effect.
        if (in.status() != DeviceReader::Ok && in.status() != DeviceReader::Truncated)
            return false;
        in.clearTruncation();
        qCWarning(XCFPLUGIN) << "XCF: a layer effect could not be read";
    }
    return true;
}

} // namespace pixo::xcf

namespace pixo::xcf {

namespace {

void skip(const QByteArray &operation, QStringList &skipped)
{
    const QString name = QString::fromUtf8(operation.isEmpty() ? QByteArray("(unnamed)") : operation);
    if (skipped.contains(name))
        return;
    qCWarning(XCFPLUGIN) << "XCF: the layer effect" << name << "is not rendered";
    skipped.append(name);
}

// Effects GIMP itself leaves out when it loads them: an operation of another
// version than the one it runs (all those drawn here are at 0:0 but
// exposure, at 1:0), and operations that do nothing to the pixels.
bool droppedByGimp(const Effect &effect)
{
    if (effect.operation == "gegl:nop" || effect.operation == "gegl:gegl")
        return true;
    const QByteArray version = effect.operation == "gegl:exposure" ? "1:0" : "0:0";
    if (!effect.opVersion.isEmpty() && effect.opVersion != version) {
        qCDebug(XCFPLUGIN) << "XCF: GIMP leaves out" << effect.operation << "of version" << effect.opVersion;
        return true;
    }
    return false;
}

// The layer's stored pixels through its effects, bottom of the stack first.
// What each step of the stack must hold so that `window` of its output is
// all there: the input first.
std::vector<QRect> stepWindows(const std::vector<const Effect *> &stack, const QRect &window)
{
    std::vector<QRect> windows(stack.size() + 1);
    windows.back() = window;
    for (size_t k = stack.size(); k-- > 0;)
        windows[k] = fx::neededInput(stack[k]->operation, fx::Arguments{*stack[k]}, windows[k + 1]) | windows[k + 1];
    return windows;
}

// The layer's stored pixels through its effects, bottom of the stack first,
// over `window` (layer coordinates); the budget follows the canvas and the tiles. `given`:
// what the first effect's input covers.
Outcome runEffects(DeviceReader &in, const Document &doc, const Layer &layer, const std::vector<const Effect *> &stack,
                   const QRect &canvas, const QRect &window, const CompositeBelow &below, EffectsRun &run,
                   fx::Buffer &current, QRect &given)
{
    const qint64 tilePixels = qint64(doc.tiles.size()) * TileSize * TileSize;
    const fx::Budget budget{std::max(MinBudgetPixels, std::min(BudgetPerCanvasPixel * canvas.width() * canvas.height(),
                                                               BudgetPerTilePixel * tilePixels))};
    if (run.workLeft < 0)
        run.workLeft = WorkPerBudget * budget.pixels;
    if (run.heldLeft < 0)
        run.heldLeft = HeldPerBudget * budget.pixels;
    const std::vector<QRect> windows = stepWindows(stack, window);
    const QPoint layerAt(layer.x, layer.y);
    // The composite under a pass-through group is a merge of the canvas: it
    // counts as a whole buffer, so that a document holds few of them.
    if (below && budget.pixels > run.workLeft)
        return Outcome::TooLarge;
    if (below)
        run.workLeft -= budget.pixels;
    const Outcome input = below ? takeComposite(below, layerAt, budget, windows[0], current)
                                : readStored(in, doc, layer, budget, windows[0], current);
    if (input != Outcome::Done)
        return input;
    budget.made = 0;
    given = current.extent;
    for (size_t k = 0; k < stack.size(); ++k) {
        const Effect &effect = *stack[k];
        const fx::Arguments args{effect};
        // The input, the selection decoded at canvas size, and the settings parsed.
        qint64 work = fx::operationWork(effect.operation, args, current.rect) + 1
            + (effect.mask.empty() ? 0 : qint64(effect.maskWidth) * effect.maskHeight);
        for (const EffectArgument &a : effect.arguments)
            work += a.text.size();
        if (work > run.workLeft) {
            skip(effect.operation, run.skipped);
            continue;
        }
        run.workLeft -= work;
        Selection selection;
        if (!readSelection(in, doc, effect, layerAt, selection))
            return Outcome::Failed;
        const QRect area = selection.active() ? selection.box & layerRect(layer) : layerRect(layer);
        const QPoint origin = selection.active() && !effect.wholeDrawable ? area.topLeft() : QPoint();
        fx::Buffer output;
        bool done;
        if (fx::isPointOperation(effect.operation)) {
            output = current;
            done = fx::pointOperation(effect.operation, args, output);
        } else {
            done = fx::spatialOperation(effect.operation, args, current, windows[k + 1], origin, budget, output);
        }
        if (!done) {
            skip(effect.operation, run.skipped);
            continue;
        }
        // Groups always grow; layers may have their effect cut to the filter
        // area, and always do when locked in position.
        if ((effect.clip || layer.lockPosition) && !layer.group) {
            fx::Buffer cut;
            if (!budget.make(cut, output.extent & area, windows[k + 1]))
                return Outcome::TooLarge;
            for (int y = cut.rect.top(); y <= cut.rect.bottom(); ++y)
                for (int x = cut.rect.left(); x <= cut.rect.right(); ++x)
                    cut.row(y)[x - cut.rect.x()] = output.at(x, y);
            output = std::move(cut);
        }
        fx::Buffer mixed;
        const bool lockAlpha = layer.lockAlpha && (layer.type == RGBA_GIMAGE || layer.type == GRAYA_GIMAGE
                                                   || layer.type == INDEXEDA_GIMAGE);
        if (!mixEffect(effect, current, output, selection, lockAlpha, windows[k + 1], budget, mixed))
            return Outcome::TooLarge;
        current = std::move(mixed);
        // What the operation's buffers came to, past what its input promised.
        run.workLeft -= std::exchange(budget.made, 0);
    }
    return Outcome::Done;
}

// The layer's visible effects that are drawn, bottom of the stack first; the
// others are named in `skipped` when it is given.
std::vector<const Effect *> drawnEffects(const Layer &layer, QStringList *skipped)
{
    std::vector<const Effect *> stack;
    for (const auto &stored : layer.effects) {
        const Effect &effect = *stored;
        if (!effect.visible || effect.opacity <= 0.0f || droppedByGimp(effect))
            continue;
        const fx::Arguments args{effect};
        if (stack.size() >= size_t(MaxEffectsPerLayer)
            || !(fx::isPointOperation(effect.operation) || fx::isSpatialOperation(effect.operation, args))) {
            if (skipped)
                skip(effect.operation, *skipped);
        } else {
            stack.push_back(&effect);
        }
    }
    // Stored top first; the pixels go through the bottom one first.
    std::reverse(stack.begin(), stack.end());
    return stack;
}

} // namespace

QRect effectsInput(const Layer &layer, const QRect &window)
{
    const QPoint layerAt(layer.x, layer.y);
    return stepWindows(drawnEffects(layer, nullptr), window.translated(-layerAt)).front().translated(layerAt);
}

std::optional<EffectOutput> renderEffects(DeviceReader &in, const Document &doc, const Layer &layer,
                                          const QRect &window, const CompositeBelow &below, EffectsRun &run, bool &ok)
{
    ok = true;
    const std::vector<const Effect *> stack = drawnEffects(layer, &run.skipped);
    if (stack.empty() || std::abs(qint64(layer.x)) > MaxLayerOffset || std::abs(qint64(layer.y)) > MaxLayerOffset)
        return std::nullopt;
    const QRect canvas(-layer.x, -layer.y, int(doc.header.width), int(doc.header.height));
    const QRect wanted = window.translated(-layer.x, -layer.y) | canvas;
    fx::Buffer result;
    QRect given;
    Outcome outcome = runEffects(in, doc, layer, stack, canvas, wanted, below, run, result, given);
    // More than the canvas serves pass-through groups above; the canvas alone may still fit.
    if (outcome == Outcome::TooLarge && wanted != canvas)
        outcome = runEffects(in, doc, layer, stack, canvas, canvas, below, run, result, given);
    if (outcome == Outcome::Failed) {
        ok = false;
        return std::nullopt;
    }
    if (outcome == Outcome::Done && qint64(result.px.size()) > run.heldLeft)
        outcome = Outcome::TooLarge;
    if (outcome == Outcome::TooLarge) {
        for (const Effect *effect : stack)
            skip(effect->operation, run.skipped);
        return std::nullopt;
    }
    run.heldLeft -= qint64(result.px.size());
    // A grey image's layers stay grey: the effects' colour becomes its luminance.
    if (doc.header.baseType == 1)
        for (Px &p : result.px)
            p.r = p.g = p.b = fx::luminance(p);
    EffectOutput out;
    out.rect = result.rect.translated(layer.x, layer.y);
    out.extent = result.extent.translated(layer.x, layer.y);
    out.grows = result.extent != given;
    out.px = std::move(result.px);
    if (layer.hasMask && layer.applyMask) {
        // The layer mask keeps the layer's own rectangle: growth outside it is hidden.
        if (!readMaskValues(in, doc, layer.mask, result.rect, false, out.mask)) {
            ok = false;
            return std::nullopt;
        }
    }
    return out;
}

} // namespace pixo::xcf
