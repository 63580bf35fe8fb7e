// What the EPS reader learns from the file before it starts Ghostscript: where
// the PostScript program lies and the page its bounding box describes.
#pragma once

#include "devicereader.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QLoggingCategory>

#include <functional>

Q_DECLARE_LOGGING_CATEGORY(EPSPLUGIN)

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
    // On a sequential device, the program's bytes consumed by the search for the
    // bounding box; a random-access device is read again from the offset instead.
    QByteArray head;
};

// Largest width and height of the page bitmap, in points.
constexpr int MaxPageSide = 32767;

// Parses the plain or DOS-binary header and searches the bounding box. The
// reader must stand at the start of the data; false (with a debug message) when
// the data is not EPS or gives no usable page.
bool readDocument(DeviceReader &reader, Document *doc);

// The page of a bounding box: finite values, whole-point corners within int,
// a width and height of 1 to MaxPageSide, and a bitmap within the allocation limit.
bool pageOfBoundingBox(double llx, double lly, double urx, double ury, Page *page);

// PostScript that moves the page's lower-left corner to the origin.
QByteArray prolog(const Page &page);

// Hands the whole program, from its "%!" on, to sink in blocks, after
// readDocument. False on a device error or when sink refuses a block.
bool sendDocument(DeviceReader &reader, const Document &doc, const std::function<bool(QByteArrayView)> &sink);

} // namespace pixo::eps
