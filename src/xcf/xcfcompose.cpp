// Flattening as GIMP 3 renders a document: the layer tree, each layer
// composited by its mode (xcfmodes.cpp) in float with straight alpha. The
// canvas is merged in bands of one tile row, so that working memory is a band
// and a few tiles whatever the layers' sizes.
#include "xcfeffects.h"
#include "xcfformat.h"
#include "xcfmodes.h"

#include "imageio.h"
#include "sequence.h"

#include <QColorSpace>
#include <QFloat16>
#include <QHash>
#include <QScopeGuard>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace pixo::xcf {

namespace {

// --- Layer pixels --------------------------------------------------------

template<Encoding E>
inline float channelValue(const uchar *p)
{
    if constexpr (E == Encoding::U8)
        return float(p[0]) / 255.0f;
    else if constexpr (E == Encoding::U16)
        return float(qFromBigEndian<quint16>(p)) / 65535.0f;
    else if constexpr (E == Encoding::U32)
        return float(double(qFromBigEndian<quint32>(p)) / 4294967295.0);
    else if constexpr (E == Encoding::Half) {
        const quint16 bits = qFromBigEndian<quint16>(p);
        qfloat16 h;
        std::memcpy(static_cast<void *>(&h), &bits, sizeof(h));
        return float(h);
    } else if constexpr (E == Encoding::Float) {
        return std::bit_cast<float>(qFromBigEndian<quint32>(p));
    } else {
        return float(std::bit_cast<double>(qFromBigEndian<quint64>(p)));
    }
}

template<Encoding E>
constexpr int bytesOf = E == Encoding::U8 ? 1
    : E == Encoding::U16 || E == Encoding::Half ? 2
    : E == Encoding::Double                     ? 8
                                                : 4;

template<Encoding E>
void loadChannels(const uchar *src, int n, int channels, Px *out)
{
    constexpr int bytes = bytesOf<E>;
    for (int k = 0; k < n; ++k, src += channels * bytes) {
        Px &p = out[k];
        if (channels >= 3) {
            p.r = channelValue<E>(src);
            p.g = channelValue<E>(src + bytes);
            p.b = channelValue<E>(src + 2 * bytes);
            p.a = channels == 4 ? channelValue<E>(src + 3 * bytes) : 1.0f;
        } else {
            p.r = p.g = p.b = channelValue<E>(src);
            p.a = channels == 2 ? channelValue<E>(src + bytes) : 1.0f;
        }
    }
}

} // namespace

// n pixels of a tile row as straight float colour in `target`.
void loadPixels(const Document &doc, quint32 type, const uchar *src, int n, Space target, Px *out)
{
    const int channels = int(typeChannels[type]);
    const Tables &t = tables();
    if (type == INDEXED_GIMAGE || type == INDEXEDA_GIMAGE) {
        // Colour maps are 8-bit sRGB.
        const float *lut = target == Linear ? t.toLinear.data() : t.unit.data();
        const qsizetype colors = doc.palette.size();
        for (int k = 0; k < n; ++k, src += channels) {
            const QRgb c = src[0] < colors ? doc.palette[src[0]] : qRgb(0, 0, 0);
            out[k] = {lut[qRed(c)], lut[qGreen(c)], lut[qBlue(c)], channels == 2 ? t.unit[src[1]] : 1.0f};
        }
        return;
    }
    const quint32 precision = doc.header.precision;
    const Space data = isLinear(precision) ? Linear : NonLinear;
    const Encoding e = encodingOf(precision);
    if (e == Encoding::U8) {
        const float *lut = target == data || target == AutoSpace ? t.unit.data()
            : data == NonLinear                                  ? t.toLinear.data()
                                                                 : t.toEncoded.data();
        for (int k = 0; k < n; ++k, src += channels) {
            Px &p = out[k];
            if (channels >= 3) {
                p = {lut[src[0]], lut[src[1]], lut[src[2]], channels == 4 ? t.unit[src[3]] : 1.0f};
            } else {
                p.r = p.g = p.b = lut[src[0]];
                p.a = channels == 2 ? t.unit[src[1]] : 1.0f;
            }
        }
        return;
    }
    switch (e) {
    case Encoding::U16: loadChannels<Encoding::U16>(src, n, channels, out); break;
    case Encoding::U32: loadChannels<Encoding::U32>(src, n, channels, out); break;
    case Encoding::Half: loadChannels<Encoding::Half>(src, n, channels, out); break;
    case Encoding::Double: loadChannels<Encoding::Double>(src, n, channels, out); break;
    default: loadChannels<Encoding::Float>(src, n, channels, out); break;
    }
    if (target != data && target != AutoSpace)
        convertPixels(out, n, data, target);
}

template<Encoding E>
void loadValues(const uchar *src, int n, float *out)
{
    constexpr int bytes = bytesOf<E>;
    for (int k = 0; k < n; ++k)
        out[k] = channelValue<E>(src + bytes * k);
}

// n mask values of a tile row: linear, no curve.
void loadMask(const Document &doc, const uchar *src, int n, float *out)
{
    switch (encodingOf(doc.header.precision)) {
    case Encoding::U8: loadValues<Encoding::U8>(src, n, out); break;
    case Encoding::U16: loadValues<Encoding::U16>(src, n, out); break;
    case Encoding::U32: loadValues<Encoding::U32>(src, n, out); break;
    case Encoding::Half: loadValues<Encoding::Half>(src, n, out); break;
    case Encoding::Float: loadValues<Encoding::Float>(src, n, out); break;
    case Encoding::Double: loadValues<Encoding::Double>(src, n, out); break;
    }
}

namespace {

// --- The layer tree -------------------------------------------------------

struct Node
{
    const Layer *layer = nullptr;
    Op op;
    std::vector<int> children; // top first
    // A pass-through group with a visible layer (through the pass-through
    // groups in it) that keeps nothing of what lies below it: clip to layer,
    // intersection. The group then mixes its children with nothing rather
    // than with the backdrop.
    bool excludesBackdrop = false;
};

struct Tree
{
    std::vector<Node> nodes;
    std::vector<int> top; // top first
};

// Groups are found by the stored item paths: a layer belongs to the group whose
// path is its own without the last index. Items at the top store no path: theirs
// is their place among the top items. Files without paths are flat.
Tree buildTree(const Document &doc)
{
    Tree tree;
    tree.nodes.resize(doc.layers.size());
    QHash<QList<quint32>, int> byPath;
    quint32 topIndex = 0;
    for (size_t i = 0; i < doc.layers.size(); ++i) {
        const Layer &layer = doc.layers[i];
        Node &node = tree.nodes[i];
        node.layer = &layer;
        node.op = resolveOp(layer);
        const QList<quint32> path = layer.path.isEmpty() ? QList<quint32>{topIndex++} : layer.path;
        byPath.insert(path, int(i));
        const auto parent = path.size() > 1 ? byPath.constFind(path.first(path.size() - 1)) : byPath.constEnd();
        if (parent != byPath.constEnd() && doc.layers[size_t(*parent)].group)
            tree.nodes[size_t(*parent)].children.push_back(int(i));
        else
            tree.top.push_back(int(i));
    }
    // A group comes before its layers in the file: from the last item up,
    // every group's layers are known before the group.
    for (size_t i = tree.nodes.size(); i-- > 0;) {
        Node &node = tree.nodes[i];
        if (!node.layer->group || node.op.mode != PassThrough)
            continue;
        for (int c : node.children) {
            const Node &child = tree.nodes[size_t(c)];
            const bool passing = child.layer->group && child.op.mode == PassThrough;
            if (child.layer->visible && (passing ? child.excludesBackdrop
                                                 : child.op.compositeMode == ClipToLayer
                                                       || child.op.compositeMode == Intersection))
                node.excludesBackdrop = true;
        }
    }
    return tree;
}

// --- Merging, band by band -----------------------------------------------

constexpr int BandHeight = TileSize;
// Pass-through groups within pass-through groups; GIMP documents nest far less.
constexpr int MaxPassThroughDepth = 32;

struct Band
{
    int y = 0;
    int height = 0;
    int width = 0;
    Space space = Linear;
    // The space of each tile-wide column of the band. A layer converts only
    // the columns it meets: a document of many small layers on a wide canvas
    // then costs its layers' area, not that area times the canvas.
    std::vector<Space> columns;
    // Columns no layer has met since the band began: transparent black in
    // every space, converted and stored as such without a look at each pixel,
    // so that the empty parts of a large canvas cost little.
    std::vector<char> blank;
    std::vector<Px> px;
    // Counts the changes to the band's pixels.
    quint64 version = 0;
    Px *row(int y0) { return px.data() + qsizetype(y0 - y) * width; }
    void touch() { ++version; }
    // A new space for all the band without converting it (its bottom layer).
    void relabel(Space to)
    {
        space = to;
        std::fill(columns.begin(), columns.end(), to);
    }
    void markWritten(qint64 x0, qint64 x1)
    {
        touch();
        for (qint64 c = x0 / TileSize; c * TileSize < x1; ++c)
            blank[size_t(c)] = false;
    }
    // Calls fn(x0, x1, blank) for each run of columns that are all blank or all not.
    template<typename Fn>
    void forEachRun(Fn fn) const
    {
        for (size_t c = 0; c < blank.size();) {
            size_t end = c + 1;
            while (end < blank.size() && blank[end] == blank[c])
                ++end;
            fn(int(c) * TileSize, std::min(int(end) * TileSize, width), bool(blank[c]));
            c = end;
        }
    }
};

// Brings the band's columns from x0 to x1 (all by default) into `to`; the
// others follow when they are needed.
void convertBand(Band &band, Space to, qint64 x0 = 0, qint64 x1 = -1)
{
    if (to == AutoSpace)
        return;
    if (x1 < 0)
        x1 = band.width;
    for (qint64 c = x0 / TileSize; c * TileSize < x1; ++c) {
        Space &from = band.columns[size_t(c)];
        if (from == to || band.blank[size_t(c)]) {
            from = to;
            continue;
        }
        const int first = int(c * TileSize), n = std::min(TileSize, band.width - first);
        band.touch();
        for (int y = band.y; y < band.y + band.height; ++y)
            convertPixels(band.row(y) + first, n, from, to);
        from = to;
    }
    band.space = to;
}

// Memory for the backdrops that pass-through groups keep, shared by the
// workers: a band takes its share before it starts, or waits for it. The
// total is what one worker alone needs, and one band more. Buffers go back
// to a spare list that every worker draws on, so that memory one worker
// let go of serves the next instead of staying with that worker.
class BackdropBudget
{
public:
    explicit BackdropBudget(qint64 total)
        : m_left(total)
        , m_total(total)
    {
    }
    void take(qint64 n)
    {
        std::unique_lock lock(m_mutex);
        m_freed.wait(lock, [&] { return m_left >= n; });
        m_left -= n;
    }
    void give(qint64 n)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_left += n;
        }
        m_freed.notify_all();
    }
    std::vector<Px> buffer(size_t n)
    {
        const std::lock_guard lock(m_mutex);
        auto best = m_spare.end();
        for (auto it = m_spare.begin(); it != m_spare.end(); ++it)
            if (it->capacity() >= n && (best == m_spare.end() || it->capacity() < best->capacity()))
                best = it;
        std::vector<Px> b;
        if (best != m_spare.end()) {
            b = std::move(*best);
            m_spareBytes -= qint64(b.capacity() * sizeof(Px));
            m_spare.erase(best);
        }
        b.resize(n);
        return b;
    }
    void recycle(std::vector<Px> &&b)
    {
        const std::lock_guard lock(m_mutex);
        const qint64 bytes = qint64(b.capacity() * sizeof(Px));
        if (m_spareBytes + bytes > m_total)
            return;
        m_spareBytes += bytes;
        m_spare.push_back(std::move(b));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    qint64 m_left;
    const qint64 m_total;
    std::vector<std::vector<Px>> m_spare;
    qint64 m_spareBytes = 0;
};

// Band columns x0 to x0 + width as they were, in their space at the time.
struct Backdrop
{
    BackdropBudget &budget;
    quint64 version;
    Space space;
    qint64 x0;
    qsizetype width;
    std::vector<Px> px;
    ~Backdrop() { budget.recycle(std::move(px)); }
};

struct Span;
enum class RowKind;
using Effects = std::vector<std::optional<EffectOutput>>;

// One worker's merging: a band at a time, with buffers of its own.
struct Merger
{
    Merger(TileReader &tiles, const Document &doc, const Tree &tree, const Effects &effects, BackdropBudget &budget,
           int width)
        : tiles(tiles)
        , doc(doc)
        , tree(tree)
        , effects(effects)
        , budget(budget)
    {
        band.width = width;
        band.columns.resize(size_t((width + TileSize - 1) / TileSize));
        band.blank.resize(band.columns.size());
    }

    TileReader &tiles;
    const Document &doc;
    const Tree &tree;
    // Layers drawn with their effects, by index (xcfeffects.cpp).
    const Effects &effects;
    BackdropBudget &budget;
    Band band;
    TileReader::Cursor cursor;
    std::vector<uchar> tileBytes, maskBytes;
    std::vector<Px> pixels;
    std::vector<float> maskRow;
    std::vector<Twister> twisters;
    // The backdrops that the enclosing pass-through groups mix back, innermost last.
    std::vector<std::shared_ptr<const Backdrop>> backdrops;
    int passThroughDepth = 0;
    // Set when the merge stops where this pass-through group's children are
    // done, keeping the band there in `captured`: its effects' input.
    const Node *captureAt = nullptr;
    EffectOutput *captured = nullptr;
    bool stopped = false;

    void startBand(int y, int height);
    bool merge(int y, int height);
    bool tint(const Channel &channel);
    qint64 backdropNeed(const std::vector<int> &items, int depth, bool fresh) const;
    bool stack(const std::vector<int> &items, bool &empty);
    bool layer(const Node &node, bool lastNode);
    bool shownMask(const Node &node, bool lastNode);
    bool passThrough(const Node &node, bool &empty);
    void keepBand();
    void replaceBy(const Node &node, const EffectOutput &fx);
    void clearOutside(const Span &span);
    std::shared_ptr<const Backdrop> saveBackdrop(qint64 x0, qint64 x1);
    void groupColumns(const Node &node, int depth, qint64 &x0, qint64 &x1) const;
    void mixedColumns(const Node &node, int depth, qint64 &x0, qint64 &x1) const;
    bool maskOver(const Layer &layer, std::vector<float> &out);
    const EffectOutput *effectsOf(const Node &node) const
    {
        const auto &fx = effects[size_t(&node - tree.nodes.data())];
        return fx ? &*fx : nullptr;
    }
    Span spanOf(const Node &node) const;
    Span inBand(const QRect &r) const;
    void effectRows(const EffectOutput &fx, const Span &span, RowKind kind, const Op &op, Space space);
};

// The part of a layer inside the canvas and the band, in canvas coordinates.
struct Span
{
    qint64 x0, x1, y0, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Span spanOf(const Layer &layer, const Band &band)
{
    return {std::max<qint64>(layer.x, 0), std::min<qint64>(qint64(layer.x) + layer.width, band.width),
            std::max<qint64>(layer.y, band.y), std::min<qint64>(qint64(layer.y) + layer.height, band.y + band.height)};
}

// One tile of a layer where it meets a span: its index, its place and width in
// the canvas, and the part of it inside the span.
struct TilePart
{
    quint32 index;
    qint64 tx, ty;
    int tileWidth;
    qint64 x0, x1, y0, y1;
    // Offset of canvas pixel (x0, y) in the tile's pixels.
    qsizetype at(qint64 y) const { return qsizetype((y - ty) * tileWidth + (x0 - tx)); }
};

// Calls fn(part) for every tile of the layer that meets the span, row by row;
// the tiles outside it are never read.
template<typename Fn>
bool forEachTile(const Layer &layer, const Span &span, Fn fn)
{
    const quint32 columns = (layer.width + TileSize - 1) / TileSize;
    const quint32 col0 = quint32((span.x0 - layer.x) / TileSize), col1 = quint32((span.x1 - 1 - layer.x) / TileSize);
    const quint32 row0 = quint32((span.y0 - layer.y) / TileSize), row1 = quint32((span.y1 - 1 - layer.y) / TileSize);
    for (quint32 tr = row0; tr <= row1; ++tr) {
        for (quint32 tc = col0; tc <= col1; ++tc) {
            TilePart p;
            p.index = tr * columns + tc;
            p.tx = qint64(layer.x) + qint64(tc) * TileSize;
            p.ty = qint64(layer.y) + qint64(tr) * TileSize;
            p.tileWidth = int(std::min<quint32>(TileSize, layer.width - tc * TileSize));
            p.x0 = std::max(span.x0, p.tx);
            p.x1 = std::min(span.x1, p.tx + p.tileWidth);
            p.y0 = std::max(span.y0, p.ty);
            p.y1 = std::min<qint64>(span.y1, p.ty + TileSize);
            if (p.x1 > p.x0 && p.y1 > p.y0 && !fn(p))
                return false;
        }
    }
    return true;
}

// How one row of layer pixels meets the band.
enum class RowKind { Normal, Dissolve, Bottom, General };

// Normal mode in union: the one formula worth its own loop.
inline void normalPixel(const Px &l, float a, Px &b)
{
    if (a <= 0.0f)
        return;
    if (a >= 1.0f) {
        b = {l.r, l.g, l.b, 1.0f};
        return;
    }
    const float alpha = a + b.a - a * b.a;
    const float r = a / alpha, q = 1.0f - r;
    b = {l.r * r + b.r * q, l.g * r + b.g * q, l.b * r + b.b * q, alpha};
}

// normalPixel over a row. With SSE2, four pixels at a time go through its
// steps as registers of reds, greens, blues and alphas, clear and opaque
// pixels chosen rather than jumped over.
void normalRow(const Px *l, const float *mask, float opacity, int n, Px *b)
{
    int k = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    for (; k + 4 <= n; k += 4) {
        const Lanes lv = loadLanes(l + k), bv = loadLanes(b + k);
        const __m128 a = _mm_mul_ps(_mm_mul_ps(lv.a, _mm_set1_ps(opacity)), _mm_loadu_ps(mask + k));
        const __m128 alpha = _mm_sub_ps(_mm_add_ps(a, bv.a), _mm_mul_ps(a, bv.a));
        const __m128 r = _mm_div_ps(a, alpha), q = _mm_sub_ps(one, r);
        const __m128 clear = _mm_cmple_ps(a, zero), opaque = _mm_cmpge_ps(a, one);
        const auto mixed = [&](__m128 lc, __m128 bc) {
            const __m128 v = _mm_add_ps(_mm_mul_ps(lc, r), _mm_mul_ps(bc, q));
            return choose(clear, bc, choose(opaque, lc, v));
        };
        const __m128 na = choose(clear, bv.a, choose(opaque, one, alpha));
        storeLanes({mixed(lv.r, bv.r), mixed(lv.g, bv.g), mixed(lv.b, bv.b), na}, b + k);
    }
#endif
    for (; k < n; ++k)
        normalPixel(l[k], l[k].a * opacity * mask[k], b[k]);
}

void compositeRow(RowKind kind, const Op &op, const Px *l, const float *mask, int n, Px *b, Twister *twister)
{
    switch (kind) {
    case RowKind::Normal:
        normalRow(l, mask, op.opacity, n, b);
        return;
    case RowKind::Dissolve: {
        // Each pixel takes the layer whole or the backdrop, by the pattern.
        const bool keepsAlpha = op.compositeMode == Union || op.compositeMode == ClipToLayer;
        const bool keepsBackdrop = op.compositeMode == Union || op.compositeMode == ClipToBackdrop;
        for (int k = 0; k < n; ++k) {
            const float v = l[k].a * op.opacity * 255.0f * mask[k];
            if (float(twister->below255()) >= v) {
                if (!keepsBackdrop)
                    b[k].a = 0.0f;
            } else {
                b[k] = {l[k].r, l[k].g, l[k].b, keepsAlpha ? 1.0f : b[k].a};
            }
        }
        return;
    }
    case RowKind::Bottom:
        for (int k = 0; k < n; ++k)
            b[k] = {l[k].r, l[k].g, l[k].b, l[k].a * op.opacity * mask[k]};
        return;
    case RowKind::General:
        compositePixels(op, b, l, mask, n);
        return;
    }
}

bool Merger::layer(const Node &node, bool lastNode)
{
    const Layer &layer = *node.layer;
    if (layer.showMask && layer.hasMask)
        return shownMask(node, lastNode);
    Op op = node.op;
    const EffectOutput *fx = effectsOf(node);
    const Span span = spanOf(node);
    const bool masked = layer.hasMask && layer.applyMask;
    // No tiles or a mask that hides all: nothing to composite.
    const bool nothing = span.empty() || (layer.image.empty() && !fx) || op.opacity <= 0.0f || (masked && layer.mask.empty());
    if (!lastNode && (op.compositeMode == ClipToLayer || op.compositeMode == Intersection))
        clearOutside(nothing ? Span{0, 0, 0, 0} : span);
    if (nothing)
        return true;
    const bool dissolve = op.mode == Dissolve;
    if (lastNode) {
        // The bottom of a stack shows as it is, whatever its mode; dissolve
        // keeps its pattern over nothing.
        band.relabel(op.space == AutoSpace ? band.space : op.space);
        if (dissolve)
            op.compositeMode = Union;
    } else {
        convertBand(band, op.space, span.x0, span.x1);
    }
    band.markWritten(span.x0, span.x1);
    const RowKind kind = dissolve ? RowKind::Dissolve
        : lastNode                ? RowKind::Bottom
        : op.compositeMode == Union && (op.mode == Normal || op.mode == NormalLegacy) ? RowKind::Normal
                                                                                    : RowKind::General;
    if (dissolve) {
        // The pattern runs from x = 0 of each canvas row.
        twisters.resize(size_t(band.height));
        for (qint64 y = span.y0; y < span.y1; ++y) {
            Twister &t = twisters[size_t(y - band.y)];
            t.seed(dissolveSeeds()[size_t(y % 4096)]);
            for (qint64 x = 0; x < span.x0; ++x)
                t.next();
        }
    }
    op.layerInBlendSpace = kind == RowKind::General && !op.legacy && op.compositeMode == ClipToBackdrop
        && op.blend != AutoSpace && op.blend != Lab && op.blend != op.space && op.mode != ColorErase
        && op.mode != Erase && op.mode != Merge && op.mode != Split;
    const Space loadSpace = op.layerInBlendSpace ? op.blend : band.space;
    if (fx) {
        effectRows(*fx, span, kind, op, loadSpace);
        return true;
    }
    const int bpp = int(layer.image.bpp);
    const int maskBpp = bpp / int(typeChannels[layer.type]);
    return forEachTile(layer, span, [&](const TilePart &part) {
        if (!tiles.read(cursor, layer.image, part.index, tileBytes))
            return false;
        if (masked && !tiles.read(cursor, layer.mask, part.index, maskBytes))
            return false;
        const int n = int(part.x1 - part.x0);
        pixels.resize(size_t(n));
        maskRow.assign(size_t(n), 1.0f);
        for (qint64 y = part.y0; y < part.y1; ++y) {
            loadPixels(doc, layer.type, tileBytes.data() + part.at(y) * bpp, n, loadSpace, pixels.data());
            if (masked)
                loadMask(doc, maskBytes.data() + part.at(y) * maskBpp, n, maskRow.data());
            compositeRow(kind, op, pixels.data(), maskRow.data(), n, band.row(int(y)) + part.x0,
                         dissolve ? &twisters[size_t(y - band.y)] : nullptr);
        }
        return true;
    });
}

Span Merger::spanOf(const Node &node) const
{
    const EffectOutput *fx = effectsOf(node);
    return fx ? inBand(fx->rect) : xcf::spanOf(*node.layer, band);
}

// The part of a rectangle of the canvas inside the band.
Span Merger::inBand(const QRect &r) const
{
    return {std::max<qint64>(r.x(), 0), std::min<qint64>(qint64(r.x()) + r.width(), band.width),
            std::max<qint64>(r.y(), band.y), std::min<qint64>(qint64(r.y()) + r.height(), band.y + band.height)};
}

// A layer drawn with its effects: its rows come from the rendered pixels.
void Merger::effectRows(const EffectOutput &fx, const Span &span, RowKind kind, const Op &op, Space space)
{
    const int n = int(span.x1 - span.x0);
    pixels.resize(size_t(n));
    maskRow.assign(size_t(n), 1.0f);
    for (qint64 y = span.y0; y < span.y1; ++y) {
        const qsizetype at = qsizetype(y - fx.rect.y()) * fx.rect.width() + qsizetype(span.x0 - fx.rect.x());
        convertPixels(fx.px.data() + at, pixels.data(), n, Linear, space);
        if (!fx.mask.empty())
            std::copy_n(fx.mask.data() + at, n, maskRow.begin());
        compositeRow(kind, op, pixels.data(), maskRow.data(), n, band.row(int(y)) + span.x0,
                     op.mode == Dissolve ? &twisters[size_t(y - band.y)] : nullptr);
    }
}

// A layer saved while its mask was shown: GIMP shows the mask in its place, an
// opaque grey layer in normal mode.
bool Merger::shownMask(const Node &node, bool lastNode)
{
    const Layer &layer = *node.layer;
    const Span span = xcf::spanOf(layer, band);
    if (span.empty() || node.op.opacity <= 0.0f)
        return true;
    Op op;
    op.space = node.op.space == AutoSpace ? band.space : node.op.space;
    op.opacity = node.op.opacity;
    if (lastNode)
        band.relabel(op.space);
    else
        convertBand(band, op.space, span.x0, span.x1);
    band.markWritten(span.x0, span.x1);
    const RowKind kind = lastNode ? RowKind::Bottom : RowKind::Normal;
    const std::vector<float> opaque(TileSize, 1.0f);
    return forEachTile(layer, span, [&](const TilePart &part) {
        const int n = int(part.x1 - part.x0);
        if (!layer.mask.empty() && !tiles.read(cursor, layer.mask, part.index, maskBytes))
            return false;
        pixels.resize(size_t(n));
        maskRow.assign(size_t(n), 0.0f);
        for (qint64 y = part.y0; y < part.y1; ++y) {
            if (!layer.mask.empty())
                loadMask(doc, maskBytes.data() + part.at(y) * int(layer.mask.bpp), n, maskRow.data());
            // Mask values are linear grey.
            for (int k = 0; k < n; ++k) {
                pixels[size_t(k)] = {maskRow[size_t(k)], maskRow[size_t(k)], maskRow[size_t(k)], 1.0f};
                convert(&pixels[size_t(k)].r, Linear, op.space);
            }
            compositeRow(kind, op, pixels.data(), opaque.data(), n, band.row(int(y)) + part.x0, nullptr);
        }
        return true;
    });
}

// A group's mask over the band (0 outside the group).
bool Merger::maskOver(const Layer &layer, std::vector<float> &out)
{
    out.assign(band.px.size(), 0.0f);
    const Span span = xcf::spanOf(layer, band);
    if (span.empty() || layer.mask.empty())
        return true;
    const int bytes = int(layer.mask.bpp);
    return forEachTile(layer, span, [&](const TilePart &part) {
        if (!tiles.read(cursor, layer.mask, part.index, maskBytes))
            return false;
        for (qint64 y = part.y0; y < part.y1; ++y)
            loadMask(doc, maskBytes.data() + part.at(y) * bytes, int(part.x1 - part.x0),
                     out.data() + (y - band.y) * band.width + part.x0);
        return true;
    });
}

// A pass-through group: its children composite onto the real backdrop, then
// the result replaces the backdrop by the group's opacity and mask.
bool Merger::passThrough(const Node &node, bool &empty)
{
    const Layer &group = *node.layer;
    const bool masked = group.hasMask && group.applyMask;
    if (group.opacity <= 0.0f)
        return true;
    // Each level recurses and may keep a copy of the band: the nesting is bounded.
    if (passThroughDepth >= MaxPassThroughDepth) {
        qCDebug(XCFPLUGIN) << "XCF: pass-through groups nested too deep";
        return false;
    }
    ++passThroughDepth;
    const auto leave = qScopeGuard([this] { --passThroughDepth; });
    if (&node == captureAt) {
        if (!stack(node.children, empty))
            return false;
        keepBand();
        return true;
    }
    if (const EffectOutput *fx = effectsOf(node)) {
        replaceBy(node, *fx);
        empty = empty && fx->rect.isEmpty();
        return true;
    }
    if (group.opacity >= 1.0f && !masked)
        return stack(node.children, empty);
    // Only the columns its layers meet can change: elsewhere the mix gives
    // the backdrop back, so many groups on a wide canvas cost their own area.
    qint64 x0, x1;
    mixedColumns(node, passThroughDepth, x0, x1);
    convertBand(band, band.space, x0, x1);
    backdrops.push_back(saveBackdrop(x0, x1));
    const auto drop = qScopeGuard([this] { backdrops.pop_back(); });
    const Backdrop *saved = backdrops.back().get();
    if (!stack(node.children, empty))
        return false;
    if (stopped)
        return true;
    std::vector<float> mask;
    if (masked && !maskOver(group, mask))
        return false;
    const Space space = node.op.space == AutoSpace ? band.space : node.op.space;
    convertBand(band, space, x0, x1);
    band.touch();
    const qsizetype width = qsizetype(x1 - x0);
    const bool excludes = node.excludesBackdrop;
    std::vector<Px> before(static_cast<size_t>(width)); // nothing, where the backdrop is excluded
    for (int y = band.y; y < band.y + band.height; ++y) {
        Px *row = band.row(y) + x0;
        const Px *b = excludes ? before.data() : saved->px.data() + qsizetype(y - band.y) * saved->width + (x0 - saved->x0);
        if (!excludes && saved->space != space) {
            convertPixels(b, before.data(), width, saved->space, space);
            b = before.data();
        }
        const float *maskRow = masked ? mask.data() + qsizetype(y - band.y) * band.width + x0 : nullptr;
        for (qsizetype x = 0; x < width; ++x) {
            const Px &l = row[x];
            const float k = group.opacity * (masked ? maskRow[x] : 1.0f);
            const float alpha = b[x].a + (l.a - b[x].a) * k;
            const float r = alpha != 0.0f ? k * l.a / alpha : k;
            row[x] = {b[x].r + (l.r - b[x].r) * r, b[x].g + (l.g - b[x].g) * r, b[x].b + (l.b - b[x].b) * r, alpha};
        }
    }
    return true;
}

// Clip to layer and intersection keep nothing of the backdrop outside the
// layer: the band is cleared there (everywhere for an empty span). Columns
// cleared whole are blank again, so that many such layers cost their own area.
void Merger::clearOutside(const Span &span)
{
    band.touch();
    for (size_t c = 0; c < band.blank.size(); ++c) {
        if (band.blank[c])
            continue;
        const qint64 x0 = qint64(c) * TileSize, x1 = std::min<qint64>(x0 + TileSize, band.width);
        const bool meets = !span.empty() && span.x0 < x1 && x0 < span.x1;
        for (int y = band.y; y < band.y + band.height; ++y) {
            Px *row = band.row(y);
            if (!meets || y < span.y0 || y >= span.y1) {
                std::fill(row + x0, row + x1, Px{0, 0, 0, 0});
                continue;
            }
            std::fill(row + x0, row + std::max(x0, span.x0), Px{0, 0, 0, 0});
            std::fill(row + std::min(x1, span.x1), row + x1, Px{0, 0, 0, 0});
        }
        band.blank[c] = !meets;
    }
}

// The band where a pass-through group's children are done, into the input of
// the group's effects; the merge of the band stops there.
void Merger::keepBand()
{
    stopped = true;
    convertBand(band, Linear);
    const QRect &r = captured->rect;
    for (int y = std::max(band.y, r.top()); y < std::min(band.y + band.height, r.y() + r.height()); ++y)
        std::copy_n(band.row(y) + r.x(), r.width(), captured->px.begin() + qsizetype(y - r.y()) * r.width());
}

// A pass-through group drawn with its effects: their output, made from the
// backdrop and the children, replaces the backdrop by the group's opacity and
// mask where it is held, or within its reach when that is set (nothing where
// it holds nothing). Elsewhere the backdrop stays.
void Merger::replaceBy(const Node &node, const EffectOutput &fx)
{
    const Span span = inBand(fx.reach.isNull() ? fx.rect : fx.reach);
    const bool excludes = node.excludesBackdrop;
    if (excludes)
        clearOutside(span);
    if (span.empty())
        return;
    const Space space = node.op.space == AutoSpace ? band.space : node.op.space;
    convertBand(band, space, span.x0, span.x1);
    band.markWritten(span.x0, span.x1);
    const int n = int(span.x1 - span.x0);
    const Span held = inBand(fx.rect);
    const qint64 x0 = std::max(span.x0, held.x0), x1 = std::min(span.x1, held.x1);
    for (qint64 y = span.y0; y < span.y1; ++y) {
        // The output where it is held, nothing elsewhere.
        pixels.assign(size_t(n), Px{0, 0, 0, 0});
        maskRow.assign(size_t(n), fx.mask.empty() ? 1.0f : 0.0f);
        if (y >= held.y0 && y < held.y1 && x0 < x1) {
            const qsizetype at = qsizetype(y - fx.rect.y()) * fx.rect.width() + qsizetype(x0 - fx.rect.x());
            convertPixels(fx.px.data() + at, pixels.data() + (x0 - span.x0), int(x1 - x0), Linear, space);
            if (!fx.mask.empty())
                std::copy_n(fx.mask.data() + at, x1 - x0, maskRow.begin() + (x0 - span.x0));
        }
        Px *b = band.row(int(y)) + span.x0;
        for (int x = 0; x < n; ++x) {
            const Px &l = pixels[size_t(x)];
            const float k = node.layer->opacity * maskRow[size_t(x)];
            if (excludes)
                b[x] = {0, 0, 0, 0};
            const float alpha = b[x].a + (l.a - b[x].a) * k;
            const float r = alpha != 0.0f ? k * l.a / alpha : k;
            b[x] = {b[x].r + (l.r - b[x].r) * r, b[x].g + (l.g - b[x].g) * r, b[x].b + (l.b - b[x].b) * r, alpha};
        }
    }
}

// The band's columns x0 to x1 as they are before a pass-through group. When
// nothing has changed the band since the enclosing group kept its copy, and
// that copy covers them, it serves again: a chain of nested groups keeps one.
std::shared_ptr<const Backdrop> Merger::saveBackdrop(qint64 x0, qint64 x1)
{
    if (!backdrops.empty()) {
        const std::shared_ptr<const Backdrop> &b = backdrops.back();
        if (b->version == band.version && b->space == band.space && b->x0 <= x0 && x1 <= b->x0 + b->width)
            return b;
    }
    const qsizetype width = qsizetype(x1 - x0);
    auto b = std::make_shared<Backdrop>(budget, band.version, band.space, x0, width,
                                        budget.buffer(size_t(width) * size_t(band.height)));
    for (int y = band.y; y < band.y + band.height; ++y)
        std::copy_n(band.row(y) + x0, b->width, b->px.begin() + qsizetype(y - band.y) * b->width);
    return b;
}

// The whole tile columns of the band that a pass-through group mixes back.
void Merger::mixedColumns(const Node &node, int depth, qint64 &x0, qint64 &x1) const
{
    x0 = band.width;
    x1 = 0;
    groupColumns(node, depth, x0, x1);
    x0 = x0 / TileSize * TileSize;
    x1 = std::min<qint64>((x1 + TileSize - 1) / TileSize * TileSize, band.width);
    if (x0 >= x1)
        x0 = x1 = 0;
}

// The most that the pass-through groups of a stack keep at once over the
// band, in bytes: each its backdrop, then its mask, while its children merge.
// `fresh`: nothing has changed the band since the innermost enclosing group
// kept its backdrop, which a group at the bottom of the stack then shares.
qint64 Merger::backdropNeed(const std::vector<int> &items, int depth, bool fresh) const
{
    qint64 most = 0;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const Node &node = tree.nodes[size_t(*it)];
        const Layer &item = *node.layer;
        if (!item.visible)
            continue;
        const bool first = fresh;
        fresh = false;
        if (!item.group || node.op.mode != PassThrough || item.opacity <= 0.0f || depth >= MaxPassThroughDepth)
            continue;
        const bool masked = item.hasMask && item.applyMask;
        const bool keeps = item.opacity < 1.0f || masked;
        qint64 own = 0;
        if (keeps && !first) {
            qint64 x0, x1;
            mixedColumns(node, depth + 1, x0, x1);
            own = (x1 - x0) * band.height * qint64(sizeof(Px));
        }
        const qint64 mask = masked ? qint64(band.width) * band.height * qint64(sizeof(float)) : 0;
        most = std::max(most, own + std::max(mask, backdropNeed(node.children, depth + 1, keeps || first)));
    }
    return most;
}

// The columns of the band that a pass-through group's layers meet, as far
// as the stack would go into it.
void Merger::groupColumns(const Node &node, int depth, qint64 &x0, qint64 &x1) const
{
    if (depth >= MaxPassThroughDepth) {
        x0 = 0;
        x1 = band.width;
        return;
    }
    for (int i : node.children) {
        const Node &child = tree.nodes[size_t(i)];
        const Layer &layer = *child.layer;
        if (!layer.visible)
            continue;
        if (layer.group && child.op.mode == PassThrough) {
            groupColumns(child, depth + 1, x0, x1);
            continue;
        }
        const Span span = spanOf(child);
        if (!span.empty()) {
            x0 = std::min(x0, span.x0);
            x1 = std::max(x1, span.x1);
        }
    }
}

// Composites a stack bottom first. `empty` tells whether nothing lies below
// yet: the next visible layer is then the stack's bottom ("last node").
bool Merger::stack(const std::vector<int> &items, bool &empty)
{
    for (auto it = items.rbegin(); it != items.rend() && !stopped; ++it) {
        const Node &node = tree.nodes[size_t(*it)];
        const Layer &layer = *node.layer;
        if (!layer.visible)
            continue;
        if (layer.group && node.op.mode == PassThrough) {
            if (!passThrough(node, empty))
                return false;
            continue;
        }
        if (!this->layer(node, empty))
            return false;
        // A layer at opacity 0 covers nothing, not even its own rectangle.
        if (layer.opacity > 0.0f && layer.width > 0 && layer.height > 0)
            empty = false;
    }
    return true;
}

} // namespace

Output outputFormat(quint32 precision)
{
    switch (encodingOf(precision)) {
    case Encoding::U8: return {QImage::Format_RGBA8888, QImage::Format_RGBX8888};
    case Encoding::U16:
    case Encoding::U32: return {QImage::Format_RGBA64, QImage::Format_RGBX64};
    case Encoding::Half: return {QImage::Format_RGBA16FPx4, QImage::Format_RGBX16FPx4};
    default: return {QImage::Format_RGBA32FPx4, QImage::Format_RGBX32FPx4};
    }
}

namespace {

// The band's rows into the image, in the document's own encoding; false once a
// pixel is not opaque.
// n pixels of the band into a scan line of the image; false once one is not opaque.
bool storeRun(const Px *p, int n, QImage::Format format, uchar *line)
{
    bool opaque = true;
    if (format == QImage::Format_RGBA8888) {
        for (int x = 0; x < n; ++x, line += 4) {
            line[0] = toByte(p[x].r);
            line[1] = toByte(p[x].g);
            line[2] = toByte(p[x].b);
            line[3] = toByte(p[x].a);
            opaque = opaque && line[3] == 255;
        }
    } else if (format == QImage::Format_RGBA64) {
        auto *o = reinterpret_cast<quint16 *>(line);
        const auto word = [](float v) { return quint16(v > 0.0f ? (v >= 1.0f ? 65535 : int(v * 65535.0f + 0.5f)) : 0); };
        for (int x = 0; x < n; ++x, o += 4) {
            o[0] = word(p[x].r);
            o[1] = word(p[x].g);
            o[2] = word(p[x].b);
            o[3] = word(p[x].a);
            opaque = opaque && o[3] == 65535;
        }
    } else if (format == QImage::Format_RGBA16FPx4) {
        auto *o = reinterpret_cast<qfloat16 *>(line);
        for (int x = 0; x < n; ++x, o += 4) {
            o[0] = qfloat16(p[x].r);
            o[1] = qfloat16(p[x].g);
            o[2] = qfloat16(p[x].b);
            o[3] = qfloat16(std::clamp(p[x].a, 0.0f, 1.0f));
            opaque = opaque && p[x].a >= 1.0f;
        }
    } else {
        auto *o = reinterpret_cast<float *>(line);
        for (int x = 0; x < n; ++x, o += 4) {
            o[0] = p[x].r;
            o[1] = p[x].g;
            o[2] = p[x].b;
            o[3] = std::clamp(p[x].a, 0.0f, 1.0f);
            opaque = opaque && p[x].a >= 1.0f;
        }
    }
    return opaque;
}

// The image's pixels, for workers that write their own rows at once.
struct Canvas
{
    uchar *bits;
    qsizetype bytesPerLine;
    QImage::Format format;
    int depth;
    Space encoding;
};

// The band's rows into the image, in the document's own encoding (or, from
// linear values into sRGB-encoded bytes, exactly rounded without a power per
// channel); false once a pixel is not opaque. Blank columns are zeros in every
// output format.
bool storeBand(Band &band, const Canvas &canvas)
{
    const bool srgbBytes = canvas.depth == 32 && band.space == Linear && canvas.encoding == NonLinear;
    if (!srgbBytes)
        convertBand(band, canvas.encoding);
    const qsizetype pixelBytes = canvas.depth / 8;
    bool opaque = true;
    for (int y = band.y; y < band.y + band.height; ++y) {
        const Px *p = band.row(y);
        uchar *line = canvas.bits + qsizetype(y) * canvas.bytesPerLine;
        band.forEachRun([&](int x0, int x1, bool blank) {
            uchar *out = line + x0 * pixelBytes;
            if (blank) {
                std::memset(out, 0, size_t((x1 - x0) * pixelBytes));
                opaque = false;
            } else if (srgbBytes) {
                opaque = linearToSrgbBytes(p + x0, x1 - x0, out) && opaque;
            } else {
                opaque = storeRun(p + x0, x1 - x0, canvas.format, out) && opaque;
            }
        });
    }
    return opaque;
}

QColorSpace colorSpaceOf(const Document &doc)
{
    const bool linear = isLinear(doc.header.precision);
    const QByteArray icc = doc.parasites.value(QStringLiteral("icc-profile"));
    QColorSpace space = icc.isEmpty() ? QColorSpace() : QColorSpace::fromIccProfile(icc);
    if (!space.isValid())
        return linear ? QColorSpace::SRgbLinear : QColorSpace::SRgb;
    // Linear documents hold linear values whatever curve their profile has.
    if (linear && space.transferFunction() != QColorSpace::TransferFunction::Linear
        && space.primaries() != QColorSpace::Primaries::Custom)
        return QColorSpace(space.primaries(), QColorSpace::TransferFunction::Linear);
    if (linear && space.transferFunction() != QColorSpace::TransferFunction::Linear)
        return space.withTransferFunction(QColorSpace::TransferFunction::Linear);
    return space;
}

void applyMetadata(const Document &doc, QImage &image)
{
    image.setColorSpace(colorSpaceOf(doc));
    const auto text = [&doc](const char *key) {
        QByteArray value = doc.parasites.value(QLatin1String(key));
        value.replace('\0', QByteArray());
        return QString::fromUtf8(value);
    };
    if (!doc.parasites.value(QStringLiteral("gimp-comment")).isEmpty())
        image.setText(QStringLiteral("Comment"), text("gimp-comment"));
    if (!doc.parasites.value(QStringLiteral("gimp-image-metadata")).isEmpty())
        image.setText(QStringLiteral("XML:org.gimp.xml"), text("gimp-image-metadata"));
    // GIMP opens documents with impossible resolutions; they are left out.
    const double dpmX = double(doc.xResolution) * 39.37008, dpmY = double(doc.yResolution) * 39.37008;
    if (dpmX >= 1.0 && dpmY >= 1.0 && dpmX <= 2147483647.0 && dpmY <= 2147483647.0) {
        image.setDotsPerMeterX(int(dpmX));
        image.setDotsPerMeterY(int(dpmY));
    }
}

void Merger::startBand(int y, int height)
{
    band.y = y;
    band.height = height;
    band.relabel(Linear);
    band.px.assign(size_t(band.height) * size_t(band.width), Px{0, 0, 0, 0});
    std::fill(band.blank.begin(), band.blank.end(), true);
}

bool Merger::merge(int y, int height)
{
    startBand(y, height);
    stopped = false;
    bool empty = true;
    if (!stack(tree.top, empty))
        return false;
    if (captured)
        return true;
    for (auto it = doc.channels.rbegin(); it != doc.channels.rend(); ++it)
        if (!tint(*it))
            return false;
    convertBand(band, band.space);
    return true;
}

// A visible channel over the layers, as GIMP shows it: its colour at its
// opacity in normal mode, where the channel is black with "show masked" on,
// else where it is white.
bool Merger::tint(const Channel &channel)
{
    Layer area;
    area.width = channel.width;
    area.height = channel.height;
    const Span span = xcf::spanOf(area, band);
    if (span.empty() || channel.opacity <= 0.0f)
        return true;
    Op op;
    op.opacity = channel.opacity;
    convertBand(band, op.space, span.x0, span.x1);
    band.markWritten(span.x0, span.x1);
    Px color{channel.color[0], channel.color[1], channel.color[2], 1.0f};
    convert(&color.r, NonLinear, op.space);
    const int bytes = int(channel.level.bpp);
    // Unlike layer masks, channels hold values in the image's own curve.
    const bool encoded = !isLinear(doc.header.precision);
    return forEachTile(area, span, [&](const TilePart &part) {
        if (!tiles.read(cursor, channel.level, part.index, maskBytes))
            return false;
        const int n = int(part.x1 - part.x0);
        pixels.assign(size_t(n), color);
        maskRow.resize(size_t(n));
        for (qint64 y = part.y0; y < part.y1; ++y) {
            loadMask(doc, maskBytes.data() + part.at(y) * bytes, n, maskRow.data());
            for (float &m : maskRow) {
                if (encoded)
                    m = decodedValue(m);
                if (channel.showMasked)
                    m = 1.0f - m;
            }
            compositeRow(RowKind::Normal, op, pixels.data(), maskRow.data(), n, band.row(int(y)) + part.x0, nullptr);
        }
        return true;
    });
}

// Bands are independent: each worker merges the next one not yet taken and
// stores it in its own rows of the image, so the result is the same on any
// number of cores. Working memory is a band a worker, and the backdrops.
// What each band's pass-through groups keep at once (backdropNeed).
std::vector<qint64> backdropNeeds(TileReader &tiles, const Document &doc, const Tree &tree, const Effects &effects,
                                  QSize size)
{
    const int bands = (size.height() + BandHeight - 1) / BandHeight;
    std::vector<qint64> needs(size_t(bands), 0);
    BackdropBudget none(0);
    Merger m(tiles, doc, tree, effects, none, size.width());
    for (int b = 0; b < bands; ++b) {
        m.band.y = b * BandHeight;
        m.band.height = std::min(BandHeight, size.height() - m.band.y);
        needs[size_t(b)] = m.backdropNeed(tree.top, 0, false);
    }
    return needs;
}

// With `captureAt`, each band stops where that pass-through group's children
// are done and goes into `captured` instead of the image.
bool mergeBands(TileReader &tiles, const Document &doc, const Tree &tree, const Effects &effects, const Canvas &canvas,
                QSize size, bool &opaque, const Node *captureAt = nullptr, EffectOutput *captured = nullptr)
{
    const int bands = (size.height() + BandHeight - 1) / BandHeight;
    const qint64 bandBytes = qint64(BandHeight) * size.width() * qint64(sizeof(Px));
    const std::vector<qint64> needs = backdropNeeds(tiles, doc, tree, effects, size);
    BackdropBudget budget(*std::max_element(needs.begin(), needs.end()) + bandBytes);
    std::atomic<int> next = 0;
    std::atomic<bool> failed = false, translucent = false;
    const auto work = [&](Merger &merger) {
        for (int b = next++; b < bands && !failed; b = next++) {
            if (captured && (b + 1) * BandHeight <= captured->rect.top())
                continue;
            if (captured && b * BandHeight > captured->rect.bottom())
                continue;
            budget.take(needs[size_t(b)]);
            bool ok = false;
            try {
                ok = merger.merge(b * BandHeight, std::min(BandHeight, size.height() - b * BandHeight));
            } catch (const std::bad_alloc &) {
                qCDebug(XCFPLUGIN) << "XCF: out of memory merging a band";
            }
            if (ok && !captured && !storeBand(merger.band, canvas))
                translucent = true;
            merger.backdrops.clear();
            budget.give(needs[size_t(b)]);
            if (!ok)
                failed = true;
        }
    };
    // The bands of all workers together stay within a bound of their own, so
    // that a wide canvas takes no more memory on a machine of many cores.
    constexpr qint64 BandMemory = 128ll << 20;
    const qint64 workers = std::min<qint64>({pixo::codecThreadCount(), bands, std::max<qint64>(1, BandMemory / bandBytes)});
    std::vector<std::unique_ptr<Merger>> mergers;
    std::vector<std::thread> threads;
    for (qint64 k = 0; k < workers; ++k) {
        mergers.push_back(std::make_unique<Merger>(tiles, doc, tree, effects, budget, size.width()));
        mergers.back()->captureAt = captureAt;
        mergers.back()->captured = captured;
        if (k == 0)
            continue; // the calling thread's
        try {
            threads.emplace_back(work, std::ref(*mergers.back()));
        } catch (const std::system_error &) {
            break; // fewer workers do the same work
        }
    }
    work(*mergers.front());
    for (std::thread &t : threads)
        t.join();
    opaque = !translucent;
    return !failed;
}

// The layers the merge draws, bottom first and each pass-through group after
// its children: the order in which their effects can be drawn. The children
// of other groups are not drawn: their stored pixels show them.
void drawnLayers(const Tree &tree, const std::vector<int> &items, int depth, std::vector<int> &out)
{
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const Node &node = tree.nodes[size_t(*it)];
        if (!node.layer->visible)
            continue;
        if (node.layer->group && node.op.mode == PassThrough && depth < MaxPassThroughDepth)
            drawnLayers(tree, node.children, depth + 1, out);
        out.push_back(*it);
    }
}

// Layers this far off the canvas stay off it, moved or not.
constexpr qint64 FarOff = qint64(1) << 30;

QRect boxOf(qint64 x, qint64 y, qint64 width, qint64 height)
{
    const auto at = [](qint64 v) { return int(std::clamp(v, -FarOff, FarOff)); };
    return QRect(QPoint(at(x), at(y)), QPoint(at(x + width) - 1, at(y + height) - 1));
}

// What GIMP takes a stack to cover, bottom first, grown from `cover` (what
// lies below it), up to where `target`'s children are done: each layer by its
// composite mode, a pass-through group by its children or its effects' output.
// True once `target` is met.
bool coverBelow(const Tree &tree, const Effects &effects, const std::vector<int> &items, const Node *target,
                int depth, QRect &cover)
{
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const Node &node = tree.nodes[size_t(*it)];
        const Layer &layer = *node.layer;
        const auto &fx = effects[size_t(*it)];
        if (!layer.visible || layer.opacity <= 0.0f)
            continue;
        if (layer.group && node.op.mode == PassThrough && depth < MaxPassThroughDepth) {
            if (&node == target || !fx) {
                if (coverBelow(tree, effects, node.children, target, depth + 1, cover) || &node == target)
                    return true;
            } else {
                cover |= fx->extent;
            }
            continue;
        }
        const QRect own = fx ? fx->extent : boxOf(layer.x, layer.y, layer.width, layer.height);
        if (cover.isEmpty() || node.op.compositeMode == ClipToLayer)
            cover = own; // the bottom of a stack shows whole
        else if (node.op.compositeMode == Union)
            cover |= own;
        else if (node.op.compositeMode == Intersection)
            cover &= own;
    }
    return false;
}

// Whether a merge of the document moved gives the same pixels over `area`:
// nothing drawn depends on the canvas itself (dissolve patterns run from its
// corner), and every effect output drawn is held there.
bool movable(const Tree &tree, const Effects &effects, const QRect &area)
{
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        if (tree.nodes[i].layer->visible && tree.nodes[i].op.mode == Dissolve)
            return false;
        const QRect needed = effects[i] ? effects[i]->extent & area : QRect();
        if (!needed.isEmpty() && !effects[i]->rect.contains(needed))
            return false;
    }
    return true;
}

// The merge up to where a pass-through group's children are done, over the
// part of `window` that GIMP takes it to cover (`crop` when it is set). Past the canvas it is the merge
// of the document moved so that this part is its canvas, where that gives the
// same pixels; else the canvas part alone.
bool mergeBelow(TileReader &tiles, const Document &doc, const Tree &tree, Effects &effects, const Node &target,
                const QRect &crop, const QRect &window, qint64 most, EffectOutput &input)
{
    const QRect canvas(0, 0, int(doc.header.width), int(doc.header.height));
    coverBelow(tree, effects, tree.top, &target, 0, input.extent);
    if (!crop.isNull())
        input.extent = crop;
    QRect area = input.extent & window;
    if (area != (area & canvas) && (qint64(area.width()) * area.height() > most || !movable(tree, effects, area)))
        area &= canvas;
    input.px.assign(size_t(area.width()) * size_t(area.height()), Px{0, 0, 0, 0});
    input.rect = QRect(QPoint(0, 0), area.size());
    if (area.isEmpty())
        return true;
    bool unused;
    if (area == (area & canvas)) {
        input.rect = area;
        return mergeBands(tiles, doc, tree, effects, Canvas{}, canvas.size(), unused, &target, &input);
    }
    Document moved = doc;
    moved.header.width = quint32(area.width());
    moved.header.height = quint32(area.height());
    for (Layer &layer : moved.layers) {
        layer.x = qint32(std::clamp(qint64(layer.x) - area.x(), -FarOff, FarOff));
        layer.y = qint32(std::clamp(qint64(layer.y) - area.y(), -FarOff, FarOff));
    }
    const Tree movedTree = buildTree(moved);
    const auto shift = [&effects](QPoint by) {
        for (auto &fx : effects) {
            if (fx) {
                fx->rect.translate(by);
                fx->extent.translate(by);
            }
        }
    };
    shift(-area.topLeft());
    const auto back = qScopeGuard([&] { shift(area.topLeft()); });
    const Node &movedTarget = movedTree.nodes[size_t(&target - tree.nodes.data())];
    const bool ok = mergeBands(tiles, moved, movedTree, effects, Canvas{}, area.size(), unused, &movedTarget, &input);
    input.rect = area;
    return ok;
}

// What a pass-through group's layers cover, through the pass-through groups
// in it (`own`), and with the growth of their effects (`grown`).
void childBoxes(const Tree &tree, const Effects &effects, const Node &group, int depth, QRect &own, QRect &grown)
{
    for (int i : group.children) {
        const Node &child = tree.nodes[size_t(i)];
        const Layer &layer = *child.layer;
        if (!layer.visible)
            continue;
        if (layer.group && child.op.mode == PassThrough) {
            QRect inner, innerGrown;
            if (depth < MaxPassThroughDepth)
                childBoxes(tree, effects, child, depth + 1, inner, innerGrown);
            own |= inner;
            grown |= innerGrown;
            continue;
        }
        const QRect rect = boxOf(layer.x, layer.y, layer.width, layer.height);
        own |= rect;
        grown |= effects[size_t(i)] && effects[size_t(i)]->grows ? rect | effects[size_t(i)]->extent : rect;
    }
}

// The effects of the layers the merge draws. A pass-through group's effects
// take the merge of what lies below it and its children, so those come first,
// drawn as far past the canvas as the groups above them take.
bool drawEffects(TileReader &tiles, const Document &doc, const Tree &tree, Effects &effects, EffectsRun &run)
{
    std::vector<int> drawn;
    drawnLayers(tree, tree.top, 0, drawn);
    const QRect canvas(0, 0, int(doc.header.width), int(doc.header.height));
    const auto passThrough = [&](int i) {
        const Node &node = tree.nodes[size_t(i)];
        return node.layer->group && node.op.mode == PassThrough && !node.layer->effects.empty();
    };
    std::vector<QRect> windows(drawn.size(), canvas);
    QRect above = canvas;
    for (size_t k = drawn.size(); k-- > 0;) {
        windows[k] = above;
        if (passThrough(drawn[k]))
            above |= effectsInput(*tree.nodes[size_t(drawn[k])].layer, above) & boxOf(-FarOff, -FarOff, 2 * FarOff, 2 * FarOff);
    }
    for (size_t k = 0; k < drawn.size(); ++k) {
        const Node &node = tree.nodes[size_t(drawn[k])];
        if (node.layer->effects.empty() || node.layer->opacity <= 0.0f)
            continue;
        // When the group's layers have effects that grow past them, GIMP gives
        // the group's effects only what lies within the layers, and shows
        // their output, or nothing, as far as the growth goes.
        QRect own, grown;
        if (passThrough(drawn[k]))
            childBoxes(tree, effects, node, 0, own, grown);
        const QRect crop = grown != own ? own : QRect();
        const CompositeBelow below = [&](const QRect &window, qint64 most, EffectOutput &input) {
            return mergeBelow(tiles, doc, tree, effects, node, crop, window, most, input);
        };
        bool ok = true;
        auto &fx = effects[size_t(drawn[k])];
        fx = renderEffects(tiles.device(), doc, *node.layer, windows[k],
                           passThrough(drawn[k]) ? below : CompositeBelow(), run, ok);
        if (!ok)
            return false;
        if (fx && !crop.isNull())
            fx->reach = grown;
    }
    return true;
}

} // namespace

bool flatten(TileReader &tiles, const Document &doc, QImage *out)
{
    const Tree tree = buildTree(doc);
    bool anyVisible = false;
    for (int i : tree.top)
        anyVisible = anyVisible || doc.layers[size_t(i)].visible;
    if (!anyVisible) {
        qCDebug(XCFPLUGIN) << "XCF: no visible layers!";
        return false;
    }
    for (const Layer &layer : doc.layers) {
        if ((layer.type == INDEXED_GIMAGE || layer.type == INDEXEDA_GIMAGE) && doc.palette.isEmpty() && layer.visible) {
            qCDebug(XCFPLUGIN) << "XCF: indexed layer without a colour map";
            return false;
        }
    }

    const QSize size(int(doc.header.width), int(doc.header.height));
    const Output format = outputFormat(doc.header.precision);
    QImage image = pixo::allocateImageOrWarn(size, format.format);
    if (image.isNull())
        return false;

    const Canvas canvas{image.bits(), image.bytesPerLine(), image.format(), image.depth(),
                        isLinear(doc.header.precision) ? Linear : NonLinear};
    bool opaque = true;
    // Layers with effects are drawn first, as a whole: their effects reach
    // across bands.
    Effects effects(doc.layers.size());
    EffectsRun effectsRun;
    if (!drawEffects(tiles, doc, tree, effects, effectsRun))
        return false;
    if (!mergeBands(tiles, doc, tree, effects, canvas, size, opaque))
        return false;
    // Every alpha is at its maximum: the bytes already are the opaque format's.
    if (opaque)
        image.reinterpretAsFormat(format.opaqueFormat);
    applyMetadata(doc, image);
    if (!effectsRun.skipped.isEmpty())
        image.setText(QLatin1String(SkippedEffectsKey), effectsRun.skipped.join(QLatin1Char(',')));
    *out = image;
    return true;
}

} // namespace pixo::xcf
