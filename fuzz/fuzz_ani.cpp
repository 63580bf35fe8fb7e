/*
 * Fuzzes "ani" through the shared body, with ANIHandler as fallback.
 */
#include "fuzzmain.h"
#include "anihandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::ani::ANIHandler>(data, size, "ani");
}
