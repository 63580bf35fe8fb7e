// What the EPS reader learns from the file before it starts Ghostscript: where
// the PostScript program lies and the page its bounding box describes.
#pragma once

#include "devicereader.h"
#include "logging.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <functional>

namespace pixo::eps {

// The bitmap Ghostscript renders: the bounding box's lower-left corner,
// truncated to whole points, and its size at one pixel per point.
struct Page
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct Document
{
    qint64 offset = 0; // where the PostScript program starts ("%!"), from where reading began
    qint64 length = 0; // its length; 0 or less: everything from the offset on
    float llx = 0, lly = 0, urx = 0, ury = 0;
    Page page;
    // The program's bytes consumed by the search for the bounding box, sent to
    // gs before the rest (a pipe cannot be read twice); in pieces, as one
    // growing array would be copied at each growth.
    QList<QByteArray> head;
    qint64 headSize = 0;

    void keep(QByteArrayView bytes);
};

// Largest width and height of the page bitmap, in points.
constexpr int MaxPageSide = 32767;

// Parses the plain or DOS-binary header and searches the bounding box, keeping
// at most `limit` bytes of the program. The reader must stand at the start of
// the data; false (with a debug message, when `report`) when the data is not
// EPS, gives no usable page or is larger than the limit.
bool readDocument(DeviceReader &reader, qint64 limit, Document *doc, bool report = true);

// The page of a bounding box: finite values, whole-point corners within int,
// a width and height of 1 to MaxPageSide, a bitmap Qt's PPM reader reads back.
bool pageOfBoundingBox(double llx, double lly, double urx, double ury, Page *page);

// Whether the page's bitmap is within the allocation limit; says so when not.
bool pageFitsAllocationLimit(const Page &page);

// PostScript that moves the page's lower-left corner to the origin.
QByteArray prolog(const Page &page);

enum class Sent { All, Refused, DeviceError, TooLarge };

// Hands the whole program, from its "%!" on, to sink in blocks, after
// readDocument: Refused when sink refuses a block, TooLarge when the program
// passes `limit` bytes.
Sent sendDocument(DeviceReader &reader, const Document &doc, qint64 limit,
                  const std::function<bool(QByteArrayView)> &sink);

// Whether the start of a PPM file is the binary RGB header of exactly this page.
bool ppmHeaderMatches(QByteArrayView head, const Page &page);

} // namespace pixo::eps
