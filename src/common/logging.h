// The logging categories of the plug-ins that have their own, named once.
// Each is made on first use, with warnings and above shown by default.
#pragma once

#include <QLoggingCategory>

namespace pixo {

Q_DECLARE_LOGGING_CATEGORY(lcEps) // "nv.imageformats.plugins.eps"
Q_DECLARE_LOGGING_CATEGORY(lcHdr) // "nv.imageformats.plugins.hdr"
Q_DECLARE_LOGGING_CATEGORY(lcPfm) // "nv.imageformats.plugins.pfm"
Q_DECLARE_LOGGING_CATEGORY(lcPxr) // "nv.imageformats.plugins.pxr"
Q_DECLARE_LOGGING_CATEGORY(lcXcf) // "nv.imageformats.plugins.xcf"

} // namespace pixo
