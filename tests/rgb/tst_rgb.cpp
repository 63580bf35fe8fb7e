/*
 * Tests an image plugin for "rgb"/"sgi" files by building files byte by byte, reading them through
 * QImageReader, and comparing what QImageWriter produces. Helpers turn a set of header fields into
 * a 512-byte header and add sample rows, or offset and length tables with run-length packets.
 * Reading tests use a seekable buffer and often a sequential device too, and compare pixels or
 * 16-bit samples. Writing tests compare with hand-made bytes, with a plain second encoder kept
 * here, and with ImageMagick's decoding. Each test slot takes its rows from the slot of the same
 * name ending in _data, where there is one.
 */
#include "testutil.h"

#include <QBuffer>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QMap>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <memory>

using namespace pixotest;

namespace {

const QString DataDir = QStringLiteral(PIXO_TEST_DATA "/rgb/");

// Appends the high byte first, so 0x1234 becomes 0x12, 0x34 whatever the host's byte order. The
// casts to char keep the low eight bits.
void be16(QByteArray &out, quint16 v)
{
    out.append(char(v >> 8));
    out.append(char(v));
}

void be32(QByteArray &out, quint32 v)
{
    be16(out, quint16(v >> 16));
    be16(out, quint16(v));
}

// The header values the tests vary. The defaults describe an acceptable 1 x 1 verbatim file with
// one byte per channel, so a test changes just the field it is about. header() turns this into
// bytes and parseWritten() does the reverse.
struct Fields
{
    quint16 magic = 474;
    // 0 stores rows verbatim, 1 stores them run-length encoded behind two tables.
    quint8 storage = 0;
    // Bytes per channel value, not bits: 1 or 2. The probe rows expect 0 and 3 to be refused.
    quint8 bpc = 1;
    quint16 dimension = 3;
    quint16 xsize = 1;
    quint16 ysize = 1;
    // The number of channels. Together with ysize it gives the number of stored rows, because each
    // channel has its own rows.
    quint16 zsize = 1;
    quint32 pixmin = 0;
    quint32 pixmax = 255;
    quint32 colormap = 0;
};

// Lays the fields out at fixed offsets: 12 bytes up to zsize, pixmin at 12, pixmax at 16, four
// zero bytes at 20, 80 zero bytes at 24, colormap at 104, then 404 zero bytes. 108 + 404 = 512,
// and both the tables and verbatim samples start right there, so a change in any length moves
// everything behind it. parseWritten() reads from the same offsets.
QByteArray header(const Fields &f)
{
    QByteArray h;
    be16(h, f.magic);
    h.append(char(f.storage));
    h.append(char(f.bpc));
    be16(h, f.dimension);
    be16(h, f.xsize);
    be16(h, f.ysize);
    be16(h, f.zsize);
    be32(h, f.pixmin);
    be32(h, f.pixmax);
    be32(h, 0);
    h.append(QByteArray(80, '\0'));
    be32(h, f.colormap);
    h.append(QByteArray(404, '\0'));
    return h;
}

Fields verbatim(quint16 x, quint16 y, quint16 z, quint8 bpc = 1)
{
    Fields f;
    f.xsize = x;
    f.ysize = y;
    f.zsize = z;
    f.bpc = bpc;
    // A single channel is written as dimension 2, more channels as 3. The writer is held to the
    // same rule in writeFormats().
    f.dimension = z == 1 ? 2 : 3;
    return f;
}

Fields rle(quint16 x, quint16 y, quint16 z, quint8 bpc = 1)
{
    Fields f = verbatim(x, y, z, bpc);
    f.storage = 1;
    return f;
}

// A run-length file with the given tables (absolute offsets) followed by body.
QByteArray rleFile(const Fields &f, const QList<quint32> &starts, const QList<quint32> &lengths, const QByteArray &body)
{
    QByteArray file = header(f);
    for (quint32 v : starts)
        be32(file, v);
    for (quint32 v : lengths)
        be32(file, v);
    return file + body;
}

// A run-length file whose rows (in table order) follow the tables one after another.
QByteArray rleFile(const Fields &f, const QList<QByteArray> &rows)
{
    QList<quint32> starts, lengths;
    // Each row takes four bytes in the starts table and four in the lengths table. With one row
    // the body thus begins at 512 + 8 = 520, with four rows at 544.
    quint32 offset = 512 + quint32(rows.size()) * 8;
    QByteArray body;
    for (const QByteArray &row : rows) {
        starts.append(offset);
        lengths.append(quint32(row.size()));
        offset += quint32(row.size());
        body += row;
    }
    return rleFile(f, starts, lengths, body);
}

// A file that seeks: head, then fill bytes up to size, made up as they are read,
// so that a large file costs no memory.
class MadeUpFile : public QIODevice
{
public:
    MadeUpFile(const QByteArray &head, qint64 size, char fill)
        : m_head(head)
        , m_size(size)
        , m_fill(fill)
    {
    }
    qint64 size() const override { return m_size; }

protected:
    // Serves any position without stored data, working from pos() alone. A read of 100 bytes at
    // 500 with a 512-byte head copies 12 bytes of the head and fills the other 88.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 at = pos();
        const qint64 n = std::min(maxSize, m_size - at);
        // Leaving here at or past the end also keeps the range of the clamp below valid, as its
        // upper bound n must not be less than 0.
        if (n <= 0)
            return 0;
        // Past the head the difference is negative and becomes 0, so the copy is skipped and the
        // whole read is fill.
        const qint64 fromHead = std::clamp<qint64>(m_head.size() - at, 0, n);
        if (fromHead > 0)
            std::memcpy(data, m_head.constData() + at, size_t(fromHead));
        std::memset(data + fromHead, m_fill, size_t(n - fromHead));
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_head;
    qint64 m_size;
    char m_fill;
};

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The samples of an image's rows, 16 bits each, as its scan lines hold them.
QList<quint16> samples16(const QImage &image)
{
    QList<quint16> out;
    // Grayscale16 has one sample per pixel. Any other format is taken to have four 16-bit samples,
    // so an image with 8-bit channels must not be passed in.
    const int perPixel = image.format() == QImage::Format_Grayscale16 ? 1 : 4;
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const quint16 *>(image.constScanLine(y));
        // Takes width * perPixel samples and not the whole scan line, because QImage may pad lines
        // to a multiple of four bytes and the padding is undefined.
        out.append(QList<quint16>(row, row + image.width() * perPixel));
    }
    return out;
}

// Lists pixels from the top row down, left to right, which is the order of the expected lists in
// decodeRows_data(). The rows in the file itself run from the bottom up.
QList<QRgb> pixelsOf(const QImage &image)
{
    QList<QRgb> pixels;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            pixels.append(image.pixel(x, y));
    return pixels;
}

QImage readFrom(QIODevice *device)
{
    QImageReader reader(device, "rgb");
    return reader.read();
}

// Reads from a buffer, or from a device that cannot seek: the reader takes
// different paths through the file for the two.
bool readThrough(const QByteArray &data, bool sequential, QImage *image)
{
    QBuffer buffer;
    buffer.setData(data);
    SequentialDevice pipe(data, 100);
    // The two devices are different types, so one branch needs the cast to give the conditional a
    // common pointer type. Just the chosen device is opened.
    QIODevice *device = sequential ? static_cast<QIODevice *>(&pipe) : &buffer;
    device->open(QIODevice::ReadOnly);
    QImageReader reader(device, "rgb");
    return reader.read(image);
}

// The fields of a file we wrote, and its tables when it is run-length encoded.
struct Written
{
    Fields f;
    QList<quint32> starts;
    QList<quint32> lengths;
};

// The inverse of header() and rleFile(). It does not check the size: the file must hold 512 bytes,
// and with storage 1 the complete tables as well, so callers must pass the output of a successful
// write.
Written parseWritten(const QByteArray &file)
{
    Written w;
    const auto *p = reinterpret_cast<const uchar *>(file.constData());
    w.f.magic = qFromBigEndian<quint16>(p);
    w.f.storage = p[2];
    w.f.bpc = p[3];
    w.f.dimension = qFromBigEndian<quint16>(p + 4);
    w.f.xsize = qFromBigEndian<quint16>(p + 6);
    w.f.ysize = qFromBigEndian<quint16>(p + 8);
    w.f.zsize = qFromBigEndian<quint16>(p + 10);
    w.f.pixmin = qFromBigEndian<quint32>(p + 12);
    w.f.pixmax = qFromBigEndian<quint32>(p + 16);
    w.f.colormap = qFromBigEndian<quint32>(p + 104);
    if (w.f.storage == 1) {
        // One entry for each row of each channel. The lengths table follows the starts table, so
        // the length of row i is 4 * (entries + i) bytes past the header.
        const qsizetype entries = qsizetype(w.f.zsize) * w.f.ysize;
        for (qsizetype i = 0; i < entries; ++i) {
            w.starts.append(qFromBigEndian<quint32>(p + 512 + 4 * i));
            w.lengths.append(qFromBigEndian<quint32>(p + 512 + 4 * (entries + i)));
        }
    }
    return w;
}

// The writer as its format describes it, step by step and without shortcuts:
// each channel row encoded, rows mapped by their encoded bytes in file order.
QByteArray describedRow(const QByteArray &row)
{
    QByteArray out;
    const qsizetype n = row.size();
    qsizetype i = 0;
    while (i < n) {
        // Fewer than three remaining bytes are never copied and go straight to the repeat packets
        // below.
        if (n - i >= 3) {
            qsizetype end = i;
            // Stops at the first place where three equal bytes begin. Two equal bytes do not end a
            // copy.
            while (end + 2 < n && !(row[end] == row[end + 1] && row[end] == row[end + 2]))
                ++end;
            // No triple was found up to the end, so the copy stops two bytes short and the last
            // two bytes become repeat packets: one packet of 2 if they are equal, otherwise two
            // packets of 1.
            if (end + 2 >= n)
                end = n - 2;
            while (i < end) {
                // A copy longer than 126 bytes is split, so 130 bytes give packets of 126 and 4.
                // If a triple starts right at i, end equals i and no copy is written.
                const qsizetype len = std::min<qsizetype>(end - i, 126);
                out.append(char(0x80 | len));
                out.append(row.mid(i, len));
                i += len;
            }
        }
        if (i < n) {
            qsizetype run = 1;
            while (i + run < n && row[i + run] == row[i])
                ++run;
            // A long run is split the same way: 300 equal bytes give 126, 126 and 48.
            for (qsizetype left = run; left > 0; left -= 126) {
                out.append(char(std::min<qsizetype>(left, 126)));
                out.append(row[i]);
            }
            i += run;
        }
    }
    out.append('\0');
    return out;
}

// Builds the complete file the writer is expected to produce for an image. It collects the channel
// rows in file order, encodes each, keeps one copy of equal encodings, and then picks the storage
// by size. It favours clarity over speed and shares no code with the plugin, so a change of the
// writer's output has to be made here as well.
QByteArray describedFile(const QImage &source)
{
    const bool alpha = source.hasAlphaChannel();
    // Grey takes one channel and colour three, and alpha adds one more, so zsize runs from 1 to 4.
    const int zsize = (source.allGray() ? 1 : 3) + (alpha ? 1 : 0);
    const QImage image = source.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const int w = image.width();
    const int h = image.height();
    // Maps a channel's index to its shift in a QRgb. Grey is taken from the red byte. With two
    // channels the second is alpha (24), not green (8).
    const int channelShift[4] = {16, zsize == 2 ? 24 : 8, 0, 24};
    QList<QByteArray> planes; // channel-major, bottom row first
    // Start values reversed, so that the first sample sets both. Alpha samples count towards the
    // minimum and maximum too.
    uchar lo = 255, hi = 0;
    for (int c = 0; c < zsize; ++c) {
        for (int y = h - 1; y >= 0; --y) {
            QByteArray row;
            for (int x = 0; x < w; ++x) {
                const uchar v = uchar(image.pixel(x, y) >> channelShift[c]);
                row.append(char(v));
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            planes.append(row);
        }
    }
    QMap<QByteArray, int> map;
    QList<QByteArray> unique;
    QList<int> index;
    for (const QByteArray &row : planes) {
        const QByteArray encoded = describedRow(row);
        if (!map.contains(encoded)) {
            // The number of an encoding is its position in unique, hence the order of first
            // appearance. That order decides where the rows lie in the file.
            map.insert(encoded, int(unique.size()));
            unique.append(encoded);
        }
        index.append(map.value(encoded));
    }
    // Starts with the tables, eight bytes a row, and then counts each distinct row once. The
    // 512-byte header is in both forms and is left out of the comparison.
    qint64 rleSize = qint64(zsize) * h * 8;
    for (const QByteArray &u : unique)
        rleSize += u.size();
    Fields f = verbatim(quint16(w), quint16(h), quint16(zsize));
    f.pixmin = lo;
    f.pixmax = hi;
    // A tie goes to verbatim. For a 4 x 4 RGB image the tables alone take 3 * 4 * 8 = 96 bytes
    // against 48 bytes of samples, so it is verbatim whatever its rows hold.
    if (rleSize >= qint64(w) * zsize * h) {
        QByteArray file = header(f);
        for (const QByteArray &row : planes)
            file += row;
        return file;
    }
    f.storage = 1;
    QList<quint32> offsets;
    quint32 offset = 512 + quint32(zsize) * h * 8;
    for (const QByteArray &u : unique) {
        offsets.append(offset);
        offset += quint32(u.size());
    }
    QList<quint32> starts, lengths;
    // Rows with equal encodings get the same start and length, while the body holds their bytes
    // once.
    for (int i : index) {
        starts.append(offsets.at(i));
        lengths.append(quint32(unique.at(i).size()));
    }
    QByteArray body;
    for (const QByteArray &u : unique)
        body += u;
    return rleFile(f, starts, lengths, body);
}

// Pseudo-random bytes of a small alphabet: now and then two or three equal in a row.
QByteArray noisyRow(int n, quint32 seed, int alphabet)
{
    QByteArray row;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        row.append(char((seed >> 24) % alphabet));
    }
    return row;
}

QImage noise(int width, int height, bool alpha)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    quint32 seed = 5;
    for (int y = 0; y < height; ++y) {
        auto *px = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // The high bytes of the generator: its low ones repeat with short periods.
            seed = seed * 1664525u + 1013904223u;
            const QRgb colour = seed >> 8;
            // Steps the generator a second time even without alpha, so the colours for a given
            // size are the same with and without it.
            seed = seed * 1664525u + 1013904223u;
            px[x] = colour | (alpha ? seed & 0xFF000000u : 0xFF000000u);
        }
    }
    return image;
}

// Makes one image line of each byte array. The list must not be empty, and each row must be at
// least as long as the first, which sets the width.
QImage greyRows(const QList<QByteArray> &rows)
{
    QImage image(int(rows.first().size()), int(rows.size()), QImage::Format_Grayscale8);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(image.scanLine(y), rows.at(y).constData(), size_t(image.width()));
    return image;
}

} // namespace

// Qt Test runs the private slots as tests in the order of their declaration. A slot named like
// another with _data added is not a test but fills that test's table, so the two must be renamed
// together.
class RgbTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void probe_data();
    void probe();
    void probeWithoutDevice();
    void options_data();
    void options();
    void readFixtures_data();
    void readFixtures();
    void readFromAnyStart_data();
    void readFromAnyStart();
    void decodeRows_data();
    void decodeRows();
    void decodeDeepRows_data();
    void decodeDeepRows();
    void rejects_data();
    void rejects();
    void oversizedFailsWithMessage();
    void endlessPipe_data();
    void endlessPipe();
    void largeUnderDefaultLimit_data();
    void largeUnderDefaultLimit();
    void writeExactBytes_data();
    void writeExactBytes();
    void writeSharesRows();
    void writeAsDescribed_data();
    void writeAsDescribed();
    void writeFormats_data();
    void writeFormats();
    void largeRoundTrip_data();
    void largeRoundTrip();
    void writeRejects_data();
    void writeRejects();
    void writeFailingDevice_data();
    void writeFailingDevice();
};

void RgbTest::capabilities_data()
{
    addCapabilityColumns();
    const int rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
    for (const char *name : {"rgb", "rgba", "bw", "sgi"})
        QTest::newRow(name) << QByteArray(name) << int(NoDevice) << rw;
    // Names count exactly as written: upper case or an added digit is expected to give no
    // capability, even with the format's own data at hand.
    QTest::newRow("RGB") << QByteArray("RGB") << int(OwnData) << 0;
    QTest::newRow("sgi2") << QByteArray("sgi2") << int(OwnData) << 0;
    QTest::newRow("png on sgi data") << QByteArray("png") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void RgbTest::capabilities()
{
    checkCapabilities(QStringLiteral("rgb"), header(verbatim(1, 1, 1)) + bytes({7}),
                      QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(600, 'x'), "rgb");
}

void RgbTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");

    const QByteArray pixel = bytes({9});
    QTest::newRow("grey verbatim") << header(verbatim(1, 1, 1)) + pixel << true;
    // A header without tables or rows still probes as valid. The probe judges the header alone,
    // and missing data does not show before reading; rejects_data() has "header only" for that.
    QTest::newRow("rgba rle") << header(rle(4, 4, 4)) << true;
    QTest::newRow("2 bytes per channel") << header(verbatim(1, 1, 1, 2)) << true;
    QTest::newRow("zsize 9") << header(verbatim(1, 1, 9)) << true;
    // The fields are reset before a different one is changed, so each refused row is wrong in one
    // place and the reason for the refusal is clear.
    Fields f = verbatim(1, 1, 1);
    f.dimension = 1;
    QTest::newRow("dimension 1") << header(f) + pixel << false;
    f.dimension = 4;
    QTest::newRow("dimension 4") << header(f) + pixel << false;
    f = verbatim(1, 1, 1);
    f.magic = 475;
    QTest::newRow("magic 475") << header(f) + pixel << false;
    f = verbatim(1, 1, 1);
    f.storage = 2;
    QTest::newRow("storage 2") << header(f) + pixel << false;
    for (int bpc : {0, 3}) {
        f = verbatim(1, 1, 1);
        f.bpc = quint8(bpc);
        QTest::addRow("bpc %d", bpc) << header(f) + pixel << false;
    }
    QTest::newRow("zsize 0") << header(verbatim(1, 1, 0)) + pixel << false;
    f = verbatim(1, 1, 1);
    f.colormap = 1;
    QTest::newRow("colour map 1") << header(f) + pixel << false;
    // One byte short of a header, although all the fields that matter are there.
    QTest::newRow("511 bytes") << header(verbatim(1, 1, 1)).left(511) << false;
}

void RgbTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "sgi");
    QCOMPARE(reader.canRead(), valid);
    // The probe must leave the position alone, as the same device is then given to a second
    // reader.
    QCOMPARE(buffer.pos(), 0);

    // Found by content alone, under the name the handler sets.
    QImageReader sniff(&buffer);
    QCOMPARE(sniff.format(), valid ? QByteArray("rgb") : QByteArray());
    QCOMPARE(buffer.pos(), 0);

    // On a device that cannot seek, the probe pushes the bytes back.
    SequentialDevice pipe(data, 100);
    pipe.open(QIODevice::ReadOnly);
    QImageReader pipeReader(&pipe, "rgb");
    QCOMPARE(pipeReader.canRead(), valid);
    // Reading everything after the probe must yield the data from its first byte, otherwise a
    // later reader would begin in the middle of the header.
    QCOMPARE(pipe.readAll(), data);
}

void RgbTest::probeWithoutDevice()
{
    QImageIOPlugin *plugin = loadPlugin("rgb");
    // QVERIFY leaves the function when it fails, so create() is not called through a null pointer.
    QVERIFY(plugin);
    std::unique_ptr<QImageIOHandler> handler(plugin->create(nullptr, "sgi"));
    // Must be set before the call that warns. Qt Test fails the test if the announced message does
    // not arrive.
    QTest::ignoreMessage(QtWarningMsg, "RGBHandler::canRead() called with no device");
    QVERIFY(!handler->canRead());
    // The name given to create() stays, because no successful probe has replaced it with "rgb".
    QCOMPARE(handler->format(), QByteArray("sgi"));
    QVERIFY(!handler->option(QImageIOHandler::Size).isValid());
}

void RgbTest::options_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");

    // The sample data is width * height * channels * bytes per channel, here 3 * 2 * 1 * 1 = 6,
    // and 3 * 2 * 4 * 2 = 48 for 16-bit RGBA. Grey with one byte per channel is expected as RGB32,
    // while 16-bit grey has its own format. Two and four channels give a format with alpha, five
    // do not.
    QTest::newRow("grey") << header(verbatim(3, 2, 1)) + QByteArray(6, 'a') << QSize(3, 2) << QImage::Format_RGB32;
    QTest::newRow("grey alpha") << header(verbatim(3, 2, 2)) + QByteArray(12, 'a') << QSize(3, 2)
                                << QImage::Format_ARGB32;
    QTest::newRow("rgb") << header(verbatim(3, 2, 3)) + QByteArray(18, 'a') << QSize(3, 2) << QImage::Format_RGB32;
    QTest::newRow("rgba") << header(verbatim(3, 2, 4)) + QByteArray(24, 'a') << QSize(3, 2) << QImage::Format_ARGB32;
    QTest::newRow("five channels") << header(verbatim(3, 2, 5)) + QByteArray(30, 'a') << QSize(3, 2)
                                   << QImage::Format_RGB32;
    QTest::newRow("16-bit rgba") << header(verbatim(3, 2, 4, 2)) + QByteArray(48, 'a') << QSize(3, 2)
                                 << QImage::Format_RGBA64;
    QTest::newRow("16-bit rgb") << header(verbatim(3, 2, 3, 2)) + QByteArray(36, 'a') << QSize(3, 2)
                                << QImage::Format_RGBX64;
    QTest::newRow("16-bit grey alpha") << header(verbatim(3, 2, 2, 2)) + QByteArray(24, 'a') << QSize(3, 2)
                                       << QImage::Format_RGBA64;
    QTest::newRow("16-bit grey") << header(verbatim(3, 2, 1, 2)) + QByteArray(12, 'a') << QSize(3, 2)
                                 << QImage::Format_Grayscale16;
    Fields f = verbatim(3, 2, 1);
    f.dimension = 1;
    QTest::newRow("invalid header") << header(f) + QByteArray(6, 'a') << QSize() << QImage::Format_Invalid;
    QTest::newRow("short header") << header(verbatim(3, 2, 1)).left(300) << QSize() << QImage::Format_Invalid;
}

void RgbTest::options()
{
    // The columns of the table are not fetched here but left to the shared helper.
    checkSizeAndFormatOptions("rgb");
}

void RgbTest::readFixtures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");

    const auto rgb = QImage::Format_RGB32;
    const auto argb = QImage::Format_ARGB32;
    // 16-bit files keep their 16 bits, compared in full.
    const auto rgb16 = QImage::Format_RGBX64;
    const auto argb16 = QImage::Format_RGBA64;
    const auto grey16 = QImage::Format_Grayscale16;
    QTest::newRow("netpbm rgb rle") << "netpbm-rgb-rle" << rgb;
    QTest::newRow("netpbm rgb verbatim") << "netpbm-rgb-verbatim" << rgb;
    QTest::newRow("netpbm grey rle") << "netpbm-grey-rle" << rgb;
    QTest::newRow("netpbm grey verbatim") << "netpbm-grey-verbatim" << rgb;
    QTest::newRow("netpbm 16-bit rgb rle") << "netpbm-rgb16-rle" << rgb16;
    QTest::newRow("netpbm 16-bit grey rle") << "netpbm-grey16-rle" << grey16;
    QTest::newRow("netpbm 16-bit grey verbatim") << "netpbm-grey16-verbatim" << grey16;
    QTest::newRow("magick rgb rle") << "magick-rgb-rle" << rgb;
    QTest::newRow("magick rgb verbatim") << "magick-rgb-verbatim" << rgb;
    QTest::newRow("magick rgba rle") << "magick-rgba-rle" << argb;
    QTest::newRow("magick rgba verbatim") << "magick-rgba-verbatim" << argb;
    QTest::newRow("magick grey rle") << "magick-grey-rle" << rgb;
    QTest::newRow("magick grey verbatim") << "magick-grey-verbatim" << rgb;
    QTest::newRow("magick 16-bit rgb") << "magick-rgb16-verbatim" << rgb16;
    QTest::newRow("magick 16-bit rgba") << "magick-rgba16-verbatim" << argb16;
    QTest::newRow("magick 16-bit grey") << "magick-grey16-verbatim" << grey16;
    QTest::newRow("grey alpha rle") << "own-greyalpha-rle" << argb;
    QTest::newRow("grey alpha verbatim") << "own-greyalpha-verbatim" << argb;
}

void RgbTest::readFixtures()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);

    QImageReader reader(DataDir + name + QStringLiteral(".sgi"));
    QCOMPARE(reader.format(), QByteArray("rgb"));
    QCOMPARE(reader.imageFormat(), format);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.format(), format);
    const QImage expected(DataDir + name + QStringLiteral(".png"));
    QVERIFY(!expected.isNull());
    QCOMPARE(image.size(), expected.size());
    // RGB32 and ARGB32 have a depth of 32 but 8-bit channels, so the depth alone cannot tell which
    // comparison to use. The other formats expected here are Grayscale16, RGBX64 and RGBA64, whose
    // low bytes an 8-bit comparison would miss.
    if (image.depth() >= 16 && image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        QCOMPARE(maxDifference16(image, expected), 0);
    else
        QCOMPARE(maxChannelDifference(image, expected), 0);
}

void RgbTest::readFromAnyStart_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("rle") << "netpbm-rgb-rle";
    QTest::newRow("verbatim") << "magick-rgba-verbatim";
    QTest::newRow("16-bit rle") << "netpbm-grey16-rle";
}

void RgbTest::readFromAnyStart()
{
    QFETCH(QString, name);
    const QByteArray file = readFile(DataDir + name + QStringLiteral(".sgi"));
    const QImage expected = readImage(file, "rgb");
    QVERIFY(!expected.isNull());

    // The image may start anywhere in a device: row offsets count from its start.
    QByteArray padded = QByteArray(700, '\x55') + file;
    QBuffer buffer(&padded);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(700);
    QImageReader reader(&buffer, "rgb");
    QVERIFY(reader.canRead());
    QCOMPARE(buffer.pos(), 700);
    QCOMPARE(reader.size(), expected.size());
    // Asking for the size must not consume anything, as the read that follows starts from the same
    // position.
    QCOMPARE(buffer.pos(), 700);
    QCOMPARE(reader.read(), expected);

    SequentialDevice pipe(file, 100);
    pipe.open(QIODevice::ReadOnly);
    QImageReader pipeReader(&pipe, "rgb");
    QVERIFY(pipeReader.canRead());
    QCOMPARE(pipeReader.read(), expected);

    SequentialDevice paddedPipe(padded, 100);
    paddedPipe.open(QIODevice::ReadOnly);
    qint64 skipped = 0;
    // A sequential device may return less than asked for, so the loop goes on until all 700 filler
    // bytes are gone.
    while (skipped < 700)
        skipped += paddedPipe.read(700 - skipped).size();
    QCOMPARE(readFrom(&paddedPipe), expected);
}

void RgbTest::decodeRows_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QList<QRgb>>("pixels"); // top row first

    const auto rgb = QImage::Format_RGB32;
    const auto argb = QImage::Format_ARGB32;

    // The first stored row, 1 2, is the bottom one, so the expected list starts with 3 and 4.
    QTest::newRow("bottom row first")
        << header(verbatim(2, 2, 1)) + bytes({1, 2, 3, 4}) << rgb
        << QList<QRgb>{qRgb(3, 3, 3), qRgb(4, 4, 4), qRgb(1, 1, 1), qRgb(2, 2, 2)};
    QTest::newRow("channels in turn")
        << header(verbatim(2, 1, 3)) + bytes({10, 11, 20, 21, 30, 31}) << rgb
        << QList<QRgb>{qRgb(10, 20, 30), qRgb(11, 21, 31)};
    // Five channels read as RGB32: the fourth is read but an RGB32 pixel stays opaque.
    QTest::newRow("five channels")
        << header(verbatim(1, 1, 5)) + bytes({1, 2, 3, 4, 5}) << rgb << QList<QRgb>{qRgb(1, 2, 3)};
    QTest::newRow("trailing bytes") << header(verbatim(1, 1, 1)) + bytes({7, 8, 9}) << rgb << QList<QRgb>{qRgb(7, 7, 7)};

    // 0x82 copies the two bytes 5 and 6, 3 9 repeats 9 three times, and 0 ends the row: five
    // pixels in all.
    QTest::newRow("rle copy and repeat")
        << rleFile(rle(5, 1, 1), {bytes({0x82, 5, 6, 3, 9, 0})}) << rgb
        << QList<QRgb>{qRgb(5, 5, 5), qRgb(6, 6, 6), qRgb(9, 9, 9), qRgb(9, 9, 9), qRgb(9, 9, 9)};
    // Both packets hold more than the three pixels of a row. The copy of five gives 1 2 3, the
    // repeat of 127 gives three sixes, and neither row needs an end byte once it is full.
    QTest::newRow("rle packets cut at the row end")
        << rleFile(rle(3, 2, 1), {bytes({0x85, 1, 2, 3, 4, 5}), bytes({0x7F, 6})}) << rgb
        << QList<QRgb>{qRgb(6, 6, 6), qRgb(6, 6, 6), qRgb(6, 6, 6), qRgb(1, 1, 1), qRgb(2, 2, 2), qRgb(3, 3, 3)};
    // Rows may share bytes and come in any order; the tables place them.
    const QByteArray shared = bytes({2, 0x40, 0});
    // Four rows put the body at 512 + 4 * 8 = 544, and the second distinct row three bytes later
    // at 547. The table order is grey bottom, grey top, alpha bottom, alpha top. So the top row
    // takes both grey and alpha from the bytes at 544, and the bottom row gets the alpha values
    // 0x80 and 0xFF.
    QTest::newRow("rle rows shared and out of order")
        << rleFile(rle(2, 2, 2), {544, 544, 547, 544}, {3, 3, 3, 3}, shared + bytes({0x82, 0x80, 0xFF, 0})) << argb
        << QList<QRgb>{qRgba(0x40, 0x40, 0x40, 0x40), qRgba(0x40, 0x40, 0x40, 0x40), qRgba(0x40, 0x40, 0x40, 0x80),
                       qRgba(0x40, 0x40, 0x40, 0xFF)};
    // The lengths only bound the rows; decoding goes by the packets.
    QTest::newRow("rle length shorter than the row")
        << rleFile(rle(2, 1, 1), {520}, {1}, bytes({2, 0x33, 0})) << rgb << QList<QRgb>{qRgb(0x33, 0x33, 0x33), qRgb(0x33, 0x33, 0x33)};
}

void RgbTest::decodeRows()
{
    QFETCH(QByteArray, data);
    QFETCH(QImage::Format, format);
    QFETCH(QList<QRgb>, pixels);

    for (bool sequential : {false, true}) {
        QImage image;
        QVERIFY(readThrough(data, sequential, &image));
        QCOMPARE(image.format(), format);
        QCOMPARE(pixelsOf(image), pixels);
    }
}

void RgbTest::decodeDeepRows_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QList<quint16>>("samples"); // top row first, as the scan lines hold them

    // Channels lie one after the other in the file, so 1234 ABCD are the two grey values and 80FF
    // 0100 the two alphas. Grey is expected three times in each pixel, followed by its alpha.
    QTest::newRow("16-bit verbatim grey with alpha")
        << header(verbatim(2, 1, 2, 2)) + bytes({0x12, 0x34, 0xAB, 0xCD, 0x80, 0xFF, 0x01, 0x00}) << QImage::Format_RGBA64
        << QList<quint16>{0x1234, 0x1234, 0x1234, 0x80FF, 0xABCD, 0xABCD, 0xABCD, 0x0100};
    // The first two values are red, bottom row and then top row, followed by green and blue. The
    // fourth sample of RGBX64 is expected to be 0xFFFF.
    QTest::newRow("16-bit verbatim rgb, bottom row first")
        << header(verbatim(1, 2, 3, 2)) + bytes({0x01, 0x02, 0x11, 0x12, 0x03, 0x04, 0x13, 0x14, 0x05, 0x06, 0x15, 0x16})
        << QImage::Format_RGBX64 << QList<quint16>{0x1112, 0x1314, 0x1516, 0xFFFF, 0x0102, 0x0304, 0x0506, 0xFFFF};
    QTest::newRow("16-bit verbatim rgba")
        << header(verbatim(1, 1, 4, 2)) + bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}) << QImage::Format_RGBA64
        << QList<quint16>{0x0102, 0x0304, 0x0506, 0x0708};
    // A count is a 16-bit word read by its low byte; a value is all 16 bits.
    QTest::newRow("16-bit rle grey")
        << rleFile(rle(3, 1, 1, 2), {bytes({0xFF, 0x82, 0x10, 0x99, 0x20, 0x99, 0x00, 0x01, 0x30, 0x77, 0, 0})})
        << QImage::Format_Grayscale16 << QList<quint16>{0x1099, 0x2099, 0x3077};
    QTest::newRow("16-bit rle repeat cut at the row end")
        << rleFile(rle(2, 1, 1, 2), {bytes({0x00, 0x05, 0xBE, 0xEF, 0, 0})}) << QImage::Format_Grayscale16
        << QList<quint16>{0xBEEF, 0xBEEF};
}

void RgbTest::decodeDeepRows()
{
    QFETCH(QByteArray, data);
    QFETCH(QImage::Format, format);
    QFETCH(QList<quint16>, samples);

    for (bool sequential : {false, true}) {
        QImage image;
        QVERIFY(readThrough(data, sequential, &image));
        QCOMPARE(image.format(), format);
        QCOMPARE(samples16(image), samples);
    }
}

void RgbTest::rejects_data()
{
    QTest::addColumn<QByteArray>("data");

    Fields f = verbatim(1, 1, 1);
    f.dimension = 1;
    QTest::newRow("dimension 1") << header(f) + bytes({1});
    QTest::newRow("header only") << header(verbatim(1, 1, 1));
    QTest::newRow("511 bytes") << header(verbatim(1, 1, 1)).left(511);
    QTest::newRow("width 0") << header(verbatim(0, 1, 1)) + bytes({1});
    // 4 x 3 pixels with three channels take 36 bytes, and one channel takes 12, which is what the
    // second row below cuts off.
    const QByteArray verbatimFile = header(verbatim(4, 3, 3)) + QByteArray(36, 'v');
    QTest::newRow("verbatim missing a byte") << verbatimFile.chopped(1);
    QTest::newRow("verbatim missing a channel") << verbatimFile.chopped(12);
    QTest::newRow("16-bit verbatim missing a value")
        << header(verbatim(2, 1, 1, 2)) + bytes({1, 2});
    QTest::newRow("16-bit verbatim without the last low byte")
        << header(verbatim(2, 1, 1, 2)) + bytes({0x12, 0x34, 0xAB});
    QTest::newRow("16-bit rle repeat without its low byte") << rleFile(rle(2, 1, 1, 2), {bytes({0x00, 0x02, 0xBE})});

    const QByteArray row = bytes({2, 9, 0});
    // Two rows need 16 bytes of tables, up to offset 528. Cutting at 524 leaves both starts but
    // just one length.
    QTest::newRow("rle tables cut") << rleFile(rle(2, 2, 1), {528, 528}, {3, 3}, row).left(512 + 12);
    QTest::newRow("rle nothing after the tables") << rleFile(rle(2, 2, 1), {528, 528}, {3, 3}, QByteArray());
    // For a single row the body starts at 520 and the file ends at 523. Start 530 is past that,
    // 520 + 4 goes one byte over, and 516 lies inside the tables.
    QTest::newRow("rle start beyond the data") << rleFile(rle(2, 1, 1), {530}, {3}, row);
    QTest::newRow("rle start + length beyond the data") << rleFile(rle(2, 1, 1), {520}, {4}, row);
    QTest::newRow("rle start in the tables") << rleFile(rle(2, 1, 1), {516}, {3}, row);
    // Start 0 with a length that makes start + length wrap in 32 bits back into the data.
    QTest::newRow("rle start in the header, length wraps")
        << rleFile(rle(2, 1, 1), {0}, {520 + 3}, row);
    // In 32 bits 600 + 0xFFFFFF00 wraps to 344, and 0xFFFFFFF0 + 0x20 in the next row wraps to 16.
    // Both sums look like offsets inside the file, so a bounds check needs a wider type or must
    // test the start by itself.
    QTest::newRow("rle start beyond the data, negative length") << rleFile(rle(2, 1, 1), {600}, {0xFFFFFF00u}, row);
    QTest::newRow("rle huge start") << rleFile(rle(2, 1, 1), {0xFFFFFFF0u}, {0x20}, row);
    // The image needs three of the five channels, yet an entry outside the file refuses it even
    // for a channel that has no place in the result.
    QTest::newRow("rle bad entry of an unread channel")
        << rleFile(rle(2, 1, 5), {552, 552, 552, 552, 9999}, {3, 3, 3, 3, 3}, row);
    QTest::newRow("rle row ends early") << rleFile(rle(3, 1, 1), {bytes({2, 9, 0})});
    QTest::newRow("rle copy runs out of data") << rleFile(rle(3, 1, 1), {bytes({0x83, 1, 2})});
    // The copy packet supplies two of the three pixels, then the count 3 is the last byte and has
    // no value behind it.
    QTest::newRow("rle repeat value missing") << rleFile(rle(3, 1, 1), {bytes({0x82, 1, 2, 3})});
    QTest::newRow("rle copy count at the end") << rleFile(rle(3, 1, 1), {bytes({0x81})});
    // The file is 521 bytes long, so start 521 with length 0 does not reach past the end, but
    // there is no packet to decode for the one pixel.
    QTest::newRow("rle empty row at the end") << rleFile(rle(1, 1, 1), {521}, {0}, bytes({1}));
    // Tables far larger than the file are refused before anything is allocated for them.
    QTest::newRow("rle tables beyond the file") << rleFile(rle(1, 30000, 65535), {520}, {3}, row);
    // 65535 * 65535 is 4294836225 rows, which no longer fits a signed 32-bit integer.
    QTest::newRow("too many channel rows") << header(verbatim(1, 65535, 65535)) + bytes({1});
}

void RgbTest::rejects()
{
    QFETCH(QByteArray, data);
    for (bool sequential : {false, true}) {
        // The image is filled before the read, so any write to it by a failing read would show in
        // the pixel checked below.
        QImage image(1, 1, QImage::Format_RGB32);
        image.fill(Qt::green);
        QVERIFY(!readThrough(data, sequential, &image));
        QCOMPARE(image.pixel(0, 0), qRgb(0, 255, 0)); // no partial image
    }
}

void RgbTest::oversizedFailsWithMessage()
{
    QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(65535, 65535)");
    QCOMPARE(readImage(header(verbatim(65535, 65535, 4)) + bytes({1}), "rgb"), QImage());

    // The application's allocation limit holds too.
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(1024, 512)");
    // As RGB32 the image takes 1024 * 512 * 4 bytes, 2 MB against the limit of 1 MB. The samples
    // in the file take just half a megabyte, so it is the size of the decoded image that counts.
    const QImage image = readImage(header(verbatim(1024, 512, 1)) + QByteArray(1024 * 512, 'a'), "rgb");
    // The limit holds for the whole process. It is restored before the check, because a failing
    // QVERIFY returns at once and would leave it in force for the tests that follow.
    QImageReader::setAllocationLimit(limit);
    QVERIFY(image.isNull());
}

void RgbTest::endlessPipe_data()
{
    QTest::addColumn<QByteArray>("data");
    // Tables of 65535 channels for a 1 x 30000 image: far more than its bytes.
    QTest::newRow("rle tables out of proportion") << header(rle(1, 30000, 65535));
    // A row said to start 2 GB into the data.
    QTest::newRow("rle row far beyond its data") << rleFile(rle(2, 1, 1), {0x7FFFFFF0u}, {4}, QByteArray());
}

void RgbTest::endlessPipe()
{
    QFETCH(QByteArray, data);
    // Zeros for ever after the data: the reader fails without reading on and on.
    SequentialDevice pipe(data, 1 << 30, -1, EndlessZeros);
    pipe.open(QIODevice::ReadOnly);
    QImageReader reader(&pipe, "rgb");
    QVERIFY(reader.read().isNull());
}

void RgbTest::largeUnderDefaultLimit_data()
{
    QTest::addColumn<bool>("runLength");
    QTest::newRow("8192x8192 RGBA verbatim") << false;
    QTest::newRow("8192x8192 RGBA run-length") << true;
}

void RgbTest::largeUnderDefaultLimit()
{
    QFETCH(bool, runLength);

    // The image is exactly Qt's default limit of 256 MB; the file data is not
    // the image's and counts for nothing against it.
    constexpr int Side = 8192;
    constexpr int Entries = 4 * Side;
    std::unique_ptr<QIODevice> device;
    QByteArray data;
    QBuffer buffer(&data);
    if (runLength) {
        // Every table entry points to one row: runs of 126, then 2, then the end.
        QByteArray row;
        // 8192 / 126 is 65, so 65 packets cover 8190 pixels and the last one the remaining 2. The
        // row is 65 * 2 + 3 = 133 bytes long and stands for all 32768 channel rows.
        for (int i = 0; i < Side / 126; ++i)
            row += bytes({126, 0x40});
        row += bytes({Side % 126, 0x40, 0});
        // The data is filled in before the buffer opens on it, as a QByteArray must not be changed
        // behind an open QBuffer.
        data = rleFile(rle(Side, Side, 4), QList<quint32>(Entries, 512 + Entries * 8),
                       QList<quint32>(Entries, quint32(row.size())), row);
        buffer.open(QIODevice::ReadOnly);
    } else {
        device = std::make_unique<MadeUpFile>(header(verbatim(Side, Side, 4)), 512 + qint64(Entries) * Side, char(0x40));
        device->open(QIODevice::ReadOnly);
    }
    const int saved = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(256);
    QImageReader reader(runLength ? static_cast<QIODevice *>(&buffer) : device.get(), "rgb");
    const QImage image = reader.read();
    // Restored before the checks, which return from the function when they fail.
    QImageReader::setAllocationLimit(saved);
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), QSize(Side, Side));
    QCOMPARE(image.pixel(Side - 1, Side - 1), qRgba(0x40, 0x40, 0x40, 0x40));
}

void RgbTest::writeExactBytes_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("expected");

    auto grey = [](const QByteArray &row) {
        QImage image(int(row.size()), 1, QImage::Format_Grayscale8);
        std::memcpy(image.scanLine(0), row.constData(), size_t(row.size()));
        return image;
    };
    auto rleFields = [](quint16 x, quint16 y, quint16 z, quint32 pixmin, quint32 pixmax) {
        Fields f = rle(x, y, z);
        f.pixmin = pixmin;
        f.pixmax = pixmax;
        return f;
    };

    // 300 equal bytes: runs of 126, 126 and 48, then the end byte.
    QTest::newRow("long run") << grey(QByteArray(300, '\x42'))
                              << rleFile(rleFields(300, 1, 1, 0x42, 0x42), {bytes({126, 0x42, 126, 0x42, 48, 0x42, 0})});
    // X X X A B C at the end of a row: 3 X, a copy of A, single runs of B and C, the end byte.
    QTest::newRow("run, copy, single runs")
        << grey(QByteArray(300, '\x10') + bytes({0x50, 0x50, 0x50, 0x61, 0x72, 0x83}))
        << rleFile(rleFields(306, 1, 1, 0x10, 0x83), {bytes({126, 0x10, 126, 0x10, 48, 0x10, 3, 0x50, 0x81, 0x61, 1,
                                                               0x72, 1, 0x83, 0})});
    // A copy reaches to where three equal bytes begin, in packets of at most 126.
    QByteArray noisy;
    // The values step by two and wrap after 254 to 0 and 2, so no neighbours are equal and the 130
    // bytes form one long copy. The following 200 ones are 126 + 74. The wrap also explains the
    // expected minimum 0 and maximum 0xFE.
    for (int i = 0; i < 130; ++i)
        noisy.append(char(i * 2));
    QByteArray copies = bytes({0x80 | 126}) + noisy.left(126) + bytes({0x80 | 4}) + noisy.mid(126);
    QTest::newRow("long copy then run") << grey(noisy + QByteArray(200, '\x01'))
                                        << rleFile(rleFields(330, 1, 1, 0, 0xFE),
                                                   {copies + bytes({126, 1, 74, 1, 0})});

    // 4 x 4 noise: the tables alone make the run-length form larger.
    QImage noise(4, 4, QImage::Format_RGB32);
    quint32 seed = 3;
    QByteArray planes[3];
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            seed = seed * 1664525u + 1013904223u;
            noise.setPixel(x, y, 0xFF000000u | (seed >> 8));
        }
    }
    uchar lo = 255, hi = 0;
    // Collects the expected planes in file order, from the bottom row up, with the shifts 16, 8
    // and 0 for red, green and blue.
    for (int y = 3; y >= 0; --y) {
        for (int x = 0; x < 4; ++x) {
            const QRgb p = noise.pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                const uchar v = uchar(p >> (16 - 8 * c));
                planes[c].append(char(v));
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    }
    Fields f = verbatim(4, 4, 3);
    f.pixmin = lo;
    f.pixmax = hi;
    QTest::newRow("noise is verbatim") << noise << header(f) + planes[0] + planes[1] + planes[2];

    // Grey with alpha: two channels, dimension 3.
    QImage greyAlpha(2, 1, QImage::Format_ARGB32);
    greyAlpha.setPixel(0, 0, qRgba(0x30, 0x30, 0x30, 0x90));
    greyAlpha.setPixel(1, 0, qRgba(0xA0, 0xA0, 0xA0, 0x20));
    f = verbatim(2, 1, 2);
    // The minimum 0x20 is an alpha value and the maximum 0xA0 a grey one, so the range must cover
    // both channels.
    f.pixmin = 0x20;
    f.pixmax = 0xA0;
    QTest::newRow("grey alpha") << greyAlpha << header(f) + bytes({0x30, 0xA0, 0x90, 0x20});
}

void RgbTest::writeExactBytes()
{
    QFETCH(QImage, image);
    QFETCH(QByteArray, expected);
    QCOMPARE(writeImage(image, "rgb"), expected);
}

void RgbTest::writeSharesRows()
{
    // Every row alike; the blue channel equals the red one.
    QImage image(200, 6, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x / 10, 255 - x / 20, x / 10));
    const QByteArray file = writeImage(image, "rgb");
    const Written w = parseWritten(file);
    QCOMPARE(w.f.storage, quint8(1));
    QCOMPARE(w.f.zsize, quint16(3));
    QCOMPARE(w.starts.size(), 18);
    // The tables end at 512 + 144 = 656, so red lies at 656, green at 697, and the file ends at
    // 718.
    const quint32 first = 512 + 18 * 8;
    for (int k = 0; k < 6; ++k) {
        QCOMPARE(w.starts.at(k), first);           // red
        QCOMPARE(w.starts.at(6 + k), first + w.lengths.at(0)); // green, the second unique row
        QCOMPARE(w.starts.at(12 + k), first);      // blue, red's row again
    }
    QCOMPARE(file.size(), qsizetype(first + w.lengths.at(0) + w.lengths.at(6)));
    QCOMPARE(readImage(file, "rgb"), image);
}

void RgbTest::writeAsDescribed_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("rle");

    // Noise with three equal bytes at every offset, and the row repeated so that
    // run-length encoding wins and the row's bytes show in the file.
    for (int at = 0; at + 3 <= 40; ++at) {
        QByteArray row = noisyRow(40, 99, 256);
        row[at] = row[at + 1] = row[at + 2] = '\x11';
        QTest::addRow("triple at %d", at) << greyRows(QList<QByteArray>(12, row)) << true;
    }
    for (int width : {1, 2, 3, 4, 9, 10, 11, 17}) {
        QList<QByteArray> rows;
        for (int y = 0; y < 40; ++y)
            rows.append(noisyRow(width, quint32(y % 3), 2));
        // At most three different rows occur among the 40, but the tables take 320 bytes in any
        // case. At width 8 the samples are just 320 bytes as well, so verbatim would win. From
        // width 9, with 360 bytes, run-length encoding is expected to be smaller.
        QTest::addRow("width %d, two values", width) << greyRows(rows) << (width > 8);
    }
    QList<QByteArray> rows;
    for (int y = 0; y < 30; ++y)
        rows.append(noisyRow(300, quint32(y % 7), 3));
    QTest::newRow("three values, repeating rows") << greyRows(rows) << true;

    // Channels that share rows across channels and rows, found in another order
    // than the file lists them.
    QImage shared(64, 24, QImage::Format_ARGB32);
    for (int y = 0; y < shared.height(); ++y) {
        for (int x = 0; x < shared.width(); ++x) {
            const int a = (x / 8 + y / 6) & 3;
            // b in row y equals a in row 23 - y, so the green rows are the red ones upside down.
            // Blue repeats red, and alpha repeats green in the lower half. Together with the
            // constant alpha row there are five distinct rows, which checks that sharing follows
            // the first appearance in the file.
            const int b = (x / 8 + (23 - y) / 6) & 3;
            shared.setPixel(x, y, qRgba(a * 60, b * 60, a * 60, y < 12 ? 255 : b * 60));
        }
    }
    QTest::newRow("rows shared between channels") << shared << true;
    QTest::newRow("bands") << flatBands(300, 17) << true;
    QTest::newRow("photo") << photoLike(40, 30, true) << false;
}

void RgbTest::writeAsDescribed()
{
    QFETCH(QImage, image);
    QFETCH(bool, rle);
    const QByteArray file = writeImage(image, "rgb");
    // Byte 2 is the storage field. Comparing it first tells a wrong choice of storage apart from a
    // wrong encoding.
    QCOMPARE(file.at(2), char(rle ? 1 : 0));
    QCOMPARE(file, describedFile(image));
}

void RgbTest::writeFormats_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("zsize");

    const QImage photo = photoLike(67, 41, false);
    const QImage photoAlpha = photoLike(67, 41, true);
    QTest::newRow("rgb32") << photo << 3;
    QTest::newRow("argb32") << photoAlpha << 4;
    QTest::newRow("premultiplied") << photoAlpha.convertToFormat(QImage::Format_ARGB32_Premultiplied) << 4;
    QTest::newRow("rgb888") << photo.convertToFormat(QImage::Format_RGB888) << 3;
    QTest::newRow("bgr888") << photo.convertToFormat(QImage::Format_BGR888) << 3;
    QTest::newRow("rgba8888") << photoAlpha.convertToFormat(QImage::Format_RGBA8888) << 4;
    QTest::newRow("rgb16") << photo.convertToFormat(QImage::Format_RGB16) << 3;
    QTest::newRow("rgb30") << photo.convertToFormat(QImage::Format_RGB30) << 3;
    QTest::newRow("rgba64") << photoAlpha.convertToFormat(QImage::Format_RGBA64) << 4;
    QTest::newRow("rgbx64") << photo.convertToFormat(QImage::Format_RGBX64) << 3;
    QTest::newRow("rgba16fp") << photoAlpha.convertToFormat(QImage::Format_RGBA16FPx4) << 4;
    QTest::newRow("rgba32fp") << photoAlpha.convertToFormat(QImage::Format_RGBA32FPx4) << 4;
    QTest::newRow("rgbx32fp") << photo.convertToFormat(QImage::Format_RGBX32FPx4) << 3;
    QTest::newRow("grayscale8") << photo.convertToFormat(QImage::Format_Grayscale8) << 1;
    QTest::newRow("grayscale16") << photo.convertToFormat(QImage::Format_Grayscale16) << 1;
    QTest::newRow("indexed colour") << photo.convertToFormat(QImage::Format_Indexed8) << 3;
    QImage greyIndexed(40, 9, QImage::Format_Indexed8);
    for (int i = 0; i < 256; ++i)
        greyIndexed.setColor(i, qRgb(i, i, i));
    for (int y = 0; y < greyIndexed.height(); ++y)
        for (int x = 0; x < greyIndexed.width(); ++x)
            greyIndexed.setPixel(x, y, (x * 13 + y * 7) & 0xFF);
    QTest::newRow("indexed grey") << greyIndexed << 1;
    QImage translucent = greyIndexed.copy();
    // One translucent entry in the colour table is enough to make the image count as having alpha,
    // so a second channel is expected.
    translucent.setColor(5, qRgba(5, 5, 5, 100));
    QTest::newRow("indexed grey with alpha") << translucent << 2;
    QImage mono = photo.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    QTest::newRow("mono") << mono << 1;
    QTest::newRow("mono lsb") << mono.convertToFormat(QImage::Format_MonoLSB) << 1;
    QImage redMono = mono.copy();
    // With red in the table a two-colour image is no longer grey and needs three channels. The
    // copy keeps the grey one above unchanged.
    redMono.setColorTable({qRgb(255, 0, 0), qRgb(0, 0, 0)});
    QTest::newRow("mono coloured") << redMono << 3;
    QImage greyAlpha(50, 20, QImage::Format_ARGB32);
    for (int y = 0; y < greyAlpha.height(); ++y)
        for (int x = 0; x < greyAlpha.width(); ++x)
            greyAlpha.setPixel(x, y, qRgba(x * 5, x * 5, x * 5, y * 12));
    QTest::newRow("grey alpha") << greyAlpha << 2;
    QImage alphaOnly(30, 10, QImage::Format_Alpha8);
    for (int y = 0; y < alphaOnly.height(); ++y)
        for (int x = 0; x < alphaOnly.width(); ++x)
            alphaOnly.scanLine(y)[x] = uchar(x * 8 + y);
    // Expected with four channels, as colour with alpha and not as grey with alpha.
    QTest::newRow("alpha8") << alphaOnly << 4;
    QTest::newRow("bands, run-length") << flatBands(300, 17) << 3;
    QTest::newRow("one pixel") << photo.copy(5, 5, 1, 1) << 3;
}

void RgbTest::writeFormats()
{
    QFETCH(QImage, image);
    QFETCH(int, zsize);

    const bool alpha = image.hasAlphaChannel();
    // The file holds 8 bits per channel, so wider sources such as rgba64 or the floating point
    // formats are compared after the same reduction to 8 bits.
    const QImage expected = image.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const QByteArray file = writeImage(image, "rgb");
    QVERIFY(!file.isEmpty());
    const Written w = parseWritten(file);
    QCOMPARE(w.f.magic, quint16(474));
    QCOMPARE(w.f.bpc, quint8(1));
    QCOMPARE(int(w.f.zsize), zsize);
    QCOMPARE(int(w.f.dimension), zsize == 1 ? 2 : 3);
    QCOMPARE(w.f.xsize, quint16(image.width()));
    QCOMPARE(w.f.ysize, quint16(image.height()));
    QCOMPARE(w.f.colormap, 0u);

    const QImage ours = readImage(file, "rgb");
    QCOMPARE(ours.format(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QCOMPARE(maxChannelDifference(ours, expected), 0);
    const QImage magick = magickDecode(file, QStringLiteral("sgi"));
    QVERIFY2(!magick.isNull(), "ImageMagick decodes the file");
    if (zsize == 2) {
        // ImageMagick reads two channels as grey and leaves the alpha out.
        QImage opaque = expected.convertToFormat(QImage::Format_RGB32);
        QCOMPARE(maxChannelDifference(magick, opaque), 0);
    } else {
        QCOMPARE(maxChannelDifference(magick, expected), 0);
    }
}

void RgbTest::largeRoundTrip_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<char>("storage");

    // Rows longer than any read-ahead, and files many times larger than it.
    QTest::newRow("verbatim rgb") << noise(3001, 60, false) << '\0';
    QTest::newRow("verbatim rgba") << noise(700, 300, true) << '\0';
    QTest::newRow("rle photo") << photoLike(3001, 60, false) << '\1';
    QTest::newRow("rle wide rows") << flatBands(70000 / 2, 20) << '\1';
    QImage tall = flatBands(64, 3000);
    // Gives one pixel a colour of its own, so a row wrongly shared with its neighbours would show
    // in the comparison.
    tall.setPixel(5, 1000, qRgb(1, 2, 3));
    QTest::newRow("rle tall") << tall << '\1';
}

void RgbTest::largeRoundTrip()
{
    QFETCH(QImage, image);
    QFETCH(char, storage);
    const QByteArray file = writeImage(image, "rgb");
    QCOMPARE(file.at(2), storage);
    const QImage expected = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (bool sequential : {false, true}) {
        QImage read;
        QVERIFY(readThrough(file, sequential, &read));
        QCOMPARE(read, expected);
    }
}

void RgbTest::writeRejects_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("null") << QImage();
    // The header holds sizes in 16 bits, where 65536 would turn into 0. 65535 is the largest side
    // that fits.
    QTest::newRow("65536 wide") << QImage(65536, 1, QImage::Format_Grayscale8);
    QTest::newRow("65536 high") << QImage(1, 65536, QImage::Format_RGB32);
}

void RgbTest::writeRejects()
{
    QFETCH(QImage, image);
    // A new QImage has undefined contents, so it is given some before it is written.
    if (!image.isNull())
        image.fill(0);
    QCOMPARE(writeImage(image, "rgb"), QByteArray());
}

void RgbTest::writeFailingDevice_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("verbatim") << noise(40, 40, false);
    QTest::newRow("rle") << flatBands(300, 17);
}

void RgbTest::writeFailingDevice()
{
    QFETCH(QImage, image);
    // 600 bytes let the 512-byte header through and stop the write after it: among the samples in
    // the verbatim case, and inside the 17 * 3 * 8 = 408 bytes of tables in the run-length case.
    LimitedWriteDevice device(600);
    device.open(QIODevice::WriteOnly);
    QImageWriter writer(&device, "rgb");
    QVERIFY(!writer.write(image));
    QCOMPARE(device.taken, 600);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the class with Q_OBJECT is defined in a source file, and it has to come after that
// definition.
QTEST_GUILESS_MAIN(RgbTest)
#include "tst_rgb.moc"
