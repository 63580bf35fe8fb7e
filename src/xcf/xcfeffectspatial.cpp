// The spatial operations of layer effects: Gaussian blur (GEGL's FIR below a
// deviation of 1, its recursive filter above), drop shadow, pixelize,
// unsharp mask, box blur, median, vignette, emboss, edge detection, the
// difference of Gaussians, the convolution matrix, tile seamless and the
// image gradient.
#include "xcfeffectops.h"

#include "colour.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace pixo::xcf::fx {

namespace {

// GEGL's ranges for these settings.
constexpr double MaxDeviation = 1500.0;
constexpr int MaxGrow = 100;
constexpr int MaxBlock = 2048;
// An offset this far moves a shadow off any canvas.
constexpr double MaxOffset = 1 << 20;
constexpr int MaxFirHalfWidth = 64;

enum Abyss { AbyssNone = 0, AbyssClamp = 1, AbyssBlack = 2, AbyssWhite = 3 };

// A whole-number setting within lo..hi, clamped before it becomes an int.
int whole(const Arguments &args, const char *name, int fallback, int lo, int hi)
{
    return int(std::clamp(args.number(name, fallback), double(lo), double(hi)));
}

struct P4
{
    double v[4];
};

void premultiply(Buffer &b)
{
    for (Px &p : b.px)
        p = {p.r * p.a, p.g * p.a, p.b * p.a, p.a};
}

void unpremultiply(Buffer &b)
{
    for (Px &p : b.px) {
        if (p.a > 0.0f)
            p = {p.r / p.a, p.g / p.a, p.b / p.a, p.a};
        else
            p = {0, 0, 0, 0};
    }
}

double deviation(const Arguments &args, const char *name, double fallback)
{
    return std::clamp(args.number(name, fallback), 0.0, MaxDeviation);
}

// Kernel length and half-width of a deviation: ceil(6.5 sigma), made odd.
int halfWidth(double sigma)
{
    int n = int(std::ceil(6.5 * sigma));
    if (n % 2 == 0)
        ++n;
    return n / 2;
}

// How far a blur reaches, with room for the recursive filter's tail.
int blurReach(double sigma)
{
    return 2 * halfWidth(sigma) + 1;
}

// One line of a pass: `get(i)` reads input position i (any position) with the
// abyss rule applied; the output covers positions first .. first + n - 1.
template<typename Get>
void firLine(Get get, int first, int n, double sigma, float *out, qsizetype stride)
{
    const int h = halfWidth(sigma);
    std::vector<float> weights(size_t(2 * h + 1));
    float sum = 0;
    for (int i = 0; i <= 2 * h; ++i) {
        const float d = float(i - h);
        weights[size_t(i)] =
            std::exp(-d * d / float(2 * sigma * sigma)) / float(sigma * std::sqrt(2 * std::numbers::pi));
        sum += weights[size_t(i)];
    }
    for (float &w : weights)
        w /= sum;
    for (int x = 0; x < n; ++x) {
        float acc[4] = {0, 0, 0, 0};
        for (int i = 0; i <= 2 * h; ++i) {
            const Px p = get(first + x - h + i);
            acc[0] += p.r * weights[size_t(i)];
            acc[1] += p.g * weights[size_t(i)];
            acc[2] += p.b * weights[size_t(i)];
            acc[3] += p.a * weights[size_t(i)];
        }
        std::copy_n(acc, 4, out + x * stride);
    }
}

// The third-order recursive Gaussian over a whole line of n samples, forward
// then backward, with the edge values of the abyss rule.
void iirLine(const std::vector<P4> &x, double sigma, const P4 &before, const P4 &after, float *out, qsizetype stride)
{
    const double q = sigma >= 2.5 ? 0.98711 * sigma - 0.96330 : 3.97156 - 4.14554 * std::sqrt(1 - 0.26891 * sigma);
    const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q * q + 0.422205 * q * q * q;
    const double b1 = 2.44413 * q + 2.8562 * q * q + 1.266615 * q * q * q;
    const double b2 = -1.4281 * q * q - 1.266615 * q * q * q;
    const double b3 = 0.422205 * q * q * q;
    const double a1 = b1 / b0, a2 = b2 / b0, a3 = b3 / b0, B = 1 - (b1 + b2 + b3) / b0;
    const double c = 1 / ((1 + a1 - a2 + a3) * (1 + a2 + (a1 - a3) * a3));
    const double m[3][3] = {
        {c * (1 - a2 - a3 * (a1 + a3)), c * (a3 + a1) * (a2 + a3 * a1), c * a3 * (a1 + a3 * a2)},
        {c * (a1 + a3 * a2), c * (1 - a2) * (a2 + a3 * a1), c * a3 * (1 - a3 * a1 - a3 * a3 - a2)},
        {c * (a3 * a1 + a2 + a1 * a1 - a2 * a2),
         c * (a1 * a2 + a3 * a2 * a2 - a1 * a3 * a3 - a3 * a3 * a3 - a3 * a2 + a3), c * a3 * (a1 + a3 * a2)}};
    const qsizetype n = qsizetype(x.size());
    std::vector<double> w(size_t(n + 3)), y(size_t(n + 3));
    for (int ch = 0; ch < 4; ++ch) {
        w[0] = w[1] = w[2] = before.v[ch];
        for (qsizetype j = 0; j < n; ++j)
            w[size_t(j + 3)] =
                B * x[size_t(j)].v[ch] + a1 * w[size_t(j + 2)] + a2 * w[size_t(j + 1)] + a3 * w[size_t(j)];
        const double plus = after.v[ch];
        const double u[3] = {w[size_t(n + 2)] - plus, w[size_t(n + 1)] - plus, w[size_t(n)] - plus};
        // y holds y[j] at j; the three values past the end follow the line.
        double tail[3];
        for (int i = 0; i < 3; ++i)
            tail[i] = m[i][0] * u[0] + m[i][1] * u[1] + m[i][2] * u[2] + plus;
        double y1 = tail[0], y2 = tail[1], y3 = tail[2];
        for (qsizetype j = n - 1; j >= 0; --j) {
            const double v = B * w[size_t(j + 3)] + a1 * y1 + a2 * y2 + a3 * y3;
            y3 = y2;
            y2 = y1;
            y1 = v;
            out[j * stride + ch] = float(v);
        }
    }
}

// One pass of the blur along x (or y): the input's extent on that axis
// [e0, e1), what it holds [r0, r1), read through `at(i)`.
struct Line
{
    int e0, e1, r0, r1;
};

template<typename At>
Px abyssRead(At at, const Line &line, int i, int abyss)
{
    if (i >= line.e0 && i < line.e1)
        return at(std::clamp(i, line.r0, line.r1 - 1));
    switch (abyss) {
    case AbyssClamp: return at(std::clamp(std::clamp(i, line.e0, line.e1 - 1), line.r0, line.r1 - 1));
    case AbyssBlack: return {0, 0, 0, 1};
    case AbyssWhite: return {1, 1, 1, 1};
    default: return {0, 0, 0, 0};
    }
}

P4 edgeValue(const Px &first, int abyss)
{
    switch (abyss) {
    case AbyssClamp: return {{first.r, first.g, first.b, first.a}};
    case AbyssBlack: return {{0, 0, 0, 1}};
    case AbyssWhite: return {{1, 1, 1, 1}};
    default: return {{0, 0, 0, 0}};
    }
}

struct BlurSettings
{
    int filter = 0; // 0 auto, 1 FIR, 2 IIR
    int abyss = AbyssClamp;
    bool clipExtent = true;
};

// Blurs premultiplied `in` along one axis into `out`.
bool blurPass(const Buffer &in, bool vertical, double sigma, const BlurSettings &settings, const QRect &window,
              const Budget &budget, Buffer &out)
{
    const int h = sigma > 0 ? halfWidth(sigma) : 0;
    const int abyss = settings.abyss;
    // A forced FIR past a modest kernel runs as the recursive filter, which
    // draws the same Gaussian within rounding, so that the cost per pixel stays small.
    const bool fir = (settings.filter == 1 && h <= MaxFirHalfWidth) || (settings.filter != 2 && sigma < 1.0);
    QRect extent = in.extent;
    if (!settings.clipExtent)
        extent = vertical ? extent.adjusted(0, -h, 0, h) : extent.adjusted(-h, 0, h, 0);
    // Across the pass's axis the output holds what the input holds; along it
    // the line runs a reach past the window, so that the recursive filter's
    // ends lie where they no longer show.
    const int reach = sigma > 0 ? blurReach(sigma) : 0;
    const QRect keep = vertical ? QRect(in.rect.x(), window.y() - reach, in.rect.width(), window.height() + 2 * reach)
                                : QRect(window.x() - reach, in.rect.y(), window.width() + 2 * reach, in.rect.height());
    if (!budget.make(out, extent, keep))
        return false;
    if (out.rect.isEmpty() || in.rect.isEmpty())
        return true;
    const Line line = vertical ? Line{in.extent.top(), in.extent.bottom() + 1, in.rect.top(), in.rect.bottom() + 1}
                               : Line{in.extent.left(), in.extent.right() + 1, in.rect.left(), in.rect.right() + 1};
    const int first = vertical ? out.rect.top() : out.rect.left();
    const int n = vertical ? out.rect.height() : out.rect.width();
    const int lines = vertical ? out.rect.width() : out.rect.height();
    const qsizetype stride = vertical ? out.rect.width() * 4 : 4;
    std::vector<P4> samples(static_cast<size_t>(n));
    for (int k = 0; k < lines; ++k) {
        const int across = (vertical ? out.rect.left() : out.rect.top()) + k;
        const auto at = [&](int i) {
            return vertical ? in.row(i)[across - in.rect.x()] : in.row(across)[i - in.rect.x()];
        };
        float *dst = vertical ? &out.row(first)[across - out.rect.x()].r : &out.row(across)[0].r;
        if (h == 0) {
            for (int x = 0; x < n; ++x)
            {
                const Px p = abyssRead(at, line, first + x, abyss);
                std::copy_n(&p.r, 4, dst + x * stride);
            }
        } else if (fir) {
            firLine([&](int i) { return abyssRead(at, line, i, abyss); }, first, n, sigma, dst, stride);
        } else {
            // Beyond the input the enlarged line holds nothing, whatever the rule.
            for (int x = 0; x < n; ++x) {
                const int i = first + x;
                const Px p = i >= line.e0 && i < line.e1 ? abyssRead(at, line, i, abyss) : Px{0, 0, 0, 0};
                samples[size_t(x)] = {{p.r, p.g, p.b, p.a}};
            }
            const P4 before = abyss == AbyssClamp ? samples.front() : edgeValue({}, abyss);
            const P4 after = abyss == AbyssClamp ? samples.back() : edgeValue({}, abyss);
            iirLine(samples, sigma, before, after, dst, stride);
        }
    }
    return true;
}

// Premultiplied in, premultiplied out.
bool blurPremultiplied(const Buffer &in, double sx, double sy, const BlurSettings &settings, const QRect &window,
                       const Budget &budget, Buffer &out)
{
    Buffer across;
    const int reachY = sy > 0 ? blurReach(sy) : 0;
    return blurPass(in, false, sx, settings, window.adjusted(0, -reachY, 0, reachY), budget, across)
        && blurPass(across, true, sy, settings, window, budget, out);
}

bool gaussianBlur(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    Buffer p = in;
    premultiply(p);
    const BlurSettings settings{whole(args, "filter", 0, 0, 2), whole(args, "abyss-policy", AbyssClamp, 0, 3),
                                args.number("clip-extent", 1) != 0};
    if (!blurPremultiplied(p, deviation(args, "std-dev-x", 1.5), deviation(args, "std-dev-y", 1.5), settings, window,
                           budget, out))
        return false;
    unpremultiply(out);
    return true;
}

// Half the width of row dy of a square (0), circle (1) or diamond (2) of radius r.
int shapeHalfWidth(int shape, int r, int dy)
{
    if (shape == 1)
        return int(std::floor(std::sqrt((r + 0.5) * (r + 0.5) - double(dy) * dy)));
    return shape == 2 ? r - std::abs(dy) : r;
}

// The largest of each run of k values of a row (van Herk and Gil-Werman):
// out[i] = max(in[i - w .. i + w]), k = 2w + 1, `pad` outside the row.
void slidingMax(const std::vector<float> &in, int w, float pad, std::vector<float> &out, std::vector<float> &left,
                std::vector<float> &right)
{
    const int n = int(in.size()), k = 2 * w + 1;
    // The row padded by w values on each side, cut into blocks of k.
    const int padded = (n + 2 * w + k - 1) / k * k;
    left.assign(size_t(padded), pad);
    right.assign(size_t(padded), pad);
    const auto at = [&](int i) { return i >= w && i < n + w ? in[size_t(i - w)] : pad; };
    for (int i = 0; i < padded; ++i)
        left[size_t(i)] = i % k == 0 ? at(i) : std::max(left[size_t(i - 1)], at(i));
    for (int i = padded - 1; i >= 0; --i)
        right[size_t(i)] = i % k == k - 1 || i == padded - 1 ? at(i) : std::max(right[size_t(i + 1)], at(i));
    out.resize(size_t(n));
    for (int i = 0; i < n; ++i)
        out[size_t(i)] = std::max(right[size_t(i)], left[size_t(i + k - 1)]);
}

// Alpha at its largest (r > 0) or smallest (r < 0, an erosion) over a
// neighbourhood, a square, circle or diamond of radius |r|, transparent
// outside the input; quantised to 1/255. An erosion is the growth of the
// complement, which is 1 outside.
void growAlpha(Buffer &b, int r, int shape)
{
    const bool erode = r < 0;
    r = std::abs(r);
    const float pad = erode ? 1.0f : 0.0f;
    const Buffer src = b;
    const int width = src.rect.width();
    std::vector<float> grown(src.px.size(), 0.0f), row(static_cast<size_t>(width)), rowMax, left, right;
    for (int dy = -r; dy <= r; ++dy) {
        const int half = shapeHalfWidth(shape, r, dy);
        for (int y = src.rect.top(); y <= src.rect.bottom(); ++y) {
            float *g = grown.data() + qsizetype(y - src.rect.y()) * width;
            const int from = y + dy;
            if (from < src.rect.top() || from > src.rect.bottom()) {
                for (int x = 0; x < width; ++x)
                    g[x] = std::max(g[x], pad);
                continue;
            }
            const Px *s = src.row(from);
            for (int x = 0; x < width; ++x)
                row[size_t(x)] = erode ? 1.0f - s[x].a : s[x].a;
            slidingMax(row, half, pad, rowMax, left, right);
            for (int x = 0; x < width; ++x)
                g[x] = std::max(g[x], rowMax[size_t(x)]);
        }
    }
    for (size_t i = 0; i < grown.size(); ++i)
        b.px[i].a = std::round((erode ? 1.0f - grown[i] : grown[i]) * 255.0f) / 255.0f;
}

bool dropShadow(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    const double dx = std::clamp(args.number("x", 20), -MaxOffset, MaxOffset);
    const double dy = std::clamp(args.number("y", 20), -MaxOffset, MaxOffset);
    const double sigma = deviation(args, "radius", 10);
    const double grow = std::clamp(args.number("grow-radius", 0), double(-MaxGrow), double(MaxGrow));
    const Px colour = args.colour("color", {0, 0, 0, 1});
    const float opacity = float(std::clamp(args.number("opacity", 0.5), 0.0, 2.0));
    const int r = std::abs(grow) > 0.0001 ? int(grow) : 0;

    // The shadow: the (grown) alpha in the colour, blurred, faded and moved.
    Buffer shadow;
    const QRect grownExtent = r > 0 ? in.extent.adjusted(-r, -r, r, r) : in.extent;
    const int spread = std::max(r, 0);
    if (!budget.make(shadow, grownExtent, in.rect.adjusted(-spread, -spread, spread, spread)))
        return false;
    for (int y = shadow.rect.top(); y <= shadow.rect.bottom(); ++y)
        for (int x = shadow.rect.left(); x <= shadow.rect.right(); ++x)
            shadow.row(y)[x - shadow.rect.x()].a = in.at(x, y).a;
    if (r != 0)
        growAlpha(shadow, r, whole(args, "grow-shape", 1, 0, 2));
    for (Px &p : shadow.px) {
        const float a = colour.a * p.a;
        p = {colour.r * a, colour.g * a, colour.b * a, a};
    }
    const int ix = int(std::floor(dx)), iy = int(std::floor(dy));
    const float fx = float(dx - ix), fy = float(dy - iy);
    const QRect moved = window.translated(-ix, -iy).adjusted(-1, -1, 1, 1);
    Buffer blurred;
    if (!blurPremultiplied(shadow, sigma, sigma, {0, AbyssNone, false}, moved, budget, blurred))
        return false;

    QRect shadowExtent = blurred.extent.translated(ix, iy);
    if (fx != 0 || fy != 0)
        shadowExtent.adjust(0, 0, fx != 0 ? 1 : 0, fy != 0 ? 1 : 0);
    if (!budget.make(out, in.extent | shadowExtent, window))
        return false;
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            // Linear resampling of the moved shadow (exact for whole offsets).
            const int sx = x - ix, sy = y - iy;
            const Px s00 = blurred.at(sx, sy), s10 = blurred.at(sx - 1, sy), s01 = blurred.at(sx, sy - 1),
                     s11 = blurred.at(sx - 1, sy - 1);
            Px s;
            float *o = &s.r;
            for (int c = 0; c < 4; ++c) {
                const float top = (&s01.r)[c] * (1 - fx) + (&s11.r)[c] * fx;
                const float bottom = (&s00.r)[c] * (1 - fx) + (&s10.r)[c] * fx;
                o[c] = (bottom * (1 - fy) + top * fy) * opacity;
            }
            Px p = in.at(x, y);
            p = {p.r * p.a, p.g * p.a, p.b * p.a, p.a};
            const float k = 1 - p.a;
            row[x - out.rect.x()] = {p.r + s.r * k, p.g + s.g * k, p.b + s.b * k, p.a + s.a * k};
        }
    }
    unpremultiply(out);
    return true;
}

// Where block k of a grid of `size` with `offset` starts (op coordinates).
int gridShift(int size, int offset)
{
    return offset <= 0 ? std::abs(offset) % size : size - std::abs(offset) % size;
}

struct Pixelize
{
    int sizeX, sizeY, shiftX, shiftY, norm;
    int shapeW, shapeH, insetX, insetY;
};

// Whether a pixel of a block takes the block's colour: the square is the
// shape rectangle; the round and diamond norms measure against the full
// width and height of that rectangle from its centre, so they reach past it.
bool inShape(const Pixelize &p, int x, int y, int sx, int sy)
{
    const double cx = sx + p.shapeW / 2.0, cy = sy + p.shapeH / 2.0;
    if (p.norm == 1) {
        const double u = (x - cx) / p.shapeW, v = (y - cy) / p.shapeH;
        return u * u + v * v <= 1;
    }
    if (p.norm == 0)
        return std::abs(cx - x) * p.shapeH + std::abs(cy - y) * p.shapeW < double(p.shapeW) * p.shapeH;
    return x >= sx && x < sx + p.shapeW && y >= sy && y < sy + p.shapeH;
}

bool pixelize(const Arguments &args, const Buffer &in, const QRect &window, QPoint origin, const Budget &budget,
              Buffer &out)
{
    Pixelize p;
    p.sizeX = whole(args, "size-x", 16, 1, MaxBlock);
    p.sizeY = whole(args, "size-y", 16, 1, MaxBlock);
    p.shiftX = gridShift(p.sizeX, whole(args, "offset-x", 0, -std::numeric_limits<int>::max(), std::numeric_limits<int>::max()));
    p.shiftY = gridShift(p.sizeY, whole(args, "offset-y", 0, -std::numeric_limits<int>::max(), std::numeric_limits<int>::max()));
    p.norm = whole(args, "norm", 2, 0, 2);
    const double ratioX = std::clamp(args.number("ratio-x", 1), 0.0, 1.0);
    const double ratioY = std::clamp(args.number("ratio-y", 1), 0.0, 1.0);
    p.shapeW = int(std::ceil(p.sizeX * ratioX));
    p.shapeH = int(std::ceil(p.sizeY * ratioY));
    p.insetX = int(std::floor((p.sizeX - ratioX * p.sizeX) / 2));
    p.insetY = int(std::floor((p.sizeY - ratioY * p.sizeY) / 2));
    Px background = args.colour("background", {1, 1, 1, 1});
    background = {background.r * background.a, background.g * background.a, background.b * background.a, background.a};
    if (!budget.make(out, in.extent, window))
        return false;
    // Block by block over what the output holds, in the operation's coordinates.
    const QRect area = out.rect.translated(-origin);
    const int bx0 = int(std::floor(double(area.left() + p.shiftX) / p.sizeX)) * p.sizeX - p.shiftX;
    const int by0 = int(std::floor(double(area.top() + p.shiftY) / p.sizeY)) * p.sizeY - p.shiftY;
    const QRect input = in.extent.translated(-origin);
    for (int by = by0; by <= area.bottom(); by += p.sizeY) {
        for (int bx = bx0; bx <= area.right(); bx += p.sizeX) {
            const QRect block = QRect(bx, by, p.sizeX, p.sizeY) & input;
            double sum[4] = {0, 0, 0, 0};
            for (int y = block.top(); y <= block.bottom(); ++y)
                for (int x = block.left(); x <= block.right(); ++x) {
                    const Px c = in.at(x + origin.x(), y + origin.y());
                    sum[0] += c.r * c.a;
                    sum[1] += c.g * c.a;
                    sum[2] += c.b * c.a;
                    sum[3] += c.a;
                }
            const double count = std::max<qint64>(qint64(block.width()) * block.height(), 1);
            const Px mean{float(sum[0] / count), float(sum[1] / count), float(sum[2] / count), float(sum[3] / count)};
            const QRect cell = QRect(bx, by, p.sizeX, p.sizeY) & area;
            for (int y = cell.top(); y <= cell.bottom(); ++y) {
                Px *row = out.row(y + origin.y());
                for (int x = cell.left(); x <= cell.right(); ++x) {
                    const bool inside = inShape(p, x, y, bx + p.insetX, by + p.insetY);
                    row[x + origin.x() - out.rect.x()] = inside ? mean : background;
                }
            }
        }
    }
    unpremultiply(out);
    return true;
}

// Where the difference to the blur is sharpened: GIMP thresholds twice the
// luminance of the difference's size on the sRGB curve, keeps it only up to 1,
// and softens that mask with a blur of deviation 1 (found by measuring its
// renderings).
constexpr double UnsharpMaskSoftening = 1.0;

bool unsharpMaskWeights(const Buffer &in, const Buffer &blurred, double threshold, const QRect &window,
                        const Budget &budget, Buffer &weights)
{
    Buffer hard;
    if (!budget.make(hard, in.extent, blurred.rect))
        return false;
    const float low = float(pixo::colour::srgbToLinear(threshold));
    for (int y = hard.rect.top(); y <= hard.rect.bottom(); ++y) {
        Px *row = hard.row(y);
        for (int x = hard.rect.left(); x <= hard.rect.right(); ++x) {
            const Px c = in.at(x, y), b = blurred.at(x, y);
            const float v =
                2 * (LumaR * std::abs(c.r - b.r) + LumaG * std::abs(c.g - b.g) + LumaB * std::abs(c.b - b.b));
            // The mask travels as a colour of the layer, premultiplied by its alpha.
            row[x - hard.rect.x()] = {v >= low && v <= 1.0f ? c.a : 0.0f, 0, 0, c.a};
        }
    }
    if (!blurPremultiplied(hard, UnsharpMaskSoftening, UnsharpMaskSoftening, {}, window, budget, weights))
        return false;
    unpremultiply(weights);
    return true;
}

bool unsharpMask(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    const double sigma = deviation(args, "std-dev", 3.0);
    const float scale = float(args.number("scale", 0.5));
    const double threshold = std::clamp(args.number("threshold", 0), 0.0, 1.0);
    const int reach = threshold > 0 ? blurReach(UnsharpMaskSoftening) : 0;
    Buffer p = in, blurred, weights;
    premultiply(p);
    if (!blurPremultiplied(p, sigma, sigma, {}, window.adjusted(-reach, -reach, reach, reach), budget, blurred))
        return false;
    unpremultiply(blurred);
    if (threshold > 0 && !unsharpMaskWeights(in, blurred, threshold, window, budget, weights))
        return false;
    if (!budget.make(out, in.extent, window))
        return false;
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            const Px c = in.at(x, y), b = blurred.at(x, y);
            const float k = threshold > 0 ? scale * weights.at(x, y).r : scale;
            row[x - out.rect.x()] = {c.r + k * (c.r - b.r), c.g + k * (c.g - b.g), c.b + k * (c.b - b.b), c.a};
        }
    }
    return true;
}

// --- Box blur ---------------------------------------------------------------

constexpr int MaxBoxRadius = 1000;

int boxRadius(const Arguments &args)
{
    return whole(args, "radius", 4, 0, MaxBoxRadius);
}

// The mean of premultiplied colour over a square of side 2r + 1, reading the
// nearest pixel of the layer past its edges; the layer grows by r. Two passes
// of running sums, so the cost does not depend on r.
bool boxBlur(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    const int r = boxRadius(args);
    if (!budget.make(out, in.extent.adjusted(-r, -r, r, r), window))
        return false;
    if (out.rect.isEmpty() || in.extent.isEmpty())
        return true;
    const QRect &e = in.extent;
    // Across: the rows of the input the output needs, over the output's columns.
    const int top = std::clamp(out.rect.top() - r, e.top(), e.bottom());
    const int bottom = std::clamp(out.rect.bottom() + r, e.top(), e.bottom());
    Buffer across;
    const QRect rows(out.rect.left(), top, out.rect.width(), bottom - top + 1);
    if (!budget.make(across, rows, rows))
        return false;
    const int n = out.rect.width() + 2 * r;
    std::vector<std::array<double, 4>> sums(size_t(n) + 1);
    const auto runningSums = [&](auto value) {
        sums[0] = {0, 0, 0, 0};
        for (int i = 0; i < n; ++i) {
            const Px p = value(i);
            const auto &s = sums[size_t(i)];
            sums[size_t(i) + 1] = {s[0] + p.r * p.a, s[1] + p.g * p.a, s[2] + p.b * p.a, s[3] + p.a};
        }
    };
    for (int y = top; y <= bottom; ++y) {
        runningSums([&](int i) {
            return in.at(std::clamp(out.rect.left() - r + i, e.left(), e.right()), y);
        });
        Px *row = across.row(y);
        for (int x = 0; x < out.rect.width(); ++x) {
            const auto &a = sums[size_t(x)], &b = sums[size_t(x + 2 * r + 1)];
            // Sums of premultiplied colour.
            row[x] = {float(b[0] - a[0]), float(b[1] - a[1]), float(b[2] - a[2]), float(b[3] - a[3])};
        }
    }
    const double area = double(2 * r + 1) * (2 * r + 1);
    std::vector<std::array<double, 4>> column(size_t(out.rect.height() + 2 * r) + 1);
    for (int x = 0; x < out.rect.width(); ++x) {
        column[0] = {0, 0, 0, 0};
        for (int i = 0; i < out.rect.height() + 2 * r; ++i) {
            const int y = std::clamp(out.rect.top() - r + i, top, bottom);
            const Px p = across.row(y)[x];
            const auto &s = column[size_t(i)];
            column[size_t(i) + 1] = {s[0] + p.r, s[1] + p.g, s[2] + p.b, s[3] + p.a};
        }
        for (int y = 0; y < out.rect.height(); ++y) {
            const auto &a = column[size_t(y)], &b = column[size_t(y + 2 * r + 1)];
            const double alpha = (b[3] - a[3]) / area;
            Px &o = out.px[size_t(y) * size_t(out.rect.width()) + size_t(x)];
            o = alpha > 0 ? Px{float((b[0] - a[0]) / area / alpha), float((b[1] - a[1]) / area / alpha),
                               float((b[2] - a[2]) / area / alpha), float(alpha)}
                          : Px{0, 0, 0, 0};
        }
    }
    return true;
}

// --- Median blur ------------------------------------------------------------

constexpr int MaxMedianRadius = 400;
// A median costs two updates a pixel for each row of its neighbourhood; past
// this many for each pixel of the working budget it is not drawn.
constexpr qint64 MedianWorkPerBudgetPixel = 8;

struct MedianSettings
{
    int radius, shape;
    double percentile, alphaPercentile;
    bool clamp, precise;
};

MedianSettings medianSettings(const Arguments &args)
{
    MedianSettings m;
    const int r = whole(args, "radius", 3, -MaxMedianRadius, MaxMedianRadius);
    m.radius = std::abs(r);
    m.shape = whole(args, "neighborhood", 1, 0, 2);
    m.percentile = std::clamp(args.number("percentile", 50), 0.0, 100.0);
    m.alphaPercentile = std::clamp(args.number("alpha-percentile", 50), 0.0, 100.0);
    // A negative radius takes the opposite percentiles.
    if (r < 0) {
        m.percentile = 100 - m.percentile;
        m.alphaPercentile = 100 - m.alphaPercentile;
    }
    m.clamp = args.number("abyss-policy", 1) != 0;
    m.precise = args.number("high-precision", 0) != 0;
    return m;
}

// Weights by rank (a Fenwick tree), and the first rank of positive weight
// where their running sum reaches a target.
class RankWeights
{
public:
    void reset(int n)
    {
        tree.assign(size_t(n) + 1, 0);
        top = 1;
        while (top * 2 <= size_t(n))
            top *= 2;
        sum = 0;
    }
    void add(int rank, qint64 w)
    {
        sum += w;
        for (size_t i = size_t(rank) + 1; i < tree.size(); i += i & (~i + 1))
            tree[i] += w;
    }
    qint64 total() const { return sum; }
    int reach(double target) const
    {
        target = std::max(target, 1.0);
        size_t pos = 0;
        qint64 below = 0;
        for (size_t step = size_t(top); step > 0; step /= 2) {
            if (pos + step < tree.size() && double(below + tree[pos + step]) < target) {
                pos += step;
                below += tree[pos];
            }
        }
        return int(std::min(pos, tree.size() - 2));
    }

private:
    std::vector<qint64> tree;
    size_t top = 1;
    qint64 sum = 0;
};

// Each pixel of the input as ranks of its channels among the values they
// take, with the weight of its colour. GEGL works on sRGB bytes, weighted by
// the alpha byte; at high precision on the float values, weighted by alpha in
// steps of 1/1024.
struct MedianSamples
{
    std::vector<float> values[4]; // by rank
    std::vector<int> ranks[4];    // by pixel of the input held, then one for outside
    std::vector<qint64> weights;
};

void rankSamples(const Buffer &in, bool precise, MedianSamples &s)
{
    const size_t n = in.px.size();
    std::vector<float> raw[4];
    for (int c = 0; c < 4; ++c) {
        raw[c].resize(n + 1, 0.0f);
        for (size_t i = 0; i < n; ++i) {
            // Not a number sorts nowhere: it counts as 0.
            const float v = std::isnan((&in.px[i].r)[c]) ? 0.0f : (&in.px[i].r)[c];
            raw[c][i] = precise ? v
                : c == 3      ? std::round(std::clamp(v, 0.0f, 1.0f) * 255) / 255
                              : std::round(float(pixo::colour::linearToSrgb(std::clamp(v, 0.0f, 1.0f))) * 255) / 255;
        }
        s.values[c] = raw[c];
        std::sort(s.values[c].begin(), s.values[c].end());
        s.values[c].erase(std::unique(s.values[c].begin(), s.values[c].end()), s.values[c].end());
        s.ranks[c].resize(n + 1);
        for (size_t i = 0; i <= n; ++i)
            s.ranks[c][i] = int(std::lower_bound(s.values[c].begin(), s.values[c].end(), raw[c][i]) - s.values[c].begin());
        if (!precise && c < 3)
            for (float &v : s.values[c])
                v = float(pixo::colour::srgbToLinear(v));
    }
    s.weights.resize(n + 1, 0);
    for (size_t i = 0; i < n; ++i)
        s.weights[i] = qint64(std::round(std::clamp(raw[3][i], 0.0f, 1.0f) * (precise ? 1024 : 255)));
}

// The neighbourhood's histograms, moved a pixel at a time.
struct MedianWindow
{
    const MedianSettings &m;
    const Buffer &in;
    const MedianSamples &s;
    RankWeights colour[3], alpha;
    int x = 0, y = 0;

    size_t sample(int px, int py) const
    {
        const QRect &e = in.extent;
        if (m.clamp) {
            px = std::clamp(px, e.left(), e.right());
            py = std::clamp(py, e.top(), e.bottom());
        }
        if (!in.rect.contains(px, py))
            return in.px.size();
        return size_t(py - in.rect.y()) * size_t(in.rect.width()) + size_t(px - in.rect.x());
    }
    void take(int px, int py, int sign)
    {
        const size_t i = sample(px, py);
        for (int c = 0; c < 3; ++c)
            colour[c].add(s.ranks[c][i], sign * s.weights[i]);
        alpha.add(s.ranks[3][i], sign);
    }
    void start(int cx, int cy)
    {
        for (int c = 0; c < 3; ++c)
            colour[c].reset(int(s.values[c].size()));
        alpha.reset(int(s.values[3].size()));
        x = cx;
        y = cy;
        for (int dy = -m.radius; dy <= m.radius; ++dy) {
            const int h = shapeHalfWidth(m.shape, m.radius, dy);
            for (int dx = -h; dx <= h; ++dx)
                take(x + dx, y + dy, 1);
        }
    }
    void across(int step)
    {
        for (int dy = -m.radius; dy <= m.radius; ++dy) {
            const int h = shapeHalfWidth(m.shape, m.radius, dy);
            take(step > 0 ? x - h : x + h, y + dy, -1);
            take(step > 0 ? x + 1 + h : x - 1 - h, y + dy, 1);
        }
        x += step;
    }
    void down()
    {
        for (int dx = -m.radius; dx <= m.radius; ++dx) {
            const int h = shapeHalfWidth(m.shape, m.radius, dx);
            take(x + dx, y - h, -1);
            take(x + dx, y + 1 + h, 1);
        }
        ++y;
    }
    Px value() const
    {
        const qint64 weight = colour[0].total();
        if (weight <= 0)
            return {0, 0, 0, 0};
        const double t = m.percentile / 100 * double(weight);
        return {s.values[0][size_t(colour[0].reach(t))], s.values[1][size_t(colour[1].reach(t))],
                s.values[2][size_t(colour[2].reach(t))],
                s.values[3][size_t(alpha.reach(m.alphaPercentile / 100 * double(alpha.total())))]};
    }
};

// Each channel's percentile over a square, circle or diamond, the colour
// weighted by alpha; the layer's edge repeated past it, or transparency
// there and the layer grown by the radius.
bool medianBlur(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    const MedianSettings m = medianSettings(args);
    const QRect extent = m.clamp ? in.extent : in.extent.adjusted(-m.radius, -m.radius, m.radius, m.radius);
    if (!budget.make(out, extent, window))
        return false;
    const qint64 area = qint64(out.rect.width()) * out.rect.height();
    const qint64 side = 2 * m.radius + 1;
    // The ranked samples take some three buffers of the input's size, which
    // itself stays within the budget of one.
    if (area * side * 2 + side * side > MedianWorkPerBudgetPixel * budget.pixels
        || qint64(in.px.size()) > budget.pixels)
        return false;
    if (area == 0 || in.extent.isEmpty())
        return true;
    MedianSamples samples;
    rankSamples(in, m.precise, samples);
    MedianWindow w{m, in, samples, {}, {}};
    // Along the rows in turn left and right, so that each step moves the window by one.
    w.start(out.rect.left(), out.rect.top());
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        if (y > out.rect.top())
            w.down();
        Px *row = out.row(y);
        const bool right = (y - out.rect.top()) % 2 == 0;
        for (int k = 0; k < out.rect.width(); ++k) {
            if (k > 0)
                w.across(right ? 1 : -1);
            row[w.x - out.rect.x()] = w.value();
        }
    }
    return true;
}

// --- Vignette ---------------------------------------------------------------

struct Vignette
{
    int shape;
    double radius, softness, gamma;
    double cx, cy, cosine, sine;
    double scaleX, scaleY; // of the turned offsets, to the shape's unit
};

// GEGL's squeeze: how much taller than wide (above 0) the shape gets.
double squeezeFactor(double squeeze)
{
    const double t = std::abs(squeeze);
    const double m = 2 / (1 + std::tan(std::numbers::pi * (0.5 - t) / 2));
    return squeeze >= 0 ? m : 1 / m;
}

Vignette vignetteSettings(const Arguments &args, const QRect &extent)
{
    Vignette v;
    v.shape = whole(args, "shape", 0, 0, 4);
    v.radius = std::max(args.number("radius", 1.2), 0.0);
    v.softness = std::clamp(args.number("softness", 0.8), 0.0, 1.0);
    v.gamma = std::max(args.number("gamma", 2.0), 0.0);
    const double proportion = std::clamp(args.number("proportion", 1.0), 0.0, 1.0);
    const double squeeze = std::clamp(args.number("squeeze", 0.0), -1.0, 1.0);
    const double w = std::max(extent.width(), 1), h = std::max(extent.height(), 1);
    // The centre falls on a whole pixel of the input's extent.
    const double x = std::clamp(args.number("x", 0.5), -MaxOffset, MaxOffset);
    const double y = std::clamp(args.number("y", 0.5), -MaxOffset, MaxOffset);
    v.cx = extent.x() + std::trunc(x * w);
    v.cy = extent.y() + std::trunc(y * h);
    const double turn = std::clamp(args.number("rotation", 0.0), 0.0, 360.0) * std::numbers::pi / 180;
    v.cosine = std::cos(turn);
    v.sine = std::sin(turn);
    // Units of half the width; the shape's height follows the aspect by the
    // proportion, and the squeeze; the longer of its axes stays that unit.
    const double ratio = (1 + proportion * (w / h - 1)) * (std::abs(squeeze) < 1 ? squeezeFactor(squeeze) : 1.0);
    v.scaleX = 2 / w / std::min(ratio, 1.0);
    v.scaleY = 2 / w * ratio / std::min(ratio, 1.0);
    return v;
}

// How much of the colour a pixel takes.
double vignetteAmount(const Vignette &v, int x, int y)
{
    const double dx = x - v.cx, dy = y - v.cy;
    const double across = (dx * v.cosine + dy * v.sine) * v.scaleX;
    const double down = (dy * v.cosine - dx * v.sine) * v.scaleY;
    const double r = v.shape == 1 ? std::max(std::abs(across), std::abs(down))
        : v.shape == 2            ? std::abs(across) + std::abs(down)
        : v.shape == 3            ? std::abs(down)
        : v.shape == 4            ? std::abs(across)
                                  : std::hypot(across, down);
    const double soft = v.radius * v.softness;
    const double t = soft > 0 ? std::clamp((r - (v.radius - soft)) / soft, 0.0, 1.0) : (r > v.radius ? 1.0 : 0.0);
    return t > 0 ? std::pow(t, v.gamma) : 0.0;
}

// The colour over the layer towards its edges, mixed in premultiplied linear
// light; the layer keeps its extent.
bool vignette(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    const Vignette v = vignetteSettings(args, in.extent);
    const Px c = args.colour("color", {0, 0, 0, 1});
    if (!budget.make(out, in.extent, window))
        return false;
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            const float f = float(vignetteAmount(v, x, y));
            const Px p = in.at(x, y);
            const float a = p.a * (1 - f) + c.a * f;
            const auto mix = [&](float pc, float cc) { return a > 0 ? (pc * p.a * (1 - f) + cc * c.a * f) / a : 0.0f; };
            row[x - out.rect.x()] = {mix(p.r, c.r), mix(p.g, c.g), mix(p.b, c.b), a};
        }
    }
    return true;
}

// --- Emboss -----------------------------------------------------------------

// GEGL reports the output three pixels larger than the layer on each side,
// transparent there.
constexpr int EmbossGrowth = 3;

// Light on a relief: heights from the premultiplied luminance (emboss) or
// the premultiplied sum of red, green and blue (bump map), none past the
// layer; their slopes over 3 x 3 pixels, steepened by the depth, shade the
// grey (emboss) or the colour (bump map). The alpha stays.
bool emboss(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    const bool bumpMap = args.number("type", 0) == 1;
    const double azimuth = std::clamp(args.number("azimuth", 30), 0.0, 360.0) * std::numbers::pi / 180;
    const double elevation = std::clamp(args.number("elevation", 45), 0.0, 180.0) * std::numbers::pi / 180;
    const double depth = std::clamp(args.number("depth", 20), 1.0, 100.0);
    const double lx = std::cos(azimuth) * std::cos(elevation), ly = std::sin(azimuth) * std::cos(elevation),
                 lz = std::sin(elevation);
    const QRect extent = in.extent.adjusted(-EmbossGrowth, -EmbossGrowth, EmbossGrowth, EmbossGrowth);
    Buffer heights;
    if (!budget.make(out, extent, window)
        || !budget.make(heights, in.extent, out.rect.adjusted(-1, -1, 1, 1)))
        return false;
    for (int y = heights.rect.top(); y <= heights.rect.bottom(); ++y) {
        Px *row = heights.row(y);
        for (int x = heights.rect.left(); x <= heights.rect.right(); ++x) {
            const Px p = in.at(x, y);
            row[x - heights.rect.x()].a = (bumpMap ? p.r + p.g + p.b : luminance(p)) * p.a;
        }
    }
    const auto height = [&](int x, int y) { return double(heights.at(x, y).a); };
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            double gx = 0, gy = 0;
            for (int d = -1; d <= 1; ++d) {
                gx += height(x + 1, y + d) - height(x - 1, y + d);
                gy += height(x + d, y + 1) - height(x + d, y - 1);
            }
            const double nx = -gx * depth, ny = gy * depth;
            const float shade =
                float(std::max(0.0, (nx * lx + ny * ly + lz) / std::sqrt(nx * nx + ny * ny + 1)));
            const Px p = in.at(x, y);
            row[x - out.rect.x()] =
                bumpMap ? Px{p.r * shade, p.g * shade, p.b * shade, p.a} : Px{shade, shade, shade, p.a};
        }
    }
    return true;
}

// --- Sobel edges -------------------------------------------------------------

// Each channel's slopes across and down over 3 x 3 pixels (weights 1, 2, 1)
// of straight linear colour, nothing past the layer: their length, or one
// slope signed about 0.5, or its size. GEGL writes each result, and the
// alpha, one pixel right of and below where it reads it, so the layer grows
// by one pixel.
bool edgeSobel(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    const bool across = args.number("horizontal", 1) != 0, down = args.number("vertical", 1) != 0;
    const bool keepSign = args.number("keep-sign", 1) != 0;
    if (!budget.make(out, in.extent.adjusted(-1, -1, 1, 1), window))
        return false;
    const auto value = [&](int x, int y, int c) {
        if (!in.extent.contains(x, y))
            return 0.0;
        const Px p = in.at(x, y);
        return double((&p.r)[c]);
    };
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            const int cx = x - 1, cy = y - 1;
            Px o{0, 0, 0, in.extent.contains(cx, cy) ? in.at(cx, cy).a : 0.0f};
            for (int c = 0; c < 3; ++c) {
                double gx = 0, gy = 0;
                for (int d = -1; d <= 1; ++d) {
                    const double weight = d == 0 ? 2 : 1;
                    gx += weight * (value(cx + 1, cy + d, c) - value(cx - 1, cy + d, c));
                    gy += weight * (value(cx + d, cy - 1, c) - value(cx + d, cy + 1, c));
                }
                double v;
                if (across && down)
                    v = std::hypot(gx, gy) / (4 * std::numbers::sqrt2);
                else if (across || down)
                    v = keepSign ? 0.5 + (across ? gx : gy) / 8 : std::abs(across ? gx : gy) / 4;
                else
                    v = keepSign ? 0.5 : 0.0;
                (&o.r)[c] = float(v);
            }
            row[x - out.rect.x()] = o;
        }
    }
    return true;
}

// --- Difference of Gaussians ------------------------------------------------

constexpr double MaxDogRadius = 1000.0;

double dogRadius(const Arguments &args, const char *name, double fallback)
{
    return std::clamp(args.number(name, fallback), 0.0, MaxDogRadius);
}

// The straight colour of one blur less that of another; the alpha of the first.
bool differenceOfGaussians(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget,
                           Buffer &out)
{
    Buffer wide;
    if (!blurStraight(in, dogRadius(args, "radius1", 1.0), window, budget, out)
        || !blurStraight(in, dogRadius(args, "radius2", 2.0), window, budget, wide))
        return false;
    for (size_t i = 0; i < out.px.size(); ++i) {
        Px &p = out.px[i];
        const Px &q = wide.px[i];
        p = {p.r - q.r, p.g - q.g, p.b - q.b, p.a};
    }
    return true;
}

// --- Edge detection ---------------------------------------------------------

enum EdgeAlgorithm { Sobel = 0, Prewitt = 1, Gradient = 2, Roberts = 3, Differential = 4, Laplace = 5 };

// The 3 x 3 neighbourhood of one channel, row by row.
using Neighbourhood = std::array<double, 9>;

double edgeValue(int algorithm, const Neighbourhood &n, double amount)
{
    const auto p = [&](int dx, int dy) { return n[size_t((dy + 1) * 3 + dx + 1)]; };
    const double root = std::sqrt(amount);
    switch (algorithm) {
    case Prewitt: {
        // The largest of the eight compass kernels: three ones facing three
        // minus ones, ones beside, minus two in the middle.
        static constexpr int ring[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}};
        static constexpr int weights[8] = {1, 1, 1, 1, -1, -1, -1, 1};
        double best = -std::numeric_limits<double>::infinity();
        for (int turn = 0; turn < 8; ++turn) {
            double sum = -2 * p(0, 0);
            for (int i = 0; i < 8; ++i)
                sum += weights[(i - turn + 8) % 8] * p(ring[i][0], ring[i][1]);
            best = std::max(best, sum);
        }
        return best * amount;
    }
    case Gradient: return 4 * std::hypot(p(1, 0) - p(0, 0), p(0, 1) - p(0, 0)) * root;
    case Roberts: return 4 * std::hypot(p(0, 0) - p(1, 1), p(1, 0) - p(0, 1)) * root;
    case Differential:
        return 2 * std::hypot(p(1, 0) + p(1, 1) - p(0, 0) - p(0, 1), p(0, 1) + p(1, 1) - p(0, 0) - p(1, 0)) * root;
    case Laplace: {
        double sum = -9 * p(0, 0);
        for (double v : n)
            sum += v;
        return sum * amount;
    }
    default: {
        const double gx = p(1, -1) + 2 * p(1, 0) + p(1, 1) - p(-1, -1) - 2 * p(-1, 0) - p(-1, 1);
        const double gy = p(-1, 1) + 2 * p(0, 1) + p(1, 1) - p(-1, -1) - 2 * p(0, -1) - p(1, -1);
        return std::hypot(gx, gy) * root;
    }
    }
}

enum EdgeBorder { BorderNone = 0, BorderClamp = 1, BorderLoop = 2, BorderBlack = 3, BorderWhite = 4 };

int edgeBorder(const Arguments &args)
{
    return whole(args, "border-behavior", BorderClamp, 0, 4);
}

// A pixel of `b` anywhere, by GEGL's border rules: the nearest one of the
// extent, the extent wrapped around, or transparent, black or white past it.
Px borderPixel(const Buffer &b, int border, int x, int y)
{
    const QRect &e = b.extent;
    if (border == BorderClamp)
        return b.at(std::clamp(x, e.left(), e.right()), std::clamp(y, e.top(), e.bottom()));
    if (border == BorderLoop)
        return b.at(e.left() + ((x - e.left()) % e.width() + e.width()) % e.width(),
                    e.top() + ((y - e.top()) % e.height() + e.height()) % e.height());
    if (e.contains(x, y))
        return b.at(x, y);
    return border == BorderWhite ? Px{1, 1, 1, 1} : border == BorderBlack ? Px{0, 0, 0, 1} : Px{0, 0, 0, 0};
}

// Filters > Edge-Detect > Edge: one of six kernels on each channel of
// straight sRGB-encoded colour, the layer's edge repeated, wrapped, or none,
// black or white past it; the alpha stays.
bool edge(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    const int algorithm = whole(args, "algorithm", Sobel, Sobel, Laplace);
    const double amount = std::clamp(args.number("amount", 2.0), 1.0, 10.0);
    const int border = edgeBorder(args);
    if (!budget.make(out, in.extent, window))
        return false;
    Buffer encoded = in;
    convertPixels(encoded.px.data(), qsizetype(encoded.px.size()), Linear, NonLinear);
    const auto sample = [&](int x, int y) { return borderPixel(encoded, border, x, y); };
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            Neighbourhood n[3];
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const Px p = sample(x + dx, y + dy);
                    for (int c = 0; c < 3; ++c)
                        n[c][size_t((dy + 1) * 3 + dx + 1)] = (&p.r)[c];
                }
            Px o{float(edgeValue(algorithm, n[0], amount)), float(edgeValue(algorithm, n[1], amount)),
                 float(edgeValue(algorithm, n[2], amount)), in.at(x, y).a};
            convert(&o.r, NonLinear, Linear);
            row[x - out.rect.x()] = o;
        }
    }
    return true;
}

// --- Convolution matrix -----------------------------------------------------

// Filters > Generic > Convolution Matrix: a 5 x 5 kernel over straight linear
// colour, columns a to e left to right, rows 1 to 5 top to bottom. Weighted
// by alpha, the colour sums k c a and the alpha sums k a scaled by
// sum |k| / sum |k| a; divided by the kernel's sum (normalized) or the
// divisor, plus the offset. Channels left out keep the input's value.
bool convolutionMatrix(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget,
                       Buffer &out)
{
    double kernel[5][5];
    double sum = 0;
    for (int column = 0; column < 5; ++column)
        for (int row = 0; row < 5; ++row) {
            const char name[3] = {char('a' + column), char('1' + row), 0};
            const double v = args.number(name, column == 2 && row == 2 ? 1.0 : 0.0);
            kernel[column][row] = std::isfinite(v) ? std::clamp(v, -MaxOffset, MaxOffset) : 0.0;
            sum += kernel[column][row];
        }
    const bool normalize = args.number("normalize", 1) != 0, weighted = args.number("alpha-weight", 1) != 0;
    double divisor = normalize ? sum : args.number("divisor", 1.0);
    double offset = normalize ? 0.0 : std::clamp(args.number("offset", 0.0), -1.0, 1.0);
    if (divisor == 0 || !std::isfinite(divisor)) {
        divisor = 1;
        offset = normalize ? 0.5 : offset;
    }
    const bool keep[4] = {args.number("red", 1) != 0, args.number("green", 1) != 0, args.number("blue", 1) != 0,
                          args.number("alpha", 1) != 0};
    const int border = whole(args, "border", BorderClamp, 0, 4);
    if (!budget.make(out, in.extent, window))
        return false;
    const auto sample = [&](int x, int y) { return borderPixel(in, border, x, y); };
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            double acc[4] = {0, 0, 0, 0}, weightedSize = 0, size = 0;
            for (int column = 0; column < 5; ++column)
                for (int r = 0; r < 5; ++r) {
                    const double k = kernel[column][r];
                    if (k == 0)
                        continue;
                    const Px p = sample(x + column - 2, y + r - 2);
                    const double a = weighted ? p.a : 1.0;
                    acc[0] += k * p.r * a;
                    acc[1] += k * p.g * a;
                    acc[2] += k * p.b * a;
                    acc[3] += k * p.a;
                    weightedSize += std::abs(k) * a;
                    size += std::abs(k);
                }
            if (weighted)
                acc[3] = weightedSize != 0 ? acc[3] * size / weightedSize : 0.0;
            const Px centre = in.at(x, y);
            Px o;
            for (int c = 0; c < 4; ++c)
                (&o.r)[c] = keep[c] ? float(acc[c] / divisor + offset) : (&centre.r)[c];
            row[x - out.rect.x()] = o;
        }
    }
    return true;
}

// --- Image gradient ---------------------------------------------------------

// Filters > Edge-Detect > Image Gradient: each channel's central differences
// (left less right, top less bottom) of straight sRGB-encoded colour, the
// layer's edge repeated past it; the channel of the largest gradient gives
// an opaque grey of its length, or of its direction in radians.
bool imageGradient(const Arguments &args, const Buffer &in, const QRect &window, const Budget &budget, Buffer &out)
{
    const bool direction = whole(args, "output-mode", 0, 0, 2) == 1;
    if (!budget.make(out, in.extent, window))
        return false;
    Buffer encoded = in;
    convertPixels(encoded.px.data(), qsizetype(encoded.px.size()), Linear, NonLinear);
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            const Px l = borderPixel(encoded, BorderClamp, x - 1, y), r = borderPixel(encoded, BorderClamp, x + 1, y);
            const Px t = borderPixel(encoded, BorderClamp, x, y - 1), b = borderPixel(encoded, BorderClamp, x, y + 1);
            double length = -1, angle = 0;
            for (int c = 0; c < 3; ++c) {
                const double dx = (&l.r)[c] - (&r.r)[c], dy = (&t.r)[c] - (&b.r)[c];
                const double n = std::hypot(dx, dy);
                // Channels of the same bytes tie; the sRGB curve there and back
                // must not break the tie GEGL gives the first.
                if (n > length * (1 + 1e-5) + 1e-9) {
                    length = n;
                    angle = std::atan2(dy, dx);
                }
            }
            const float v = float(direction ? angle : length);
            row[x - out.rect.x()] = {v, v, v, 1};
        }
    }
    return true;
}

// --- Tile seamless ----------------------------------------------------------

// Filters > Map > Tile Seamless: each pixel mixed with the one half the
// layer away (wrapping around its extent), more of that one towards the
// edges, in premultiplied sRGB-encoded colour; so the edges meet when tiled.
// GEGL measures the weight from the operation's (0, 0), not from the extent's
// corner, each axis's part at most 1.
bool tileSeamless(const Buffer &in, const QRect &window, QPoint origin, const Budget &budget, Buffer &out)
{
    if (!budget.make(out, in.extent, window))
        return false;
    const QRect &e = in.extent;
    const int halfW = e.width() / 2, halfH = e.height() / 2;
    const auto part = [](int at, int half) {
        return half > 0 ? std::min(1.0, std::abs(at - half) / double(half)) : 0.0;
    };
    for (int y = out.rect.top(); y <= out.rect.bottom(); ++y) {
        Px *row = out.row(y);
        const double b = part(y - origin.y(), halfH);
        for (int x = out.rect.left(); x <= out.rect.right(); ++x) {
            const double a = part(x - origin.x(), halfW);
            const double d = a * b + (1 - a) * (1 - b);
            const float t = d > 0 ? float(a * b / d) : 0.0f;
            Px p = in.at(x, y);
            Px q = in.at(e.left() + (x - e.left() + halfW) % e.width(), e.top() + (y - e.top() + halfH) % e.height());
            convert(&p.r, Linear, NonLinear);
            convert(&q.r, Linear, NonLinear);
            const float alpha = (1 - t) * p.a + t * q.a;
            const auto mix = [&](float u, float v) {
                return alpha > 0 ? ((1 - t) * u * p.a + t * v * q.a) / alpha : 0.0f;
            };
            Px o{mix(p.r, q.r), mix(p.g, q.g), mix(p.b, q.b), alpha};
            convert(&o.r, NonLinear, Linear);
            row[x - out.rect.x()] = o;
        }
    }
    return true;
}

} // namespace

int blurExtent(double sigma)
{
    return blurReach(std::clamp(sigma, 0.0, MaxDeviation));
}

bool blurStraight(const Buffer &in, double sigma, const QRect &window, const Budget &budget, Buffer &out)
{
    Buffer p = in;
    premultiply(p);
    sigma = std::clamp(sigma, 0.0, MaxDeviation);
    if (!blurPremultiplied(p, sigma, sigma, {}, window, budget, out))
        return false;
    unpremultiply(out);
    return true;
}

bool isSpatialOperation(const QByteArray &operation, const Arguments &)
{
    return operation == "gegl:dropshadow" || operation == "gegl:gaussian-blur" || operation == "gegl:pixelize"
        || operation == "gegl:unsharp-mask" || operation == "gegl:high-pass" || operation == "gegl:box-blur"
        || operation == "gegl:median-blur" || operation == "gegl:vignette" || operation == "gegl:emboss"
        || operation == "gegl:edge-sobel" || operation == "gegl:difference-of-gaussians" || operation == "gegl:edge"
        || operation == "gegl:convolution-matrix" || operation == "gegl:tile-seamless"
        || operation == "gegl:image-gradient"
        || isWholeInputOperation(operation);
}

QRect neededInput(const QByteArray &operation, const Arguments &args, const QRect &window)
{
    if (operation == "gegl:gaussian-blur") {
        const int rx = blurReach(deviation(args, "std-dev-x", 1.5)), ry = blurReach(deviation(args, "std-dev-y", 1.5));
        return window.adjusted(-rx, -ry, rx, ry);
    }
    if (operation == "gegl:unsharp-mask") {
        const int r = blurReach(deviation(args, "std-dev", 3.0)) + blurReach(UnsharpMaskSoftening);
        return window.adjusted(-r, -r, r, r);
    }
    if (operation == "gegl:high-pass") {
        const int r = blurExtent(args.number("std-dev", 4.0));
        return window.adjusted(-r, -r, r, r);
    }
    if (operation == "gegl:box-blur") {
        const int r = boxRadius(args);
        return window.adjusted(-r, -r, r, r);
    }
    if (operation == "gegl:median-blur") {
        const int r = medianSettings(args).radius;
        return window.adjusted(-r, -r, r, r);
    }
    if (isWholeInputOperation(operation) || operation == "gegl:tile-seamless")
        return window | QRect(QPoint(-WholeInputReach, -WholeInputReach), QPoint(WholeInputReach, WholeInputReach));
    // Wrapped around, the edge of the layer reads its opposite edge: all of it.
    if ((operation == "gegl:edge" && edgeBorder(args) == BorderLoop)
        || (operation == "gegl:convolution-matrix" && whole(args, "border", BorderClamp, 0, 4) == BorderLoop))
        return window | QRect(QPoint(-WholeInputReach, -WholeInputReach), QPoint(WholeInputReach, WholeInputReach));
    if (operation == "gegl:emboss" || operation == "gegl:edge" || operation == "gegl:image-gradient")
        return window.adjusted(-1, -1, 1, 1);
    if (operation == "gegl:convolution-matrix")
        return window.adjusted(-2, -2, 2, 2);
    if (operation == "gegl:difference-of-gaussians") {
        const int r = std::max(blurExtent(dogRadius(args, "radius1", 1.0)), blurExtent(dogRadius(args, "radius2", 2.0)));
        return window.adjusted(-r, -r, r, r);
    }
    if (operation == "gegl:edge-sobel")
        return window.adjusted(-2, -2, 1, 1);
    if (operation == "gegl:pixelize") {
        const int sx = whole(args, "size-x", 16, 1, MaxBlock);
        const int sy = whole(args, "size-y", 16, 1, MaxBlock);
        return window.adjusted(-sx, -sy, sx, sy);
    }
    if (operation == "gegl:dropshadow") {
        const int reach = blurReach(deviation(args, "radius", 10)) + MaxGrow + 2;
        const int dx = int(std::clamp(args.number("x", 20), -MaxOffset, MaxOffset));
        const int dy = int(std::clamp(args.number("y", 20), -MaxOffset, MaxOffset));
        return window | window.translated(-dx, -dy).adjusted(-reach, -reach, reach, reach);
    }
    return window;
}

qint64 operationWork(const QByteArray &operation, const Arguments &args, const QRect &input)
{
    const auto area = [](const QRect &r) { return qint64(std::max(r.width(), 0)) * std::max(r.height(), 0); };
    if (operation == "gegl:median-blur") {
        // Two updates of four channels' ranks a pixel for each row of the neighbourhood.
        const qint64 side = 2 * medianSettings(args).radius + 1;
        return area(input) * side * 8 + side * side;
    }
    if (operation == "gegl:dropshadow") {
        // Growing the shadow takes a pass over it for each row of the shape.
        const int r = std::abs(int(std::clamp(args.number("grow-radius", 0), double(-MaxGrow), double(MaxGrow))));
        return area(input) + area(input.adjusted(-r, -r, r, r)) * (2 * r + 1);
    }
    if (operation == "gegl:gaussian-blur") {
        // The recursive filter's cost does not depend on the deviation; the FIR's grows with it.
        const double sigma = std::max(deviation(args, "std-dev-x", 1.5), deviation(args, "std-dev-y", 1.5));
        const int h = halfWidth(sigma), filter = int(args.number("filter", 0));
        const bool fir = (filter == 1 && h <= MaxFirHalfWidth) || (filter != 2 && sigma < 1.0);
        return area(input) * (fir ? 2 * h + 1 : 1);
    }
    return area(input);
}

bool spatialOperation(const QByteArray &op, const Arguments &args, const Buffer &in, const QRect &window,
                      QPoint origin, const Budget &budget, Buffer &out)
{
    if (op == "gegl:gaussian-blur")
        return gaussianBlur(args, in, window, budget, out);
    if (op == "gegl:dropshadow")
        return dropShadow(args, in, window, budget, out);
    if (op == "gegl:pixelize")
        return pixelize(args, in, window, origin, budget, out);
    if (op == "gegl:unsharp-mask")
        return unsharpMask(args, in, window, budget, out);
    if (op == "gegl:high-pass")
        return highPass(args, in, window, budget, out);
    if (op == "gegl:box-blur")
        return boxBlur(args, in, window, budget, out);
    if (op == "gegl:median-blur")
        return medianBlur(args, in, window, budget, out);
    if (op == "gegl:vignette")
        return vignette(args, in, window, budget, out);
    if (op == "gegl:emboss")
        return emboss(args, in, window, budget, out);
    if (op == "gegl:edge-sobel")
        return edgeSobel(args, in, window, budget, out);
    if (op == "gegl:edge")
        return edge(args, in, window, budget, out);
    if (op == "gegl:convolution-matrix")
        return convolutionMatrix(args, in, window, budget, out);
    if (op == "gegl:tile-seamless")
        return tileSeamless(in, window, origin, budget, out);
    if (op == "gegl:image-gradient")
        return imageGradient(args, in, window, budget, out);
    if (op == "gegl:difference-of-gaussians")
        return differenceOfGaussians(args, in, window, budget, out);
    if (isWholeInputOperation(op))
        return wholeInputOperation(op, args, in, window, budget, out);
    return false;
}

} // namespace pixo::xcf::fx
