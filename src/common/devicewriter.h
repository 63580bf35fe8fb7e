// The one way the Pixo writers write their device.
#pragma once

#include <QIODevice>
#include <QtEndian>

#include <memory>

namespace pixo {

// Buffers what a writer produces and hands it to the device in large pieces.
// The first failure sticks: a short or failed device write makes every later
// call a no-op and flush() false, so an encoder writes field by field and
// checks once at the end. Nothing reaches the device after a failure.
class DeviceWriter
{
public:
    enum ByteOrder { BigEndian, LittleEndian };

    static constexpr qsizetype Chunk = 64 * 1024;

    explicit DeviceWriter(QIODevice *device, ByteOrder order = BigEndian);
    DeviceWriter(const DeviceWriter &) = delete;
    DeviceWriter &operator=(const DeviceWriter &) = delete;
    // Does not flush: a writer says when it is done, and learns whether it worked.
    ~DeviceWriter();

    void setByteOrder(ByteOrder order) { m_order = order; }
    bool ok() const { return m_ok; }
    // Bytes accepted so far, flushed or not.
    qint64 pos() const { return m_written + m_size; }

    bool write(const void *data, qint64 n);
    void u8(quint8 v)
    {
        if (m_size == Chunk && !drain())
            return;
        m_buffer[size_t(m_size++)] = v;
    }
    void u16(quint16 v) { value(v); }
    void u32(quint32 v) { value(v); }
    void u64(quint64 v) { value(v); }
    void i16(qint16 v) { value(quint16(v)); }
    void i32(qint32 v) { value(quint32(v)); }
    void f32(float v);
    void fill(uchar byte, qint64 n);

    // Room for n (at most Chunk) bytes that an encoder fills in place, then
    // commits with advance(); null once the writer has failed.
    uchar *space(qsizetype n);
    void advance(qsizetype used) { m_size += used; }

    // Hands everything buffered to the device; true when every byte written so
    // far has reached it.
    bool flush();

    // Going back, for formats whose sizes precede the data they count: only on
    // a device that seeks and can be cut to its new end (a file or a buffer).
    // patch() overwrites bytes already written and leaves the position at the
    // end; rewind() writes on from an earlier position; truncate() flushes and
    // ends the device where the writing ended.
    bool canRewrite() const;
    bool patch(qint64 at, const void *data, qint64 n);
    bool rewind(qint64 at);
    bool truncate();

private:
    template<typename T>
    void value(T v)
    {
        uchar bytes[sizeof(T)];
        if (m_order == BigEndian)
            qToBigEndian(v, bytes);
        else
            qToLittleEndian(v, bytes);
        write(bytes, sizeof(T));
    }
    bool drain();
    bool deviceWrite(const uchar *data, qint64 n);

    QIODevice *m_device;
    ByteOrder m_order;
    std::unique_ptr<uchar[]> m_buffer;
    qsizetype m_size = 0;
    qint64 m_written = 0;
    qint64 m_start = 0; // the device's position when the writing began
    bool m_ok = true;
};

} // namespace pixo
