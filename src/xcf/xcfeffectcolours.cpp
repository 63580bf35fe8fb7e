// The colour tools of layer effects that take plain arguments: Colorize,
// Exposure, Saturation, Sepia, Value Invert, Color Temperature, the Channel
// Mixer, Threshold Alpha, Extract Component, Color Exchange, Alien Map and
// Rotate Colors, each in the working format GIMP runs it in; Stretch
// Contrast and Color Enhance, which measure the whole input first; and High
// Pass, a blur mixed back much as they mix colour.
#include "xcfeffectops.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pixo::xcf::fx {

namespace {

// A float argument; GIMP keeps the default for one outside the operation's range.
float setting(const Arguments &args, const char *name, double fallback, double low, double high)
{
    const double v = args.number(name, fallback);
    return float(low <= v && v <= high ? v : fallback);
}

// Colors > Colorize: the luminance, lightened or darkened, becomes the
// lightness of one hue and saturation, in linear light. The colour, saved
// after the three values, sets all three when present: HSL with L = 0.5 for
// lightness 0.
void gimpColorize(const Arguments &args, Buffer &b)
{
    float hue = setting(args, "hue", 0.5, 0, 1), saturation = setting(args, "saturation", 0.5, 0, 1);
    float lightness = setting(args, "lightness", 0, -1, 1);
    if (const EffectArgument *saved = args.find("color"); saved && saved->hasColour) {
        Px colour = saved->colour;
        convert(&colour.r, Linear, NonLinear);
        const Hsl hsl = toHsl(colour.r, colour.g, colour.b);
        hue = hsl.h;
        saturation = hsl.s;
        lightness = 2 * hsl.l - 1;
    }
    for (Px &p : b.px) {
        float l = luminance(p);
        l = lightness > 0 ? l * (1 - lightness) + lightness : l * (1 + lightness);
        fromHsl({hue, saturation, l}, &p.r);
    }
}

// Colors > Exposure: black-level moves to 0 and 2^-exposure to 1, in linear
// light; false where the two meet and nothing finite comes out.
bool geglExposure(const Arguments &args, Buffer &b)
{
    const float black = setting(args, "black-level", 0, -0.1, 0.1);
    // GEGL has no bound on the stops; kept where the gain stays finite.
    const float stops = float(std::clamp(args.number("exposure", 0), -60.0, 60.0));
    const float gain = 1 / (std::exp2(-stops) - black);
    if (!std::isfinite(gain))
        return false;
    for (Px &p : b.px)
        for (float *c : {&p.r, &p.g, &p.b})
            *c = (*c - black) * gain;
    return true;
}

// Saturation in "CIE Yuv": the chromaticity moves along its line through
// white, scaled in a plane of chromaticities whose denominator is not CIE's
// X + 15Y + 3Z but this one (found by measuring GIMP's output; it agrees with
// X + 15Y + 3Z on red and green and weighs blue more); luminance kept.
constexpr pixo::colour::Vector3 YuvDenominator = {3.81510, 11.43089, 3.63005};

void yuvSaturation(float scale, Buffer &b)
{
    using pixo::colour::Vector3;
    using pixo::colour::operator*;
    static constexpr pixo::colour::Matrix3 toPlane = {SrgbToXyz[0], SrgbToXyz[1], YuvDenominator};
    static constexpr pixo::colour::Matrix3 fromPlane = pixo::colour::inverse(toPlane);
    const Vector3 white = toPlane * Vector3{1, 1, 1};
    const double wu = white[0] / white[2], wv = white[1] / white[2];
    for (Px &p : b.px) {
        const Vector3 c = toPlane * Vector3{p.r, p.g, p.b};
        if (c[2] == 0)
            continue;
        const double u = wu + (c[0] / c[2] - wu) * scale, v = wv + (c[1] / c[2] - wv) * scale;
        if (v == 0)
            continue;
        const double d = c[1] / v;
        const Vector3 rgb = fromPlane * Vector3{u * d, c[1], d};
        p = {float(rgb[0]), float(rgb[1]), float(rgb[2]), p.a};
    }
}

// Colors > Saturation: colour moves away from or towards its grey, the
// luminance in linear light ("Native"), L in CIE LCh, or white in "CIE Yuv".
bool geglSaturation(const Arguments &args, Buffer &b)
{
    const float scale = setting(args, "scale", 1, 0, 10);
    switch (int(args.number("colorspace", 0))) {
    case 0:
        for (Px &p : b.px) {
            const float grey = luminance(p);
            for (float *c : {&p.r, &p.g, &p.b})
                *c = grey + (*c - grey) * scale;
        }
        return true;
    case 1:
        for (Px &p : b.px) {
            pixo::colour::Vector3 lch = toLch(p);
            lch[1] *= scale;
            fromLch(lch, p);
        }
        return true;
    case 2:
        yuvSaturation(scale, b);
        return true;
    default:
        return false;
    }
}

// Colors > Sepia: the classic sepia matrix, mixed with the input by scale,
// on sRGB-encoded values unless "srgb" is off.
void geglSepia(const Arguments &args, Buffer &b)
{
    const float scale = setting(args, "scale", 1, 0, 1);
    const Space space = args.number("srgb", 1) != 0 ? NonLinear : Linear;
    eachPixel(b, space, [&](Px &p) {
        const float r = 0.393f * p.r + 0.769f * p.g + 0.189f * p.b;
        const float g = 0.349f * p.r + 0.686f * p.g + 0.168f * p.b;
        const float bl = 0.272f * p.r + 0.534f * p.g + 0.131f * p.b;
        p.r += (r - p.r) * scale;
        p.g += (g - p.g) * scale;
        p.b += (bl - p.b) * scale;
    });
}

// Colors > Invert > Value Invert: the HSV value v becomes 1 - v, hue and
// saturation kept, on sRGB-encoded values; black becomes white.
void geglValueInvert(const Arguments &, Buffer &b)
{
    eachPixel(b, NonLinear, [](Px &p) {
        const float v = std::max({p.r, p.g, p.b});
        if (!(v > 0)) {
            p.r = p.g = p.b = 1;
            return;
        }
        const float k = (1 - v) / v;
        p.r *= k;
        p.g *= k;
        p.b *= k;
    });
}

// Linear sRGB of a black body of `kelvin`, at luminance 1: its chromaticity
// from Krystek's rational approximation of the Planckian locus in CIE 1960 uv.
pixo::colour::Vector3 blackBody(double kelvin)
{
    const double t = kelvin, t2 = t * t;
    const double u = (0.860117757 + 1.54118254e-4 * t + 1.28641212e-7 * t2) / (1 + 8.42420235e-4 * t + 7.08145163e-7 * t2);
    const double v = (0.317398726 + 4.22806245e-5 * t + 4.20481691e-8 * t2) / (1 - 2.89741816e-5 * t + 1.61456053e-7 * t2);
    const double d = 2 * u - 8 * v + 4, x = 3 * u / d, y = 2 * v / d;
    using pixo::colour::operator*;
    return pixo::colour::XyzD65ToLinearSrgb * pixo::colour::Vector3{x / y, 1, (1 - x - y) / y};
}

// Colors > Color Temperature: each linear channel times the ratio of the
// black bodies of the original and the intended temperature.
void geglColorTemperature(const Arguments &args, Buffer &b)
{
    const auto from = blackBody(setting(args, "original-temperature", 6500, 1000, 12000));
    const auto to = blackBody(setting(args, "intended-temperature", 6500, 1000, 12000));
    const float kr = float(from[0] / to[0]), kg = float(from[1] / to[1]), kb = float(from[2] / to[2]);
    for (Px &p : b.px) {
        p.r *= kr;
        p.g *= kg;
        p.b *= kb;
    }
}

// Colors > Components > Channel Mixer: each linear channel a weighted sum of
// the three, each row scaled to sum 1 with preserve-luminosity.
void geglChannelMixer(const Arguments &args, Buffer &b)
{
    static const char *const names[3][3] = {
        {"rr-gain", "rg-gain", "rb-gain"}, {"gr-gain", "gg-gain", "gb-gain"}, {"br-gain", "bg-gain", "bb-gain"}};
    const bool preserve = args.number("preserve-luminosity", 0) != 0;
    float gain[3][3];
    for (int row = 0; row < 3; ++row) {
        for (int i = 0; i < 3; ++i)
            gain[row][i] = setting(args, names[row][i], row == i ? 1 : 0, -2, 2);
        const float sum = gain[row][0] + gain[row][1] + gain[row][2];
        if (preserve && sum != 0)
            for (float &g : gain[row])
                g *= std::abs(1 / sum);
    }
    for (Px &p : b.px) {
        const float in[3] = {p.r, p.g, p.b};
        float *out[3] = {&p.r, &p.g, &p.b};
        for (int row = 0; row < 3; ++row)
            *out[row] = gain[row][0] * in[0] + gain[row][1] * in[1] + gain[row][2] * in[2];
    }
}

} // namespace

void fromHsv(float h, float s, float v, float *rgb)
{
    const float h6 = std::isfinite(h) ? (h - std::floor(h)) * 6 : 0.0f;
    const int sector = std::min(int(h6), 5);
    const float f = h6 - float(sector);
    const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    const float table[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    std::copy_n(table[sector], 3, rgb);
}

namespace {

// Layer > Transparency > Threshold Alpha: alpha above the value becomes
// opaque, the rest transparent; colour kept.
void gimpThresholdAlpha(const Arguments &args, Buffer &b)
{
    const float value = setting(args, "value", 0.5, 0, 1);
    for (Px &p : b.px)
        p.a = p.a > value ? 1.0f : 0.0f;
}

// The components Extract Component offers, in its order, each on 0..1.
enum Component {
    RgbR, RgbG, RgbB, Hue, HsvS, HsvV, HslS, HslL, CmykC, CmykM, CmykY, CmykK, YcbcrY, YcbcrCb, YcbcrCr, LabL, LabA,
    LabB, LchC, LchH, Alpha
};

float componentValue(int component, const Px &p)
{
    Px e = p; // sRGB-encoded
    convert(&e.r, Linear, NonLinear);
    const float mx = std::max({e.r, e.g, e.b}), mn = std::min({e.r, e.g, e.b});
    // CMYK on linear values; black is full ink in all four.
    const float k = 1 - std::max({p.r, p.g, p.b});
    const float ink = k < 1 ? 1 / (1 - k) : 0;
    const pixo::colour::Vector3 lch = component >= LabL && component <= LchH ? toLch(p) : pixo::colour::Vector3{};
    const double h = lch[2] * std::numbers::pi / 180;
    switch (component) {
    case RgbR: return e.r;
    case RgbG: return e.g;
    case RgbB: return e.b;
    case Hue: return toHsl(e.r, e.g, e.b).h;
    case HsvS: return mx > 0 ? (mx - mn) / mx : 0;
    case HsvV: return mx;
    case HslS: return toHsl(e.r, e.g, e.b).s;
    case HslL: return toHsl(e.r, e.g, e.b).l;
    case CmykC: return k < 1 ? (1 - p.r - k) * ink : 1;
    case CmykM: return k < 1 ? (1 - p.g - k) * ink : 1;
    case CmykY: return k < 1 ? (1 - p.b - k) * ink : 1;
    case CmykK: return k;
    case YcbcrY: return 0.299f * e.r + 0.587f * e.g + 0.114f * e.b;
    case YcbcrCb: return 0.5f - 0.168736f * e.r - 0.331264f * e.g + 0.5f * e.b;
    case YcbcrCr: return 0.5f + 0.5f * e.r - 0.418688f * e.g - 0.081312f * e.b;
    case LabL: return float(lch[0] / 100);
    case LabA: return float(0.5 + lch[1] * std::cos(h) / 255);
    case LabB: return float(0.5 + lch[1] * std::sin(h) / 255);
    case LchC: return float(lch[1] / 200);
    default: return p.a;
    }
}

// Colors > Components > Extract Component: one component as an opaque grey,
// its value taken as sRGB-encoded unless "linear"; false for the LCh hue,
// which for greys follows GEGL's rounding.
bool geglComponentExtract(const Arguments &args, Buffer &b)
{
    const int component = int(args.number("component", RgbR));
    if (component < RgbR || component > Alpha || component == LchH)
        return false;
    const bool invert = args.number("invert", 0) != 0, linear = args.number("linear", 0) != 0;
    for (Px &p : b.px) {
        float v = componentValue(component, p);
        if (invert)
            v = 1 - v;
        const float grey = linear ? v : decodedValue(v);
        p = {grey, grey, grey, 1};
    }
    return true;
}

// Colors > Map > Color Exchange: colours within the thresholds of one colour,
// on every sRGB-encoded channel, move by the difference to the other.
void geglColorExchange(const Arguments &args, Buffer &b)
{
    Px from = args.colour("from-color", {1, 1, 1, 1}), to = args.colour("to-color", {0, 0, 0, 1});
    convert(&from.r, Linear, NonLinear);
    convert(&to.r, Linear, NonLinear);
    const float t[3] = {setting(args, "red-threshold", 0, 0, 1), setting(args, "green-threshold", 0, 0, 1),
                        setting(args, "blue-threshold", 0, 0, 1)};
    const float f[3] = {from.r, from.g, from.b}, d[3] = {to.r - from.r, to.g - from.g, to.b - from.b};
    eachPixel(b, NonLinear, [&](Px &p) {
        float *c[3] = {&p.r, &p.g, &p.b};
        for (int i = 0; i < 3; ++i)
            if (!(std::abs(*c[i] - f[i]) <= t[i]))
                return;
        for (int i = 0; i < 3; ++i)
            *c[i] += d[i];
    });
}

// Colors > Map > Alien Map: each sRGB-encoded channel (or H, S, L of them)
// through a sine of its frequency and phase, unless kept.
void geglAlienMap(const Arguments &args, Buffer &b)
{
    const bool hsl = args.number("color-model", 0) == 1;
    float frequency[3], phase[3];
    bool keep[3];
    static const char *const names[3][3] = {{"cpn-1-frequency", "cpn-1-phaseshift", "cpn-1-keep"},
                                            {"cpn-2-frequency", "cpn-2-phaseshift", "cpn-2-keep"},
                                            {"cpn-3-frequency", "cpn-3-phaseshift", "cpn-3-keep"}};
    for (int i = 0; i < 3; ++i) {
        frequency[i] = setting(args, names[i][0], 1, 0, 20);
        phase[i] = setting(args, names[i][1], 0, 0, 360) * std::numbers::pi_v<float> / 180;
        keep[i] = args.number(names[i][2], 0) != 0;
    }
    eachPixel(b, NonLinear, [&](Px &p) {
        float c[3] = {p.r, p.g, p.b};
        if (hsl) {
            const Hsl h = toHsl(p.r, p.g, p.b);
            c[0] = h.h, c[1] = h.s, c[2] = h.l;
        }
        for (int i = 0; i < 3; ++i)
            if (!keep[i])
                c[i] = 0.5f + 0.5f * std::sin(std::numbers::pi_v<float> * frequency[i] * (2 * c[i] - 1) + phase[i]);
        if (hsl)
            fromHsl({c[0], c[1], c[2]}, &p.r);
        else
            p.r = c[0], p.g = c[1], p.b = c[2];
    });
}

// The length in degrees of an arc of hues, clockwise (decreasing) or not.
float arcLength(float from, float to, bool clockwise)
{
    const float d = clockwise ? from - to : to - from;
    return d - 360 * std::floor(d / 360);
}

// Where hue h lies along such an arc, 0..1; -1 off it.
float arcPosition(float h, float from, float length, bool clockwise)
{
    if (!(length > 0))
        return -1;
    float d = clockwise ? from - h : h - from;
    d -= 360 * std::floor(d / 360);
    return d <= length ? d / length : -1;
}

// Colors > Map > Rotate Colors: hues on one arc spread over another, in HSV
// of sRGB-encoded values; colours less saturated than the threshold are
// either given the grey hue and saturation, or treated as having them.
void geglColorRotate(const Arguments &args, Buffer &b)
{
    const bool srcClockwise = args.number("src-clockwise", 0) != 0, destClockwise = args.number("dest-clockwise", 0) != 0;
    const float srcFrom = setting(args, "src-from", 0, 0, 360), destFrom = setting(args, "dest-from", 0, 0, 360);
    const float srcLength = arcLength(srcFrom, setting(args, "src-to", 90, 0, 360), srcClockwise);
    const float destLength = arcLength(destFrom, setting(args, "dest-to", 90, 0, 360), destClockwise);
    const float threshold = setting(args, "threshold", 0, 0, 1);
    const bool changeTo = args.number("gray-mode", 1) != 0;
    const float greyHue = setting(args, "hue", 0, 0, 360), greySaturation = setting(args, "saturation", 0, 0, 1);
    eachPixel(b, NonLinear, [&](Px &p) {
        const float v = std::max({p.r, p.g, p.b}), low = std::min({p.r, p.g, p.b});
        float h = toHsl(p.r, p.g, p.b).h * 360, s = v > 0 ? (v - low) / v : 0;
        // The encoded values come back from linear light a little off: a
        // saturation at the threshold within that counts as below it, as
        // GIMP's float arithmetic on 8-bit values mostly has it.
        const bool grey = s < threshold + 1e-6f && threshold > 0;
        if (grey) {
            h = greyHue;
            s = greySaturation;
        }
        const float t = grey && changeTo ? -1 : arcPosition(h, srcFrom, srcLength, srcClockwise);
        if (t < 0 && !grey)
            return;
        if (t >= 0)
            h = destFrom + (destClockwise ? -t : t) * destLength;
        fromHsv(h / 360, s, v, &p.r);
    });
}

// Contrast about 0.5 on values on a 2.2 power curve, as High Pass has it.
float powerContrast(float linear, float contrast)
{
    const float v = std::copysign(std::pow(std::abs(linear), 1 / 2.2f), linear);
    const float c = 0.5f + (v - 0.5f) * contrast;
    return std::copysign(std::pow(std::abs(c), 2.2f), c);
}

} // namespace

// Filters > Enhance > High Pass: the blur, inverted, at half opacity over the
// input, on premultiplied sRGB-encoded colour; then the contrast.
bool highPass(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    const double sigma = setting(args, "std-dev", 4, 0, 10000);
    const float contrast = setting(args, "contrast", 1, 0, 5);
    Buffer blurred;
    if (!blurStraight(in, sigma, window, budget, blurred) || !budget.make(out, in.extent, window))
        return false;
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            Px c = in.at(x, y), b = blurred.at(x, y);
            convert(&c.r, Linear, NonLinear);
            convert(&b.r, Linear, NonLinear);
            const float top = b.a * 0.5f, alpha = top + c.a * (1 - top);
            Px o{0, 0, 0, alpha};
            if (alpha > 0) {
                o.r = ((1 - b.r) * top + c.r * c.a * (1 - top)) / alpha;
                o.g = ((1 - b.g) * top + c.g * c.a * (1 - top)) / alpha;
                o.b = ((1 - b.b) * top + c.b * c.a * (1 - top)) / alpha;
            }
            convert(&o.r, NonLinear, Linear);
            if (contrast != 1)
                for (float *v : {&o.r, &o.g, &o.b})
                    *v = powerContrast(*v, contrast);
            row[x - out.rect.x()] = o;
        }
    }
    return true;
}

namespace {

// The tools by operation name; each false when its settings are not drawn.
struct Tool
{
    const char *operation;
    bool (*run)(const Arguments &, Buffer &);
};

template<void (*F)(const Arguments &, Buffer &)>
bool always(const Arguments &args, Buffer &b)
{
    F(args, b);
    return true;
}

constexpr Tool Tools[] = {
    {"gimp:colorize", always<gimpColorize>},
    {"gegl:exposure", geglExposure},
    {"gegl:saturation", geglSaturation},
    {"gegl:sepia", always<geglSepia>},
    {"gegl:value-invert", always<geglValueInvert>},
    {"gegl:color-temperature", always<geglColorTemperature>},
    {"gegl:channel-mixer", always<geglChannelMixer>},
    {"gimp:threshold-alpha", always<gimpThresholdAlpha>},
    {"gegl:component-extract", geglComponentExtract},
    {"gegl:color-exchange", always<geglColorExchange>},
    {"gegl:alien-map", always<geglAlienMap>},
    {"gegl:color-rotate", always<geglColorRotate>},
};

const Tool *findTool(const QByteArray &operation)
{
    for (const Tool &t : Tools)
        if (operation == t.operation)
            return &t;
    return nullptr;
}

} // namespace

namespace {

// Colors > Auto > Stretch Contrast: the lowest and highest values over the
// whole input (transparent pixels too) become 0 and 1, over the three
// channels at once or each alone, in linear light unless "perceptual".
void stretchContrast(const Arguments &args, const Buffer &in, Buffer &out)
{
    const bool keepColours = args.number("keep-colors", 1) != 0;
    const Space space = args.number("perceptual", 0) != 0 ? NonLinear : Linear;
    Buffer work = in;
    for (Px &p : work.px)
        convert(&p.r, Linear, space);
    float low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const Px &p : work.px) {
        const float c[3] = {p.r, p.g, p.b};
        for (int i = 0; i < 3; ++i) {
            low[i] = std::min(low[i], c[i]);
            high[i] = std::max(high[i], c[i]);
        }
    }
    if (keepColours) {
        std::fill_n(low, 3, std::min({low[0], low[1], low[2]}));
        std::fill_n(high, 3, std::max({high[0], high[1], high[2]}));
    }
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            Px p = work.at(x, y);
            float *c[3] = {&p.r, &p.g, &p.b};
            for (int i = 0; i < 3; ++i)
                if (high[i] > low[i])
                    *c[i] = (*c[i] - low[i]) / (high[i] - low[i]);
            convert(&p.r, space, Linear);
            row[x - out.rect.x()] = p;
        }
    }
}

// Colors > Auto > Color Enhance: the chroma in CIE LCh, from its lowest to
// its highest over the whole input (transparent pixels too), spread over 0..100.
void colorEnhance(const Buffer &in, Buffer &out)
{
    double low = INFINITY, high = -INFINITY;
    for (const Px &p : in.px) {
        const double c = toLch(p)[1];
        low = std::min(low, c);
        high = std::max(high, c);
    }
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            Px p = in.at(x, y);
            if (high > low) {
                pixo::colour::Vector3 lch = toLch(p);
                lch[1] = (lch[1] - low) / (high - low) * 100;
                fromLch(lch, p);
            }
            row[x - out.rect.x()] = p;
        }
    }
}

} // namespace

bool isWholeInputOperation(const QByteArray &operation)
{
    return operation == "gegl:stretch-contrast" || operation == "gegl:color-enhance";
}

bool wholeInputOperation(const QByteArray &operation, const Arguments &args, const Buffer &in, const QRect &window,
                         const Budget &budget, Buffer &out)
{
    if (in.rect != in.extent || !budget.make(out, in.extent, window))
        return false; // the whole input is needed
    if (operation == "gegl:stretch-contrast")
        stretchContrast(args, in, out);
    else
        colorEnhance(in, out);
    return true;
}

bool isColourOperation(const QByteArray &operation)
{
    return findTool(operation) != nullptr;
}

bool colourOperation(const QByteArray &operation, const Arguments &args, Buffer &b)
{
    const Tool *tool = findTool(operation);
    return tool && tool->run(args, b);
}

} // namespace pixo::xcf::fx
