/*
 * Fuzzes "ras" through the shared body, with RASHandler as fallback.
 */
#include "fuzzmain.h"
#include "rashandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::ras::RASHandler>(data, size, "ras");
}
