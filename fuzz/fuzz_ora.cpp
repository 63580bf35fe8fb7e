/*
 * Drives OraHandler with raw fuzzer bytes through the shared fuzzOneInput body.
 */
#include "fuzzmain.h"
#include "zipdocumenthandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<OraHandler>(data, size, "ora");
}
