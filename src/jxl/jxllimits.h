// The image sizes the JPEG XL plug-in reads and writes.
#pragma once

#include <QtGlobal>

namespace pixo::jxl {

constexpr quint32 MaxSide = 65536;
// 2^26 pixels: what a 32-bit build can address for one frame and its conversion.
constexpr quint32 MaxPixels32Bit = 67108864;
constexpr bool Is32BitBuild = sizeof(void *) < 8;

} // namespace pixo::jxl
