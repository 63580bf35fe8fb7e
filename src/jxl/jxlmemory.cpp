#include "jxlmemory.h"

#include "sequence.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace pixo::jxl {

namespace {

// libjxl's own working memory while decoding, as a multiple of the image it
// decodes to: lossless frames are held as 32-bit planes, four bytes a sample
// (about 4x an 8-bit image, measured), with room for the transforms and a
// layer or two beside them; animations also keep up to four earlier frames as
// float planes to blend with. Before the header tells the image size, the
// header alone is parsed within the floor.
constexpr qint64 DecoderMemoryShare = 8;
constexpr qint64 AnimationMemoryShare = 24;
constexpr qint64 DecoderMemoryFloor = 64ll * 1024 * 1024;

// Each worker thread holds buffers of its own for the group it decodes
// (256 x 256 samples of every channel, as float, with the rows around them):
// measured at 1 to 3.5 MB for four channels up to 16000 columns, 4.5 MB at
// 65535. The estimate stays above that; the workers together get a fixed
// share, so that the bound is the same on a machine of 2 cores and of 64.
constexpr qint64 WorkerBytesPerChannel = 1024 * 1024;
constexpr qint64 WorkerBytesPerChannelColumn = 64;
constexpr qint64 WorkersMemory = 64ll * 1024 * 1024;

qint64 workerBytes(const JxlBasicInfo &info)
{
    const qint64 channels = qint64(info.num_color_channels) + qint64(info.num_extra_channels);
    return channels * (WorkerBytesPerChannel + WorkerBytesPerChannelColumn * qint64(info.xsize));
}

// Each block carries its size in front, aligned as malloc aligns.
constexpr size_t BlockHeader = alignof(std::max_align_t);

} // namespace

LibraryMemory::LibraryMemory()
    : m_budget(DecoderMemoryFloor)
{
}

void *LibraryMemory::alloc(void *opaque, size_t size)
{
    auto *self = static_cast<LibraryMemory *>(opaque);
    if (size > size_t(std::numeric_limits<qint64>::max()) - BlockHeader)
        return nullptr;
    const qint64 total = self->m_used.fetch_add(qint64(size)) + qint64(size);
    if (total > self->m_budget.load()) {
        self->m_used.fetch_sub(qint64(size));
        return nullptr;
    }
    auto *block = static_cast<unsigned char *>(std::malloc(size + BlockHeader));
    if (!block) {
        self->m_used.fetch_sub(qint64(size));
        return nullptr;
    }
    std::memcpy(block, &size, sizeof(size));
    return block + BlockHeader;
}

void LibraryMemory::free(void *opaque, void *address)
{
    if (!address)
        return;
    auto *block = static_cast<unsigned char *>(address) - BlockHeader;
    size_t size;
    std::memcpy(&size, block, sizeof(size));
    static_cast<LibraryMemory *>(opaque)->m_used.fetch_sub(qint64(size));
    std::free(block);
}

int decoderThreads(const JxlBasicInfo &info)
{
    const qint64 fit = WorkersMemory / std::max<qint64>(workerBytes(info), 1);
    return int(std::clamp<qint64>(fit, 1, pixo::codecThreadCount()));
}

qint64 decoderBudget(const JxlBasicInfo &info, qint64 frameBytes)
{
    // The workers' share is fixed, not taken from the header: an image of
    // many channels gets fewer threads, down to the calling thread alone.
    const qint64 share = info.have_animation ? AnimationMemoryShare : DecoderMemoryShare;
    return DecoderMemoryFloor + share * frameBytes + WorkersMemory;
}

} // namespace pixo::jxl
