// Counts heap allocations of the whole process, so that a benchmark can report
// allocations per image: the executable's malloc takes precedence over libc's
// for every library it loads. Include in exactly one file of a benchmark.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);

namespace pixobench {
inline std::atomic<long> allocations{0};
}

extern "C" void *malloc(size_t size) noexcept
{
    pixobench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    pixobench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *p, size_t size) noexcept
{
    pixobench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
