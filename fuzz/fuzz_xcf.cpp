/*
 * Fuzzes "xcf" through the shared body, with XCFHandler as fallback.
 */
#include "fuzzmain.h"
#include "xcfhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::xcf::XCFHandler>(data, size, "xcf");
}
