// The operations of layer effects, each on a buffer of the layer's pixels.
#pragma once

#include "xcfeffects.h"

#include "colour.h"

namespace pixo::xcf::fx {

// Pixels of one step of a layer's effects, in layer coordinates.
struct Buffer
{
    // What the layer covers at this step: its own rectangle, grown by effects.
    QRect extent;
    // The part held: the extent within what the canvas needs of this step.
    QRect rect;
    std::vector<Px> px; // straight linear colour
    Px *row(int y) { return px.data() + qsizetype(y - rect.y()) * rect.width(); }
    const Px *row(int y) const { return px.data() + qsizetype(y - rect.y()) * rect.width(); }
    // Transparent outside what is held.
    Px at(int x, int y) const { return rect.contains(x, y) ? row(y)[x - rect.x()] : Px{0, 0, 0, 0}; }
};

// The luminance row of linear sRGB.
constexpr float LumaR = float(SrgbToXyz[1][0]), LumaG = float(SrgbToXyz[1][1]), LumaB = float(SrgbToXyz[1][2]);

// What the operations share: the largest buffer they may make, in pixels.
struct Budget
{
    qint64 pixels = 0;
    // The pixels of the buffers made so far: what the work has touched.
    mutable qint64 made = 0;
    // A buffer of the extent within the window, or false when it is too large.
    bool make(Buffer &b, const QRect &extent, const QRect &window) const;
};

// An effect's arguments by name, with the operation's defaults.
struct Arguments
{
    const Effect &effect;
    const EffectArgument *find(const char *name) const;
    double number(const char *name, double fallback) const;
    Px colour(const char *name, Px fallback) const;
    QByteArray text(const char *name) const;
};

// What the point operations share.

// Runs f on every pixel held, in `space` (Linear or NonLinear), straight alpha.
template<typename F>
void eachPixel(Buffer &b, Space space, F f)
{
    for (Px &p : b.px) {
        convert(&p.r, Linear, space);
        f(p);
        convert(&p.r, space, Linear);
    }
}

// HSL of RGB values in 0..1 (hue 0..1), and back.
struct Hsl
{
    float h, s, l;
};
Hsl toHsl(float r, float g, float b);
void fromHsl(const Hsl &c, float *rgb);
// HSV (hue 0..1, any turn) to RGB.
void fromHsv(float h, float s, float v, float *rgb);

// Linear RGB to CIE L, C, H (degrees) and back.
pixo::colour::Vector3 toLch(const Px &p);
void fromLch(const pixo::colour::Vector3 &lch, Px &p);

// The luminance of linear RGB.
inline float luminance(const Px &p)
{
    return LumaR * p.r + LumaG * p.g + LumaB * p.b;
}

// The colour tools of xcfeffectcolours.cpp, point operations too.
bool isColourOperation(const QByteArray &operation);
bool colourOperation(const QByteArray &operation, const Arguments &args, Buffer &b);

// Point operations change each pixel alone; false when the operation is not
// one of them or its settings do not parse.
bool isPointOperation(const QByteArray &operation);
bool pointOperation(const QByteArray &operation, const Arguments &args, Buffer &b);

// The spatial operations. `window` is what later steps need of the output;
// `origin` the point the operation takes as its (0, 0).
bool isSpatialOperation(const QByteArray &operation, const Arguments &args);
// The part of the input that an output window needs.
QRect neededInput(const QByteArray &operation, const Arguments &args, const QRect &window);
// About how many pixels the operation touches over `input` (layer
// coordinates): what it costs of the document's bound on effect work.
qint64 operationWork(const QByteArray &operation, const Arguments &args, const QRect &input);
bool spatialOperation(const QByteArray &operation, const Arguments &args, const Buffer &in, const QRect &window,
                      QPoint origin, const Budget &budget, Buffer &out);

// What the spatial operations share: how far a Gaussian blur of `sigma`
// reaches, and that blur (clamped at the edges, the input's extent) of
// straight colour.
int blurExtent(double sigma);
bool blurStraight(const Buffer &in, double sigma, const QRect &window, const Budget &budget, Buffer &out);

// High pass, in xcfeffectcolours.cpp.
bool highPass(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out);
// The colour tools of xcfeffectcolours.cpp that take their measure over the
// whole input (Stretch Contrast, Color Enhance), which the square of
// `WholeInputReach` about the layer's origin covers.
bool isWholeInputOperation(const QByteArray &operation);
bool wholeInputOperation(const QByteArray &operation, const Arguments &args, const Buffer &in, const QRect &window,
                         const Budget &budget, Buffer &out);
inline constexpr int WholeInputReach = 1 << 24;

} // namespace pixo::xcf::fx
