/*
 * Gathers small writes in one buffer and passes them on in order: write(), fill() and space()
 * drain it when the next bytes do not fit, and deviceWrite() repeats until the device has taken
 * everything or refuses, which clears m_ok for good.
 */
#include "devicewriter.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pixo {

DeviceWriter::DeviceWriter(QIODevice *device, ByteOrder order)
    : m_device(device)
    , m_order(order)
    , m_buffer(new uchar[Chunk])
{
    m_ok = device && device->isWritable();
}

DeviceWriter::~DeviceWriter() = default;

// A device may take fewer bytes than offered; what it refuses is a failure.
bool DeviceWriter::deviceWrite(const uchar *data, qint64 n)
{
    qint64 done = 0;
    while (m_ok && done < n) {
        const qint64 got = m_device->write(reinterpret_cast<const char *>(data) + done, n - done);
        if (got <= 0)
            m_ok = false;
        else
            done += got;
    }
    m_written += done;
    return m_ok;
}

bool DeviceWriter::drain()
{
    const qsizetype n = m_size;
    // deviceWrite() moves the count into m_written, so leaving m_size set would make pos() count
    // these bytes twice.
    m_size = 0;
    return deviceWrite(m_buffer.get(), n);
}

bool DeviceWriter::write(const void *data, qint64 n)
{
    // A negative n returns false but leaves m_ok as it was.
    if (!m_ok || n <= 0)
        return m_ok && n == 0;
    const auto *src = static_cast<const uchar *>(data);
    if (m_size + n <= Chunk) {
        std::memcpy(m_buffer.get() + m_size, src, size_t(n));
        m_size += qsizetype(n);
        return true;
    }
    if (!drain())
        return false;
    // The buffer is empty here, so a large block can skip it without overtaking earlier bytes.
    if (n >= Chunk)
        return deviceWrite(src, n);
    std::memcpy(m_buffer.get(), src, size_t(n));
    m_size = qsizetype(n);
    return true;
}

void DeviceWriter::f32(float v)
{
    value(std::bit_cast<quint32>(v));
}

void DeviceWriter::fill(uchar byte, qint64 n)
{
    while (m_ok && n > 0) {
        if (m_size == Chunk && !drain())
            return;
        // With 65000 bytes buffered, a fill of 1000 sets 536, drains, then sets the other 464.
        const qsizetype part = qsizetype(std::min<qint64>(n, Chunk - m_size));
        std::memset(m_buffer.get() + m_size, byte, size_t(part));
        m_size += part;
        n -= part;
    }
}

uchar *DeviceWriter::space(qsizetype n)
{
    if (!m_ok || n > Chunk)
        return nullptr;
    if (Chunk - m_size < n && !drain())
        return nullptr;
    return m_buffer.get() + m_size;
}

bool DeviceWriter::flush()
{
    if (m_ok && m_size > 0)
        drain();
    return m_ok;
}

} // namespace pixo
