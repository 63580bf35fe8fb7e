/*
 * Hands each input to fuzzZipDocument with MoxHandler and the name "mox".
 */
#include "fuzzzipdocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzZipDocument<pixo::ora::MoxHandler>(data, size, "mox");
}
