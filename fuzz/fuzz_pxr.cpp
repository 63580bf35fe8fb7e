/*
 * Fuzzes "pxr" through the shared body, with PXRHandler as fallback.
 */
#include "fuzzmain.h"
#include "pxrhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::pxr::PXRHandler>(data, size, "pxr");
}
