/*
 * Reads a QIODevice through a buffered window, with offsets counted from where a seekable device
 * stood at construction. The window holds m_size bytes starting at offset m_windowOffset, and
 * m_pos marks the first unconsumed one, so the device normally stands ahead of the reader, at the
 * window's end. refill tops the window up through deviceRead, while large reads and readToEnd use
 * up the window and then fetch straight into their destination. Failures are kept in m_status, and
 * m_deviceEnded stops further fetching until a seek outside the window or giveBack clears it.
 */
#include "devicereader.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace pixo {

DeviceReader::DeviceReader(QIODevice *device, ByteOrder order)
    : m_device(device)
    , m_order(order)
    , m_sequential(device->isSequential())
    , m_start(m_sequential ? 0 : device->pos())
{
}

DeviceReader::~DeviceReader() = default;

qint64 DeviceReader::size() const
{
    if (m_sequential)
        return -1;
    const qint64 size = std::max<qint64>(m_device->size() - m_start, 0);
    return m_limit < 0 ? size : std::min(size, m_limit);
}

// The first failure stays: a DeviceError after Truncated still reads as Truncated.
void DeviceReader::fail(Status status)
{
    if (m_status == Ok)
        m_status = status;
}

void DeviceReader::clearTruncation()
{
    if (m_status == Truncated)
        m_status = Ok;
}

// Moves the unread bytes to the front of a new buffer, so capacity must be at least their count.
// When allocation fails the old window is left as it was.
bool DeviceReader::grow(qsizetype capacity)
{
    auto buffer = std::unique_ptr<uchar[]>(new (std::nothrow) uchar[size_t(capacity)]);
    if (!buffer)
        return false;
    if (m_size > m_pos)
        std::memcpy(buffer.get(), m_buffer.get() + m_pos, size_t(m_size - m_pos));
    m_windowOffset += m_pos;
    m_size -= m_pos;
    m_pos = 0;
    m_buffer = std::move(buffer);
    m_capacity = capacity;
    return true;
}

// Another reader of the same device may have moved it.
bool DeviceReader::deviceAtWindowEnd()
{
    // Once the end is marked nothing more is fetched, so the position no longer matters.
    if (m_sequential || m_deviceEnded)
        return true;
    const qint64 next = m_start + m_windowOffset + m_size;
    if (m_device->pos() == next || m_device->seek(next))
        return true;
    fail(DeviceError);
    return false;
}

// Qt's sequential devices answer -1 once their data is over (a finished
// QProcess, a closed socket): that is the end of the data, not a fault. On a
// device that seeks, -1 is an error. Marks the end; -1 only on an error.
qint64 DeviceReader::deviceRead(uchar *out, qint64 n)
{
    // A negative limit means none. With a limit of 100 and a window ending at 90, a request for 64
    // is cut to 10 and the next one reports the end. This holds only if callers add each result to
    // m_size or m_windowOffset before calling again.
    if (m_limit >= 0) {
        // The device stands at the end of the window.
        const qint64 room = m_limit - (m_windowOffset + m_size);
        if (room <= 0) {
            m_deviceEnded = true;
            return 0;
        }
        n = std::min(n, room);
    }
    const qint64 got = m_device->read(reinterpret_cast<char *>(out), n);
    if (got > 0)
        return got;
    if (got < 0 && !m_sequential) {
        fail(DeviceError);
        return -1;
    }
    m_deviceEnded = true;
    return 0;
}

bool DeviceReader::readToEnd(QByteArray *out, qint64 limit)
{
    // The result stays empty unless the whole rest of the data fits, as bytes are gathered in a
    // local array and moved out last.
    out->clear();
    if (m_status == DeviceError)
        return false;
    // A quarter of the range leaves room for the sums and the doubling below without overflow.
    limit = std::min<qint64>(limit, std::numeric_limits<qsizetype>::max() / 4);
    QByteArray bytes(available(), Qt::Uninitialized);
    if (available() > 0)
        std::memcpy(bytes.data(), begin(), size_t(available()));
    // The window's bytes are copied by now, so the offset moves past them; deviceAtWindowEnd works
    // out its position from it.
    m_windowOffset += m_size;
    m_pos = m_size = 0;
    if (!deviceAtWindowEnd())
        return false;
    while (!m_deviceEnded) {
        if (bytes.size() > limit) {
            fail(TooLarge);
            return false;
        }
        // Grows with what has arrived: twice the bytes so far at most.
        const qsizetype have = bytes.size();
        // With exactly limit bytes held, room is still at least 1, so the next read either meets
        // the end and succeeds or brings the byte that proves the data too large.
        const qsizetype room = std::max(Chunk, std::min<qsizetype>(have, limit + 1 - have));
        bytes.resize(have + room);
        const qint64 got = deviceRead(reinterpret_cast<uchar *>(bytes.data()) + have, room);
        if (got < 0)
            return false;
        bytes.resize(have + got);
        m_windowOffset += got;
    }
    // Covers the case where the loop never ran: the device had ended with more than limit bytes
    // already in the window.
    if (bytes.size() > limit) {
        fail(TooLarge);
        return false;
    }
    *out = std::move(bytes);
    return true;
}

qsizetype DeviceReader::refill(qsizetype n)
{
    if (m_status == DeviceError)
        return available();
    // Keep what is unconsumed at the front.
    if (m_pos > 0) {
        // The ranges may overlap, hence memmove. Offset and indices shift together, so the stream
        // position is unchanged, but pointers taken from begin() earlier no longer match.
        std::memmove(m_buffer.get(), m_buffer.get() + m_pos, size_t(m_size - m_pos));
        m_windowOffset += m_pos;
        m_size -= m_pos;
        m_pos = 0;
    }
    if (!deviceAtWindowEnd())
        return available();
    while (m_size < n && !m_deviceEnded) {
        // On an empty reader a request for 10 chunks allocates 1, 2, 4, 8 and then 10 chunks, each
        // step only once the last is full.
        if (m_size == m_capacity) {
            // At most twice what has arrived, so a large request costs memory
            // only as its bytes come in.
            qsizetype wanted = std::min(std::max(n, Chunk), std::max(Chunk, 2 * m_capacity));
            if (m_limit >= 0)
                wanted = qsizetype(std::clamp<qint64>(m_limit - m_windowOffset, m_size + 1, wanted));
            if (!grow(wanted)) {
                fail(DeviceError);
                break;
            }
        }
        // Asks for all the free space rather than just n, so later small reads find their bytes in
        // the window.
        const qint64 got = deviceRead(m_buffer.get() + m_size, m_capacity - m_size);
        if (got < 0)
            break;
        m_size += got;
    }
    return std::min(n, available());
}

bool DeviceReader::read(void *out, qint64 n)
{
    if (n <= 0)
        return n == 0 && m_status == Ok;
    auto *dst = static_cast<uchar *>(out);
    qint64 done = std::min<qint64>(n, available());
    if (done > 0) // the window may not exist yet
        std::memcpy(dst, begin(), size_t(done));
    m_pos += done;
    if (done == n)
        return true;
    if (n - done >= Chunk && m_status == Ok) {
        // A large block goes straight from the device into place.
        if (!deviceAtWindowEnd())
            return false;
        // Everything available was copied out above, so dropping the window loses nothing.
        m_windowOffset += m_size;
        m_pos = m_size = 0;
        while (done < n && !m_deviceEnded) {
            const qint64 got = deviceRead(dst + done, n - done);
            if (got < 0)
                return false;
            done += got;
            m_windowOffset += got;
        }
        if (done < n) {
            fail(Truncated);
            return false;
        }
        return true;
    }
    const qsizetype rest = qsizetype(n - done);
    const qsizetype got = ensure(rest);
    if (got > 0)
        std::memcpy(dst + done, begin(), size_t(got));
    m_pos += got;
    // The bytes that did arrive are in out and count as consumed.
    if (got < rest) {
        fail(Truncated);
        return false;
    }
    return true;
}

// Appends at most a chunk at a time, so a length larger than the data costs only what arrives. A
// short result comes with a failure status; n of 0 or less gives an empty array and no failure.
QByteArray DeviceReader::readBytes(qint64 n)
{
    QByteArray bytes;
    qint64 done = 0;
    while (done < n) {
        const qsizetype want = qsizetype(std::min<qint64>(n - done, Chunk));
        const qsizetype got = ensure(want);
        if (got == 0) {
            fail(Truncated);
            break;
        }
        bytes.append(reinterpret_cast<const char *>(begin()), got);
        m_pos += got;
        done += got;
    }
    return bytes;
}

bool DeviceReader::skip(qint64 n)
{
    if (n < 0) {
        fail(DeviceError);
        return false;
    }
    if (n <= available()) {
        m_pos += qsizetype(n);
        return true;
    }
    // Past the end, seek fails and leaves the position alone, whereas the sequential loop below
    // has consumed what there was.
    if (!m_sequential)
        return seek(pos() + n);
    while (n > 0) {
        const qsizetype got = ensure(qsizetype(std::min<qint64>(n, Chunk)));
        if (got == 0) {
            fail(Truncated);
            return false;
        }
        m_pos += got;
        n -= got;
    }
    return true;
}

bool DeviceReader::seek(qint64 offset)
{
    if (m_status == DeviceError)
        return false;
    // The window's end counts as inside, since the device can carry on from there. Going back
    // within the window works on sequential devices too.
    if (offset >= m_windowOffset && offset <= m_windowOffset + m_size) {
        m_pos = qsizetype(offset - m_windowOffset);
        return true;
    }
    if (m_sequential) {
        if (offset < pos()) {
            fail(DeviceError);
            return false;
        }
        // skip calls seek only on devices that seek, so the two cannot recurse endlessly.
        return skip(offset - pos());
    }
    if (offset < 0 || offset > size()) {
        fail(Truncated);
        return false;
    }
    if (!m_device->seek(m_start + offset)) {
        fail(DeviceError);
        return false;
    }
    m_windowOffset = offset;
    m_pos = m_size = 0;
    // An end met earlier says nothing about the new position.
    m_deviceEnded = false;
    return true;
}

int DeviceReader::getByteSlow()
{
    if (ensure(1) > 0)
        return m_buffer[size_t(m_pos++)];
    fail(Truncated);
    return -1;
}

// A failed read gives 0, the same as a real zero byte; only the status tells them apart.
quint8 DeviceReader::u8()
{
    const int b = getByte();
    return b < 0 ? 0 : quint8(b);
}

float DeviceReader::f32()
{
    // Reinterprets the bits rather than converting the number: 0x3F800000 becomes 1.0.
    return std::bit_cast<float>(u32());
}

bool DeviceReader::giveBack()
{
    bool ok = true;
    if (m_sequential) {
        // Last byte first, because ungetChar puts each one in front: unread A, B, C go back as C,
        // B, A and are read again as A, B, C.
        for (qsizetype i = m_size - 1; i >= m_pos; --i)
            m_device->ungetChar(char(m_buffer[size_t(i)]));
    } else if (m_size > m_pos) {
        ok = m_device->seek(m_start + pos());
    }
    // Must come before m_pos is cleared, since pos() depends on it.
    m_windowOffset = pos();
    m_pos = m_size = 0;
    m_deviceEnded = false;
    return ok;
}

QByteArray peekBytes(QIODevice *device, qint64 n)
{
    QByteArray bytes;
    // The callback returns true even when readBytes falls short, so a device with fewer than n
    // bytes gives what it has.
    peekRecord(device, n, DeviceReader::BigEndian, [&](DeviceReader &in) {
        bytes = in.readBytes(n);
        return true;
    });
    return bytes;
}

} // namespace pixo
