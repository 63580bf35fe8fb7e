// The layer modes as GIMP 3 computes them: colour spaces, blend functions,
// composite formulas and the dissolve pattern, on straight-alpha float pixels.
#pragma once

#include "colour.h"
#include "xcfformat.h"

#include <array>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pixo::xcf {

// GIMP's Lab: D50 as ICC stores it (in 16.16 fixed point), and linear sRGB
// adapted to it by Bradford. Equal channels then have no chroma at all, as in GIMP.
constexpr pixo::colour::Vector3 GimpD50 = {0.964202880, 1.0, 0.824905400};
constexpr pixo::colour::Matrix3 SrgbToXyz =
    pixo::colour::operator*(pixo::colour::bradford(pixo::colour::SrgbPrimaries.white, GimpD50),
                            pixo::colour::rgbToXyz(pixo::colour::SrgbPrimaries));
constexpr pixo::colour::Matrix3 XyzToSrgb = pixo::colour::inverse(SrgbToXyz);

struct Px
{
    float r, g, b, a;
};

#if defined(__SSE2__)
// Four pixels as registers of reds, greens, blues and alphas, so that the
// pixel loops take each step on four at once.
struct Lanes
{
    __m128 r, g, b, a;
};

inline Lanes loadLanes(const Px *p)
{
    Lanes v = {_mm_loadu_ps(&p[0].r), _mm_loadu_ps(&p[1].r), _mm_loadu_ps(&p[2].r), _mm_loadu_ps(&p[3].r)};
    _MM_TRANSPOSE4_PS(v.r, v.g, v.b, v.a);
    return v;
}

inline void storeLanes(Lanes v, Px *p)
{
    _MM_TRANSPOSE4_PS(v.r, v.g, v.b, v.a);
    _mm_storeu_ps(&p[0].r, v.r);
    _mm_storeu_ps(&p[1].r, v.g);
    _mm_storeu_ps(&p[2].r, v.b);
    _mm_storeu_ps(&p[3].r, v.a);
}

// v where `pick` is set, else w.
inline __m128 choose(__m128 pick, __m128 v, __m128 w)
{
    return _mm_or_ps(_mm_and_ps(pick, v), _mm_andnot_ps(pick, w));
}
#endif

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

// The layer's mode, spaces and composite mode, every "auto" resolved as GIMP does.
Op resolveOp(const Layer &layer);

struct Tables
{
    std::array<float, 256> unit;       // v / 255
    std::array<float, 256> toLinear;   // sRGB-encoded byte to linear
    std::array<float, 256> toEncoded;  // linear byte to sRGB-encoded
    // Linear values where the rounded sRGB byte steps up to k (k = 1..255).
    std::array<float, 256> steps;
};

// Byte tables of the sRGB curve, made once.
const Tables &tables();

// Clamp, then round half up: how GIMP stores a float in a byte.
inline uchar toByte(float v)
{
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return 255;
    return uchar(v * 255.0f + 0.5f);
}

// One sRGB-encoded value in linear light.
float decodedValue(float encoded);

// Colour channels from one space to another.
void convert(float *c, Space from, Space to);
void convertPixels(Px *p, qsizetype n, Space from, Space to);
void convertPixels(const Px *in, Px *out, qsizetype n, Space from, Space to);

// n linear pixels as sRGB-encoded RGBA bytes, exactly rounded; false once one is not opaque.
bool linearToSrgbBytes(const Px *p, int n, uchar *out);

// One layer pixel l, whose alpha times opacity and mask is a, onto backdrop b.
void compositePixel(const Op &op, Px &b, const Px &l, float a);

// n layer pixels onto n backdrop pixels, the layer's alpha times opacity and mask.
void compositePixels(const Op &op, Px *b, const Px *l, const float *mask, int n);

// The dissolve noise: GLib's random numbers, the standard Mersenne Twister.
class Twister
{
public:
    void seed(quint32 s) { m_engine.seed(s); }
    quint32 next() { return quint32(m_engine()); }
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
    std::mt19937 m_engine;
};

// The row seeds of the dissolve pattern.
const std::array<quint32, 4096> &dissolveSeeds();

} // namespace pixo::xcf
