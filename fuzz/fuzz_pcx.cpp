/*
 * Hands fuzzer bytes to the shared body, with PCXHandler reading "pcx".
 */
#include "fuzzmain.h"
#include "pcxhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<PCXHandler>(data, size, "pcx");
}
