// The one way the Pixo readers read their device.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QtEndian>

#include <cstring>
#include <memory>

namespace pixo {

// Reads a device from where it stood when the reader was made: positions count
// from there. Data that a sequential device hands over in pieces is gathered
// until a request is met or the data ends. Bytes are read ahead into a window
// that grows only with data that has actually arrived (never from a header
// field alone), so a hostile size costs nothing until the bytes are there.
// Running out of data (Truncated) is told apart from a failing device
// (DeviceError); the first fault sticks, so a record can be read field by field
// and checked once at the end.
//
// Hot loops may work on [begin(), end()) after ensure(n): those bytes are present.
// Several readers may share a device that seeks (one per channel plane, say):
// each puts the device where it needs it before it reads.
class DeviceReader
{
public:
    enum Status { Ok, Truncated, DeviceError, TooLarge };
    enum ByteOrder { BigEndian, LittleEndian };

    // Read-ahead of a refill; a request for more grows the window as the bytes arrive.
    static constexpr qsizetype Chunk = 64 * 1024;

    explicit DeviceReader(QIODevice *device, ByteOrder order = BigEndian);
    DeviceReader(const DeviceReader &) = delete;
    DeviceReader &operator=(const DeviceReader &) = delete;
    ~DeviceReader();

    QIODevice *device() const { return m_device; }
    bool isSequential() const { return m_sequential; }
    void setByteOrder(ByteOrder order) { m_order = order; }
    // Reads no byte past this many from the start, as if the data ended there
    // (a probe's fixed prefix).
    void setReadLimit(qint64 bytes) { m_limit = bytes; }

    // Position of the next unconsumed byte, from where the reader started.
    qint64 pos() const { return m_windowOffset + m_pos; }
    // Bytes from the start to the end of the device; -1 on a sequential device,
    // whose size() tells only what happens to be buffered.
    qint64 size() const;

    Status status() const { return m_status; }
    bool ok() const { return m_status == Ok; }
    // Clears a Truncated status, for formats whose data may legitimately end early.
    void clearTruncation();

    // Makes at least n bytes available after pos(), reading as needed; returns
    // how many are: fewer only at the end of the data, which leaves the status
    // alone (the caller decides whether that is a fault), or on a device error.
    qsizetype ensure(qsizetype n) { return m_size - m_pos >= n ? n : refill(n); }
    bool atEnd() { return ensure(1) == 0; }

    const uchar *begin() const { return m_buffer.get() + m_pos; }
    const uchar *end() const { return m_buffer.get() + m_size; }
    qsizetype available() const { return m_size - m_pos; }
    void consumeTo(const uchar *p) { m_pos = p - m_buffer.get(); }
    void consume(qsizetype n) { m_pos += n; }

    // Exactly n bytes or false (Truncated or DeviceError set).
    bool read(void *out, qint64 n);
    // Up to n bytes; fewer at the end of the data (the status tells why).
    QByteArray readBytes(qint64 n);
    bool skip(qint64 n);
    // To a position from the start. A sequential device moves only forward,
    // or back within the window.
    bool seek(qint64 offset);
    // The next byte, or -1 at the end of the data (the status is set).
    int getByte() { return m_pos < m_size ? m_buffer[size_t(m_pos++)] : getByteSlow(); }

    // Integers in the reader's byte order; 0 once the status is not Ok.
    quint8 u8();
    quint16 u16() { return value<quint16>(); }
    quint32 u32() { return value<quint32>(); }
    quint64 u64() { return value<quint64>(); }
    qint16 i16() { return qint16(u16()); }
    qint32 i32() { return qint32(u32()); }
    float f32();

    // Everything from pos() to the end of the data, for codecs that need the
    // whole file at once. More than limit bytes fails (TooLarge) after reading
    // at most about a chunk past it; memory grows only as the bytes arrive.
    bool readToEnd(QByteArray *out, qint64 limit);

    // Hands the bytes read ahead but not consumed back to the device, so that it
    // stands right after what the format used; the reader is empty afterwards.
    bool giveBack();

private:
    template<typename T>
    T value()
    {
        uchar bytes[sizeof(T)];
        if (!read(bytes, sizeof(T)))
            return 0;
        return m_order == BigEndian ? qFromBigEndian<T>(bytes) : qFromLittleEndian<T>(bytes);
    }
    qsizetype refill(qsizetype n);
    qint64 deviceRead(uchar *out, qint64 n);
    int getByteSlow();
    bool grow(qsizetype capacity);
    bool deviceAtWindowEnd();
    void fail(Status status);

    QIODevice *m_device;
    ByteOrder m_order;
    bool m_sequential;
    qint64 m_start;        // device position where the reader began (random access)
    qint64 m_windowOffset = 0; // position of m_buffer[0], from the start
    std::unique_ptr<uchar[]> m_buffer;
    qsizetype m_capacity = 0;
    qsizetype m_pos = 0;
    qsizetype m_size = 0;
    Status m_status = Ok;
    bool m_deviceEnded = false;
    qint64 m_limit = -1; // no limit
};

// Parses a record at the device's position without consuming it, the one way
// the probes and the options look at a header: parse reads through a reader
// inside a transaction that is then rolled back, and gets at most limit bytes,
// so a probe costs a fixed prefix whatever the data. Pieces of a sequential
// device are gathered up to the limit. False when the device is not readable
// or parse says so.
template<typename Parse>
bool peekRecord(QIODevice *device, qint64 limit, DeviceReader::ByteOrder order, Parse &&parse)
{
    if (!device || !device->isReadable())
        return false;
    device->startTransaction();
    bool ok;
    {
        DeviceReader in(device, order);
        in.setReadLimit(limit);
        ok = parse(in);
    }
    device->rollbackTransaction();
    return ok;
}

// Up to n bytes at the device's position, left unconsumed (fewer at the end of the data).
QByteArray peekBytes(QIODevice *device, qint64 n);

} // namespace pixo
