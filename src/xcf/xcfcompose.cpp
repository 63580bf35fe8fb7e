// Flattening: the lowest visible layer sets up the output image, every further
// visible layer is composited onto it with its mode, opacity and mask.
#include "xcfformat.h"

#include "imageio.h"

#include <QMetaEnum>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

using X = XCFImageFormat;

// The rounded product a * b / 255 of two 8-bit values.
constexpr int intMult(int a, int b)
{
    const int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

int clamp255(int v)
{
    return std::clamp(v, 0, 255);
}

enum class Formula {
    Unhandled, Normal, Multiply, Screen, Overlay, Difference, Addition, Subtract, Darken, Lighten, Hue,
    Saturation, Color, Value, Divide, Dodge, Burn, HardLight, SoftLight, GrainExtract, GrainMerge, LinearLight,
    VividLight,
};

constexpr int NoPainter = -1;

struct ModeInfo
{
    int painter;       // QPainter::CompositionMode, or NoPainter
    Formula rgb;       // the RGB merge
    Formula grey;      // the grey-alpha merges
    bool minAlpha;     // the layer pixel's alpha is limited by the image pixel's
};

constexpr ModeInfo mode(QPainter::CompositionMode painter, Formula rgb, Formula grey, bool minAlpha = true)
{
    return {int(painter), rgb, grey, minAlpha};
}
constexpr ModeInfo pixelMode(Formula rgb, Formula grey, bool minAlpha = true)
{
    return {NoPainter, rgb, grey, minAlpha};
}
constexpr ModeInfo unhandled(int painter = NoPainter)
{
    return {painter, Formula::Unhandled, Formula::Unhandled, false};
}

using P = QPainter;
using F = Formula;
// Indexed by LayerModeType; legacy modes share the arithmetic of their counterparts.
constexpr std::array<ModeInfo, 62> Modes = {
    mode(P::CompositionMode_SourceOver, F::Normal, F::Normal, false), // NORMAL_LEGACY
    pixelMode(F::Normal, F::Normal, false),                           // DISSOLVE
    unhandled(),                                                      // BEHIND_LEGACY
    mode(P::CompositionMode_Multiply, F::Multiply, F::Multiply),
    mode(P::CompositionMode_Screen, F::Screen, F::Screen),
    mode(P::CompositionMode_Overlay, F::Overlay, F::Overlay),
    mode(P::CompositionMode_Difference, F::Difference, F::Difference),
    mode(P::CompositionMode_Plus, F::Addition, F::Addition),
    pixelMode(F::Subtract, F::Subtract),
    mode(P::CompositionMode_Darken, F::Darken, F::Darken),
    mode(P::CompositionMode_Lighten, F::Lighten, F::Lighten),
    pixelMode(F::Hue, F::Unhandled),
    pixelMode(F::Saturation, F::Unhandled),
    pixelMode(F::Color, F::Unhandled),
    pixelMode(F::Value, F::Unhandled),
    pixelMode(F::Divide, F::Divide),
    mode(P::CompositionMode_ColorDodge, F::Dodge, F::Dodge),
    mode(P::CompositionMode_ColorBurn, F::Burn, F::Burn),
    mode(P::CompositionMode_HardLight, F::HardLight, F::HardLight),
    mode(P::CompositionMode_SoftLight, F::SoftLight, F::SoftLight),
    pixelMode(F::GrainExtract, F::GrainExtract),
    pixelMode(F::GrainMerge, F::GrainMerge),
    unhandled(), // COLOR_ERASE_LEGACY
    mode(P::CompositionMode_Overlay, F::Overlay, F::Overlay),
    unhandled(), unhandled(), unhandled(), unhandled(), // LCH modes
    mode(P::CompositionMode_SourceOver, F::Normal, F::Normal, false), // NORMAL
    unhandled(),                                                      // BEHIND
    mode(P::CompositionMode_Multiply, F::Multiply, F::Multiply),
    mode(P::CompositionMode_Screen, F::Screen, F::Screen),
    mode(P::CompositionMode_Difference, F::Difference, F::Difference),
    mode(P::CompositionMode_Plus, F::Addition, F::Addition),
    pixelMode(F::Subtract, F::Subtract),
    mode(P::CompositionMode_Darken, F::Darken, F::Darken),
    mode(P::CompositionMode_Lighten, F::Lighten, F::Lighten),
    pixelMode(F::Hue, F::Unhandled),
    pixelMode(F::Saturation, F::Unhandled),
    pixelMode(F::Color, F::Unhandled),
    pixelMode(F::Value, F::Unhandled),
    pixelMode(F::Divide, F::Divide),
    mode(P::CompositionMode_ColorDodge, F::Dodge, F::Dodge),
    mode(P::CompositionMode_ColorBurn, F::Burn, F::Burn),
    mode(P::CompositionMode_HardLight, F::HardLight, F::HardLight),
    mode(P::CompositionMode_SoftLight, F::SoftLight, F::SoftLight),
    pixelMode(F::GrainExtract, F::GrainExtract),
    pixelMode(F::GrainMerge, F::GrainMerge),
    pixelMode(F::VividLight, F::Unhandled, false),
    unhandled(), // PIN_LIGHT
    pixelMode(F::LinearLight, F::Unhandled, false),
    unhandled(),                                // HARD_MIX
    unhandled(P::CompositionMode_Exclusion),    // EXCLUSION
    unhandled(), unhandled(), unhandled(), unhandled(), unhandled(), unhandled(), unhandled(), unhandled(),
    unhandled(), // PASS_THROUGH
};

const char *modeName(quint32 mode)
{
    const char *key = QMetaEnum::fromType<X::LayerModeType>().valueToKey(int(mode));
    return key ? key : "?";
}

bool modeSetsAlpha(quint32 mode)
{
    switch (mode) {
    case X::GIMP_LAYER_MODE_NORMAL_LEGACY:
    case X::GIMP_LAYER_MODE_DISSOLVE:
    case X::GIMP_LAYER_MODE_BEHIND_LEGACY:
    case X::GIMP_LAYER_MODE_NORMAL:
        return true;
    default:
        if (mode > X::GIMP_LAYER_MODE_PASS_THROUGH)
            qCWarning(XCFPLUGIN) << "Unhandled layer mode" << mode;
        return false;
    }
}

// Colour models, all on 0..255 values.
void rgbToHsv(int &r, int &g, int &b)
{
    const double red = r, green = g, blue = b;
    const double max = std::max({red, green, blue});
    const double min = std::min({red, green, blue});
    if (max == 0) {
        r = g = b = 0;
        return;
    }
    const double v = max;
    const double s = (max - min) * 255 / max;
    double h = 0;
    if (s != 0) {
        const double delta = max - min;
        if (red == max)
            h = (green - blue) / delta;
        else if (green == max)
            h = 2 + (blue - red) / delta;
        else
            h = 4 + (red - green) / delta;
        h *= 42.5;
        if (h < 0)
            h += 255;
        if (h > 255)
            h -= 255;
    }
    r = int(h);
    g = int(s);
    b = int(v);
}

// The hue of rgbToHsv alone.
int hueOf(int r, int g, int b)
{
    const int max = std::max({r, g, b});
    const int min = std::min({r, g, b});
    if (max == 0 || max == min)
        return 0;
    const double delta = max - min;
    double h;
    if (r == max)
        h = (g - b) / delta;
    else if (g == max)
        h = 2 + (b - r) / delta;
    else
        h = 4 + (r - g) / delta;
    h *= 42.5;
    if (h < 0)
        h += 255;
    if (h > 255)
        h -= 255;
    return int(h);
}

void hsvToRgb(int &h, int &s, int &v)
{
    if (s == 0) {
        h = s = v;
        return;
    }
    const double h6 = h * 6.0 / 255.0;
    const int i = int(h6);
    if (i == 6)
        return;
    const double f = h6 - i;
    const double V = v / 255.0, S = s / 255.0;
    const int p = int((1 - S) * V * 255);
    const int q = int(V * (1 - S * f) * 255);
    const int t = int(V * (1 - S * (1 - f)) * 255);
    const int w = int(V * 255);
    const int table[6][3] = {{w, t, p}, {q, w, p}, {p, w, t}, {p, q, w}, {t, p, w}, {w, p, q}};
    h = table[i][0];
    s = table[i][1];
    v = table[i][2];
}

void rgbToHls(int &r, int &g, int &b)
{
    const double red = r, green = g, blue = b;
    const double max = std::max({red, green, blue});
    const double min = std::min({red, green, blue});
    const double l = (max + min) / 2;
    double h = 0, s = 0;
    if (max != min) {
        const double delta = max - min;
        s = l < 128 ? delta * 255 / (max + min) : delta * 255 / (511 - max - min);
        if (red == max)
            h = (green - blue) / delta;
        else if (green == max)
            h = 2 + (blue - red) / delta;
        else
            h = 4 + (red - green) / delta;
        h *= 42.5;
        if (h < 0)
            h += 255;
        else if (h > 255)
            h -= 255;
    }
    r = int(h);
    g = int(l);
    b = int(s);
}

int hlsValue(double m1, double m2, double hue)
{
    if (hue > 255)
        hue -= 255;
    else if (hue < 0)
        hue += 255;
    double value;
    if (hue < 42.5)
        value = m1 + (m2 - m1) * hue / 42.5;
    else if (hue < 127.5)
        value = m2;
    else if (hue < 170)
        value = m1 + (m2 - m1) * (170 - hue) / 42.5;
    else
        value = m1;
    return int(value * 255);
}

// One channel of the modes computed channel by channel; red tells linear light's
// constant apart.
inline int channelFormula(Formula f, int s, int d, bool red)
{
    switch (f) {
    case F::Normal:
        return s;
    case F::Multiply:
        return intMult(s, d);
    case F::Screen:
        return 255 - intMult(255 - s, 255 - d);
    case F::Overlay:
        return intMult(d, d + intMult(2 * s, 255 - d));
    case F::Difference:
        return std::abs(s - d);
    case F::Addition:
        return std::min(s + d, 255);
    case F::Subtract:
        return d > s ? d - s : 0;
    case F::Darken:
        return std::min(s, d);
    case F::Lighten:
        return std::max(s, d);
    case F::Divide:
        return std::min(d * 256 / (s + 1), 255);
    case F::Dodge:
        return std::min(d * 256 / (256 - s), 255);
    case F::Burn:
        return 255 - std::min((255 - d) * 256 / (s + 1), 255);
    case F::HardLight:
        return s <= 128 ? std::min((s * d) >> 7, 255) : std::min(255 - (((511 - 2 * s) * (255 - d)) >> 8), 255);
    case F::SoftLight:
        return intMult(255 - d, intMult(s, d)) + intMult(d, 255 - intMult(255 - d, 255 - s));
    case F::GrainExtract:
        return clamp255(d - s + 128);
    case F::GrainMerge:
        return clamp255(d + s - 128);
    case F::LinearLight:
        if (s <= 128)
            return clamp255(d + 2 * s - 255);
        return std::min(d + 2 * s - (red ? 256 : 254), 255);
    case F::VividLight: {
        const float S = float(s / 255.0);
        const float D = float(d / 255.0);
        float c;
        if (S > 0.5f)
            c = S < 1.0f ? D / (2.0f * (1.0f - S)) : 0.0f;
        else
            c = S > 0.0f ? 1.0f - (1.0f - D) / (2.0f * S) : 0.0f;
        float x = c * 255.0f;
        if (x > 255.0f)
            x = 255.0f;
        if (!(x > 0.0f))
            x = 0.0f;
        return int(x);
    }
    default:
        return d;
    }
}

inline void rgbFormula(Formula f, const int s[3], const int d[3], int out[3])
{
    switch (f) {
    case F::Hue: {
        // Only the layer's hue and the image's saturation and value are used.
        int ld[3] = {d[0], d[1], d[2]};
        rgbToHsv(ld[0], ld[1], ld[2]);
        if (ld[1] != 0) // a grey stays grey whatever the hue
            ld[0] = hueOf(s[0], s[1], s[2]);
        hsvToRgb(ld[0], ld[1], ld[2]);
        out[0] = ld[0];
        out[1] = ld[1];
        out[2] = ld[2];
        return;
    }
    case F::Saturation:
    case F::Value: {
        int ls[3] = {s[0], s[1], s[2]};
        int ld[3] = {d[0], d[1], d[2]};
        rgbToHsv(ls[0], ls[1], ls[2]);
        rgbToHsv(ld[0], ld[1], ld[2]);
        const int k = f == F::Hue ? 0 : f == F::Saturation ? 1 : 2;
        ld[k] = ls[k];
        hsvToRgb(ld[0], ld[1], ld[2]);
        out[0] = ld[0];
        out[1] = ld[1];
        out[2] = ld[2];
        return;
    }
    case F::Color: {
        int ls[3] = {s[0], s[1], s[2]};
        int ld[3] = {d[0], d[1], d[2]};
        rgbToHls(ls[0], ls[1], ls[2]);
        rgbToHls(ld[0], ld[1], ld[2]);
        const double h = ls[0], sat = ls[2], l = ld[1];
        if (sat == 0) {
            out[0] = out[1] = out[2] = int(l);
            return;
        }
        const double m2 = l < 128 ? l * (255 + sat) / 65025 : (l + sat - l * sat / 255) / 255;
        const double m1 = l / 127.5 - m2;
        out[0] = hlsValue(m1, m2, h + 85);
        out[1] = hlsValue(m1, m2, h);
        out[2] = hlsValue(m1, m2, h - 85);
        return;
    }
    default:
        for (int c = 0; c < 3; ++c)
            out[c] = channelFormula(f, s[c], d[c], c == 0);
        return;
    }
}

// The final step of the merges: the mode's value mixed into the image by the
// layer's share of the new alpha.
int mixChannel(float ratio, int d, int value)
{
    const float v = (1.0f - ratio) * float(d) + ratio * float(value);
    return int(std::clamp(double(v) + 0.0001, 0.0, 255.0));
}

// The dissolve pattern: 4096 row seeds from the POSIX sample rand_r, shuffled.
constexpr quint32 RandMul = 1103515245u;
constexpr quint32 RandAdd = 12345u;

constexpr quint32 randStep(quint32 &state)
{
    state = state * RandMul + RandAdd;
    quint32 r = (state / 65536) % 2048;
    state = state * RandMul + RandAdd;
    r = (r << 10) ^ ((state / 65536) % 1024);
    state = state * RandMul + RandAdd;
    r = (r << 10) ^ ((state / 65536) % 1024);
    return r;
}

struct DissolveTable
{
    quint32 v[4096] = {};
};

constexpr DissolveTable makeDissolveTable()
{
    DissolveTable t;
    quint32 state = 314159265;
    for (quint32 &e : t.v)
        e = randStep(state);
    for (quint32 i = 0; i < 4096; ++i) {
        const quint32 s = i + randStep(state) % (4096 - i);
        const quint32 swap = t.v[i];
        t.v[i] = t.v[s];
        t.v[s] = swap;
    }
    return t;
}

constexpr DissolveTable Dissolve = makeDissolveTable();
static_assert(Dissolve.v[0] == 1456037073u && Dissolve.v[1] == 25892989u && Dissolve.v[2] == 131299293u
              && Dissolve.v[3] == 1231850927u && Dissolve.v[4095] == 1594090965u);

// Three rand_r state steps folded into one.
constexpr quint32 StepMul = RandMul * RandMul * RandMul;
constexpr quint32 StepAdd = RandAdd * (RandMul * RandMul + RandMul + 1);
static_assert(StepMul == 0x807DBCB5u && StepAdd == 0xA70427DFu);

// The state after n steps, in log(n) time, so wide layers stay linear.
quint32 dissolveJump(quint32 state, quint64 n)
{
    quint32 accMul = 1, accAdd = 0, mul = StepMul, add = StepAdd;
    while (n) {
        if (n & 1) {
            accMul *= mul;
            accAdd = accAdd * mul + add;
        }
        add = (mul + 1) * add;
        mul *= mul;
        n >>= 1;
    }
    return accMul * state + accAdd;
}

inline int dissolveRandomByte(quint32 &state)
{
    state = state * StepMul + StepAdd;
    return int((state >> 16) & 0xFF);
}

// Applies the pattern to one 8-bit RGBA tile (alphaOnly false) or one alpha
// tile, at position (x, y) in the layer.
void applyDissolve(QImage &tile, qint64 x, qint64 y, bool alphaOnly)
{
    for (int l = 0; l < tile.height(); ++l) {
        quint32 state = dissolveJump(Dissolve.v[(y + l) % 4096], quint64(x));
        uchar *line = tile.scanLine(l);
        for (int k = 0; k < tile.width(); ++k) {
            const int r = dissolveRandomByte(state);
            uchar &alpha = alphaOnly ? line[k] : line[k * 4 + 3];
            if (r > alpha)
                alpha = 0;
        }
    }
}

QImage to8Bit(const QImage &tile)
{
    return tile.format() == QImage::Format_RGBA8888 ? tile : tile.convertToFormat(QImage::Format_RGBA8888);
}

// Pixels of the output image, by format (every 32-bit one, and the indexed ones).
class Output
{
public:
    // The image is detached here once: its rows stay where they are while a
    // layer is composited (a painter on an unshared image does not move them).
    explicit Output(QImage &image)
        : m_format(image.format())
        , m_colors(image.colorCount())
        , m_depth(image.depth())
        , m_bits(image.bits())
        , m_stride(image.bytesPerLine())
    {
    }
    bool wide() const { return m_depth >= 9; }

    QRgb pixel(int m, int n) const
    {
        const uchar *line = m_bits + n * m_stride;
        if (m_format == QImage::Format_ARGB32)
            return reinterpret_cast<const QRgb *>(line)[m];
        if (m_format == QImage::Format_RGB32)
            return reinterpret_cast<const QRgb *>(line)[m] | 0xFF000000;
        const uchar *p = line + m * 4;
        return qRgba(p[0], p[1], p[2], m_format == QImage::Format_RGBX8888 ? 255 : p[3]);
    }
    void setPixel(int m, int n, QRgb v)
    {
        uchar *line = m_bits + n * m_stride;
        if (m_format == QImage::Format_ARGB32) {
            reinterpret_cast<QRgb *>(line)[m] = v;
            return;
        }
        if (m_format == QImage::Format_RGB32) {
            reinterpret_cast<QRgb *>(line)[m] = v | 0xFF000000;
            return;
        }
        uchar *p = line + m * 4;
        p[0] = uchar(qRed(v));
        p[1] = uchar(qGreen(v));
        p[2] = uchar(qBlue(v));
        p[3] = m_format == QImage::Format_RGBX8888 ? 255 : uchar(qAlpha(v));
    }
    int index(int m, int n) const
    {
        const uchar *line = m_bits + n * m_stride;
        if (m_format == QImage::Format_MonoLSB)
            return (line[m >> 3] >> (m & 7)) & 1;
        return line[m];
    }
    // Indices past the colour table are refused, as QImage::setPixel does.
    void setIndex(int m, int n, int v)
    {
        if (v < 0 || v >= m_colors)
            return;
        uchar *line = m_bits + n * m_stride;
        if (m_format == QImage::Format_MonoLSB) {
            if (v)
                line[m >> 3] |= uchar(1 << (m & 7));
            else
                line[m >> 3] &= uchar(~(1 << (m & 7)));
        } else {
            line[m] = uchar(v);
        }
    }

private:
    QImage::Format m_format;
    int m_colors;
    int m_depth;
    uchar *m_bits;
    qsizetype m_stride;
};

// Calls f(k, l, m, n) for every pixel (k, l) of a tile at (x, y) in the layer
// that lands on image pixel (m, n). Stops when f returns false.
template<typename Fn>
bool forTilePixels(const X::Document &doc, const QImage &tile, qint64 x, qint64 y, Fn f)
{
    const qint64 ox = x + doc.layer.xOffset;
    const qint64 oy = y + doc.layer.yOffset;
    const qint64 k0 = std::max<qint64>(0, -ox);
    const qint64 k1 = std::min<qint64>(tile.width(), qint64(doc.width) - ox);
    for (int l = 0; l < tile.height(); ++l) {
        const qint64 n = oy + l;
        if (n < 0 || n >= qint64(doc.height))
            continue;
        for (qint64 k = k0; k < k1; ++k) {
            if (!f(int(k), l, int(ox + k), int(n)))
                return false;
        }
    }
    return true;
}

// Effective alpha: opacity, the pixel's own alpha (or 255), and the mask where it applies.
int effectiveAlpha(const X::Layer &layer, int pixelAlpha, const QImage *mask, int k, int l)
{
    int a = intMult(int(layer.opacity), pixelAlpha);
    if (mask)
        a = intMult(a, mask->constScanLine(l)[k]);
    return a;
}

const QImage *maskFor(const X::Layer &layer, int j, int i)
{
    if (layer.applyMask != 1 || layer.maskTiles.isEmpty())
        return nullptr;
    return &layer.maskTiles[j][i];
}

// What the merges need of a layer, looked up once per layer.
struct Merge
{
    explicit Merge(const X::Layer &layer)
        : layer(layer)
        , info(Modes[layer.mode])
        , setsAlpha(modeSetsAlpha(layer.mode))
    {
    }
    const X::Layer &layer;
    const ModeInfo &info;
    bool setsAlpha;
};

// The RGB merge of one layer pixel, with the mode's formula known at compile time.
template<Formula Fm>
inline void mergeRgbPixel(const Merge &merge, const uchar *p, const QImage *mask, int k, int l, Output &out, int m,
                          int n)
{
    const int sA = p[3];
    if (sA == 0)
        return;
    const X::Layer &layer = merge.layer;
    const QRgb dst = out.pixel(m, n);
    const int dA = qAlpha(dst);
    const int s[3] = {p[0], p[1], p[2]};
    const int d[3] = {qRed(dst), qGreen(dst), qBlue(dst)};
    int value[3];
    rgbFormula(Fm, s, d, value);

    int a = merge.info.minAlpha ? std::min(sA, dA) : sA;
    a = effectiveAlpha(layer, a, mask, k, l);
    const int newA = dA + intMult(a, 255 - dA);
    const float ratio = (newA & 0xFF) ? float(a) / float(newA) : 1.0f;
    const int outA = merge.setsAlpha ? newA : dA;
    out.setPixel(m, n, qRgba(mixChannel(ratio, d[0], value[0]), mixChannel(ratio, d[1], value[1]),
                             mixChannel(ratio, d[2], value[2]), outA));
}

template<Formula Fm>
void mergeRgbTile(const X::Document &doc, const Merge &merge, const QImage &src, const QImage *mask, qint64 x,
                  qint64 y, Output &out)
{
    const uchar *bits = src.constBits();
    const qsizetype stride = src.bytesPerLine();
    forTilePixels(doc, src, x, y, [&](int k, int l, int m, int n) {
        mergeRgbPixel<Fm>(merge, bits + l * stride + k * 4, mask, k, l, out, m, n);
        return true;
    });
}

// The RGB merge of one 8-bit RGBA tile; false for a mode it cannot compute, at
// the first pixel that is not fully transparent.
bool mergeRgb(const X::Document &doc, const Merge &merge, const QImage &src, const QImage *mask, qint64 x, qint64 y,
              Output &out)
{
    switch (merge.info.rgb) {
#define PIXO_XCF_MERGE(name) \
    case F::name: \
        mergeRgbTile<F::name>(doc, merge, src, mask, x, y, out); \
        return true;
    PIXO_XCF_MERGE(Normal)
    PIXO_XCF_MERGE(Multiply)
    PIXO_XCF_MERGE(Screen)
    PIXO_XCF_MERGE(Overlay)
    PIXO_XCF_MERGE(Difference)
    PIXO_XCF_MERGE(Addition)
    PIXO_XCF_MERGE(Subtract)
    PIXO_XCF_MERGE(Darken)
    PIXO_XCF_MERGE(Lighten)
    PIXO_XCF_MERGE(Hue)
    PIXO_XCF_MERGE(Saturation)
    PIXO_XCF_MERGE(Color)
    PIXO_XCF_MERGE(Value)
    PIXO_XCF_MERGE(Divide)
    PIXO_XCF_MERGE(Dodge)
    PIXO_XCF_MERGE(Burn)
    PIXO_XCF_MERGE(HardLight)
    PIXO_XCF_MERGE(SoftLight)
    PIXO_XCF_MERGE(GrainExtract)
    PIXO_XCF_MERGE(GrainMerge)
    PIXO_XCF_MERGE(LinearLight)
    PIXO_XCF_MERGE(VividLight)
#undef PIXO_XCF_MERGE
    case F::Unhandled:
        break;
    }
    const bool visible = !forTilePixels(doc, src, x, y, [&](int k, int l, int, int) {
        return src.constScanLine(l)[k * 4 + 3] == 0;
    });
    if (visible)
        qCWarning(XCFPLUGIN) << "Unhandled mode" << modeName(merge.layer.mode);
    return !visible;
}

bool mergeGreyAlphaToRgb(const Merge &merge, int s, int sA, const QImage *mask, int k, int l, Output &out, int m,
                         int n)
{
    if (sA == 0)
        return true;
    const X::Layer &layer = merge.layer;
    const ModeInfo &info = merge.info;
    if (info.grey == F::Unhandled) {
        qCWarning(XCFPLUGIN) << "Unhandled mode" << modeName(layer.mode);
        return false;
    }
    const QRgb dst = out.pixel(m, n);
    const int d = qGray(dst);
    const int dA = qAlpha(dst);
    const int value = channelFormula(info.grey, s, d, true);
    int a = info.minAlpha ? std::min(sA, dA) : sA;
    a = effectiveAlpha(layer, a, mask, k, l);
    const int newA = dA + intMult(a, 255 - dA);
    const float ratio = (newA & 0xFF) ? float(a) / float(newA) : 1.0f;
    const int v = mixChannel(ratio, d, value);
    out.setPixel(m, n, qRgba(v, v, v, merge.setsAlpha ? newA : dA));
    return true;
}

bool mergeGreyAlphaToGrey(const Merge &merge, int s, int sA, const QImage *mask, int k, int l, Output &out, int m,
                          int n)
{
    if (sA == 0)
        return true;
    const X::Layer &layer = merge.layer;
    const ModeInfo &info = merge.info;
    if (info.grey == F::Unhandled) {
        qCWarning(XCFPLUGIN) << "Unhandled mode" << modeName(layer.mode);
        return false;
    }
    const int d = out.index(m, n);
    const int value = channelFormula(info.grey, s, d, true);
    const int a = effectiveAlpha(layer, sA, mask, k, l);
    out.setIndex(m, n, mixChannel(float(a) / 255.0f, d, value));
    return true;
}

constexpr qint64 MaxPaintPosition = 300000;

} // namespace

bool XCFImageFormat::createOutputImage(Document &doc)
{
    const Layer &layer = doc.layer;
    const QSize size(int(doc.width), int(doc.height));
    const auto allocate = [&](QImage::Format format) { return pixo::allocateImageOrNull(size, format); };
    QImage &image = doc.image;
    bool madeAsIs = false; // the two INDEXEDA cases that the format check accepts as made

    switch (layer.type) {
    case RGB_GIMAGE:
    case RGBA_GIMAGE:
    case GRAYA_GIMAGE:
    case GRAY_GIMAGE:
        if (layer.type == GRAY_GIMAGE && layer.opacity == 255) {
            image = allocate(QImage::Format_Indexed8);
            if (image.isNull())
                return false;
            image.setColorTable(QList<QRgb>(256));
            for (int k = 0; k < 256; ++k)
                image.setColor(k, qRgb(k, k, k));
            image.fill(255);
        } else {
            // Opaque documents are composited in RGB32, the painter's fastest
            // target, and handed over as RGBX8888 (the same bytes swizzled in place).
            const QImage::Format format = layerImageFormat(layer, doc.precision, 0, true);
            image = allocate(format == QImage::Format_RGBX8888 ? QImage::Format_RGB32 : format);
            if (image.isNull())
                return false;
            image.fill(image.hasAlphaChannel() ? Qt::transparent : Qt::white);
        }
        break;
    case INDEXED_GIMAGE:
        if (doc.numColors <= 256) {
            image = allocate(doc.numColors <= 2 ? QImage::Format_MonoLSB : QImage::Format_Indexed8);
            if (image.isNull())
                return false;
            image.setColorTable(doc.palette);
            image.fill(0);
        }
        break;
    case INDEXEDA_GIMAGE:
        if (doc.numColors <= 255) {
            // Transparent white in front: every colour moves up by one.
            QList<QRgb> shifted;
            shifted.reserve(doc.numColors + 1);
            shifted.append(0x00FFFFFF);
            shifted.append(doc.palette);
            image = allocate(doc.numColors == 1 ? QImage::Format_MonoLSB : QImage::Format_Indexed8);
            if (image.isNull())
                return false;
            image.setColorTable(shifted);
            image.fill(0);
            doc.numColors += 1;
            doc.paletteOffset = 1;
            madeAsIs = image.format() == QImage::Format_MonoLSB;
        } else {
            image = allocate(QImage::Format_ARGB32);
            if (image.isNull())
                return false;
            image.fill(0x00FFFFFF);
            madeAsIs = true;
        }
        break;
    default:
        return false;
    }

    const QImage::Format expected = layerImageFormat(layer, doc.precision, doc.numColors, true);
    const QImage::Format made = image.format() == QImage::Format_RGB32 ? QImage::Format_RGBX8888 : image.format();
    if (!madeAsIs && made != expected) {
        qCWarning(XCFPLUGIN) << "Selected wrong format:" << made << "expected" << expected;
        return false;
    }

    if (doc.xResolution > 0 && doc.yResolution > 0) {
        const float dpmX = doc.xResolution * 39.37008f; // inches per metre
        const float dpmY = doc.yResolution * 39.37008f;
        if (!(dpmX <= 2147483648.0f) || !(dpmY <= 2147483648.0f))
            return false;
        image.setDotsPerMeterX(int(std::min(double(dpmX), 2147483647.0)));
        image.setDotsPerMeterY(int(std::min(double(dpmY), 2147483647.0)));
    }
    return true;
}

void XCFImageFormat::copyLayer(Document &doc)
{
    Layer &layer = doc.layer;
    if (layer.emptyLevel)
        return;
    Output out(doc.image);
    const bool dissolve = layer.mode == GIMP_LAYER_MODE_DISSOLVE;
    const int offset = doc.paletteOffset;

    for (quint32 j = 0; j < layer.rows; ++j) {
        for (quint32 i = 0; i < layer.columns; ++i) {
            const qint64 x = qint64(i) * TileSize;
            const qint64 y = qint64(j) * TileSize;
            QImage &tile = layer.imageTiles[j][i];
            const QImage *mask = maskFor(layer, int(j), int(i));

            switch (layer.type) {
            case RGB_GIMAGE:
            case RGBA_GIMAGE: {
                QImage src = tile;
                if (dissolve && layer.type == RGBA_GIMAGE) {
                    src = to8Bit(tile);
                    applyDissolve(src, x, y, false);
                }
                if (layer.applyMask != 1) {
                    const qint64 px = x + layer.xOffset, py = y + layer.yOffset;
                    if (!out.wide() || px >= MaxPaintPosition || py >= MaxPaintPosition)
                        break;
                    QPainter painter(&doc.image);
                    painter.setOpacity(layer.opacity / 255.0);
                    painter.setCompositionMode(QPainter::CompositionMode_Source);
                    painter.drawImage(QPointF(px, py), src);
                    break;
                }
                if (!out.wide())
                    break;
                src = to8Bit(src);
                const bool alpha = layer.type == RGBA_GIMAGE;
                forTilePixels(doc, src, x, y, [&](int k, int l, int m, int n) {
                    const uchar *p = src.constScanLine(l) + k * 4;
                    const int a = effectiveAlpha(layer, alpha ? p[3] : 255, mask, k, l);
                    out.setPixel(m, n, qRgba(p[0], p[1], p[2], a));
                    return true;
                });
                break;
            }
            case GRAY_GIMAGE:
                forTilePixels(doc, tile, x, y, [&](int k, int l, int m, int n) {
                    const int v = tile.constScanLine(l)[k];
                    if (out.wide())
                        out.setPixel(m, n, qRgba(v, v, v, int(layer.opacity)));
                    else
                        out.setIndex(m, n, v);
                    return true;
                });
                break;
            case GRAYA_GIMAGE: {
                QImage &alphaTile = layer.alphaTiles[j][i];
                if (dissolve)
                    applyDissolve(alphaTile, x, y, true);
                forTilePixels(doc, tile, x, y, [&](int k, int l, int m, int n) {
                    const int v = tile.constScanLine(l)[k];
                    const int a = effectiveAlpha(layer, alphaTile.constScanLine(l)[k], mask, k, l);
                    out.setPixel(m, n, qRgba(v, v, v, a));
                    return true;
                });
                break;
            }
            case INDEXED_GIMAGE:
                forTilePixels(doc, tile, x, y, [&](int k, int l, int m, int n) {
                    const int v = tile.constScanLine(l)[k];
                    if (!out.wide())
                        out.setIndex(m, n, v + offset);
                    else if (v < tile.colorCount())
                        out.setPixel(m, n, tile.color(v) | 0xFF000000);
                    return true;
                });
                break;
            case INDEXEDA_GIMAGE: {
                const QImage &alphaTile = layer.alphaTiles[j][i];
                forTilePixels(doc, tile, x, y, [&](int k, int l, int m, int n) {
                    const int v = tile.constScanLine(l)[k];
                    const int a = effectiveAlpha(layer, alphaTile.constScanLine(l)[k], mask, k, l);
                    if (!out.wide())
                        out.setIndex(m, n, a > 127 ? v + offset : 0);
                    else if (v < tile.colorCount())
                        out.setPixel(m, n, (a > 127 ? 0xFF000000 : 0) | (tile.color(v) & 0xFFFFFF));
                    return true;
                });
                break;
            }
            default:
                break;
            }
        }
    }
}

void XCFImageFormat::blendLayer(Document &doc)
{
    Layer &layer = doc.layer;
    if (layer.opacity == 0 || layer.emptyLevel)
        return;

    if (layer.blendSpace == AutoColorSpace) {
        qCDebug(XCFPLUGIN) << "Auto blend space, defaulting to RgbLinearSpace (same as Gimp when writing this)";
        layer.blendSpace = RgbLinearSpace;
    } else if (layer.blendSpace != RgbLinearSpace) {
        qCDebug(XCFPLUGIN) << "Unimplemented blend color space" << layer.blendSpace;
    }
    qCDebug(XCFPLUGIN) << "Blend color space" << layer.blendSpace;
    if (layer.compositeSpace == AutoColorSpace) {
        qCDebug(XCFPLUGIN) << "Auto composite space, defaulting to RgbLinearSpace (same as Gimp when writing this)";
        layer.compositeSpace = RgbLinearSpace;
    } else if (layer.compositeSpace != RgbLinearSpace) {
        qCDebug(XCFPLUGIN) << "Unimplemented composite color space" << layer.compositeSpace;
    }
    if (layer.compositeMode != CompositeUnion)
        qCDebug(XCFPLUGIN) << "Unhandled composite mode" << layer.compositeMode;

    Output out(doc.image);
    const bool dissolve = layer.mode == GIMP_LAYER_MODE_DISSOLVE;
    const int offset = doc.paletteOffset;
    const ModeInfo &info = Modes[layer.mode];
    const Merge merge(layer);
    const bool rgb = layer.type == RGB_GIMAGE || layer.type == RGBA_GIMAGE;

    if (rgb) {
        // An RGB layer has no place in an indexed image.
        if (!out.wide())
            return;
        if (layer.applyMask != 1 && info.painter != NoPainter) {
            qCDebug(XCFPLUGIN) << "Using QPainter for mode" << modeName(layer.mode);
            QPainter painter(&doc.image);
            painter.setOpacity(layer.opacity / 255.0);
            painter.setCompositionMode(QPainter::CompositionMode(info.painter));
            for (quint32 j = 0; j < layer.rows; ++j) {
                for (quint32 i = 0; i < layer.columns; ++i) {
                    const qint64 px = qint64(i) * TileSize + layer.xOffset;
                    const qint64 py = qint64(j) * TileSize + layer.yOffset;
                    if (px < MaxPaintPosition && py < MaxPaintPosition)
                        painter.drawImage(QPointF(px, py), layer.imageTiles[j][i]);
                }
            }
            return;
        }
        if (!dissolve && info.painter == NoPainter)
            qCDebug(XCFPLUGIN) << "No QPainter equivalent to" << modeName(layer.mode);
    }

    for (quint32 j = 0; j < layer.rows; ++j) {
        for (quint32 i = 0; i < layer.columns; ++i) {
            const qint64 x = qint64(i) * TileSize;
            const qint64 y = qint64(j) * TileSize;
            QImage &tile = layer.imageTiles[j][i];
            const QImage *mask = maskFor(layer, int(j), int(i));
            bool going = true;

            switch (layer.type) {
            case RGB_GIMAGE:
            case RGBA_GIMAGE: {
                QImage src = to8Bit(tile);
                if (dissolve && layer.type == RGBA_GIMAGE)
                    applyDissolve(src, x, y, false);
                going = mergeRgb(doc, merge, src, mask, x, y, out);
                break;
            }
            case GRAY_GIMAGE:
                // Onto an indexed image only an opaque grey layer can be put, index for index.
                if (!out.wide() && layer.opacity != 255)
                    return;
                forTilePixels(doc, tile, x, y, [&](int k, int l, int m, int n) {
                    const int v = tile.constScanLine(l)[k];
                    if (out.wide())
                        out.setPixel(m, n, qRgba(v, v, v, int(layer.opacity)));
                    else
                        out.setIndex(m, n, v);
                    return true;
                });
                break;
            case GRAYA_GIMAGE: {
                QImage &alphaTile = layer.alphaTiles[j][i];
                if (dissolve)
                    applyDissolve(alphaTile, x, y, true);
                going = forTilePixels(doc, tile, x, y, [&](int k, int l, int m, int n) {
                    const int s = tile.constScanLine(l)[k];
                    const int sA = alphaTile.constScanLine(l)[k];
                    return out.wide() ? mergeGreyAlphaToRgb(merge, s, sA, mask, k, l, out, m, n)
                                      : mergeGreyAlphaToGrey(merge, s, sA, mask, k, l, out, m, n);
                });
                break;
            }
            case INDEXED_GIMAGE:
                forTilePixels(doc, tile, x, y, [&](int k, int l, int m, int n) {
                    const int v = tile.constScanLine(l)[k];
                    if (!out.wide())
                        out.setIndex(m, n, v + offset);
                    else if (v < tile.colorCount())
                        out.setPixel(m, n, tile.color(v) | 0xFF000000);
                    return true;
                });
                break;
            case INDEXEDA_GIMAGE: {
                const QImage &alphaTile = layer.alphaTiles[j][i];
                forTilePixels(doc, tile, x, y, [&](int k, int l, int m, int n) {
                    const int v = tile.constScanLine(l)[k];
                    const int a = effectiveAlpha(layer, alphaTile.constScanLine(l)[k], mask, k, l);
                    if (a <= 127)
                        return true;
                    if (!out.wide())
                        out.setIndex(m, n, v + offset);
                    else if (v < tile.colorCount())
                        out.setPixel(m, n, 0xFF000000 | (tile.color(v) & 0xFFFFFF));
                    return true;
                });
                break;
            }
            default:
                return;
            }
            if (!going)
                return;
        }
    }
}
