/*
 * Fuzzes "pic" through the shared body, with SoftimagePICHandler as fallback.
 */
#include "fuzzmain.h"
#include "pichandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::pic::SoftimagePICHandler>(data, size, "pic");
}
