/*
 * Fuzzes "rgb" through the shared body, with RGBHandler as fallback.
 */
#include "fuzzmain.h"
#include "rgbhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::rgb::RGBHandler>(data, size, "rgb");
}
