/*
 * Fuzzes "pcx" through the shared body, with PCXHandler as fallback.
 */
#include "fuzzmain.h"
#include "pcxhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::pcx::PCXHandler>(data, size, "pcx");
}
