#include "xcfcompressed.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <zlib.h>
#ifdef PIXO_XCF_BZIP2
#include <bzlib.h>
#endif
#ifdef PIXO_XCF_XZ
#include <lzma.h>
#endif

using pixo::DeviceReader;

namespace pixo::xcf {

namespace {

enum class Step { More, End, Fault };

// One decompressor: takes from [next, next + avail), writes to [out, out + room),
// and moves both on.
class Decoder
{
public:
    virtual ~Decoder() = default;
    virtual Step run(const uchar *&next, size_t &avail, uchar *&out, size_t &room) = 0;
};

class GzipDecoder : public Decoder
{
public:
    // Window bits plus 16: a gzip member, not a bare zlib stream.
    bool start() { return inflateInit2(&m_z, 16 + MAX_WBITS) == Z_OK && (m_started = true); }
    ~GzipDecoder() override
    {
        if (m_started)
            inflateEnd(&m_z);
    }
    Step run(const uchar *&next, size_t &avail, uchar *&out, size_t &room) override
    {
        m_z.next_in = const_cast<Bytef *>(next);
        m_z.avail_in = uInt(std::min<size_t>(avail, 1u << 30));
        m_z.next_out = out;
        m_z.avail_out = uInt(std::min<size_t>(room, 1u << 30));
        const int result = inflate(&m_z, Z_NO_FLUSH);
        avail -= size_t(m_z.next_in - next);
        next = m_z.next_in;
        room -= size_t(m_z.next_out - out);
        out = m_z.next_out;
        return result == Z_STREAM_END ? Step::End : result == Z_OK || result == Z_BUF_ERROR ? Step::More : Step::Fault;
    }

private:
    z_stream m_z = {};
    bool m_started = false;
};

#ifdef PIXO_XCF_BZIP2
class Bzip2Decoder : public Decoder
{
public:
    bool start() { return BZ2_bzDecompressInit(&m_s, 0, 0) == BZ_OK && (m_started = true); }
    ~Bzip2Decoder() override
    {
        if (m_started)
            BZ2_bzDecompressEnd(&m_s);
    }
    Step run(const uchar *&next, size_t &avail, uchar *&out, size_t &room) override
    {
        m_s.next_in = reinterpret_cast<char *>(const_cast<uchar *>(next));
        m_s.avail_in = unsigned(std::min<size_t>(avail, 1u << 30));
        m_s.next_out = reinterpret_cast<char *>(out);
        m_s.avail_out = unsigned(std::min<size_t>(room, 1u << 30));
        const int result = BZ2_bzDecompress(&m_s);
        const auto *in = reinterpret_cast<const uchar *>(m_s.next_in);
        auto *o = reinterpret_cast<uchar *>(m_s.next_out);
        avail -= size_t(in - next);
        next = in;
        room -= size_t(o - out);
        out = o;
        return result == BZ_STREAM_END ? Step::End : result == BZ_OK ? Step::More : Step::Fault;
    }

private:
    bz_stream m_s = {};
    bool m_started = false;
};
#endif

#ifdef PIXO_XCF_XZ
class XzDecoder : public Decoder
{
public:
    // What xz's strongest preset needs (a 64 MiB dictionary), and no more: a
    // stream that asks for a larger one is refused rather than obeyed.
    static constexpr quint64 MemoryLimit = 80ull << 20;
    bool start() { return lzma_stream_decoder(&m_s, MemoryLimit, 0) == LZMA_OK && (m_started = true); }
    ~XzDecoder() override
    {
        if (m_started)
            lzma_end(&m_s);
    }
    Step run(const uchar *&next, size_t &avail, uchar *&out, size_t &room) override
    {
        m_s.next_in = next;
        m_s.avail_in = avail;
        m_s.next_out = out;
        m_s.avail_out = room;
        const lzma_ret result = lzma_code(&m_s, LZMA_RUN);
        avail = m_s.avail_in;
        next = m_s.next_in;
        room = m_s.avail_out;
        out = m_s.next_out;
        return result == LZMA_STREAM_END ? Step::End
            : result == LZMA_OK || result == LZMA_BUF_ERROR ? Step::More
                                                             : Step::Fault;
    }

private:
    lzma_stream m_s = LZMA_STREAM_INIT;
    bool m_started = false;
};
#endif

template<typename D>
std::unique_ptr<Decoder> started()
{
    auto d = std::make_unique<D>();
    return d->start() ? std::move(d) : nullptr;
}

std::unique_ptr<Decoder> decoderFor(Wrapper wrapper)
{
    switch (wrapper) {
    case Wrapper::Gzip: return started<GzipDecoder>();
#ifdef PIXO_XCF_BZIP2
    case Wrapper::Bzip2: return started<Bzip2Decoder>();
#endif
#ifdef PIXO_XCF_XZ
    case Wrapper::Xz: return started<XzDecoder>();
#endif
    default: return nullptr;
    }
}

constexpr char Tag[] = "gimp xcf";
constexpr qint64 TagSize = sizeof(Tag) - 1;

} // namespace

Wrapper wrapperAt(DeviceReader &in)
{
    const qsizetype n = in.ensure(6);
    const uchar *p = in.begin();
    if (n >= 3 && p[0] == 0x1f && p[1] == 0x8b && p[2] == 8)
        return Wrapper::Gzip;
#ifdef PIXO_XCF_BZIP2
    if (n >= 4 && std::memcmp(p, "BZh", 3) == 0 && p[3] >= '1' && p[3] <= '9')
        return Wrapper::Bzip2;
#endif
#ifdef PIXO_XCF_XZ
    if (n >= 6 && std::memcmp(p, "\xfd" "7zXZ\0", 6) == 0)
        return Wrapper::Xz;
#endif
    return Wrapper::None;
}

bool unwrap(Wrapper wrapper, DeviceReader &in, qint64 want, qint64 limit, QByteArray &out)
{
    const std::unique_ptr<Decoder> decoder = decoderFor(wrapper);
    if (!decoder)
        return false;
    // One byte past the limit tells a stream that is longer.
    const qint64 cap = std::min(want, limit + 1);
    constexpr qint64 FirstChunk = 64 * 1024;
    qint64 produced = 0;
    bool ended = false;
    out.clear();
    while (!ended && produced < cap) {
        if (produced == out.size())
            out.resize(qsizetype(std::min(cap, std::max(FirstChunk, produced * 2))));
        // What has arrived and at least one read more: a device that hands
        // over small pieces is not drained past what the stream needs (a
        // header's probe stops after a few of them).
        const qsizetype got = in.ensure(std::min<qsizetype>(in.available() + 1, DeviceReader::Chunk));
        if (!in.ok())
            return false;
        const uchar *next = in.begin();
        size_t avail = size_t(got);
        uchar *o = reinterpret_cast<uchar *>(out.data()) + produced;
        size_t room = size_t(out.size() - produced);
        const size_t before = avail + room;
        const Step step = decoder->run(next, avail, o, room);
        in.consumeTo(next);
        produced = o - reinterpret_cast<uchar *>(out.data());
        if (step == Step::Fault)
            return false;
        ended = step == Step::End;
        // No input left and none taken: the stream was cut short.
        if (!ended && avail + room == before)
            return false;
        // Whatever is not an XCF document is not decompressed further.
        if (std::memcmp(out.constData(), Tag, size_t(std::min(produced, TagSize))) != 0)
            return false;
    }
    out.truncate(qsizetype(produced));
    if (produced < TagSize || (want > limit && produced > limit))
        return false;
    return true;
}

} // namespace pixo::xcf
