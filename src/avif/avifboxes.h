// What an AVIF file's boxes claim, counted before libavif parses them: libavif
// looks items up by a linear scan and walks sample tables from the start, so
// counts that no real file needs would cost it the square of the file.
#pragma once

#include <QByteArray>
#include <QList>

#include <avif/avif.h>

namespace pixo::avif {

// A colour grid and its alpha grid of up to MaxGridTiles each, with room for
// metadata and derived items.
constexpr quint64 MaxGridTiles = 16384;
constexpr quint64 MaxItems = 2 * MaxGridTiles + 256;
// The frames libavif's own image-count limit allows.
constexpr quint64 MaxFrames = AVIF_DEFAULT_IMAGE_COUNT_LIMIT;

// One entry of a track's time-to-sample table: that many samples of that duration.
struct TimeToSample
{
    quint32 count = 0;
    quint32 delta = 0;
};

struct Track
{
    quint64 samples = 0; // the sample size table's count
    quint64 longestTable = 0; // the most entries of its other sample tables
    QList<TimeToSample> timing;
    qint64 timingBox = -1; // where the time-to-sample box starts in the file
    qint64 timingBoxSize = 0;
};

struct Structure
{
    quint64 items = 0; // the largest of the item info, location and property tables
    quint64 largestGrid = 0; // the most tiles one item is derived from
    QList<Track> tracks;
};

// Walks the boxes of the whole file; false when a box runs past its parent
// (what was counted up to there stays in the structure; the rest is left to
// libavif to refuse).
bool scanStructure(const QByteArray &file, Structure *structure);

// The reason to refuse a structure no real file has, or null.
const char *refusal(const Structure &structure);

// libavif sums the durations of every earlier frame, each looked up from the
// table's start, to time each frame it decodes: a sequence whose frames each
// have their own duration costs it far more than the square of its frames.
// The plug-in keeps the durations it scanned; libavif is handed each table
// as one entry of the first duration for all samples, the rest of the box
// becoming free space.
void compactTimeTables(QByteArray *file, const Structure &structure);

} // namespace pixo::avif
