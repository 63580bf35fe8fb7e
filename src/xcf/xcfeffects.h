// Layer effects: the filters GIMP 3 keeps on a layer (or group) instead of
// merging them, saved with the layer and shown over its stored pixels.
#pragma once

#include "xcfmodes.h"

#include <QRect>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pixo::xcf {

// One operation property as saved (FILTER_ARGUMENT).
struct EffectArgument
{
    QByteArray name;
    quint32 type = 0;
    double number = 0;    // int, uint, enum, bool, float
    QByteArray text;      // string, config
    Px colour{0, 0, 0, 1}; // straight linear
    bool hasColour = false;
};

struct Effect
{
    QByteArray operation;
    QByteArray opVersion; // "major:minor", from version 22 on
    bool visible = false; // absent means off
    float opacity = 0.0f; // absent means 0
    quint32 mode = 62;    // Replace
    bool clip = false;
    bool wholeDrawable = false; // region "drawable" rather than "selection"
    std::vector<EffectArgument> arguments;
    // The selection the effect was made with, at canvas size.
    Level mask;
    quint32 maskWidth = 0, maskHeight = 0;
};

// Reads the list of effect offsets that follows a layer's mask offset, and the
// effects it names. Hidden layers keep none.
bool readEffects(pixo::DeviceReader &in, Document &doc, Layer &layer);

// A layer with its effects applied: straight linear pixels over a rectangle
// of the canvas, and the layer mask over it (empty when the layer has none).
struct EffectOutput
{
    QRect rect;   // the part held
    QRect extent; // all it covers, canvas or not
    bool grows = false; // past what the effects were given
    // A pass-through group's output replaces the backdrop within this when it
    // is set, nothing there where it holds nothing; else where it is held.
    QRect reach;
    std::vector<Px> px;
    std::vector<float> mask;
};

// What the effects of one document share: the operations left out, in stack
// order, and how many pixels their work may still touch (set on first use).
struct EffectsRun
{
    QStringList skipped;
    qint64 workLeft = -1;
    // How many pixels of output the layers' effects may still hold until
    // the merge (set on first use).
    qint64 heldLeft = -1;
};

// A pass-through group's effects take what its children make of the layers
// below it, not stored pixels: this fills that in (mask left empty) when it
// is needed, over the canvas part of `window` (canvas coordinates) and past
// the canvas where it can in at most `most` pixels; false when the file fails
// to read.
using CompositeBelow = std::function<bool(const QRect &window, qint64 most, EffectOutput &)>;

// The layer with its visible effects, or nothing when it has none that
// render; `ok` is false when the file fails to read. The output covers the
// canvas and, where the budget allows, `window` (canvas coordinates: what
// pass-through groups above take of it). `below` is set for pass-through groups.
std::optional<EffectOutput> renderEffects(pixo::DeviceReader &in, const Document &doc, const Layer &layer,
                                          const QRect &window, const CompositeBelow &below, EffectsRun &run, bool &ok);

// What the layer's drawn effects take of their input for `window` of their
// output (canvas coordinates).
QRect effectsInput(const Layer &layer, const QRect &window);


// The image text key that lists the operations left out, in stack order.
inline constexpr char SkippedEffectsKey[] = "XCF:SkippedEffects";

// From xcfcompose.cpp: n pixels of a tile row as straight float colour in
// `target`, and n mask values of a tile row.
void loadPixels(const Document &doc, quint32 type, const uchar *src, int n, Space target, Px *out);
void loadMask(const Document &doc, const uchar *src, int n, float *out);

} // namespace pixo::xcf
