/*
 * Gathers small writes in one buffer and passes them to the device when room runs out or on
 * flush(). m_written counts what the device took and m_size what still waits, so buffer byte 0
 * sits at position m_written. patch() relies on that split, and going back adds m_start to reach
 * device positions.
 */
#include "devicewriter.h"

#include <QBuffer>
#include <QFileDevice>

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
    if (m_ok && !device->isSequential())
        m_start = device->pos();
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
    // m_size is cleared first because deviceWrite() adds the same bytes to m_written; pos() would
    // otherwise count them twice.
    const qsizetype n = m_size;
    m_size = 0;
    return deviceWrite(m_buffer.get(), n);
}

bool DeviceWriter::write(const void *data, qint64 n)
{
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
    // The buffer is empty here, so a block of Chunk bytes or more goes straight to the device,
    // still in order. With 65530 bytes waiting, 10 more drain those first and leave m_size at 10.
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

bool DeviceWriter::canRewrite() const
{
    // A device opened to append writes at its end wherever it was asked to.
    return m_ok && !m_device->isSequential() && !(m_device->openMode() & QIODevice::Append)
        && (qobject_cast<QBuffer *>(m_device) || qobject_cast<QFileDevice *>(m_device));
}

bool DeviceWriter::patch(qint64 at, const void *data, qint64 n)
{
    if (!m_ok || at < 0 || n < 0 || at + n > pos())
        return false;
    const auto *src = static_cast<const uchar *>(data);
    // What is still buffered changes in place; the rest on the device.
    if (at + n > m_written) {
        // Splits a patch that straddles the boundary: with m_written 65536, four bytes at 65534
        // give from = 65536, so the last two land at buffer index 0 and n drops to 2.
        const qint64 from = std::max(at, m_written);
        std::memcpy(m_buffer.get() + (from - m_written), src + (from - at), size_t(at + n - from));
        n = from - at;
    }
    if (n == 0)
        return true;
    if (!canRewrite() || !m_device->seek(m_start + at)) {
        m_ok = false;
        return false;
    }
    // deviceWrite() counts the patched bytes as new, so the old count is put back, and the seek
    // returns the device to where the next drain appends.
    const qint64 end = m_written;
    deviceWrite(src, n);
    m_written = end;
    if (m_ok && !m_device->seek(m_start + end))
        m_ok = false;
    return m_ok;
}

bool DeviceWriter::rewind(qint64 at)
{
    // Flushing first empties the buffer, so m_written alone is the position and can simply be set
    // to at.
    if (!flush() || at < 0 || at > m_written || !canRewrite() || !m_device->seek(m_start + at)) {
        m_ok = false;
        return false;
    }
    m_written = at;
    return true;
}

bool DeviceWriter::truncate()
{
    if (!flush() || !canRewrite())
        return false;
    // After a rewind() and a shorter rewrite, old bytes remain past end; a longer device is cut, a
    // shorter one is not extended.
    const qint64 end = m_start + m_written;
    if (auto *buffer = qobject_cast<QBuffer *>(m_device)) {
        if (buffer->size() > end)
            buffer->buffer().resize(end);
    } else if (auto *file = qobject_cast<QFileDevice *>(m_device); file->size() > end && !file->resize(end)) {
        m_ok = false;
    }
    return m_ok;
}

} // namespace pixo
