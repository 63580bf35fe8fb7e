// The layer modes as GIMP 3 computes them (see xcfmodes.h).
#include "xcfmodes.h"

#include "colour.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>


namespace pixo::xcf {

namespace {

// Bits of ModeInfo::fixed. A set bit makes resolveSetting() ignore what the layer stores for that
// setting and keep the table's value.
enum ModeFlag : uchar { FixedBlend = 1, FixedSpace = 2, FixedComposite = 4 };

// Default settings of one mode. The table fills these fields by position and all are uchar, so a
// changed field order would still compile while swapping the spaces and the composite mode of
// every entry.
struct ModeInfo
{
    uchar compositeMode;
    uchar compositeSpace;
    uchar blendSpace;
    uchar fixed;
};

// With all three bits set, nothing a layer stores can move these modes away from blending and
// compositing directly on encoded values.
constexpr ModeInfo legacyInfo = {ClipToBackdrop, NonLinear, NonLinear, FixedBlend | FixedSpace | FixedComposite};
// The blend space differs from the composite space here: unless the layer says otherwise, pixels
// are composited in linear light but encoded for the blend and decoded again after it.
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

// Both names stand for the sRGB curve here. Folding them matters twice: convert() has no case for
// Perceptual and would take such values as linear, and the test of blend space against composite
// space would ask for a needless round trip.
Space normalised(int space)
{
    return space == Perceptual ? NonLinear : Space(space);
}

// A stored setting: negative values are "auto" as resolved when saved, which
// is the value itself; what the mode cannot change keeps its default.
int resolveSetting(qint32 stored, int table, bool fixed, int highest)
{
    // The lowest qint32 has no positive counterpart, so the negation below would overflow; it
    // takes the table's value, as 0 does.
    if (fixed || stored == 0 || stored == std::numeric_limits<qint32>::min())
        return table;
    // With a highest value of 4, a stored -2 gives 2, a stored 3 gives 3, and a stored 7 falls
    // back to the table.
    const int v = stored < 0 ? -stored : stored;
    return v <= highest ? v : table;
}

} // namespace

// Turns what a layer stores into the settings that compositing runs on. The mode id is replaced
// first, because the table entry chosen by the final id decides the defaults and which stored
// settings count. For example, id 70 becomes the legacy normal mode, while 29 becomes the newer
// one.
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
    // The replacements above leave an id below ModeCount, which keeps this lookup inside the
    // table.
    const ModeInfo &info = modeTable[mode];
    Op op;
    op.mode = mode;
    op.opacity = layer.opacity;
    // The legacy ids form one run that ends at ColorEraseLegacy, and dissolve is the exception
    // inside it. Legacy normal counts as legacy here, but compositePixel() and modeRow() send it
    // through the ordinary formulas.
    op.legacy = mode <= ColorEraseLegacy && mode != Dissolve;
    op.blend = normalised(resolveSetting(layer.blendSpace, info.blendSpace, info.fixed & FixedBlend, 4));
    op.space = normalised(resolveSetting(layer.compositeSpace, info.compositeSpace, info.fixed & FixedSpace, 4));
    // Lab serves for blending alone. A layer that asks to be composited in Lab is composited in
    // linear light, and a Lab blend result is converted back to that.
    if (op.space == Lab)
        op.space = Linear;
    op.compositeMode = resolveSetting(layer.compositeMode, info.compositeMode, info.fixed & FixedComposite, 4);
    return op;
}

namespace {

// --- Colour ---------------------------------------------------------------

using pixo::colour::Matrix3;
using pixo::colour::Vector3;
using pixo::colour::operator*;

// GIMP's colour engine derives the sRGB curve's linear knee exactly, where
// its two pieces meet; the encoded knee is the standard's.
constexpr double GimpEncodedKnee = pixo::colour::SrgbEncodedKnee;
constexpr double GimpLinearKnee = 0.003130804954;

double decodeSrgb(double v)
{
    return pixo::colour::srgbToLinear(v, GimpEncodedKnee);
}

double encodeSrgb(double v)
{
    return pixo::colour::linearToSrgb(v, GimpLinearKnee);
}

} // namespace

// Lookup tables over the 256 byte values, filled on the first call; the language makes that
// initialisation happen once even with several threads.
const Tables &tables()
{
    static const Tables t = [] {
        Tables t;
        for (int k = 0; k < 256; ++k) {
            t.unit[k] = float(k) / 255.0f;
            t.toLinear[k] = float(decodeSrgb(k / 255.0));
            t.toEncoded[k] = float(encodeSrgb(k / 255.0));
            // The linear value at which rounding changes from byte k - 1 to byte k, hence the
            // half: steps[1] is 0.5 / 255 / 12.92, about 0.000152. Byte 0 has no lower limit, and
            // -1 lies below every clamped value.
            t.steps[k] = k == 0 ? -1.0f : float(decodeSrgb((k - 0.5) / 255.0));
        }
        return t;
    }();
    return t;
}

namespace {

void linearToLab(float *c)
{
    const Vector3 lab = pixo::colour::xyzToLab(SrgbToXyz * Vector3{c[0], c[1], c[2]}, GimpD50);
    for (int i = 0; i < 3; ++i)
        c[i] = float(lab[size_t(i)]);
}

void labToLinear(float *c)
{
    const Vector3 rgb = XyzToSrgb * pixo::colour::labToXyz({c[0], c[1], c[2]}, GimpD50);
    for (int i = 0; i < 3; ++i)
        c[i] = float(rgb[size_t(i)]);
}


// The sRGB curve on 0..1 by linear interpolation in small tables (they stay in
// the first-level cache), within about 1e-6 of the exact curve. The encoding is
// tabled over the square root of its input, where its steep start is straight
// enough. Values outside 0..1 take the exact formula.
struct Curve
{
    static constexpr int Steps = 1024;
    // Each node with the rise to the next: one load for both.
    struct Node
    {
        float v, rise;
    };
    std::array<Node, Steps + 1> nodes;
    template<typename F>
    explicit Curve(F f)
    {
        for (int k = 0; k <= Steps; ++k) {
            const float v = float(f(double(k) / Steps)), next = float(f(double(k + 1) / Steps));
            nodes[size_t(k)] = {v, next - v};
        }
    }
    float at(float u) const
    {
        const float x = u * Steps;
        const int k = int(x);
        const float t = x - float(k);
        const Node &n = nodes[size_t(k)];
        return n.v + n.rise * t;
    }
#if defined(__SSE2__)
    // at() on four values, lane by lane the same operations.
    __m128 at(__m128 u) const
    {
        const __m128 x = _mm_mul_ps(u, _mm_set1_ps(float(Steps)));
        const __m128i k = _mm_cvttps_epi32(x);
        const __m128 t = _mm_sub_ps(x, _mm_cvtepi32_ps(k));
        alignas(16) int i[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(i), k);
        const auto node = [this](int j) {
            return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(&nodes[size_t(j)])));
        };
        const __m128 lo = _mm_unpacklo_ps(node(i[0]), node(i[1])), hi = _mm_unpacklo_ps(node(i[2]), node(i[3]));
        return _mm_add_ps(_mm_movelh_ps(lo, hi), _mm_mul_ps(_mm_movehl_ps(hi, lo), t));
    }
#endif
};

// Both tables are filled while the program's static objects are initialised. A static initialiser
// in another source file must not convert colours, as it might run before they are filled.
const Curve decodeTable(decodeSrgb);
const Curve encodeTable([](double u) { return encodeSrgb(u * u); });

inline float decodeCurve(float x)
{
    // Written as a negated test so that NaN fails it as well and goes to the formula instead of
    // becoming a table index.
    if (!(x >= 0.0f && x <= 1.0f))
        return float(decodeSrgb(x));
    return decodeTable.at(x);
}

constexpr float StraightEnd = 0.003130804954f, StraightSlope = 12.92f;

inline float encodeCurve(float x)
{
    // Both pieces, then a choice without a jump: rows mix values on both sides
    // of the straight start, which is exact as it is.
    const float c = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
    const float curve = encodeTable.at(std::sqrt(c));
    float v = x < StraightEnd ? x * StraightSlope : curve;
    if (!(x <= 1.0f)) [[unlikely]]
        v = float(encodeSrgb(x));
    return v;
}

#if defined(__SSE2__)
// Four values through the sRGB curve, lane by lane the same steps as
// encodeCurve or decodeCurve; `inside` tells whether all are in 0..1, where
// those steps are the whole story.
template<bool Encode>
inline __m128 curveLanes(__m128 x, bool &inside)
{
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 c = _mm_min_ps(_mm_max_ps(x, zero), one); // NaN gives 0
    if constexpr (Encode) {
        inside = _mm_movemask_ps(_mm_cmple_ps(x, one)) == 15;
        const __m128 straight = _mm_cmplt_ps(x, _mm_set1_ps(StraightEnd));
        return choose(straight, _mm_mul_ps(x, _mm_set1_ps(StraightSlope)), encodeTable.at(_mm_sqrt_ps(c)));
    } else {
        inside = _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(x, zero), _mm_cmple_ps(x, one))) == 15;
        return decodeTable.at(c);
    }
}
#endif

// The colour of n pixels through the sRGB curve (encoding or decoding), alpha
// kept. The plain loop is
//     out[k] = {curve(in[k].r), curve(in[k].g), curve(in[k].b), in[k].a};
// with SSE2, four pixels at a time go through it as a register of reds, one
// of greens and one of blues; four with a value outside 0..1 take the plain way.
template<bool Encode>
void curvePixels(const Px *in, Px *out, qsizetype n)
{
    const auto plain = [](const Px &p) {
        const auto curve = Encode ? encodeCurve : decodeCurve;
        return Px{curve(p.r), curve(p.g), curve(p.b), p.a};
    };
    qsizetype k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= n; k += 4) {
        Lanes v = loadLanes(in + k);
        bool inR, inG, inB;
        v.r = curveLanes<Encode>(v.r, inR);
        v.g = curveLanes<Encode>(v.g, inG);
        v.b = curveLanes<Encode>(v.b, inB);
        if (!(inR && inG && inB)) [[unlikely]] {
            for (qsizetype j = k; j < k + 4; ++j)
                out[j] = plain(in[j]);
            continue;
        }
        storeLanes(v, out + k);
    }
#endif
    for (; k < n; ++k)
        out[k] = plain(in[k]);
}

// Linear values as the bytes of their sRGB encoding, exactly rounded, by the
// top bits of the float: 256 buckets an octave from 2^-13 (below it every value
// rounds to 0) up to 1. A bucket holds the byte of its lowest value, and at
// most one rounding step falls inside a bucket, so one comparison finishes it.
struct ByteCurve
{
    // Shifting by 15 keeps the exponent and the top 8 bits of the mantissa, which makes the 256
    // buckets of an octave. From 2^-13 to 1 there are 13 octaves, so Count is 3328, and one more
    // bucket is for 1 itself.
    static constexpr quint32 First = 0x39000000u >> 15; // 2^-13
    static constexpr quint32 Count = (0x3f800000u >> 15) - First; // up to 1
    std::array<uchar, Count + 1> bytes;
    std::array<float, 257> steps; // where the byte steps up to k; none past 255
    ByteCurve()
    {
        const auto &t = tables().steps;
        std::copy(t.begin(), t.end(), steps.begin());
        // Byte 255 has no next step. Infinity makes the comparison in at() fail there, so the
        // result cannot wrap round to 0.
        steps[256] = std::numeric_limits<float>::infinity();
        int k = 0;
        for (quint32 i = 0; i <= Count; ++i) {
            const float lowest = std::bit_cast<float>((First + i) << 15);
            // Buckets are visited in rising order, so k carries over from one to the next and
            // never has to go back.
            while (k < 255 && steps[size_t(k) + 1] <= lowest)
                ++k;
            bytes[i] = uchar(k);
        }
    }
    uchar at(float v) const
    {
        // Without a jump: NaN and values at or below 0 give 0, values from 1 give 255.
        const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
        // Just the index is clamped, not c. Anything below 2^-13 lands in the first bucket, whose
        // byte is 0, and is then found to be below steps[1].
        const quint32 i = std::clamp(std::bit_cast<quint32>(c) >> 15, First, First + Count) - First;
        const int k = bytes[i];
        // Traced for 0.000152: it falls in bucket 62, which begins at about 0.0001516 with byte 0.
        // The value has passed steps[1], about 0.0001518, so the result is 1.
        return uchar(k + (c >= steps[size_t(k) + 1] ? 1 : 0));
    }
};

} // namespace

float decodedValue(float encoded)
{
    return decodeCurve(encoded);
}

// Every conversion goes through linear light: the first half decodes the source space, the second
// encodes the target. AutoSpace on either side means no conversion. The three values are changed
// in place, and an alpha behind them is not touched.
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

void convertPixels(const Px *in, Px *out, qsizetype n, Space from, Space to)
{
    if (from == to || from == AutoSpace || to == AutoSpace) {
        if (in != out)
            std::copy(in, in + n, out);
        return;
    }
    // The two directions of the sRGB curve, the common case, without a call per pixel.
    if (from == NonLinear && to == Linear) {
        curvePixels<false>(in, out, n);
    } else if (from == Linear && to == NonLinear) {
        curvePixels<true>(in, out, n);
    } else {
        for (qsizetype k = 0; k < n; ++k) {
            out[k] = in[k];
            convert(&out[k].r, from, to);
        }
    }
}

void convertPixels(Px *p, qsizetype n, Space from, Space to)
{
    convertPixels(p, p, n, from, to);
}

namespace {

// --- Blend functions -------------------------------------------------------

inline float safeDiv(float p, float q)
{
    // Testing the numerator first settles 0 / 0 as 0 instead of NaN. A zero divisor under a larger
    // numerator gives an infinity, which the clamp brings to 1e6 or -1e6.
    if (std::abs(p) <= 1e-6f)
        return 0.0f;
    return std::clamp(p / q, -1e6f, 1e6f);
}

inline float clamp01(float v)
{
    return std::clamp(v, 0.0f, 1.0f);
}

// One channel of backdrop b and layer l. Several results are left unclamped, so addition may
// exceed 1 and subtraction may fall below 0. The legacy counterparts in legacyBlend() clamp
// instead and must not be merged with these.
Q_ALWAYS_INLINE float channelBlend(quint32 mode, float b, float l)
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
    // A white layer divides by 0: any visible backdrop value rises to the 1e6 limit, while black
    // stays 0.
    case Dodge: return safeDiv(b, 1.0f - l);
    case Burn: return 1.0f - safeDiv(1.0f - b, l);
    case HardLight:
        return l > 0.5f ? std::min(1.0f - (1.0f - b) * (1.0f - 2.0f * (l - 0.5f)), 1.0f) : std::min(2.0f * b * l, 1.0f);
    // Multiply weighted by 1 - b plus screen weighted by b. For b = 0.5 and l = 1 that is 0.25 +
    // 0.5 = 0.75.
    case SoftLight: return (1.0f - b) * (b * l) + b * (1.0f - (1.0f - b) * (1.0f - l));
    case Overlay: return b < 0.5f ? 2.0f * b * l : 1.0f - 2.0f * (1.0f - l) * (1.0f - b);
    case GrainExtract: return b - l + 0.5f;
    case GrainMerge: return b + l - 0.5f;
    // The lower half is burn with 2l, the upper half dodge with 2l - 1; both are limited on the
    // side where the division can run away. For b = 0.5 and l = 0.6 the result is 0.5 / 0.8 =
    // 0.625.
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

inline float maxOf(const float *c)
{
    return std::max({c[0], c[1], c[2]});
}

inline float minOf(const float *c)
{
    return std::min({c[0], c[1], c[2]});
}

inline float luma(const float *c)
{
    return float(SrgbToXyz[1][0] * c[0] + SrgbToXyz[1][1] * c[1] + SrgbToXyz[1][2] * c[2]);
}

// The blend of one pixel in the blend space, one function a mode: x gets the
// colour, the return is X's alpha. la is the layer's alpha.
inline void copyColor(const float *c, float *x)
{
    std::copy(c, c + 3, x);
}

template<quint32 M>
inline float channelwise(const float *b, const float *l, float la, float *x)
{
    for (int i = 0; i < 3; ++i)
        x[i] = channelBlend(M, b[i], l[i]);
    return la;
}

inline float lumaDarkenOnly(const float *b, const float *l, float la, float *x)
{
    copyColor(luma(b) <= luma(l) ? b : l, x);
    return la;
}

inline float lumaLightenOnly(const float *b, const float *l, float la, float *x)
{
    copyColor(luma(b) >= luma(l) ? b : l, x);
    return la;
}

inline float luminance(const float *b, const float *l, float la, float *x)
{
    const float ratio = safeDiv(luma(l), luma(b));
    for (int i = 0; i < 3; ++i)
        x[i] = b[i] * ratio;
    return la;
}

inline float hsvHue(const float *b, const float *l, float la, float *x)
{
    const float smax = maxOf(l), smin = minOf(l);
    const float sd = smax - smin;
    if (sd > 1e-6f) {
        const float dmax = maxOf(b), dmin = minOf(b);
        const float ds = dmax != 0.0f ? (dmax - dmin) / dmax : 0.0f;
        const float r = ds * dmax / sd, off = dmax - smax * r;
        for (int i = 0; i < 3; ++i)
            x[i] = l[i] * r + off;
    } else {
        copyColor(b, x);
    }
    return la;
}

inline float hsvSaturation(const float *b, const float *l, float la, float *x)
{
    const float dmax = maxOf(b), dmin = minOf(b);
    const float dd = dmax - dmin;
    if (dd > 1e-6f) {
        const float smax = maxOf(l), smin = minOf(l);
        const float ss = smax != 0.0f ? (smax - smin) / smax : 0.0f;
        const float r = ss * dmax / dd;
        for (int i = 0; i < 3; ++i)
            x[i] = b[i] * r + (1.0f - r) * dmax;
    } else {
        x[0] = x[1] = x[2] = dmax;
    }
    return la;
}

inline float hsvValue(const float *b, const float *l, float la, float *x)
{
    const float dv = maxOf(b), sv = maxOf(l);
    if (std::abs(dv) > 1e-6f)
        for (int i = 0; i < 3; ++i)
            x[i] = b[i] * sv / dv;
    else
        x[0] = x[1] = x[2] = sv;
    return la;
}

inline float hslColor(const float *b, const float *l, float la, float *x)
{
    const float dl = (minOf(b) + maxOf(b)) / 2.0f;
    const float sl = (minOf(l) + maxOf(l)) / 2.0f;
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

// The LCh modes, on Lab values: L, then a and b, whose length is the chroma.
// B's lightness with the hue of `hue` and the chroma of `chroma`; B itself
// where `hue` has none (grey keeps its own).
float lchMix(const float *b, const float *hue, const float *chroma, float la, float *x)
{
    const float ch = std::hypot(hue[1], hue[2]), cc = std::hypot(chroma[1], chroma[2]);
    copyColor(b, x);
    if (ch > 1e-6f) {
        x[1] = hue[1] * cc / ch;
        x[2] = hue[2] * cc / ch;
    }
    return la;
}

inline float lchHue(const float *b, const float *l, float la, float *x)
{
    return lchMix(b, l, b, la, x);
}

inline float lchChroma(const float *b, const float *l, float la, float *x)
{
    return lchMix(b, b, l, la, x);
}

inline float lchColor(const float *b, const float *l, float la, float *x)
{
    x[0] = b[0];
    x[1] = l[1];
    x[2] = l[2];
    return la;
}

inline float lchLightness(const float *b, const float *l, float la, float *x)
{
    x[0] = l[0];
    x[1] = b[1];
    x[2] = b[2];
    return la;
}

// b is the colour, l the colour to take out of it; X's alpha is what remains.
float colorErase(const float *b, const float *l, float, float *x)
{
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

// The blend of mode M, chosen while compiling and called directly, so that
// the compiler inlines it into the pixel loops.
template<quint32 M>
Q_ALWAYS_INLINE float blendOf(const float *b, const float *l, float la, float *x)
{
    if constexpr (M == LumaDarkenOnly)
        return lumaDarkenOnly(b, l, la, x);
    else if constexpr (M == LumaLightenOnly)
        return lumaLightenOnly(b, l, la, x);
    else if constexpr (M == Luminance)
        return luminance(b, l, la, x);
    else if constexpr (M == HsvHue)
        return hsvHue(b, l, la, x);
    else if constexpr (M == HsvSaturation)
        return hsvSaturation(b, l, la, x);
    else if constexpr (M == HsvValue)
        return hsvValue(b, l, la, x);
    else if constexpr (M == HslColor)
        return hslColor(b, l, la, x);
    else if constexpr (M == LchHue)
        return lchHue(b, l, la, x);
    else if constexpr (M == LchChroma)
        return lchChroma(b, l, la, x);
    else if constexpr (M == LchColor)
        return lchColor(b, l, la, x);
    else if constexpr (M == LchLightness)
        return lchLightness(b, l, la, x);
    else if constexpr (M == ColorErase)
        return colorErase(b, l, la, x);
    else
        return channelwise<M>(b, l, la, x);
}

// GIMP 2's colour models, in double as its legacy modes compute them.
// The hue of the six-sector model, 0..1, for a colour whose channels differ.
double hueOf(double r, double g, double b, double max, double delta)
{
    // delta must not be 0. Red is tested first when two channels tie for the maximum, and its
    // sector can be negative: 1, 0, 1 gives -1, which the last line wraps to 5 / 6.
    double h = r == max ? (g - b) / delta : g == max ? 2.0 + (b - r) / delta : 4.0 + (r - g) / delta;
    h /= 6.0;
    return h < 0.0 ? h + 1.0 : h;
}

void rgbToHsv(const float *c, double &h, double &s, double &v)
{
    const double r = c[0], g = c[1], b = c[2];
    const double max = std::max({r, g, b}), min = std::min({r, g, b}), delta = max - min;
    v = max;
    // Nearly equal channels count as grey, which keeps both divisions away from a tiny delta. The
    // hue of 0 then means nothing and must be read together with s.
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
    // A hue of 1 is the same as 0 and would otherwise select a seventh sector.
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
        // -1 marks a grey without a hue. hslToRgb() returns early on s = 0 and does not look at
        // it.
        h = -1.0;
        return;
    }
    const double delta = max - min;
    s = l <= 0.5 ? delta / (max + min) : delta / (2.0 - max - min);
    h = hueOf(r, g, b, max, delta);
}

double hslValue(double n1, double n2, double hue)
{
    // hslToRgb() shifts the hue by a third either way, so a hue from 0 to 1 is outside by less
    // than one turn and a single correction is enough. What follows is a ramp up, a plateau at n2,
    // a ramp down and a floor at n1.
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
    // m2 is the largest channel and m1 the smallest, with l halfway between: l = 0.25 and s = 1
    // give 0.5 and 0.
    const double m2 = l <= 0.5 ? l * (1.0 + s) : l + s - l * s, m1 = 2.0 * l - m2;
    c[0] = float(hslValue(m1, m2, h + 1.0 / 3.0));
    c[1] = float(hslValue(m1, m2, h));
    c[2] = float(hslValue(m1, m2, h - 1.0 / 3.0));
}

// Division as the legacy modes clamp it: NaN gives `nan`, infinities clamp.
inline float legacyQuotient(float p, float q, float nan)
{
    const float v = p / q;
    // NaN has to be caught before the clamp, because std::clamp() would pass it on.
    return std::isnan(v) ? nan : clamp01(v);
}

Q_ALWAYS_INLINE void legacyBlend(quint32 mode, const float *b, const float *l, float *x)
{
    // The middle of the legacy modes is byte 128, about 0.502, where the newer modes use 0.5. It
    // makes a layer of byte 128 neutral in grain extract and grain merge.
    constexpr float Half = 128.0f / 255.0f;
    switch (mode) {
    case HsvHueLegacy:
    case HsvSaturationLegacy:
    case HsvValueLegacy: {
        double bh, bs, bv, lh, ls, lv;
        rgbToHsv(b, bh, bs, bv);
        rgbToHsv(l, lh, ls, lv);
        // A grey layer reports hue 0, which would turn the backdrop red, so the backdrop's own hue
        // stays.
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
        // For s = 0, a white backdrop is 0 / 0 and stays 1, while anything darker gives an
        // infinity, clamped to 1, and burns to 0.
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
// One layer pixel l, whose alpha times opacity and mask is a, onto backdrop b:
// one function a mode, in a table by mode.

inline void mix(Px &b, const float *c, float alpha)
{
    // Overwrites the whole pixel, colour and alpha; any weighting was done by the caller.
    b.r = c[0];
    b.g = c[1];
    b.b = c[2];
    b.a = alpha;
}

// GIMP 2's rule: the layer never adds coverage.
template<quint32 M>
void legacyPixel(const Op &, Px &b, const Px &l, float a)
{
    const float bc[3] = {b.r, b.g, b.b};
    float xc[3];
    const float ca = std::min(b.a, l.a) * (l.a > 0.0f ? a / l.a : 0.0f);
    const float an = b.a + (1.0f - b.a) * ca;
    if (ca == 0.0f || an == 0.0f)
        return;
    legacyBlend(M, bc, &l.r, xc);
    const float r = ca / an;
    for (int i = 0; i < 3; ++i)
        xc[i] = xc[i] * r + bc[i] * (1.0f - r);
    mix(b, xc, b.a);
}

void erasePixel(const Op &op, Px &b, const Px &l, float a)
{
    const float bc[3] = {b.r, b.g, b.b};
    switch (op.compositeMode) {
    case Union: {
        const float alpha = b.a + a - 2.0f * b.a * a;
        const float r = alpha > 0.0f ? (1.0f - b.a) * a / alpha : 0.0f;
        const float xc[3] = {r * l.r + (1.0f - r) * bc[0], r * l.g + (1.0f - r) * bc[1], r * l.b + (1.0f - r) * bc[2]};
        mix(b, xc, alpha);
        return;
    }
    case ClipToLayer: {
        const float alpha = (1.0f - b.a) * a;
        mix(b, alpha > 0.0f ? &l.r : bc, alpha);
        return;
    }
    case Intersection:
        b.a = 0.0f;
        return;
    default:
        b.a = (1.0f - a) * b.a;
        return;
    }
}

void mergePixel(const Op &op, Px &b, const Px &l, float a)
{
    const float bc[3] = {b.r, b.g, b.b};
    float xc[3];
    switch (op.compositeMode) {
    case Union: {
        const float alpha = std::min(b.a, 1.0f - a) + a;
        for (int i = 0; i < 3; ++i)
            xc[i] = alpha > 0.0f ? bc[i] + ((&l.r)[i] - bc[i]) * a / alpha : bc[i];
        mix(b, xc, alpha);
        return;
    }
    case ClipToLayer:
        mix(b, &l.r, a);
        return;
    case Intersection: {
        const float k = std::max(a - (1.0f - b.a), 0.0f);
        mix(b, k > 0.0f ? &l.r : bc, k);
        return;
    }
    default: {
        const float k = a - (1.0f - b.a);
        if (k > 0.0f) {
            for (int i = 0; i < 3; ++i)
                xc[i] = bc[i] + ((&l.r)[i] - bc[i]) * k / b.a;
            mix(b, xc, b.a);
        }
        return;
    }
    }
}

void splitPixel(const Op &op, Px &b, const Px &l, float a)
{
    const float bc[3] = {b.r, b.g, b.b};
    switch (op.compositeMode) {
    case Union:
        if (a <= b.a)
            b.a -= a;
        else
            mix(b, &l.r, a - b.a);
        return;
    case ClipToLayer: {
        const float alpha = std::max(a - b.a, 0.0f);
        mix(b, alpha > 0.0f ? &l.r : bc, alpha);
        return;
    }
    case Intersection:
        b.a = 0.0f;
        return;
    default:
        b.a = std::max(b.a - a, 0.0f);
        return;
    }
}

// The blend X of mode M where both backdrop and layer show (else the
// backdrop), in the composite space; its alpha is the return.
template<quint32 M>
float blendedPixel(const Op &op, const Px &b, const Px &l, float *xc)
{
    if constexpr (M == Normal || M == NormalLegacy || M == Dissolve) {
        copyColor(&l.r, xc);
        return l.a;
    } else {
        if (!(b.a > 0.0f && l.a > 0.0f)) {
            copyColor(&b.r, xc);
            return 0.0f;
        }
        if (op.blend == AutoSpace || op.blend == op.space)
            return blendOf<M>(&b.r, &l.r, l.a, xc);
        float bb[3] = {b.r, b.g, b.b}, ll[3] = {l.r, l.g, l.b};
        convert(bb, op.space, op.blend);
        if (!op.layerInBlendSpace)
            convert(ll, op.space, op.blend);
        const float xa = blendOf<M>(bb, ll, l.a, xc);
        convert(xc, op.blend, op.space);
        return xa;
    }
}

// The composite of a blend whose alpha is the share of the backdrop that remains.
void subtractive(int cm, Px &b, const Px &l, float *xc, float xa, float a)
{
    const float bc[3] = {b.r, b.g, b.b};
    switch (cm) {
    case Union: {
        const float alpha = b.a + a - (2.0f - xa) * b.a * a;
        if (a == 0.0f || alpha == 0.0f)
            return;
        if (b.a == 0.0f)
            return mix(b, &l.r, alpha);
        for (int i = 0; i < 3; ++i)
            xc[i] = (b.a / alpha) * (a * (xa * xc[i] + (1.0f / b.a - 1.0f) * (&l.r)[i] - bc[i]) + bc[i]);
        return mix(b, xc, alpha);
    }
    case ClipToLayer: {
        const float k = xa * b.a, n = 1.0f - b.a + k;
        if (a == 0.0f) {
            b.a = 0.0f; // nothing outside the layer
            return;
        }
        if (b.a == 0.0f)
            return mix(b, &l.r, n * a);
        for (int i = 0; i < 3; ++i)
            xc[i] = (k / n) * xc[i] + (1.0f - k / n) * (&l.r)[i];
        return mix(b, xc, n * a);
    }
    case Intersection: {
        const float alpha = b.a * a * xa;
        return mix(b, alpha > 0.0f ? xc : bc, alpha);
    }
    default: {
        const float k = xa * a, n = 1.0f - a + k;
        if (b.a == 0.0f || k == 0.0f) {
            b.a = n * b.a;
            return;
        }
        for (int i = 0; i < 3; ++i)
            xc[i] = (k / n) * xc[i] + (1.0f - k / n) * bc[i];
        return mix(b, xc, n * b.a);
    }
    }
}

// The composite of a blend X in one of the four composite modes.
void composite(int cm, Px &b, const Px &l, float *xc, float a)
{
    const float bc[3] = {b.r, b.g, b.b};
    switch (cm) {
    case Union: {
        const float alpha = a + (1.0f - a) * b.a;
        if (a == 0.0f || alpha == 0.0f)
            return;
        if (b.a == 0.0f)
            return mix(b, &l.r, alpha);
        for (int i = 0; i < 3; ++i)
            xc[i] = (a * (1.0f - b.a) * (&l.r)[i] + a * b.a * xc[i] + (1.0f - a) * b.a * bc[i]) / alpha;
        return mix(b, xc, alpha);
    }
    case ClipToLayer:
        if (a == 0.0f) {
            b.a = 0.0f; // nothing outside the layer
            return;
        }
        if (b.a == 0.0f)
            return mix(b, &l.r, a);
        for (int i = 0; i < 3; ++i)
            xc[i] = b.a * xc[i] + (1.0f - b.a) * (&l.r)[i];
        return mix(b, xc, a);
    case Intersection: {
        const float alpha = b.a * a;
        return mix(b, alpha > 0.0f ? xc : bc, alpha);
    }
    default: // clip to backdrop
        if (b.a == 0.0f || a == 0.0f)
            return;
        for (int i = 0; i < 3; ++i)
            xc[i] = a * xc[i] + (1.0f - a) * bc[i];
        return mix(b, xc, b.a);
    }
}

template<quint32 M>
void modePixel(const Op &op, Px &b, const Px &l, float a)
{
    if constexpr (M <= ColorEraseLegacy && M != Dissolve && M != NormalLegacy) {
        legacyPixel<M>(op, b, l, a);
    } else if constexpr (M == Erase) {
        erasePixel(op, b, l, a);
    } else if constexpr (M == Merge) {
        mergePixel(op, b, l, a);
    } else if constexpr (M == Split) {
        splitPixel(op, b, l, a);
    } else {
        float xc[3];
        const float xa = blendedPixel<M>(op, b, l, xc);
        if constexpr (M == ColorErase)
            subtractive(op.compositeMode, b, l, xc, xa, a);
        else
            composite(op.compositeMode, b, l, xc, a);
    }
}

using PixelFunction = void (*)(const Op &, Px &, const Px &, float);

template<std::size_t... M>
constexpr std::array<PixelFunction, sizeof...(M)> pixelFunctions(std::index_sequence<M...>)
{
    return {&modePixel<quint32(M)>...};
}

constexpr auto modePixels = pixelFunctions(std::make_index_sequence<ModeCount>());

} // namespace

void compositePixel(const Op &op, Px &b, const Px &l, float a)
{
    // Modes GIMP does not know load as normal (resolveOp).
    modePixels[op.mode < ModeCount ? op.mode : quint32(Normal)](op, b, l, a);
}


namespace {

// --- Rows ------------------------------------------------------------------
// A row is composited in chunks that stay in the first-level cache, each step
// over the whole chunk, with the mode and the composite mode chosen once.

constexpr int Chunk = 256;

// The composite of a chunk whose blend result x is in the composite space.
void compositeChunk(int cm, Px *b, const Px *l, const float *mask, float opacity, const Px *x, int n)
{
    switch (cm) {
    case Union:
        for (int k = 0; k < n; ++k) {
            const float a = l[k].a * opacity * mask[k];
            const float alpha = a + (1.0f - a) * b[k].a;
            if (a == 0.0f || alpha == 0.0f)
                continue;
            if (b[k].a == 0.0f) {
                b[k] = {l[k].r, l[k].g, l[k].b, alpha};
                continue;
            }
            const float s = a * (1.0f - b[k].a), t = a * b[k].a, u = (1.0f - a) * b[k].a;
            b[k] = {(s * l[k].r + t * x[k].r + u * b[k].r) / alpha, (s * l[k].g + t * x[k].g + u * b[k].g) / alpha,
                    (s * l[k].b + t * x[k].b + u * b[k].b) / alpha, alpha};
        }
        return;
    case ClipToLayer:
        for (int k = 0; k < n; ++k) {
            const float a = l[k].a * opacity * mask[k];
            if (a == 0.0f) {
                b[k].a = 0.0f; // nothing outside the layer
                continue;
            }
            if (b[k].a == 0.0f) {
                b[k] = {l[k].r, l[k].g, l[k].b, a};
                continue;
            }
            const float s = b[k].a, t = 1.0f - b[k].a;
            b[k] = {s * x[k].r + t * l[k].r, s * x[k].g + t * l[k].g, s * x[k].b + t * l[k].b, a};
        }
        return;
    case Intersection:
        for (int k = 0; k < n; ++k) {
            const float a = l[k].a * opacity * mask[k];
            const float alpha = b[k].a * a;
            if (alpha > 0.0f)
                b[k] = {x[k].r, x[k].g, x[k].b, alpha};
            else
                b[k].a = alpha;
        }
        return;
    default: // clip to backdrop
        // Where either side is clear the backdrop stays: a choice rather than
        // a jump, so that the loop vectorises.
        for (int k = 0; k < n; ++k) {
            const float a = l[k].a * opacity * mask[k];
            const bool keep = (b[k].a == 0.0f) | (a == 0.0f);
            const float t = 1.0f - a;
            const float r = a * x[k].r + t * b[k].r, g = a * x[k].g + t * b[k].g, bl = a * x[k].b + t * b[k].b;
            b[k].r = keep ? b[k].r : r;
            b[k].g = keep ? b[k].g : g;
            b[k].b = keep ? b[k].b : bl;
        }
        return;
    }
}

// A mode with a blend function and the four composite modes.
template<quint32 M>
void blendRow(const Op &op, Px *b, const Px *l, const float *mask, int n)
{
    constexpr bool trivial = M == Normal || M == NormalLegacy || M == Dissolve;
    const bool converts = op.blend != AutoSpace && op.blend != op.space;
    Px bb[Chunk], ll[Chunk], x[Chunk];
    for (int s = 0; s < n; s += Chunk) {
        const int m = std::min(Chunk, n - s);
        Px *bs = b + s;
        const Px *ls = l + s;
        if constexpr (trivial) {
            std::copy(ls, ls + m, x);
        } else {
            // Both sides in the blend space, the blend, its result back: each a
            // pass over the chunk. Pixels where a side is clear keep the backdrop.
            const Px *bp = bs, *lp = ls;
            if (converts) {
                convertPixels(bs, bb, m, op.space, op.blend);
                bp = bb;
                if (!op.layerInBlendSpace) {
                    convertPixels(ls, ll, m, op.space, op.blend);
                    lp = ll;
                }
            }
            for (int k = 0; k < m; ++k)
                blendOf<M>(&bp[k].r, &lp[k].r, lp[k].a, &x[k].r);
            if (converts)
                convertPixels(x, m, op.blend, op.space);
            for (int k = 0; k < m; ++k)
                if (!(bs[k].a > 0.0f && ls[k].a > 0.0f))
                    x[k] = bs[k];
        }
        compositeChunk(op.compositeMode, bs, ls, mask + s, op.opacity, x, m);
    }
}

// GIMP 2's modes: the layer never adds coverage.
template<quint32 M>
void legacyRow(const Op &op, Px *b, const Px *l, const float *mask, int n)
{
    // The per-pixel legacy formula with the mode known at compile time. Alpha is never written,
    // and no space is converted, since the legacy table entries fix both spaces to the encoded
    // one.
    for (int k = 0; k < n; ++k) {
        const float a = l[k].a * op.opacity * mask[k];
        const float ca = std::min(b[k].a, l[k].a) * (l[k].a > 0.0f ? a / l[k].a : 0.0f);
        const float an = b[k].a + (1.0f - b[k].a) * ca;
        if (ca == 0.0f || an == 0.0f)
            continue;
        const float bc[3] = {b[k].r, b[k].g, b[k].b};
        float xc[3];
        legacyBlend(M, bc, &l[k].r, xc);
        const float r = ca / an, q = 1.0f - r;
        b[k].r = xc[0] * r + bc[0] * q;
        b[k].g = xc[1] * r + bc[1] * q;
        b[k].b = xc[2] * r + bc[2] * q;
    }
}

template<quint32 M>
void modeRow(const Op &op, Px *b, const Px *l, const float *mask, int n)
{
    if constexpr (M <= ColorEraseLegacy && M != Dissolve && M != NormalLegacy) {
        legacyRow<M>(op, b, l, mask, n);
    } else if constexpr (M == ColorErase || M == Erase || M == Merge || M == Split) {
        // Formulas of their own, with alpha from the blend: pixel by pixel.
        for (int k = 0; k < n; ++k)
            modePixel<M>(op, b[k], l[k], l[k].a * op.opacity * mask[k]);
    } else {
        blendRow<M>(op, b, l, mask, n);
    }
}

using RowFunction = void (*)(const Op &, Px *, const Px *, const float *, int);

// Expands to one modeRow instance per id from 0 upwards, so the position in the array is the mode
// id. Unused ids get an instance as well, which keeps the numbering without gaps.
template<std::size_t... M>
constexpr std::array<RowFunction, sizeof...(M)> rowFunctions(std::index_sequence<M...>)
{
    return {&modeRow<quint32(M)>...};
}

constexpr auto modeRows = rowFunctions(std::make_index_sequence<ModeCount>());

} // namespace

void compositePixels(const Op &op, Px *b, const Px *l, const float *mask, int n)
{
    modeRows[op.mode < ModeCount ? op.mode : quint32(Normal)](op, b, l, mask, n);
}


// Writes four bytes per pixel, so out needs room for 4 * n. Colours must be linear, while alpha is
// stored without the curve. The result tells whether each alpha byte came out as 255, judged after
// rounding; an empty row counts as opaque.
bool linearToSrgbBytes(const Px *p, int n, uchar *out)
{
    static const ByteCurve curve;
    bool opaque = true;
    for (int x = 0; x < n; ++x, out += 4) {
        out[0] = curve.at(p[x].r);
        out[1] = curve.at(p[x].g);
        out[2] = curve.at(p[x].b);
        out[3] = toByte(p[x].a);
        // The flag does not end the loop, since the remaining pixels still have to be written.
        opaque = opaque && out[3] == 255;
    }
    return opaque;
}

const std::array<quint32, 4096> &dissolveSeeds()
{
    static const auto table = [] {
        std::array<quint32, 4096> t;
        Twister twister;
        // The fixed seed gives the same 4096 numbers in every run, so they can be reproduced; both
        // the seed and the order of the draws are part of the result.
        twister.seed(314159265u);
        for (quint32 &v : t)
            v = twister.next();
        return t;
    }();
    return table;
}

} // namespace pixo::xcf
