// Helpers of the plug-in tests: they reach the plug-ins only through Qt's loader.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QPluginLoader>
#include <QTest>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pixotest {

// The factory object of one of our plug-ins, from the plug-in folder Qt searches.
inline QImageIOPlugin *loadPlugin(const QString &name)
{
    for (const QString &path : QCoreApplication::libraryPaths()) {
        const QString file = path + QStringLiteral("/imageformats/libpixo_") + name + QStringLiteral(".so");
        if (!QFile::exists(file))
            continue;
        QPluginLoader loader(file);
        if (auto *plugin = qobject_cast<QImageIOPlugin *>(loader.instance()))
            return plugin;
    }
    return nullptr;
}

// A pipe-like device: no seeking, the data handed out once, in pieces of at
// most `piece` bytes, then `zeros` zero bytes made as they are read (-1: zeros
// for ever, as `cat file /dev/zero`; a reader must stop on its own). At its
// end it answers -1, as a finished QProcess or a closed socket does (Qt reads
// past the end of a stream as -1); `end` = 0 gives a pipe whose writer is
// still there. Open it like a QBuffer.
class SequentialDevice : public QIODevice
{
public:
    explicit SequentialDevice(const QByteArray &data, qint64 piece = 1 << 30, qint64 end = -1, qint64 zeros = 0)
        : m_data(data)
        , m_piece(piece)
        , m_end(end)
        , m_zeros(zeros)
    {
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return std::max<qint64>(m_data.size() - m_pos, 0) + QIODevice::bytesAvailable();
    }
    // The bytes handed over so far, zeros included.
    qint64 handedOver() const { return m_pos; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 n = std::min(maxSize, m_piece);
        if (m_zeros >= 0)
            n = std::min(n, m_data.size() + m_zeros - m_pos);
        if (n <= 0)
            return maxSize > 0 ? m_end : 0;
        const qint64 fromData = std::clamp<qint64>(m_data.size() - m_pos, 0, n);
        if (fromData > 0)
            std::memcpy(data, m_data.constData() + m_pos, size_t(fromData));
        std::memset(data + fromData, 0, size_t(n - fromData));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_piece;
    qint64 m_end;
    qint64 m_zeros;
    qint64 m_pos = 0;
};

// Endless zeros for SequentialDevice.
constexpr qint64 EndlessZeros = -1;

// Takes the first `accept` bytes written, then answers every write with
// `then`: -1 for an error, 0 for a device that takes nothing more.
class LimitedWriteDevice : public QIODevice
{
public:
    explicit LimitedWriteDevice(qint64 accept, qint64 then = -1)
        : m_left(accept)
        , m_then(then)
    {
    }
    qint64 taken = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 len) override
    {
        if (m_left == 0)
            return m_then;
        const qint64 n = std::min(len, m_left);
        m_left -= n;
        taken += n;
        return n;
    }

private:
    qint64 m_left;
    qint64 m_then;
};

// The devices of the capabilities rule's device branch.
enum CapabilityDevice { NoDevice, ClosedDevice, WriteOnlyDevice, OwnData, ForeignData, ReadWriteOwnData };

// Adds the columns "format", "device" and "expected" and the rows that every
// plug-in shares: with an empty name the factory asks about the device.
inline void addCapabilityColumns()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("device");
    QTest::addColumn<int>("expected");
}

inline void addDeviceCapabilityRows(bool writes)
{
    const int read = QImageIOPlugin::CanRead;
    const int write = writes ? int(QImageIOPlugin::CanWrite) : 0;
    QTest::newRow("no device") << QByteArray() << int(NoDevice) << 0;
    QTest::newRow("closed device") << QByteArray() << int(ClosedDevice) << 0;
    QTest::newRow("write-only device") << QByteArray() << int(WriteOnlyDevice) << write;
    QTest::newRow("own data") << QByteArray() << int(OwnData) << read;
    QTest::newRow("foreign data") << QByteArray() << int(ForeignData) << 0;
    QTest::newRow("read-write own data") << QByteArray() << int(ReadWriteOwnData) << (read | write);
}

// Checks one row against the plug-in's factory: the answer, a device left
// where it was, and a handler made for an empty name that takes the name
// canReadName once its probe accepts the data.
inline void checkCapabilities(const QString &plugin, const QByteArray &own, const QByteArray &foreign,
                              const QByteArray &canReadName)
{
    QFETCH(QByteArray, format);
    QFETCH(int, device);
    QFETCH(int, expected);

    QImageIOPlugin *factory = loadPlugin(plugin);
    QVERIFY(factory);
    QTest::failOnWarning(); // the factory answers silently, with or without a device
    QByteArray data = device == ForeignData ? foreign : own;
    QBuffer buffer(&data);
    if (device == WriteOnlyDevice)
        buffer.open(QIODevice::WriteOnly);
    else if (device == OwnData || device == ForeignData)
        buffer.open(QIODevice::ReadOnly);
    else if (device == ReadWriteOwnData)
        buffer.open(QIODevice::ReadWrite);
    QCOMPARE(int(factory->capabilities(device == NoDevice ? nullptr : &buffer, format)), expected);
    if (buffer.isOpen())
        QCOMPARE(buffer.pos(), 0);

    if (device == OwnData) {
        std::unique_ptr<QImageIOHandler> handler(factory->create(&buffer, QByteArray()));
        QVERIFY(handler->canRead());
        QCOMPARE(handler->format(), canReadName);
        QCOMPARE(buffer.pos(), 0);
    }
}

// Checks one row of "data", "size" and "format" (an invalid size for data the
// reader must refuse) for a plug-in whose options are Size and ImageFormat (and
// CompressionRatio where its writer has that choice): the answers before read()
// leave the device where it was, and hold after it.
inline void checkSizeAndFormatOptions(const char *plugin, bool compressionRatio = false)
{
    QFETCH(QByteArray, data);
    QFETCH(QSize, size);
    QFETCH(QImage::Format, format);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, plugin);
    QVERIFY(reader.supportsOption(QImageIOHandler::Size));
    QVERIFY(reader.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!reader.supportsOption(QImageIOHandler::Gamma));
    QCOMPARE(reader.supportsOption(QImageIOHandler::CompressionRatio), compressionRatio);
    QCOMPARE(reader.size(), size);
    QCOMPARE(reader.imageFormat(), format);
    QCOMPARE(buffer.pos(), 0);

    const QImage image = reader.read();
    QCOMPARE(image.isNull(), !size.isValid());
    if (size.isValid()) {
        QCOMPARE(image.size(), size);
        QCOMPARE(image.format(), format);
        QCOMPARE(reader.size(), size);
        QCOMPARE(reader.imageFormat(), format);
    }
}

inline QImage readImage(const QByteArray &bytes, const char *format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    return reader.read();
}

inline QByteArray writeImage(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image))
        return QByteArray();
    return bytes;
}

// Largest difference of any channel (alpha included) between two images of the
// same size, compared as ARGB32; 256 when the sizes differ or one is null.
inline int maxChannelDifference(const QImage &a, const QImage &b)
{
    if (a.isNull() || b.isNull() || a.size() != b.size())
        return 256;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            for (int shift = 0; shift < 32; shift += 8)
                worst = std::max(worst, std::abs(int((p[col] >> shift) & 0xFF) - int((q[col] >> shift) & 0xFF)));
        }
    }
    return worst;
}

// Largest difference of any channel between two images compared at 16 bits;
// 65536 when the sizes differ or one is null.
inline int maxDifference16(const QImage &a, const QImage &b)
{
    if (a.isNull() || b.isNull() || a.size() != b.size())
        return 65536;
    const QImage x = a.convertToFormat(QImage::Format_RGBA64);
    const QImage y = b.convertToFormat(QImage::Format_RGBA64);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const quint16 *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const quint16 *>(y.constScanLine(row));
        for (int i = 0; i < x.width() * 4; ++i)
            worst = std::max(worst, std::abs(int(p[i]) - int(q[i])));
    }
    return worst;
}

// Mean difference per channel at 8 bits: the measure for lossy results; 256
// when the sizes differ or one is null.
inline double meanDifference(const QImage &a, const QImage &b)
{
    if (a.isNull() || b.isNull() || a.size() != b.size())
        return 256;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar *p = x.constScanLine(row);
        const uchar *q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 4; ++i)
            sum += std::abs(int(p[i]) - int(q[i]));
    }
    return sum / (double(x.width()) * x.height() * 4);
}

// How a command ended: its exit code (-1 when it did not start, crashed or ran
// past its time) and what it wrote.
struct CommandResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The tests' environment without QT_PLUGIN_PATH: a command run in it must find
// its plug-ins itself.
inline QProcessEnvironment environmentWithoutPluginPath()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_PLUGIN_PATH"));
    return env;
}

// Runs a command, set up in `process` (environment, output file), to its end
// with `input` on its standard input; one still running after `timeout`
// milliseconds is killed, so that no test leaves it behind.
inline CommandResult runCommand(QProcess &process, const QString &program, const QStringList &args,
                                const QByteArray &input, int timeout)
{
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeout)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

// Runs ImageMagick's `magick` with args; its standard output, or a null array
// when it cannot be run or fails. Tests that cross-check with it need it installed.
inline QByteArray runMagick(const QStringList &args, const QByteArray &input = QByteArray())
{
    QProcess magick;
    const CommandResult result = runCommand(magick, QStringLiteral("magick"), args, input, 60000);
    return result.exitCode == 0 ? result.out : QByteArray();
}

// Decodes bytes of the given ImageMagick format (e.g. "tga") with ImageMagick,
// as 8-bit RGBA, into an ARGB32 image; null on failure.
inline QImage magickDecode(const QByteArray &bytes, const QString &format)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.") + format);
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QImage();
    file.close();
    const QByteArray png = runMagick({format + QLatin1Char(':') + in, QStringLiteral("-depth"), QStringLiteral("8"),
                                      QStringLiteral("PNG32:-")});
    return QImage::fromData(png, "png").convertToFormat(QImage::Format_ARGB32);
}

// Gradients with noise, deterministic.
inline QImage photoLike(int width, int height, bool alpha)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    quint32 seed = 7;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 28) - 8;
            image.setPixel(x, y, qRgba((x * 255 / width + noise) & 0xFF, (y * 255 / height) & 0xFF,
                                       (x * y + noise) & 0xFF, alpha ? (x * 7 + y) & 0xFF : 255));
        }
    }
    return image;
}

// Horizontal bands of flat colour: long runs, repeated colours.
inline QImage flatBands(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    const QRgb colors[] = {qRgb(255, 0, 0), qRgb(0, 0, 0), qRgb(12, 200, 40), qRgb(255, 0, 0)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, colors[(x / 97 + y) % 4]);
    return image;
}

// Peak resident memory in kB, with the peak first reset to the current size
// where the kernel allows it (/proc/self/clear_refs); ru_maxrss otherwise.
inline bool resetPeakMemory()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

inline qint64 peakMemoryKb()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Seeded random content that exercises every kind of packet an encoder has:
// runs (within and across rows), colours that come back (index hits), small
// and medium steps from the previous pixel, full random colours, and with
// alpha, fully transparent pixels with varied colour under them and steps of
// alpha alone. The same seed gives the same picture.
inline QImage randomPicture(int width, int height, quint32 seed, bool alpha)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    QRgb recent[8] = {};
    for (QRgb &c : recent)
        c = next() | (alpha ? 0 : 0xFF000000u);
    QRgb px = 0xFF000000u;
    int run = 0;
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            if (run > 0) {
                --run;
            } else {
                const quint32 r = next();
                const int step = int(r >> 8 & 0x3F) - 32;
                switch (r % 8) {
                case 0: run = int(r >> 16 & 0x7F); break; // long runs, across rows too
                case 1: px = recent[r >> 4 & 7]; break;
                case 2: px = qRgba(qRed(px) + (int(r >> 8 & 3) - 2), qGreen(px) + (int(r >> 10 & 3) - 2),
                                   qBlue(px) + (int(r >> 12 & 3) - 2), qAlpha(px)); break;
                case 3: px = qRgba(qRed(px) + step + int(r >> 16 & 7) - 4, qGreen(px) + step,
                                   qBlue(px) + step + int(r >> 20 & 7) - 4, qAlpha(px)); break;
                case 4: px = alpha ? qRgba(qRed(r), qGreen(r), qBlue(r), 0) : next(); break;
                case 5: px = alpha ? qRgba(qRed(px), qGreen(px), qBlue(px), int(r >> 24)) : next(); break;
                default: px = next(); break;
                }
                if (!alpha)
                    px |= 0xFF000000u;
                recent[r >> 28 & 7] = px;
            }
            row[x] = px;
        }
    }
    return image;
}

} // namespace pixotest

