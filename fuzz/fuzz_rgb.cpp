/*
 * Puts fuzzer bytes through the shared body as "rgb", with RGBHandler.
 */
#include "fuzzmain.h"
#include "rgbhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<RGBHandler>(data, size, "rgb");
}
