/*
 * Fuzzes "hdr" through the shared body, with HDRHandler as fallback.
 */
#include "fuzzmain.h"
#include "hdrhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::hdr::HDRHandler>(data, size, "hdr");
}
