/*
 * Fuzzes "tga" through the shared body, with TGAHandler as fallback.
 */
#include "fuzzmain.h"
#include "tgahandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::tga::TGAHandler>(data, size, "tga");
}
