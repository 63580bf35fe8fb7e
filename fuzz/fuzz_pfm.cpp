/*
 * Fuzzes "pfm" through the shared body, with PFMHandler as fallback.
 */
#include "fuzzmain.h"
#include "pfmhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::pfm::PFMHandler>(data, size, "pfm");
}
