// libjxl's working memory, counted and bounded: the same bound on every
// machine, with libjxl given only as many worker threads as fit in it.
#pragma once

#include <QtGlobal>

#include <jxl/codestream_header.h>
#include <jxl/memory_manager.h>

#include <atomic>

namespace pixo::jxl {

// Counts what libjxl allocates (from its worker threads too) and refuses past
// a budget, so that no header makes the library take what the image could not.
class LibraryMemory
{
public:
    LibraryMemory();
    void setBudget(qint64 bytes) { m_budget = bytes; }
    JxlMemoryManager manager() { return JxlMemoryManager{this, alloc, free}; }

private:
    static void *alloc(void *opaque, size_t size);
    static void free(void *opaque, void *address);

    std::atomic<qint64> m_used{0};
    std::atomic<qint64> m_budget;
};

// The worker threads libjxl decodes this image with: every core, as far as
// their buffers fit in the workers' fixed share of the budget; 1 means the
// calling thread alone.
int decoderThreads(const JxlBasicInfo &info);

// What libjxl may hold while it decodes an image whose frames take
// frameBytes each: the same on every machine.
qint64 decoderBudget(const JxlBasicInfo &info, qint64 frameBytes);

} // namespace pixo::jxl
