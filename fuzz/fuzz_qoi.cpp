/*
 * Fuzzes "qoi" through the shared body, with QOIHandler as fallback.
 */
#include "fuzzmain.h"
#include "qoihandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzOneInput<pixo::qoi::QOIHandler>(data, size, "qoi");
}
