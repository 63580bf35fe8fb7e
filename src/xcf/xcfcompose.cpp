// Flattening as GIMP 3 renders a document: the layer tree, every layer mode
// with its blend space, composite space and composite mode, in float with
// straight alpha. The canvas is merged in bands of one tile row, so that
// working memory is a band and a few tiles whatever the layers' sizes.
#include "xcfformat.h"

#include "imageio.h"

#include <QColorSpace>
#include <QFloat16>
#include <QHash>
#include <QScopeGuard>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

using pixo::DeviceReader;

namespace xcf {

namespace {

struct Px
{
    float r, g, b, a;
};

// Colour spaces as GIMP numbers them. Perceptual is the sRGB curve, which is
// also what non-linear means here.
enum Space : int { AutoSpace = 0, Linear = 1, NonLinear = 2, Lab = 3, Perceptual = 4 };
enum CompositeMode : int { AutoComposite = 0, Union = 1, ClipToBackdrop = 2, ClipToLayer = 3, Intersection = 4 };

enum Mode : quint32 {
    NormalLegacy = 0,
    Dissolve = 1,
    SoftLightLegacy = 19,
    ColorEraseLegacy = 22,
    Overlay = 23,
    LchHue = 24,
    LchChroma = 25,
    LchColor = 26,
    LchLightness = 27,
    Normal = 28,
    Multiply = 30,
    Screen,
    Difference,
    Addition,
    Subtract,
    DarkenOnly,
    LightenOnly,
    HsvHue,
    HsvSaturation,
    HslColor,
    HsvValue,
    Divide,
    Dodge,
    Burn,
    HardLight,
    SoftLight,
    GrainExtract,
    GrainMerge,
    VividLight,
    PinLight,
    LinearLight,
    HardMix,
    Exclusion,
    LinearBurn,
    LumaDarkenOnly,
    LumaLightenOnly,
    Luminance,
    ColorErase,
    Erase,
    Merge,
    Split,
    PassThrough,
    ModeCount
};

// Legacy ids share the blend of their GIMP 2 counterparts.
enum LegacyMode : quint32 {
    MultiplyLegacy = 3,
    ScreenLegacy,
    OverlayLegacy,
    DifferenceLegacy,
    AdditionLegacy,
    SubtractLegacy,
    DarkenOnlyLegacy,
    LightenOnlyLegacy,
    HsvHueLegacy,
    HsvSaturationLegacy,
    HslColorLegacy,
    HsvValueLegacy,
    DivideLegacy,
    DodgeLegacy,
    BurnLegacy,
    HardLightLegacy,
    GrainExtractLegacy = 20,
    GrainMergeLegacy,
};

enum ModeFlag : uchar { FixedBlend = 1, FixedSpace = 2, FixedComposite = 4 };

struct ModeInfo
{
    uchar compositeMode;
    uchar compositeSpace;
    uchar blendSpace;
    uchar fixed;
};

constexpr ModeInfo legacyInfo = {ClipToBackdrop, NonLinear, NonLinear, FixedBlend | FixedSpace | FixedComposite};
constexpr ModeInfo perceptualInfo = {ClipToBackdrop, Linear, Perceptual, 0};
constexpr ModeInfo linearInfo = {ClipToBackdrop, Linear, Linear, 0};

// GIMP 3's defaults of each mode, and which of them a layer may change.
constexpr ModeInfo modeTable[ModeCount] = {
    {Union, NonLinear, AutoSpace, FixedBlend | FixedSpace | FixedComposite}, // normal (legacy)
    {Union, AutoSpace, AutoSpace, FixedBlend | FixedSpace},                  // dissolve
    {Union, NonLinear, AutoSpace, FixedBlend | FixedSpace | FixedComposite}, // behind (legacy)
    legacyInfo, legacyInfo, legacyInfo, legacyInfo, legacyInfo, legacyInfo, legacyInfo, legacyInfo,
    legacyInfo, legacyInfo, legacyInfo, legacyInfo, legacyInfo, legacyInfo, legacyInfo, legacyInfo,
    legacyInfo, legacyInfo, legacyInfo, legacyInfo, // 3 to 22
    perceptualInfo,                                 // overlay
    {ClipToBackdrop, Linear, Lab, FixedBlend}, {ClipToBackdrop, Linear, Lab, FixedBlend},
    {ClipToBackdrop, Linear, Lab, FixedBlend}, {ClipToBackdrop, Linear, Lab, FixedBlend}, // LCh
    {Union, Linear, AutoSpace, FixedBlend},         // normal
    {Union, Linear, AutoSpace, FixedBlend},         // behind
    linearInfo,                                     // multiply
    perceptualInfo, perceptualInfo,                 // screen, difference
    linearInfo, linearInfo,                         // addition, subtract
    {ClipToBackdrop, Linear, AutoSpace, FixedBlend}, {ClipToBackdrop, Linear, AutoSpace, FixedBlend},
    {ClipToBackdrop, Linear, NonLinear, FixedBlend}, {ClipToBackdrop, Linear, NonLinear, FixedBlend},
    {ClipToBackdrop, Linear, NonLinear, FixedBlend}, {ClipToBackdrop, Linear, NonLinear, FixedBlend}, // HSV/HSL
    linearInfo,                                     // divide
    perceptualInfo, perceptualInfo, perceptualInfo, perceptualInfo, perceptualInfo, perceptualInfo,
    perceptualInfo, perceptualInfo, perceptualInfo, perceptualInfo, perceptualInfo, perceptualInfo, // 42 to 53
    linearInfo, linearInfo,                         // luma darken and lighten only
    {ClipToBackdrop, Linear, Linear, FixedBlend},   // luminance
    linearInfo,                                     // colour erase
    {ClipToBackdrop, Linear, AutoSpace, FixedBlend}, // erase
    {Union, Linear, AutoSpace, FixedBlend},         // merge
    {ClipToBackdrop, AutoSpace, AutoSpace, FixedBlend | FixedSpace}, // split
    {Union, Linear, AutoSpace, FixedBlend | FixedComposite},         // pass through
};

// How one layer is composited, with every "auto" resolved.
struct Op
{
    quint32 mode = Normal;
    Space blend = AutoSpace;
    Space space = Linear;
    int compositeMode = Union;
    float opacity = 1.0f;
    bool legacy = false;
    // The layer's pixels come in the blend space already (clip to backdrop
    // uses the layer only through the blend).
    bool layerInBlendSpace = false;
};

Space normalised(int space)
{
    return space == Perceptual ? NonLinear : Space(space);
}

// A stored setting: negative values are "auto" as resolved when saved, which
// is the value itself; what the mode cannot change keeps its default.
int resolveSetting(qint32 stored, int table, bool fixed, int highest)
{
    if (fixed || stored == 0 || stored == std::numeric_limits<qint32>::min())
        return table;
    const int v = stored < 0 ? -stored : stored;
    return v <= highest ? v : table;
}

Op resolveOp(const Layer &layer)
{
    quint32 mode = layer.mode;
    if (mode == OverlayLegacy)
        mode = SoftLightLegacy; // GIMP loads its old broken overlay as soft light
    // Modes of paint tools and filters load as normal; ids GIMP does not know
    // take the first entry of its table.
    if (mode >= 64)
        mode = NormalLegacy;
    else if (mode >= ModeCount || mode == 2 || mode == ColorEraseLegacy || mode == 29
             || (mode == PassThrough && !layer.group))
        mode = Normal;
    const ModeInfo &info = modeTable[mode];
    Op op;
    op.mode = mode;
    op.opacity = layer.opacity;
    op.legacy = mode <= ColorEraseLegacy && mode != Dissolve;
    op.blend = normalised(resolveSetting(layer.blendSpace, info.blendSpace, info.fixed & FixedBlend, 4));
    op.space = normalised(resolveSetting(layer.compositeSpace, info.compositeSpace, info.fixed & FixedSpace, 4));
    if (op.space == Lab)
        op.space = Linear;
    op.compositeMode = resolveSetting(layer.compositeMode, info.compositeMode, info.fixed & FixedComposite, 4);
    return op;
}

// --- Colour ---------------------------------------------------------------

double decodeSrgb(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double encodeSrgb(double v)
{
    return v <= 0.003130804954 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

struct Tables
{
    std::array<float, 256> unit;       // v / 255
    std::array<float, 256> toLinear;   // sRGB-encoded byte to linear
    std::array<float, 256> toEncoded;  // linear byte to sRGB-encoded
    // Linear values where the rounded sRGB byte steps up to k (k = 1..255).
    std::array<float, 256> steps;
};

const Tables &tables()
{
    static const Tables t = [] {
        Tables t;
        for (int k = 0; k < 256; ++k) {
            t.unit[k] = float(k) / 255.0f;
            t.toLinear[k] = float(decodeSrgb(k / 255.0));
            t.toEncoded[k] = float(encodeSrgb(k / 255.0));
            t.steps[k] = k == 0 ? -1.0f : float(decodeSrgb((k - 0.5) / 255.0));
        }
        return t;
    }();
    return t;
}

// Clamp, then round half up: how GIMP stores a float in a byte.
inline uchar toByte(float v)
{
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return 255;
    return uchar(v * 255.0f + 0.5f);
}


// sRGB primaries adapted to D50, as GIMP's colour engine has them.
constexpr double ToXyz[3][3] = {{0.4360747, 0.3850649, 0.1430804},
                                {0.2225045, 0.7168786, 0.0606169},
                                {0.0139322, 0.0971045, 0.7141733}};
constexpr double WhiteX = 0.964202880, WhiteZ = 0.824905400;
constexpr double LabEpsilon = 216.0 / 24389.0, LabKappa = 24389.0 / 27.0;

const std::array<std::array<double, 3>, 3> &fromXyz()
{
    static const auto inverse = [] {
        const auto &m = ToXyz;
        const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
            - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        std::array<std::array<double, 3>, 3> r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
                r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
            }
        return r;
    }();
    return inverse;
}

void linearToLab(float *c)
{
    const auto f = [](double t) { return t > LabEpsilon ? std::cbrt(t) : (LabKappa * t + 16.0) / 116.0; };
    double xyz[3];
    for (int i = 0; i < 3; ++i)
        xyz[i] = ToXyz[i][0] * c[0] + ToXyz[i][1] * c[1] + ToXyz[i][2] * c[2];
    const double fx = f(xyz[0] / WhiteX), fy = f(xyz[1]), fz = f(xyz[2] / WhiteZ);
    c[0] = float(116.0 * fy - 16.0);
    c[1] = float(500.0 * (fx - fy));
    c[2] = float(200.0 * (fy - fz));
}

void labToLinear(float *c)
{
    const double fy = (c[0] + 16.0) / 116.0, fx = fy + c[1] / 500.0, fz = fy - c[2] / 200.0;
    const auto inv = [](double f) { return f * f * f > LabEpsilon ? f * f * f : (116.0 * f - 16.0) / LabKappa; };
    const double y = c[0] > LabKappa * LabEpsilon ? fy * fy * fy : c[0] / LabKappa;
    const double xyz[3] = {inv(fx) * WhiteX, y, inv(fz) * WhiteZ};
    const auto &m = fromXyz();
    for (int i = 0; i < 3; ++i)
        c[i] = float(m[i][0] * xyz[0] + m[i][1] * xyz[1] + m[i][2] * xyz[2]);
}

// The sRGB curve on 0..1 by linear interpolation in small tables (they stay in
// the first-level cache), within about 1e-6 of the exact curve. The encoding is
// tabled over the square root of its input, where its steep start is straight
// enough. Values outside 0..1 take the exact formula.
struct Curve
{
    static constexpr int Steps = 1024;
    std::array<float, Steps + 2> v;
    template<typename F>
    explicit Curve(F f)
    {
        for (int k = 0; k <= Steps + 1; ++k)
            v[size_t(k)] = float(f(double(k) / Steps));
    }
    float at(float u) const
    {
        const float x = u * Steps;
        const int k = int(x);
        const float t = x - float(k);
        return v[size_t(k)] + (v[size_t(k) + 1] - v[size_t(k)]) * t;
    }
};

const Curve decodeTable(decodeSrgb);
const Curve encodeTable([](double u) { return encodeSrgb(u * u); });

inline float decodeCurve(float x)
{
    if (!(x >= 0.0f && x <= 1.0f))
        return float(decodeSrgb(x));
    return decodeTable.at(x);
}

inline float encodeCurve(float x)
{
    // The straight start is exact as it is.
    if (x < 0.003130804954f)
        return x * 12.92f;
    if (!(x <= 1.0f))
        return float(encodeSrgb(x));
    return encodeTable.at(std::sqrt(x));
}

// A linear value as the byte of its sRGB encoding, exactly rounded: the
// interpolated curve gives the byte or its neighbour, the steps tell which.
inline uchar linearToSrgbByte(float v, const std::array<float, 256> &steps)
{
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return 255;
    int k = int(encodeCurve(v) * 255.0f + 0.5f);
    k = std::clamp(k, 0, 255);
    if (k < 255 && v >= steps[size_t(k) + 1])
        ++k;
    else if (k > 0 && v < steps[size_t(k)])
        --k;
    return uchar(k);
}

// Colour channels from one space to another.
void convert(float *c, Space from, Space to)
{
    if (from == to || from == AutoSpace || to == AutoSpace)
        return;
    if (from == NonLinear)
        for (int i = 0; i < 3; ++i)
            c[i] = decodeCurve(c[i]);
    else if (from == Lab)
        labToLinear(c);
    if (to == NonLinear)
        for (int i = 0; i < 3; ++i)
            c[i] = encodeCurve(c[i]);
    else if (to == Lab)
        linearToLab(c);
}

// --- Blend functions -------------------------------------------------------

inline float safeDiv(float p, float q)
{
    if (std::abs(p) <= 1e-6f)
        return 0.0f;
    return std::clamp(p / q, -1e6f, 1e6f);
}

inline float clamp01(float v)
{
    return std::clamp(v, 0.0f, 1.0f);
}

float channelBlend(quint32 mode, float b, float l)
{
    switch (mode) {
    case Multiply: return b * l;
    case Screen: return 1.0f - (1.0f - b) * (1.0f - l);
    case Difference: return std::abs(b - l);
    case Addition: return b + l;
    case Subtract: return b - l;
    case DarkenOnly: return std::min(b, l);
    case LightenOnly: return std::max(b, l);
    case Divide: return safeDiv(b, l);
    case Dodge: return safeDiv(b, 1.0f - l);
    case Burn: return 1.0f - safeDiv(1.0f - b, l);
    case HardLight:
        return l > 0.5f ? std::min(1.0f - (1.0f - b) * (1.0f - 2.0f * (l - 0.5f)), 1.0f) : std::min(2.0f * b * l, 1.0f);
    case SoftLight: return (1.0f - b) * (b * l) + b * (1.0f - (1.0f - b) * (1.0f - l));
    case Overlay: return b < 0.5f ? 2.0f * b * l : 1.0f - 2.0f * (1.0f - l) * (1.0f - b);
    case GrainExtract: return b - l + 0.5f;
    case GrainMerge: return b + l - 0.5f;
    case VividLight:
        return l <= 0.5f ? std::max(1.0f - safeDiv(1.0f - b, 2.0f * l), 0.0f)
                         : std::min(safeDiv(b, 2.0f * (1.0f - l)), 1.0f);
    case PinLight: return l > 0.5f ? std::max(b, 2.0f * (l - 0.5f)) : std::min(b, 2.0f * l);
    case LinearLight: return b + 2.0f * l - 1.0f;
    case HardMix: return b + l < 1.0f ? 0.0f : 1.0f;
    case Exclusion: return 0.5f - 2.0f * (b - 0.5f) * (l - 0.5f);
    case LinearBurn: return b + l - 1.0f;
    default: return l;
    }
}

inline float luma(const float *c)
{
    return float(ToXyz[1][0] * c[0] + ToXyz[1][1] * c[1] + ToXyz[1][2] * c[2]);
}

// The blend of one pixel in the blend space; x gets the colour, the return is X's alpha.
float blend(quint32 mode, const float *b, const float *l, float la, float *x)
{
    const auto copy = [x](const float *c) { std::copy(c, c + 3, x); };
    switch (mode) {
    case LumaDarkenOnly:
        copy(luma(b) <= luma(l) ? b : l);
        return la;
    case LumaLightenOnly:
        copy(luma(b) >= luma(l) ? b : l);
        return la;
    case Luminance: {
        const float ratio = safeDiv(luma(l), luma(b));
        for (int i = 0; i < 3; ++i)
            x[i] = b[i] * ratio;
        return la;
    }
    case HsvHue: {
        const float smax = std::max({l[0], l[1], l[2]}), smin = std::min({l[0], l[1], l[2]});
        const float sd = smax - smin;
        if (sd > 1e-6f) {
            const float dmax = std::max({b[0], b[1], b[2]}), dmin = std::min({b[0], b[1], b[2]});
            const float ds = dmax != 0.0f ? (dmax - dmin) / dmax : 0.0f;
            const float r = ds * dmax / sd, off = dmax - smax * r;
            for (int i = 0; i < 3; ++i)
                x[i] = l[i] * r + off;
        } else {
            copy(b);
        }
        return la;
    }
    case HsvSaturation: {
        const float dmax = std::max({b[0], b[1], b[2]}), dmin = std::min({b[0], b[1], b[2]});
        const float dd = dmax - dmin;
        if (dd > 1e-6f) {
            const float smax = std::max({l[0], l[1], l[2]}), smin = std::min({l[0], l[1], l[2]});
            const float ss = smax != 0.0f ? (smax - smin) / smax : 0.0f;
            const float r = ss * dmax / dd;
            for (int i = 0; i < 3; ++i)
                x[i] = b[i] * r + (1.0f - r) * dmax;
        } else {
            x[0] = x[1] = x[2] = dmax;
        }
        return la;
    }
    case HsvValue: {
        const float dv = std::max({b[0], b[1], b[2]}), sv = std::max({l[0], l[1], l[2]});
        if (std::abs(dv) > 1e-6f)
            for (int i = 0; i < 3; ++i)
                x[i] = b[i] * sv / dv;
        else
            x[0] = x[1] = x[2] = sv;
        return la;
    }
    case HslColor: {
        const float dl = (std::min({b[0], b[1], b[2]}) + std::max({b[0], b[1], b[2]})) / 2.0f;
        const float sl = (std::min({l[0], l[1], l[2]}) + std::max({l[0], l[1], l[2]})) / 2.0f;
        if (std::abs(sl) > 1e-6f && std::abs(1.0f - sl) > 1e-6f) {
            const bool dh = dl > 0.5f, sh = sl > 0.5f;
            const float dl2 = std::min(dl, 1.0f - dl), sl2 = std::min(sl, 1.0f - sl);
            const float r = dl2 / sl2;
            const float off = (dh ? 1.0f - 2.0f * dl2 : 0.0f) + (sh ? 2.0f * dl2 - r : 0.0f);
            for (int i = 0; i < 3; ++i)
                x[i] = l[i] * r + off;
        } else {
            x[0] = x[1] = x[2] = dl;
        }
        return la;
    }
    case LchHue:
    case LchChroma:
    case LchColor:
    case LchLightness: {
        const float cb = std::hypot(b[1], b[2]), cl = std::hypot(l[1], l[2]);
        copy(b);
        if (mode == LchHue && cl > 1e-6f) {
            x[1] = l[1] * cb / cl;
            x[2] = l[2] * cb / cl;
        } else if (mode == LchChroma && cb > 1e-6f) {
            x[1] = b[1] * cl / cb;
            x[2] = b[2] * cl / cb;
        } else if (mode == LchColor) {
            x[1] = l[1];
            x[2] = l[2];
        } else if (mode == LchLightness) {
            x[0] = l[0];
        }
        return la;
    }
    case ColorErase: {
        // b is the colour, l the colour to take out of it; X's alpha is what remains.
        float alpha = 0.0f;
        for (int i = 0; i < 3; ++i) {
            const float bc = clamp01(b[i]), lc = clamp01(l[i]);
            if (std::abs(bc - lc) > 1e-6f)
                alpha = std::max(alpha, bc > lc ? (bc - lc) / (1.0f - lc) : (lc - bc) / lc);
        }
        for (int i = 0; i < 3; ++i)
            x[i] = alpha > 1e-6f ? (b[i] - l[i]) / alpha + l[i] : 0.0f;
        return alpha;
    }
    default:
        for (int i = 0; i < 3; ++i)
            x[i] = channelBlend(mode, b[i], l[i]);
        return la;
    }
}

// GIMP 2's colour models, in double as its legacy modes compute them.
// The hue of the six-sector model, 0..1, for a colour whose channels differ.
double hueOf(double r, double g, double b, double max, double delta)
{
    double h = r == max ? (g - b) / delta : g == max ? 2.0 + (b - r) / delta : 4.0 + (r - g) / delta;
    h /= 6.0;
    return h < 0.0 ? h + 1.0 : h;
}

void rgbToHsv(const float *c, double &h, double &s, double &v)
{
    const double r = c[0], g = c[1], b = c[2];
    const double max = std::max({r, g, b}), min = std::min({r, g, b}), delta = max - min;
    v = max;
    if (delta > 0.0001) {
        s = delta / max;
        h = hueOf(r, g, b, max, delta);
    } else {
        s = 0.0;
        h = 0.0;
    }
}

void hsvToRgb(double h, double s, double v, float *c)
{
    if (s == 0.0) {
        c[0] = c[1] = c[2] = float(v);
        return;
    }
    double hue = h * 6.0;
    if (hue >= 6.0)
        hue = 0.0;
    const int i = int(std::floor(hue));
    const double f = hue - i, p = v * (1.0 - s), q = v * (1.0 - s * f), t = v * (1.0 - s * (1.0 - f));
    const double out[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    for (int k = 0; k < 3; ++k)
        c[k] = float(out[std::clamp(i, 0, 5)][k]);
}

void rgbToHsl(const float *c, double &h, double &s, double &l)
{
    const double r = c[0], g = c[1], b = c[2];
    const double max = std::max({r, g, b}), min = std::min({r, g, b});
    l = (max + min) / 2.0;
    if (max == min) {
        s = 0.0;
        h = -1.0;
        return;
    }
    const double delta = max - min;
    s = l <= 0.5 ? delta / (max + min) : delta / (2.0 - max - min);
    h = hueOf(r, g, b, max, delta);
}

double hslValue(double n1, double n2, double hue)
{
    if (hue > 1.0)
        hue -= 1.0;
    else if (hue < 0.0)
        hue += 1.0;
    if (hue < 1.0 / 6.0)
        return n1 + (n2 - n1) * hue * 6.0;
    if (hue < 0.5)
        return n2;
    if (hue < 2.0 / 3.0)
        return n1 + (n2 - n1) * (2.0 / 3.0 - hue) * 6.0;
    return n1;
}

void hslToRgb(double h, double s, double l, float *c)
{
    if (s == 0.0) {
        c[0] = c[1] = c[2] = float(l);
        return;
    }
    const double m2 = l <= 0.5 ? l * (1.0 + s) : l + s - l * s, m1 = 2.0 * l - m2;
    c[0] = float(hslValue(m1, m2, h + 1.0 / 3.0));
    c[1] = float(hslValue(m1, m2, h));
    c[2] = float(hslValue(m1, m2, h - 1.0 / 3.0));
}

// Division as the legacy modes clamp it: NaN gives `nan`, infinities clamp.
inline float legacyQuotient(float p, float q, float nan)
{
    const float v = p / q;
    return std::isnan(v) ? nan : clamp01(v);
}

void legacyBlend(quint32 mode, const float *b, const float *l, float *x)
{
    constexpr float Half = 128.0f / 255.0f;
    switch (mode) {
    case HsvHueLegacy:
    case HsvSaturationLegacy:
    case HsvValueLegacy: {
        double bh, bs, bv, lh, ls, lv;
        rgbToHsv(b, bh, bs, bv);
        rgbToHsv(l, lh, ls, lv);
        if (mode == HsvHueLegacy && ls != 0.0)
            bh = lh;
        else if (mode == HsvSaturationLegacy)
            bs = ls;
        else if (mode == HsvValueLegacy)
            bv = lv;
        hsvToRgb(bh, bs, bv, x);
        return;
    }
    case HslColorLegacy: {
        double bh, bs, bl, lh, ls, ll;
        rgbToHsl(b, bh, bs, bl);
        rgbToHsl(l, lh, ls, ll);
        hslToRgb(lh, ls, bl, x);
        return;
    }
    default:
        break;
    }
    for (int i = 0; i < 3; ++i) {
        const float d = b[i], s = l[i];
        float v;
        switch (mode) {
        case MultiplyLegacy: v = d * s; break;
        case ScreenLegacy: v = 1.0f - (1.0f - d) * (1.0f - s); break;
        case DifferenceLegacy: v = std::abs(d - s); break;
        case AdditionLegacy: v = clamp01(d + s); break;
        case SubtractLegacy: v = clamp01(d - s); break;
        case DarkenOnlyLegacy: v = std::min(d, s); break;
        case LightenOnlyLegacy: v = std::max(d, s); break;
        case DivideLegacy: v = legacyQuotient(d, s, 0.0f); break;
        case DodgeLegacy: v = legacyQuotient(d, 1.0f - s, 0.0f); break;
        case BurnLegacy: v = 1.0f - legacyQuotient(1.0f - d, s, 0.0f); break;
        case HardLightLegacy:
            v = s > Half ? std::min(1.0f - (1.0f - d) * (1.0f - 2.0f * (s - Half)), 1.0f) : std::min(2.0f * d * s, 1.0f);
            break;
        case SoftLightLegacy: v = (1.0f - d) * d * s + d * (1.0f - (1.0f - d) * (1.0f - s)); break;
        case GrainExtractLegacy: v = clamp01(d - s + Half); break;
        case GrainMergeLegacy: v = clamp01(d + s - Half); break;
        default: v = s; break;
        }
        x[i] = v;
    }
}

// --- Composite ------------------------------------------------------------

inline void mix(Px &b, const float *c, float alpha)
{
    b.r = c[0];
    b.g = c[1];
    b.b = c[2];
    b.a = alpha;
}

// One layer pixel l (alpha already times opacity and mask: a) onto backdrop b.
void compositePixel(const Op &op, Px &b, const Px &l, float a)
{
    const float bc[3] = {b.r, b.g, b.b};
    const float lc[3] = {l.r, l.g, l.b};
    float xc[3];
    const int cm = op.compositeMode;

    if (op.legacy && op.mode != NormalLegacy) {
        // GIMP 2's rule: the layer never adds coverage.
        const float ca = std::min(b.a, l.a) * (l.a > 0.0f ? a / l.a : 0.0f);
        const float an = b.a + (1.0f - b.a) * ca;
        if (ca == 0.0f || an == 0.0f)
            return;
        legacyBlend(op.mode, bc, lc, xc);
        const float r = ca / an;
        for (int i = 0; i < 3; ++i)
            xc[i] = xc[i] * r + bc[i] * (1.0f - r);
        mix(b, xc, b.a);
        return;
    }

    switch (op.mode) {
    case Erase:
        if (cm == Union) {
            const float alpha = b.a + a - 2.0f * b.a * a;
            const float r = alpha > 0.0f ? (1.0f - b.a) * a / alpha : 0.0f;
            for (int i = 0; i < 3; ++i)
                xc[i] = r * lc[i] + (1.0f - r) * bc[i];
            mix(b, xc, alpha);
        } else if (cm == ClipToLayer) {
            const float alpha = (1.0f - b.a) * a;
            mix(b, alpha > 0.0f ? lc : bc, alpha);
        } else {
            b.a = cm == Intersection ? 0.0f : (1.0f - a) * b.a;
        }
        return;
    case Merge:
        if (cm == Union) {
            const float alpha = std::min(b.a, 1.0f - a) + a;
            for (int i = 0; i < 3; ++i)
                xc[i] = alpha > 0.0f ? bc[i] + (lc[i] - bc[i]) * a / alpha : bc[i];
            mix(b, xc, alpha);
        } else if (cm == ClipToBackdrop) {
            const float k = a - (1.0f - b.a);
            if (k > 0.0f) {
                for (int i = 0; i < 3; ++i)
                    xc[i] = bc[i] + (lc[i] - bc[i]) * k / b.a;
                mix(b, xc, b.a);
            }
        } else if (cm == ClipToLayer) {
            mix(b, lc, a);
        } else {
            const float k = std::max(a - (1.0f - b.a), 0.0f);
            mix(b, k > 0.0f ? lc : bc, k);
        }
        return;
    case Split:
        if (cm == Union) {
            if (a <= b.a)
                b.a -= a;
            else
                mix(b, lc, a - b.a);
        } else if (cm == ClipToLayer) {
            const float alpha = std::max(a - b.a, 0.0f);
            mix(b, alpha > 0.0f ? lc : bc, alpha);
        } else {
            b.a = cm == Intersection ? 0.0f : std::max(b.a - a, 0.0f);
        }
        return;
    default:
        break;
    }

    // The blend runs only where both backdrop and layer show.
    float xa = 0.0f;
    const bool trivial = op.mode == Normal || op.mode == NormalLegacy || op.mode == Dissolve;
    if (trivial) {
        std::copy(lc, lc + 3, xc);
        xa = l.a;
    } else if (b.a > 0.0f && l.a > 0.0f) {
        if (op.blend != AutoSpace && op.blend != op.space) {
            float bb[3] = {bc[0], bc[1], bc[2]}, ll[3] = {lc[0], lc[1], lc[2]};
            convert(bb, op.space, op.blend);
            if (!op.layerInBlendSpace)
                convert(ll, op.space, op.blend);
            xa = blend(op.mode, bb, ll, l.a, xc);
            convert(xc, op.blend, op.space);
        } else {
            xa = blend(op.mode, bc, lc, l.a, xc);
        }
    } else {
        std::copy(bc, bc + 3, xc);
    }

    if (op.mode == ColorErase) {
        // Subtractive: X's alpha is the share of the backdrop that remains.
        float alpha;
        if (cm == Union) {
            alpha = b.a + a - (2.0f - xa) * b.a * a;
            if (a == 0.0f || alpha == 0.0f)
                return;
            if (b.a == 0.0f) {
                mix(b, lc, alpha);
                return;
            }
            for (int i = 0; i < 3; ++i)
                xc[i] = (b.a / alpha) * (a * (xa * xc[i] + (1.0f / b.a - 1.0f) * lc[i] - bc[i]) + bc[i]);
            mix(b, xc, alpha);
        } else if (cm == ClipToLayer) {
            const float k = xa * b.a, n = 1.0f - b.a + k;
            alpha = n * a;
            if (a == 0.0f)
                return;
            if (b.a == 0.0f) {
                mix(b, lc, alpha);
                return;
            }
            for (int i = 0; i < 3; ++i)
                xc[i] = (k / n) * xc[i] + (1.0f - k / n) * lc[i];
            mix(b, xc, alpha);
        } else if (cm == Intersection) {
            alpha = b.a * a * xa;
            mix(b, alpha > 0.0f ? xc : bc, alpha);
        } else {
            const float k = xa * a, n = 1.0f - a + k;
            alpha = n * b.a;
            if (b.a == 0.0f || k == 0.0f) {
                b.a = alpha;
                return;
            }
            for (int i = 0; i < 3; ++i)
                xc[i] = (k / n) * xc[i] + (1.0f - k / n) * bc[i];
            mix(b, xc, alpha);
        }
        return;
    }

    switch (cm) {
    case Union: {
        const float alpha = a + (1.0f - a) * b.a;
        if (a == 0.0f || alpha == 0.0f)
            return;
        if (b.a == 0.0f) {
            mix(b, lc, alpha);
            return;
        }
        for (int i = 0; i < 3; ++i)
            xc[i] = (a * (1.0f - b.a) * lc[i] + a * b.a * xc[i] + (1.0f - a) * b.a * bc[i]) / alpha;
        mix(b, xc, alpha);
        return;
    }
    case ClipToLayer:
        if (a == 0.0f)
            return;
        if (b.a == 0.0f) {
            mix(b, lc, a);
            return;
        }
        for (int i = 0; i < 3; ++i)
            xc[i] = b.a * xc[i] + (1.0f - b.a) * lc[i];
        mix(b, xc, a);
        return;
    case Intersection: {
        const float alpha = b.a * a;
        mix(b, alpha > 0.0f ? xc : bc, alpha);
        return;
    }
    default: // clip to backdrop
        if (b.a == 0.0f || a == 0.0f)
            return;
        for (int i = 0; i < 3; ++i)
            xc[i] = a * xc[i] + (1.0f - a) * bc[i];
        mix(b, xc, b.a);
        return;
    }
}

// --- Dissolve's pattern: GLib's Mersenne Twister, as GIMP seeds it ----------

class Twister
{
public:
    void seed(quint32 s)
    {
        m_state[0] = s;
        for (int i = 1; i < N; ++i)
            m_state[i] = 1812433253u * (m_state[i - 1] ^ (m_state[i - 1] >> 30)) + quint32(i);
        m_index = N;
    }
    quint32 next()
    {
        if (m_index >= N)
            generate();
        quint32 y = m_state[m_index++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }
    // An integer in 0..254, without the bias of a plain remainder.
    int below255()
    {
        constexpr quint32 maxValue = 0xffffffffu - 1; // 2^32 is 1 more than a multiple of 255
        quint32 v;
        do
            v = next();
        while (v > maxValue);
        return int(v % 255);
    }

private:
    static constexpr int N = 624, M = 397;
    void generate()
    {
        for (int i = 0; i < N; ++i) {
            const quint32 y = (m_state[i] & 0x80000000u) | (m_state[(i + 1) % N] & 0x7fffffffu);
            m_state[i] = m_state[(i + M) % N] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
        }
        m_index = 0;
    }
    quint32 m_state[N];
    int m_index = N;
};

const std::array<quint32, 4096> &dissolveSeeds()
{
    static const auto table = [] {
        std::array<quint32, 4096> t;
        Twister twister;
        twister.seed(314159265u);
        for (quint32 &v : t)
            v = twister.next();
        return t;
    }();
    return table;
}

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
    } else {
        return std::bit_cast<float>(qFromBigEndian<quint32>(p));
    }
}

template<Encoding E>
void loadChannels(const uchar *src, int n, int channels, Px *out)
{
    constexpr int bytes = E == Encoding::U8 ? 1 : (E == Encoding::U16 || E == Encoding::Half) ? 2 : 4;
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
    default: loadChannels<Encoding::Float>(src, n, channels, out); break;
    }
    if (target != data && target != AutoSpace)
        for (int k = 0; k < n; ++k)
            convert(&out[k].r, data, target);
}

template<Encoding E>
void loadValues(const uchar *src, int n, float *out)
{
    constexpr int bytes = E == Encoding::U8 ? 1 : (E == Encoding::U16 || E == Encoding::Half) ? 2 : 4;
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
    }
}

// --- The layer tree -------------------------------------------------------

struct Node
{
    const Layer *layer = nullptr;
    Op op;
    std::vector<int> children; // top first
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
    std::vector<Px> px;
    Px *row(int y0) { return px.data() + qsizetype(y0 - y) * width; }
};

void convertBand(Band &band, Space to)
{
    if (band.space == to || to == AutoSpace)
        return;
    for (Px &p : band.px)
        convert(&p.r, band.space, to);
    band.space = to;
}

struct Merger
{
    DeviceReader &in;
    const Document &doc;
    const Tree &tree;
    Band band;
    std::vector<uchar> tileBytes, maskBytes;
    std::vector<Px> pixels;
    std::vector<float> maskRow;
    std::vector<Twister> twisters;
    int passThroughDepth = 0;

    bool stack(const std::vector<int> &items, bool &empty);
    bool layer(const Node &node, bool lastNode);
    bool shownMask(const Node &node, bool lastNode);
    bool passThrough(const Node &node, bool &empty);
    bool maskOver(const Layer &layer, std::vector<float> &out);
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

void compositeRow(RowKind kind, const Op &op, const Px *l, const float *mask, int n, Px *b, Twister *twister)
{
    switch (kind) {
    case RowKind::Normal:
        // Normal mode in union: the one formula worth its own loop.
        for (int k = 0; k < n; ++k) {
            const float a = l[k].a * op.opacity * mask[k];
            if (a <= 0.0f)
                continue;
            if (a >= 1.0f) {
                b[k] = {l[k].r, l[k].g, l[k].b, 1.0f};
                continue;
            }
            const float alpha = a + b[k].a - a * b[k].a;
            const float r = a / alpha, q = 1.0f - r;
            b[k] = {l[k].r * r + b[k].r * q, l[k].g * r + b[k].g * q, l[k].b * r + b[k].b * q, alpha};
        }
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
        for (int k = 0; k < n; ++k)
            compositePixel(op, b[k], l[k], l[k].a * op.opacity * mask[k]);
        return;
    }
}

bool Merger::layer(const Node &node, bool lastNode)
{
    const Layer &layer = *node.layer;
    if (layer.showMask && layer.hasMask)
        return shownMask(node, lastNode);
    Op op = node.op;
    const Span span = spanOf(layer, band);
    const bool masked = layer.hasMask && layer.applyMask;
    // No tiles or a mask that hides all: nothing to composite.
    if (span.empty() || layer.image.empty() || op.opacity <= 0.0f || (masked && layer.mask.empty()))
        return true;
    const bool dissolve = op.mode == Dissolve;
    if (lastNode) {
        // The bottom of a stack shows as it is, whatever its mode; dissolve
        // keeps its pattern over nothing.
        band.space = op.space == AutoSpace ? band.space : op.space;
        if (dissolve)
            op.compositeMode = Union;
    } else {
        convertBand(band, op.space);
    }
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
    const int bpp = int(layer.image.bpp);
    const int maskBpp = bpp / int(typeChannels[layer.type]);
    return forEachTile(layer, span, [&](const TilePart &part) {
        if (!readTile(in, doc, layer.image, part.index, tileBytes))
            return false;
        if (masked && !readTile(in, doc, layer.mask, part.index, maskBytes))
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

// A layer saved while its mask was shown: GIMP shows the mask in its place, an
// opaque grey layer in normal mode.
bool Merger::shownMask(const Node &node, bool lastNode)
{
    const Layer &layer = *node.layer;
    const Span span = spanOf(layer, band);
    if (span.empty() || node.op.opacity <= 0.0f)
        return true;
    Op op;
    op.space = node.op.space == AutoSpace ? band.space : node.op.space;
    op.opacity = node.op.opacity;
    if (lastNode)
        band.space = op.space;
    else
        convertBand(band, op.space);
    const RowKind kind = lastNode ? RowKind::Bottom : RowKind::Normal;
    const std::vector<float> opaque(TileSize, 1.0f);
    return forEachTile(layer, span, [&](const TilePart &part) {
        const int n = int(part.x1 - part.x0);
        if (!layer.mask.empty() && !readTile(in, doc, layer.mask, part.index, maskBytes))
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
    const Span span = spanOf(layer, band);
    if (span.empty() || layer.mask.empty())
        return true;
    const int bytes = int(layer.mask.bpp);
    return forEachTile(layer, span, [&](const TilePart &part) {
        if (!readTile(in, doc, layer.mask, part.index, maskBytes))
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
    if (group.opacity >= 1.0f && !masked)
        return stack(node.children, empty);
    const std::vector<Px> saved = band.px;
    const Space savedSpace = band.space;
    if (!stack(node.children, empty))
        return false;
    std::vector<float> mask;
    if (masked && !maskOver(group, mask))
        return false;
    const Space space = node.op.space == AutoSpace ? band.space : node.op.space;
    convertBand(band, space);
    for (size_t i = 0; i < band.px.size(); ++i) {
        Px b = saved[i];
        convert(&b.r, savedSpace, space);
        const Px &l = band.px[i];
        const float k = group.opacity * (masked ? mask[i] : 1.0f);
        const float alpha = b.a + (l.a - b.a) * k;
        const float r = alpha != 0.0f ? k * l.a / alpha : k;
        band.px[i] = {b.r + (l.r - b.r) * r, b.g + (l.g - b.g) * r, b.b + (l.b - b.b) * r, alpha};
    }
    return true;
}

// Composites a stack bottom first. `empty` tells whether nothing lies below
// yet: the next visible layer is then the stack's bottom ("last node").
bool Merger::stack(const std::vector<int> &items, bool &empty)
{
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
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

struct Output
{
    QImage::Format format;
    QImage::Format opaqueFormat;
};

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

// The band's rows into the image, in the document's own encoding; false once a
// pixel is not opaque.
bool storeBand(Band &band, Space encoding, QImage &image)
{
    convertBand(band, encoding);
    bool opaque = true;
    const bool bytes = image.depth() == 32;
    for (int y = band.y; y < band.y + band.height; ++y) {
        const Px *p = band.row(y);
        uchar *line = image.scanLine(y);
        if (bytes) {
            for (int x = 0; x < band.width; ++x, line += 4) {
                line[0] = toByte(p[x].r);
                line[1] = toByte(p[x].g);
                line[2] = toByte(p[x].b);
                line[3] = toByte(p[x].a);
                opaque = opaque && line[3] == 255;
            }
        } else if (image.format() == QImage::Format_RGBA64) {
            auto *o = reinterpret_cast<quint16 *>(line);
            const auto word = [](float v) { return quint16(v > 0.0f ? (v >= 1.0f ? 65535 : int(v * 65535.0f + 0.5f)) : 0); };
            for (int x = 0; x < band.width; ++x, o += 4) {
                o[0] = word(p[x].r);
                o[1] = word(p[x].g);
                o[2] = word(p[x].b);
                o[3] = word(p[x].a);
                opaque = opaque && o[3] == 65535;
            }
        } else if (image.format() == QImage::Format_RGBA16FPx4) {
            auto *o = reinterpret_cast<qfloat16 *>(line);
            for (int x = 0; x < band.width; ++x, o += 4) {
                o[0] = qfloat16(p[x].r);
                o[1] = qfloat16(p[x].g);
                o[2] = qfloat16(p[x].b);
                o[3] = qfloat16(std::clamp(p[x].a, 0.0f, 1.0f));
                opaque = opaque && p[x].a >= 1.0f;
            }
        } else {
            auto *o = reinterpret_cast<float *>(line);
            for (int x = 0; x < band.width; ++x, o += 4) {
                o[0] = p[x].r;
                o[1] = p[x].g;
                o[2] = p[x].b;
                o[3] = std::clamp(p[x].a, 0.0f, 1.0f);
                opaque = opaque && p[x].a >= 1.0f;
            }
        }
    }
    return opaque;
}

// The band in sRGB-encoded bytes straight from linear values: exact rounding
// without a power per channel.
bool storeLinearBandAsSrgb(const Band &band, QImage &image)
{
    bool opaque = true;
    const auto &steps = tables().steps;
    for (int y = band.y; y < band.y + band.height; ++y) {
        const Px *p = band.px.data() + qsizetype(y - band.y) * band.width;
        uchar *line = image.scanLine(y);
        for (int x = 0; x < band.width; ++x, line += 4) {
            line[0] = linearToSrgbByte(p[x].r, steps);
            line[1] = linearToSrgbByte(p[x].g, steps);
            line[2] = linearToSrgbByte(p[x].b, steps);
            line[3] = toByte(p[x].a);
            opaque = opaque && line[3] == 255;
        }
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

} // namespace

bool flatten(DeviceReader &in, const Document &doc, QImage *out)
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

    const Space encoding = isLinear(doc.header.precision) ? Linear : NonLinear;
    Merger merger{in, doc, tree, {}, {}, {}, {}, {}, {}, 0};
    merger.band.width = size.width();
    bool opaque = true;
    for (int y = 0; y < size.height(); y += BandHeight) {
        Band &band = merger.band;
        band.y = y;
        band.height = std::min(BandHeight, size.height() - y);
        band.space = Linear;
        band.px.assign(size_t(band.height) * size_t(band.width), Px{0, 0, 0, 0});
        bool empty = true;
        if (!merger.stack(tree.top, empty))
            return false;
        const bool fast = image.depth() == 32 && band.space == Linear && encoding == NonLinear;
        opaque = (fast ? storeLinearBandAsSrgb(band, image) : storeBand(band, encoding, image)) && opaque;
    }
    if (opaque)
        image.convertTo(format.opaqueFormat);
    applyMetadata(doc, image);
    *out = image;
    return true;
}

} // namespace xcf
