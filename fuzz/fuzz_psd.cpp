/*
 * Fuzzes "psd" through the shared body, with PSDHandler as fallback.
 */
#include "fuzzmain.h"
#include "psdhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::psd::PSDHandler>(data, size, "psd");
}
