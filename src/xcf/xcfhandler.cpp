#include "xcfhandler.h"

#include <QImage>
#include <QSize>
#include <QVariant>

namespace pixo::xcf {

bool XCFHandler::parseHeader(DeviceReader &in, xcf::Header *header)
{
    return xcf::parseAnyHeader(in, *header, Info.headerLimit);
}

bool XCFHandler::accepts(const xcf::Header &header)
{
    if (!xcf::isSupportedPrecision(header.precision)) {
        qCDebug(lcXcf) << "unsupported precision" << header.precision;
        return false;
    }
    return true;
}

QVariant XCFHandler::answer(const xcf::Header &header, ImageOption)
{
    return QSize(int(header.width), int(header.height));
}

void XCFHandler::warnNoDevice()
{
    qCDebug(lcXcf, "%s::canRead() called with no device", Info.className);
}

bool XCFHandler::read(QImage *image)
{
    // The header stays for the options, which are asked after the read too.
    header();
    return xcf::readDocument(device(), image);
}

} // namespace pixo::xcf
