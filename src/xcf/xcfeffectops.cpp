// The operations of layer effects, each in the working format GIMP runs it
// in: linear or sRGB-encoded straight colour, premultiplied linear for the
// spatial ones, HSL or LCh for the hue tools.
#include "xcfeffectops.h"

#include "colour.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>

namespace pixo::xcf::fx {

namespace {

// --- Settings --------------------------------------------------------------

// GIMP's config syntax: (name value ...) expressions, nested.
struct Sexp
{
    // The text of a bare word or quoted string; it stays empty for a nested list, whose content
    // goes into items.
    QByteArray atom;
    std::vector<Sexp> items;
    bool list = false;
    // Item 0 is the expression's key, so values start at 1. A missing item, a nested list, text
    // that is no number and an infinite or NaN value give the fallback.
    double number(qsizetype i, double fallback = 0) const
    {
        bool ok = false;
        const double v = i < qsizetype(items.size()) ? items[size_t(i)].atom.toDouble(&ok) : 0;
        return ok && std::isfinite(v) ? v : fallback;
    }
    QByteArray word(qsizetype i) const { return i < qsizetype(items.size()) ? items[size_t(i)].atom : QByteArray(); }
    QByteArray key() const { return word(0); }
};

// Bounds the recursion of parseList. A top-level expression has depth 0, so a list at depth 8
// still parses and one inside it fails the whole config.
constexpr int MaxSexpDepth = 8;

// Moves the caller's p along: on success it stands just past the closing parenthesis. On false it
// may stand anywhere, so callers give up the whole text.
bool parseList(const char *&p, const char *end, Sexp &out, int depth)
{
    // At an opening parenthesis.
    ++p;
    out.list = true;
    while (true) {
        while (p < end && std::isspace(uchar(*p)))
            ++p;
        if (p >= end)
            return false;
        if (*p == ')') {
            ++p;
            return true;
        }
        Sexp item;
        if (*p == '(') {
            if (depth >= MaxSexpDepth || !parseList(p, end, item, depth + 1))
                return false;
        } else if (*p == '"') {
            const char *start = ++p;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. The step of two can pass the end, which is why the test below is >= and not
            // ==. The escapes stay in the atom as written.
            while (p < end && *p != '"')
                p += *p == '\\' ? 2 : 1;
            if (p >= end)
                return false;
            item.atom = QByteArray(start, p - start);
            ++p;
        } else {
            const char *start = p;
            // Stops at a parenthesis without consuming it, so the outer loop sees it next and
            // closes or opens a list there.
            while (p < end && !std::isspace(uchar(*p)) && *p != '(' && *p != ')')
                ++p;
            item.atom = QByteArray(start, p - start);
        }
        out.items.push_back(std::move(item));
    }
}

// The top-level expressions of a config string; false when it does not parse.
bool parseConfig(const QByteArray &text, std::vector<Sexp> &out)
{
    const char *p = text.constData(), *end = p + text.size();
    while (true) {
        while (p < end && (std::isspace(uchar(*p)) || *p == '\0'))
            ++p;
        // A text without a single expression counts as a failure. Arguments::text gives an empty
        // string for a missing argument, so an effect without its config is refused, not run with
        // defaults.
        if (p >= end)
            return !out.empty();
        if (*p == '#') { // a comment line
            while (p < end && *p != '\n')
                ++p;
            continue;
        }
        if (*p != '(')
            return false;
        Sexp s;
        if (!parseList(p, end, s, 0))
            return false;
        out.push_back(std::move(s));
    }
}

// Gives -1 for a word not in the list. Callers that pick a channel or range turn that into 0, the
// first entry, so the order of the names must match the arrays they index.
int nickIndex(const QByteArray &nick, std::initializer_list<const char *> nicks)
{
    int i = 0;
    for (const char *n : nicks) {
        if (nick == n)
            return i;
        ++i;
    }
    return -1;
}

// --- Colour ---------------------------------------------------------------------

inline float clamp01(float v)
{
    return std::clamp(v, 0.0f, 1.0f);
}

// The working format of the tools with a "trc" choice: 0 linear, else the
// sRGB curve. GIMP writes the choice; a file without it gets linear.
Space trcSpace(const Arguments &args)
{
    return int(args.number("trc", 0)) == 0 ? Linear : NonLinear;
}

} // namespace

// Hue is the position between neighbouring primaries, in sixths of a turn. For (0.2, 0.4, 0.6): l
// = 0.4, d = 0.4, s = 0.4 / 0.8 = 0.5, and blue is largest, so h = (0.2 - 0.4) / 0.4 + 4 = 3.5,
// stored as 0.583.
Hsl toHsl(float r, float g, float b)
{
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    Hsl o{0, 0, (mx + mn) / 2};
    const float d = mx - mn;
    // A grey has no hue, and the divisions by d below would fail on it; it leaves with hue and
    // saturation 0.
    if (d < 1e-10f)
        return o;
    o.s = o.l > 0.5f ? d / (2 - mx - mn) : d / (mx + mn);
    if (mx == r)
        o.h = (g - b) / d + (g < b ? 6 : 0);
    else if (mx == g)
        o.h = (b - r) / d + 2;
    else
        o.h = (r - g) / d + 4;
    o.h /= 6;
    return o;
}

// One channel of the colour at hue position t: it climbs from p to q over the first sixth, holds q
// up to a half, falls back by two thirds and then holds p. One wrap suffices for a hue in 0..1, as
// the caller shifts it by a third at most.
static float hueToComponent(float p, float q, float t)
{
    if (t < 0)
        t += 1;
    if (t > 1)
        t -= 1;
    if (t < 1.0f / 6)
        return p + (q - p) * 6 * t;
    if (t < 0.5f)
        return q;
    if (t < 2.0f / 3)
        return p + (q - p) * (2.0f / 3 - t) * 6;
    return p;
}

void fromHsl(const Hsl &c, float *rgb)
{
    // Writes three consecutive floats, which lets callers pass &p.r and have green and blue filled
    // too. Alpha is not touched.
    if (c.s < 1e-7f) {
        rgb[0] = rgb[1] = rgb[2] = c.l;
        return;
    }
    // q is the largest and p the smallest channel, with l halfway between. For h = 0.583, s = 0.5,
    // l = 0.4 they are 0.6 and 0.2, and the channels come out as (0.2, 0.4, 0.6), undoing the
    // example at toHsl.
    const float q = c.l < 0.5f ? c.l * (1 + c.s) : c.l + c.s - c.l * c.s;
    const float p = 2 * c.l - q;
    rgb[0] = hueToComponent(p, q, c.h + 1.0f / 3);
    rgb[1] = hueToComponent(p, q, c.h);
    rgb[2] = hueToComponent(p, q, c.h - 1.0f / 3);
}

// LCh as the layer modes have it.
using pixo::colour::Vector3;
using pixo::colour::operator*;

// Linear RGB to L, C, H (degrees) and back.
Vector3 toLch(const Px &p)
{
    // The white point must be the same here and in fromLch, or colours would drift on the way
    // there and back. The hue comes out in -180..180.
    const Vector3 lab = pixo::colour::xyzToLab(SrgbToXyz * Vector3{p.r, p.g, p.b}, GimpD50);
    return {lab[0], std::hypot(lab[1], lab[2]), std::atan2(lab[2], lab[1]) * 180.0 / std::numbers::pi};
}

void fromLch(const Vector3 &lch, Px &p)
{
    // Sine and cosine repeat each turn, so a hue shifted past 360 or below 0 needs no wrapping
    // first. The resulting RGB is not clamped.
    const double h = lch[2] * std::numbers::pi / 180.0;
    const Vector3 lab = {lch[0], lch[1] * std::cos(h), lch[1] * std::sin(h)};
    const Vector3 rgb = XyzToSrgb * pixo::colour::labToXyz(lab, GimpD50);
    p.r = float(rgb[0]);
    p.g = float(rgb[1]);
    p.b = float(rgb[2]);
}

namespace {

// --- Point operations -------------------------------------------------------

void invert(Buffer &b, Space space)
{
    // The space decides the result: 0.25 becomes 0.75 in whichever encoding the pixel is converted
    // to, which is a different colour for linear and for encoded values.
    eachPixel(b, space, [](Px &p) {
        p.r = 1 - p.r;
        p.g = 1 - p.g;
        p.b = 1 - p.b;
    });
}

void geglLevels(const Arguments &args, Buffer &b)
{
    const float inLow = float(args.number("in-low", 0)), inHigh = float(args.number("in-high", 1));
    const float outLow = float(args.number("out-low", 0)), outHigh = float(args.number("out-high", 1));
    float inRange = inHigh - inLow;
    // Equal input points would divide by zero. The tiny range makes the mapping a very steep step
    // at in-low instead.
    if (std::abs(inRange) < 1e-6f)
        inRange = 1e-6f;
    // One factor covers both ranges: input 0.2..0.7 to output 0..1 gives 2, so 0.45 becomes 0.5.
    // Values outside the input range run on past the output range, as nothing clamps them.
    const float scale = (outHigh - outLow) / inRange;
    eachPixel(b, Linear, [&](Px &p) {
        for (float *c : {&p.r, &p.g, &p.b})
            *c = (*c - inLow) * scale + outLow;
    });
}

void geglBrightnessContrast(const Arguments &args, Buffer &b)
{
    const float contrast = float(args.number("contrast", 1)), brightness = float(args.number("brightness", 0));
    // Contrast turns about 0.5, which it leaves in place, and brightness is added after it:
    // contrast 2 and brightness 0.1 take 0.6 to 0.8.
    eachPixel(b, Linear, [&](Px &p) {
        for (float *c : {&p.r, &p.g, &p.b})
            *c = (*c - 0.5f) * contrast + brightness + 0.5f;
    });
}

struct LevelsChannel
{
    // The defaults map a value to itself, so a channel the config does not mention passes through
    // unchanged.
    double lowIn = 0, highIn = 1, gamma = 1, lowOut = 0, highOut = 1;
};

bool gimpLevels(const Arguments &args, Buffer &b)
{
    std::vector<Sexp> config;
    if (!parseConfig(args.text("config"), config))
        return false;
    LevelsChannel channels[5]; // value, red, green, blue, alpha
    bool clampIn = false, clampOut = false;
    // The config is a sequence with state: a "channel" expression selects where the settings after
    // it go, so the order of expressions matters. Settings before the first one go to the value
    // channel.
    int at = 0;
    for (const Sexp &s : config) {
        const QByteArray key = s.key();
        if (key == "channel")
            at = std::max(0, nickIndex(s.word(1), {"value", "red", "green", "blue", "alpha"}));
        else if (key == "clamp-input")
            clampIn = s.word(1) == "yes";
        else if (key == "clamp-output")
            clampOut = s.word(1) == "yes";
        else if (key == "low-input")
            channels[at].lowIn = s.number(1, 0);
        else if (key == "high-input")
            channels[at].highIn = s.number(1, 1);
        else if (key == "gamma")
            channels[at].gamma = s.number(1, 1);
        else if (key == "low-output")
            channels[at].lowOut = s.number(1, 0);
        else if (key == "high-output")
            channels[at].highOut = s.number(1, 1);
    }
    // Input range, gamma, then output range, in that order. With input 0.2..0.6, gamma 2 and
    // output 0..1, a value of 0.3 becomes 0.25 and then 0.5.
    const auto map = [&](const LevelsChannel &c, float value) {
        double v = value;
        // With equal input points there is no range to divide by, so the value is just shifted.
        v = c.highIn != c.lowIn ? (v - c.lowIn) / (c.highIn - c.lowIn) : v - c.lowIn;
        if (clampIn)
            v = std::clamp(v, 0.0, 1.0);
        // Without input clamping v can be negative, and a fractional power of that is NaN; such
        // values skip the gamma.
        if (c.gamma != 1 && v > 0)
            v = std::pow(v, 1 / c.gamma);
        v = c.highOut >= c.lowOut ? v * (c.highOut - c.lowOut) + c.lowOut : c.lowOut - v * (c.lowOut - c.highOut);
        if (clampOut)
            v = std::clamp(v, 0.0, 1.0);
        return float(v);
    };
    eachPixel(b, trcSpace(args), [&](Px &p) {
        // Each colour goes through its own channel first and the value channel second; swapping
        // them changes the result. Alpha gets its own mapping alone.
        p.r = map(channels[0], map(channels[1], p.r));
        p.g = map(channels[0], map(channels[2], p.g));
        p.b = map(channels[0], map(channels[3], p.b));
        p.a = map(channels[4], p.a);
    });
    return true;
}

using Samples = std::array<float, 256>;

// A curve's samples as GIMP loads them: it never computes them from the
// points, so a curve saved without samples keeps the identity; a shorter list
// sets the first samples only, a longer one the first 256, and a list with a
// value outside 0..1 is refused whole. False when the list does not parse.
bool curveSamples(const Sexp &curve, Samples &out)
{
    for (const Sexp &s : curve.items) {
        if (s.key() != "samples")
            continue;
        const double count = s.number(1, -1);
        // The list holds the key, the count and then the values, so (samples 3 0 0.5 1) has five
        // items and 5 - 2 matches the 3. Any other count fails the whole operation.
        if (count < 0 || count != double(s.items.size()) - 2)
            return false;
        // Filled as a copy, so that a list refused for its range leaves the curve as it was. The
        // loop still runs to the end after such a value, since a later one that is no number must
        // fail the parse.
        Samples given = out;
        bool inRange = true;
        for (size_t i = 0; i + 2 < s.items.size(); ++i) {
            bool ok = false;
            const double v = s.items[i + 2].atom.toDouble(&ok);
            if (!ok || !std::isfinite(v))
                return false;
            inRange = inRange && v >= 0 && v <= 1;
            if (i < given.size())
                given[i] = float(v);
        }
        if (inRange)
            out = given;
    }
    return true;
}

bool gimpCurves(const Arguments &args, Buffer &b)
{
    std::vector<Sexp> config;
    if (!parseConfig(args.text("config"), config))
        return false;
    // Each curve starts as the identity, which is what channels without samples keep.
    std::array<Samples, 5> curves; // value, red, green, blue, alpha
    for (Samples &c : curves)
        for (size_t i = 0; i < 256; ++i)
            c[i] = float(i) / 255.0f;
    int at = 0;
    for (const Sexp &s : config) {
        if (s.key() == "channel")
            at = std::max(0, nickIndex(s.word(1), {"value", "red", "green", "blue", "alpha"}));
        else if (s.key() == "curve" && !curveSamples(s, curves[size_t(at)]))
            return false;
    }
    const auto map = [](const Samples &s, float v) {
        // Written as a negation so that NaN also ends here and not in the conversion to an index
        // below.
        if (!(v > 0))
            return s[0];
        if (v >= 1)
            return s[255];
        const float t = v * 255;
        // Just below 1, the product can round up to 255; the limit keeps the sample at i + 1
        // inside the array. For v = 0.5, t is 127.5 and the result is the mean of samples 127 and
        // 128.
        const int i = std::min(int(t), 254);
        const float f = t - float(i);
        return (1 - f) * s[size_t(i)] + f * s[size_t(i) + 1];
    };
    eachPixel(b, trcSpace(args), [&](Px &p) {
        p.r = map(curves[0], map(curves[1], p.r));
        p.g = map(curves[0], map(curves[2], p.g));
        p.b = map(curves[0], map(curves[3], p.b));
        p.a = map(curves[4], p.a);
    });
    return true;
}

bool gimpBrightnessContrast(const Arguments &args, Buffer &b)
{
    std::vector<Sexp> config;
    if (!parseConfig(args.text("config"), config))
        return false;
    double brightness = 0, contrast = 0;
    for (const Sexp &s : config) {
        if (s.key() == "brightness")
            brightness = s.number(1);
        else if (s.key() == "contrast")
            contrast = s.number(1);
    }
    // A negative half scales towards black, a positive one moves towards white: brightness 0.5
    // gives 0.25, which takes 0.4 to 0.55.
    const float half = float(brightness / 2);
    // The contrast is the angle of a line through 0.5: 0 gives slope 1 and no change, -1 gives
    // slope 0 and flat mid-grey, and values near 1 approach a vertical step.
    const float slant = float(std::tan((contrast + 1) * std::numbers::pi / 4));
    eachPixel(b, Linear, [&](Px &p) {
        for (float *c : {&p.r, &p.g, &p.b}) {
            float v = half < 0 ? *c * (1 + half) : *c + (1 - *c) * half;
            *c = (v - 0.5f) * slant + 0.5f;
        }
    });
    return true;
}

void gimpDesaturate(const Arguments &args, Buffer &b)
{
    const int mode = int(args.number("mode", 3));
    // Luma and luminance share one formula in the switch; the space chosen here is what tells them
    // apart.
    eachPixel(b, mode == 3 ? Linear : NonLinear, [&](Px &p) {
        float grey;
        switch (mode) {
        case 0: grey = (std::max({p.r, p.g, p.b}) + std::min({p.r, p.g, p.b})) / 2; break;
        case 2: grey = (p.r + p.g + p.b) / 3; break;
        case 4: grey = std::max({p.r, p.g, p.b}); break;
        default: grey = LumaR * p.r + LumaG * p.g + LumaB * p.b; break; // luma and luminance
        }
        p.r = p.g = p.b = grey;
    });
}

void gimpThreshold(const Arguments &args, Buffer &b)
{
    const int channel = int(args.number("channel", 0));
    const float low = float(args.number("low", 0.5)), high = float(args.number("high", 1.0));
    eachPixel(b, NonLinear, [&](Px &p) {
        float v;
        switch (channel) {
        case 1: v = p.r; break;
        case 2: v = p.g; break;
        case 3: v = p.b; break;
        case 4: v = p.a; break;
        // These weights add up to 1, so a grey pixel is compared by its own value.
        case 5: v = 0.22248840f * p.r + 0.71690369f * p.g + 0.06060791f * p.b; break;
        case 6: v = std::min({p.r, p.g, p.b}); break;
        default: v = std::max({p.r, p.g, p.b}); break;
        }
        // Both bounds are inclusive, and alpha keeps its value even when it is the channel tested.
        p.r = p.g = p.b = low <= v && v <= high ? 1.0f : 0.0f;
    });
}

void gimpPosterize(const Arguments &args, Buffer &b)
{
    // At least two levels means at least one step, so the division below cannot be by zero. With 3
    // levels there are 2 steps, and 0.3 becomes 0.6, rounds to 1 and gives 0.5. Alpha is rounded
    // to the same steps.
    const float steps = float(std::clamp(int(args.number("levels", 3)), 2, 256) - 1);
    eachPixel(b, NonLinear, [&](Px &p) {
        for (float *c : {&p.r, &p.g, &p.b, &p.a})
            *c = std::nearbyint(*c * steps) / steps;
    });
}

bool gimpColorBalance(const Arguments &args, Buffer &b)
{
    std::vector<Sexp> config;
    if (!parseConfig(args.text("config"), config))
        return false;
    double shift[3][3] = {}; // range (shadows, midtones, highlights) x channel
    bool preserve = true;
    int at = 0;
    for (const Sexp &s : config) {
        const QByteArray key = s.key();
        const int channel = nickIndex(key, {"cyan-red", "magenta-green", "yellow-blue"});
        if (key == "range")
            at = std::max(0, nickIndex(s.word(1), {"shadows", "midtones", "highlights"}));
        else if (channel >= 0)
            shift[at][channel] = s.number(1);
        else if (key == "preserve-luminosity")
            preserve = s.word(1) != "no";
    }
    // a is the width of the fade between ranges, bb where shadows end and, mirrored, where
    // highlights begin. At lightness 0.5 the midtones weigh the full 0.7 and the others 0; at
    // 0.333 shadows and midtones weigh 0.35 each.
    constexpr float a = 0.25f, bb = 0.333f, scale = 0.7f;
    eachPixel(b, NonLinear, [&](Px &p) {
        // Taken before the shifts, since it both weighs the ranges and is put back below when
        // luminosity is preserved.
        const float l = toHsl(p.r, p.g, p.b).l;
        const float weight[3] = {clamp01((l - bb) / -a + 0.5f) * scale,
                                 clamp01((l - bb) / a + 0.5f) * clamp01((l + bb - 1) / -a + 0.5f) * scale,
                                 clamp01((l + bb - 1) / a + 0.5f) * scale};
        float *c[3] = {&p.r, &p.g, &p.b};
        for (int i = 0; i < 3; ++i)
            *c[i] = clamp01(*c[i] + float(shift[0][i]) * weight[0] + float(shift[1][i]) * weight[1]
                            + float(shift[2][i]) * weight[2]);
        if (preserve) {
            // Keeps the hue and saturation the shifts produced and replaces just the lightness, so
            // it is HSL lightness that is preserved, not luminance.
            Hsl h = toHsl(p.r, p.g, p.b);
            h.l = l;
            fromHsl(h, &p.r);
        }
    });
    return true;
}

struct HueRanges
{
    // Index 0 applies to all hues and 1 to 6 are red, yellow, green, cyan, blue and magenta, in
    // the order of the names gimpHueSaturation looks up.
    double hue[7] = {}, saturation[7] = {}, lightness[7] = {};
    double overlap = 0;
};

// Negative x scales towards black, positive x moves towards white: 0.6 becomes 0.3 for -0.5 and
// 0.8 for 0.5.
float mapLightness(float v, double x)
{
    return x < 0 ? float(v * (x + 1)) : float(v + x * (1 - v));
}

void hueSaturationPixel(const HueRanges &c, Px &p)
{
    Hsl h = toHsl(p.r, p.g, p.b);
    const float h6 = h.h * 6;
    const double ov = c.overlap / 2;
    int i = 0;
    // Ranges are centred on whole values of h6 and meet halfway, so red spans both ends of the
    // circle. From 5.5 up, without overlap, i ends at 6, which the remainder below turns back into
    // red.
    while (i < 6 && !(h6 < i + 0.5 + ov))
        ++i;
    const int primary = (i % 6) + 1;
    const auto wrap = [](double v) { return float(v < 0 ? v + 1 : v > 1 ? v - 1 : v); };
    const auto sat = [&](int r) { return clamp01(float(h.s * (c.saturation[0] + c.saturation[r] + 1))); };
    const auto light = [&](int r) { return mapLightness(h.l, c.lightness[0] + c.lightness[r]); };
    // Within ov of a border the two neighbours are blended. With overlap 0.2, h6 = 1.45 gives i =
    // 1 and s = (1.45 - 1 - 0.5 + 0.1) / 0.2 = 0.25: three parts yellow to one part green.
    if (ov > 0 && h6 > i + 0.5 - ov) {
        const int secondary = ((i + 1) % 6) + 1;
        const float s = float((h6 - i - 0.5 + ov) / (2 * ov));
        const double hue = c.hue[0] + (1 - s) * c.hue[primary] + s * c.hue[secondary];
        // The hue shift is blended before it is applied, which avoids averaging two hues across
        // the wrap from 1 to 0. Saturation and lightness are mapped for each range and the results
        // blended.
        const Hsl o{wrap(h.h + hue / 2), (1 - s) * sat(primary) + s * sat(secondary),
                    (1 - s) * light(primary) + s * light(secondary)};
        fromHsl(o, &p.r);
        return;
    }
    // toHsl reports hue 0 for a grey, which would count as red here; using the overall lightness
    // alone keeps red's setting off greys.
    if (h.s <= 0) {
        h.l = mapLightness(h.l, c.lightness[0]);
    } else {
        h = {wrap(h.h + (c.hue[0] + c.hue[primary]) / 2), sat(primary), light(primary)};
    }
    fromHsl(h, &p.r);
}

bool gimpHueSaturation(const Arguments &args, Buffer &b)
{
    std::vector<Sexp> config;
    if (!parseConfig(args.text("config"), config))
        return false;
    HueRanges ranges;
    int at = 0;
    for (const Sexp &s : config) {
        const QByteArray key = s.key();
        if (key == "range")
            at = std::max(0, nickIndex(s.word(1), {"all", "red", "yellow", "green", "cyan", "blue", "magenta"}));
        else if (key == "hue")
            ranges.hue[at] = s.number(1);
        else if (key == "saturation")
            ranges.saturation[at] = s.number(1);
        else if (key == "lightness")
            ranges.lightness[at] = s.number(1);
        else if (key == "overlap")
            ranges.overlap = s.number(1);
    }
    eachPixel(b, NonLinear, [&](Px &p) { hueSaturationPixel(ranges, p); });
    return true;
}

void geglHueChroma(const Arguments &args, Buffer &b)
{
    const double hue = args.number("hue", 0), chroma = args.number("chroma", 0),
                 lightness = args.number("lightness", 0);
    // toLch and fromLch take linear colour, which the buffer already holds, so no conversion is
    // needed around them.
    for (Px &p : b.px) {
        Vector3 lch = toLch(p);
        lch[0] += lightness;
        // A nearly grey pixel has no meaningful hue, and added chroma would tint it in an
        // arbitrary direction. It takes the lightness change alone.
        if (std::abs(lch[1]) > 1e-4) {
            lch[1] += chroma;
            lch[2] += hue;
        }
        // A negative chroma would point to the opposite hue, so removing more chroma than there is
        // stops at grey.
        lch[1] = std::clamp(lch[1], 0.0, 300.0);
        fromLch(lch, p);
    }
}

void geglColorToAlpha(const Arguments &args, Buffer &b)
{
    Px key = args.colour("color", {1, 1, 1, 1});
    // The saved colour is decoded to linear, while the pixels below are compared sRGB-encoded;
    // both must be in the same space for the distances to mean anything.
    convert(&key.r, Linear, NonLinear);
    const float t = float(args.number("transparency-threshold", 0)), top = float(args.number("opacity-threshold", 1));
    const float k[3] = {key.r, key.g, key.b};
    eachPixel(b, NonLinear, [&](Px &p) {
        float *c[3] = {&p.r, &p.g, &p.b};
        float alpha = 0, dist = 0;
        for (int i = 0; i < 3; ++i) {
            const float d = std::abs(*c[i] - k[i]);
            float a;
            if (d < t + 1e-5f)
                a = 0;
            else if (d > top - 1e-5f)
                a = 1;
            else if (*c[i] < k[i])
                a = (d - t) / (std::min(top, k[i]) - t);
            else
                a = (d - t) / (std::min(top, 1 - k[i]) - t);
            // The channel farthest along decides the alpha, and dist must come from that same
            // channel for the colour recovery below.
            if (a > alpha) {
                alpha = a;
                dist = d;
            }
        }
        // Finds the colour that, laid over the key at this alpha, gives the old pixel back. With a
        // white key and thresholds 0 and 1, grey 0.6 gets alpha 0.4 and becomes 1 - 0.4 / 0.4 = 0,
        // black. Near alpha 0 there is nothing to recover and the division would fail.
        if (alpha > 1e-5f) {
            for (int i = 0; i < 3; ++i) {
                const float e = k[i] + (*c[i] - k[i]) * t / dist;
                *c[i] = e + (*c[i] - e) / alpha;
            }
        }
        p.a *= alpha;
    });
}

void geglMonoMixer(const Arguments &args, Buffer &b)
{
    const float r = float(args.number("red", 0.333)), g = float(args.number("green", 0.333)),
                bl = float(args.number("blue", 0.333));
    float n = 1;
    // Scales the weights to a sum of 1: 0.5, 0.5 and 0.25 give a factor of 0.8. The absolute value
    // keeps a negative sum negative, and a sum of 0 is left unscaled.
    if (args.number("preserve-luminosity", 0) != 0 && r + g + bl != 0)
        n = std::abs(1 / (r + g + bl));
    for (Px &p : b.px)
        p.r = p.g = p.b = (r * p.r + g * p.g + bl * p.b) * n;
}

} // namespace

// --- Arguments and buffers -----------------------------------------------------

const EffectArgument *Arguments::find(const char *name) const
{
    // The last of a repeated name wins, as GIMP sets them in order.
    const EffectArgument *found = nullptr;
    for (const EffectArgument &a : effect.arguments)
        if (a.name == name)
            found = &a;
    // Null when the name is absent. The pointer refers into the effect's own list, so it is valid
    // only while that list is unchanged.
    return found;
}

double Arguments::number(const char *name, double fallback) const
{
    const EffectArgument *a = find(name);
    // Types 4, 6 and 8 are text, config and colour, which carry no number; reading one as such
    // gives the operation's default.
    if (!a || a->type == 4 || a->type == 6 || a->type == 8 || !std::isfinite(a->number))
        return fallback;
    // Within int, as every operation's range is, so that whole-number
    // settings saved as floats convert to int.
    return std::clamp(a->number, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max()));
}

Px Arguments::colour(const char *name, Px fallback) const
{
    const EffectArgument *a = find(name);
    // hasColour is false for a null colour or one that could not be decoded, so both end up as the
    // default.
    return a && a->hasColour ? a->colour : fallback;
}

QByteArray Arguments::text(const char *name) const
{
    const EffectArgument *a = find(name);
    return a ? a->text : QByteArray();
}

bool Budget::make(Buffer &b, const QRect &extent, const QRect &window) const
{
    b.extent = extent;
    b.rect = extent & window;
    // Computed in 64 bits, since the product of two int sides can overflow an int. An extent
    // outside the window leaves an empty buffer, which counts as success.
    const qint64 area = qint64(b.rect.width()) * b.rect.height();
    if (area > pixels)
        return false;
    made += std::max<qint64>(area, 0);
    b.px.assign(size_t(std::max<qint64>(area, 0)), Px{0, 0, 0, 0});
    return true;
}

bool isPointOperation(const QByteArray &operation)
{
    if (isColourOperation(operation))
        return true;
    // Must agree with the branches of pointOperation: runEffects asks here first, and sends a name
    // missing from this list to spatialOperation instead.
    static const QByteArrayList names = {
        "gegl:invert-gamma", "gegl:invert-linear", "gegl:levels", "gegl:brightness-contrast", "gimp:levels",
        "gimp:curves", "gimp:brightness-contrast", "gimp:desaturate", "gimp:threshold", "gimp:posterize",
        "gimp:color-balance", "gimp:hue-saturation", "gegl:hue-chroma", "gegl:color-to-alpha", "gegl:mono-mixer"};
    return names.contains(operation);
}

// Works in place on b. The tools with a config parse it completely before changing a pixel, so a
// failed parse leaves b as it was.
bool pointOperation(const QByteArray &op, const Arguments &args, Buffer &b)
{
    if (isColourOperation(op))
        return colourOperation(op, args, b);
    if (op == "gegl:invert-gamma")
        invert(b, NonLinear);
    else if (op == "gegl:invert-linear")
        invert(b, Linear);
    else if (op == "gegl:levels")
        geglLevels(args, b);
    else if (op == "gegl:brightness-contrast")
        geglBrightnessContrast(args, b);
    else if (op == "gimp:levels")
        return gimpLevels(args, b);
    else if (op == "gimp:curves")
        return gimpCurves(args, b);
    else if (op == "gimp:brightness-contrast")
        return gimpBrightnessContrast(args, b);
    else if (op == "gimp:desaturate")
        gimpDesaturate(args, b);
    else if (op == "gimp:threshold")
        gimpThreshold(args, b);
    else if (op == "gimp:posterize")
        gimpPosterize(args, b);
    else if (op == "gimp:color-balance")
        return gimpColorBalance(args, b);
    else if (op == "gimp:hue-saturation")
        return gimpHueSaturation(args, b);
    else if (op == "gegl:hue-chroma")
        geglHueChroma(args, b);
    else if (op == "gegl:color-to-alpha")
        geglColorToAlpha(args, b);
    else if (op == "gegl:mono-mixer")
        geglMonoMixer(args, b);
    else
        return false;
    return true;
}

} // namespace pixo::xcf::fx
