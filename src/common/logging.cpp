/*
 * Defines the plug-ins' logging categories; the QtWarningMsg threshold keeps debug and info
 * messages silent unless logging rules enable them.
 */
#include "logging.h"

namespace pixo {

Q_LOGGING_CATEGORY(lcEps, "nv.imageformats.plugins.eps", QtWarningMsg)
Q_LOGGING_CATEGORY(lcHdr, "nv.imageformats.plugins.hdr", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPfm, "nv.imageformats.plugins.pfm", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPxr, "nv.imageformats.plugins.pxr", QtWarningMsg)
Q_LOGGING_CATEGORY(lcXcf, "nv.imageformats.plugins.xcf", QtWarningMsg)

} // namespace pixo
