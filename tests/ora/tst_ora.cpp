/*
 * Tests reading, probing and writing of the ora and mox image formats, both ZIP archives that
 * carry a ready-made merged picture. Most checks go through Qt's own image reader, so plugin
 * lookup is exercised along with the handlers, while the probe and no-device tests also call
 * canRead() directly. Fixture files supply the input and reference PNGs the expected pixels. The
 * write test goes the other way: it encodes generated pictures, then takes the resulting bytes
 * apart with a small ZIP walker that is independent of the archive class.
 */
#include "testutil.h"
#include "ziparchive.h"
#include "zipdocumenthandler.h"

#include <QBuffer>
#include <QColorSpace>
#include <QtEndian>
#include <QFile>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QScopeGuard>
#include <QtTest>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace pixotest;
using pixo::ora::MoxHandler;
using pixo::ora::OraHandler;

namespace {

// A file that cannot be opened gives an empty array rather than a failure, so a test whose
// expected result is a null image has to check separately that its data arrived.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(PIXO_TEST_DATA "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QImage mergedImage()
{
    return QImage(QStringLiteral(PIXO_TEST_DATA "/ora/merged.png"));
}

// Decodes under an explicitly named format, so a file whose content the probe rejects can still be
// read. The array is taken by value because QBuffer needs an object to point at; the reader is
// declared last and so is destroyed before the buffer it uses. Any decoding failure shows up as a
// null image.
QImage readAs(QByteArray data, const char *format)
{
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    return reader.read();
}

} // namespace

// Qt Test pairs each slot with the one of the same name plus _data and runs it once per row; slots
// without such a partner run once. A failing QCOMPARE or QVERIFY returns from the slot at once,
// which later lines rely on.
class OraTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void moxCapabilities_data();
    void moxCapabilities();
    void probe_data();
    void probe();
    void noDeviceWarns();
    void reads_data();
    void reads();
    void failures_data();
    void failures();
    void inflatedSizeWithinLimit();
    void mergedImageStreamed();
    void truncated();
    void writes_data();
    void writes();
};

namespace {

void addCapabilityRows(const QByteArray &lower, bool writes)
{
    addCapabilityColumns();
    // CanWrite is added only for a format with a writer, so the ora rows expect both flags and the
    // mox rows CanRead alone.
    const int read = QImageIOPlugin::CanRead | (writes ? int(QImageIOPlugin::CanWrite) : 0);
    const QByteArray upper = lower.toUpper();
    // Gives a capitalised name such as "Ora". Only the all-lower and all-upper spellings are
    // expected to be recognised; this one must report no capability.
    const QByteArray mixed = upper.left(1) + lower.mid(1);
    QTest::addRow("name %s", lower.constData()) << lower << int(NoDevice) << read;
    QTest::addRow("name %s", upper.constData()) << upper << int(NoDevice) << read;
    QTest::addRow("name %s", mixed.constData()) << mixed << int(NoDevice) << 0;
    QTest::newRow("name zip") << QByteArray("zip") << int(OwnData) << 0;
    addDeviceCapabilityRows(writes);
}

// What the write test needs from one local header. Method 0 means stored; a non-zero extraLength
// would push the content away from the offset where the probe expects the MIME type.
struct LocalEntry
{
    QByteArray name;
    quint16 method = 0;
    quint16 extraLength = 0;
    QByteArray content; // as stored
};

// The entries of an archive in file order, walked through their local headers
// (which hold the sizes when no data descriptor follows).
QList<LocalEntry> localEntries(const QByteArray &zip)
{
    QList<LocalEntry> entries;
    qsizetype at = 0;
    // A local header has 30 fixed bytes, so that many must remain before any field is read. The
    // walk ends at the first other signature, normally the central directory that follows the last
    // entry.
    while (at + 30 <= zip.size() && qFromLittleEndian<quint32>(zip.constData() + at) == 0x04034b50) {
        const char *h = zip.constData() + at;
        LocalEntry entry;
        entry.method = qFromLittleEndian<quint16>(h + 8);
        // This is the compressed size, the number of bytes the entry occupies in the file, which
        // is what the step to the next header needs.
        const quint32 size = qFromLittleEndian<quint32>(h + 18);
        const quint16 nameLength = qFromLittleEndian<quint16>(h + 26);
        entry.extraLength = qFromLittleEndian<quint16>(h + 28);
        entry.name = zip.mid(at + 30, nameLength);
        // Content follows the name and the extra field: for a first entry named "mimetype" without
        // extra field it starts at 30 + 8 = 38. mid() clamps at the end of the array, so an
        // oversized length yields a shorter content instead of reading past it.
        entry.content = zip.mid(at + 30 + nameLength + entry.extraLength, size);
        entries.append(entry);
        at += 30 + nameLength + entry.extraLength + size;
    }
    return entries;
}

} // namespace

void OraTest::capabilities_data()
{
    addCapabilityRows("ora", true);
}

void OraTest::capabilities()
{
    checkCapabilities(QStringLiteral("ora"), fixture(QStringLiteral("ora/stored.ora")),
                      fixture(QStringLiteral("mox/stored.mox")), "ora");
}

void OraTest::moxCapabilities_data()
{
    addCapabilityRows("mox", false);
}

void OraTest::moxCapabilities()
{
    checkCapabilities(QStringLiteral("mox"), fixture(QStringLiteral("mox/stored.mox")),
                      fixture(QStringLiteral("ora/stored.ora")), "mox");
}

void OraTest::probe_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("length"); // bytes of the file offered, -1 for all
    QTest::addColumn<bool>("valid");

    for (const char *format : {"ora", "mox"}) {
        const QString dir = QLatin1String(format) + QLatin1Char('/');
        const QString ext = QLatin1Char('.') + QLatin1String(format);
        QTest::addRow("%s stored", format) << dir + "stored" + ext << QByteArray(format) << -1 << true;
        QTest::addRow("%s deflated entries", format) << dir + "deflated" + ext << QByteArray(format) << -1 << true;
        QTest::addRow("%s data descriptors", format) << dir + "descriptor" + ext << QByteArray(format) << -1 << true;
        QTest::addRow("%s zip64", format) << dir + "zip64" + ext << QByteArray(format) << -1 << true;
        // The two mimetype rows expect the probe to say no, yet reads_data() lists the same files
        // as readable once the format is named: recognition is stricter than decoding.
        QTest::addRow("%s mimetype not first", format) << dir + "mimetype-not-first" + ext << QByteArray(format) << -1 << false;
        QTest::addRow("%s mimetype deflated", format) << dir + "mimetype-deflated" + ext << QByteArray(format) << -1 << false;
    }
    // The shortest recognisable prefix: 30 header bytes, 8 for the name "mimetype" and 16 for
    // "image/openraster" make 54. One byte less cuts the MIME type short and must be refused. The
    // mox limit of 57 leaves 19 bytes for its type.
    QTest::newRow("ora: 54 bytes") << "ora/stored.ora" << QByteArray("ora") << 54 << true;
    QTest::newRow("ora: 53 bytes") << "ora/stored.ora" << QByteArray("ora") << 53 << false;
    QTest::newRow("mox: 57 bytes") << "mox/stored.mox" << QByteArray("mox") << 57 << true;
    QTest::newRow("mox: 56 bytes") << "mox/stored.mox" << QByteArray("mox") << 56 << false;
    QTest::newRow("ora file, mox probe") << "ora/stored.ora" << QByteArray("mox") << -1 << false;
    QTest::newRow("mox file, ora probe") << "mox/stored.mox" << QByteArray("ora") << -1 << false;
}

void OraTest::probe()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, format);
    QFETCH(int, length);
    QFETCH(bool, valid);

    QByteArray data = fixture(file);
    if (length >= 0)
        data.truncate(length);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    const bool ora = format == "ora";
    QCOMPARE(ora ? OraHandler::canRead(&buffer) : MoxHandler::canRead(&buffer), valid);
    // Probing must leave the position where it was, whether it accepts or refuses; the reader
    // created next sniffs the same buffer from there.
    QCOMPARE(buffer.pos(), 0);
    QImageReader sniff(&buffer);
    // Compares with the format asked for, not with "nothing found": an ora file in a mox row is
    // still detected as ora, which counts as false here.
    QCOMPARE(sniff.format() == format, valid);

    // The archive needs random access: a pipe is refused untouched, in any piece size.
    for (qint64 piece : {1, 7, 100}) {
        SequentialDevice pipe(data, piece);
        pipe.open(QIODevice::ReadOnly);
        QVERIFY(!(ora ? OraHandler::canRead(&pipe) : MoxHandler::canRead(&pipe)));
        QImageReader reader(&pipe, format);
        QVERIFY(reader.read().isNull());
    }
}

void OraTest::noDeviceWarns()
{
    QTest::ignoreMessage(QtWarningMsg, "OraHandler::canRead() called with no device");
    QVERIFY(!OraHandler::canRead(nullptr));
    QTest::ignoreMessage(QtWarningMsg, "MoxHandler::canRead() called with no device");
    QVERIFY(!MoxHandler::canRead(nullptr));
}

void OraTest::reads_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QString>("expectedFile");

    const QString merged = QStringLiteral("ora/merged.png");
    for (const char *format : {"ora", "mox"}) {
        // Six variants in two formats, with %1 filling both directory and suffix, as in
        // "mox/zip64.mox". All twelve must decode to the same reference picture, so the way an
        // entry is packed cannot influence the pixels.
        for (const char *name : {"stored", "deflated", "descriptor", "zip64", "mimetype-not-first", "mimetype-deflated"})
            QTest::addRow("%s %s", format, name) << QStringLiteral("%1/%2.%1").arg(QLatin1String(format), QLatin1String(name))
                                                 << QByteArray(format) << merged;
    }
    // The reader looks for the merged image, not for the document's MIME type.
    QTest::newRow("mox document read as ora") << "mox/stored.mox" << QByteArray("ora") << merged;
    // GIMP's export: its merged image is GIMP's own merge of the layers.
    QTest::newRow("GIMP 3") << "ora/gimp.ora" << QByteArray("ora") << "ora/gimp-merged.png";
    QTest::newRow("uncompressed PNG of 16 MiB") << "ora/large-merged.ora" << QByteArray("ora") << "ora/large-merged.png";
}

void OraTest::reads()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, format);
    QFETCH(QString, expectedFile);

    QTest::failOnWarning();
    const QImage image = readAs(fixture(file), format);
    const QImage expected(QStringLiteral(PIXO_TEST_DATA "/") + expectedFile);
    QVERIFY(!expected.isNull());
    // Checked before the conversions below, which would hide a difference in pixel format.
    QCOMPARE(image.format(), expected.format());
    // GIMP's two merges differ only in the colour under fully transparent
    // pixels, which carries no meaning: compared premultiplied.
    QCOMPARE(maxChannelDifference(image.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                                  expected.convertToFormat(QImage::Format_ARGB32_Premultiplied)),
             0);
}

void OraTest::failures_data()
{
    QTest::addColumn<QString>("file");

    QTest::newRow("no merged image") << "ora/no-merged.ora";
    QTest::newRow("merged image is a directory") << "ora/merged-directory.ora";
    QTest::newRow("merged image is an implied directory") << "ora/merged-implied-directory.ora";
    QTest::newRow("merged image not at the root") << "ora/merged-in-subdirectory.ora";
    QTest::newRow("corrupt PNG") << "ora/corrupt-png.ora";
    QTest::newRow("entry longer than its size") << "ora/false-size.ora";
    QTest::newRow("CRC wrong after the PNG's end") << "ora/crc-mismatch.ora";
    QTest::newRow("not an archive") << "ora/merged.png";
    QTest::newRow("empty") << "";
}

void OraTest::failures()
{
    QFETCH(QString, file);

    const QByteArray data = file.isEmpty() ? QByteArray() : fixture(file);
    // Without this a missing fixture would read as empty data, give a null image and let the row
    // pass for the wrong reason.
    QVERIFY(file.isEmpty() || !data.isEmpty());
    QVERIFY(readAs(data, "ora").isNull());
}

void OraTest::inflatedSizeWithinLimit()
{
    // 16 MiB inflated from a few kilobytes: read under a limit that allows it,
    // refused (while inflating, whatever the entry claims) under one that does not.
    const int limit = QImageReader::allocationLimit();
    // The limit is a static setting shared by all readers in the process. The guard puts it back
    // even when a check below fails and returns early, so later tests are not affected.
    const auto restore = qScopeGuard([limit] { QImageReader::setAllocationLimit(limit); });
    const QByteArray data = fixture(QStringLiteral("ora/large-inflated.ora"));
    QVERIFY(data.size() < 64 * 1024);
    QImageReader::setAllocationLimit(32);
    QCOMPARE(readAs(data, "ora"), mergedImage());
    // The limit is in MiB: 32 leaves room for the 16 MiB, 8 does not, and 0 switches the check
    // off.
    QImageReader::setAllocationLimit(8);
    QVERIFY(readAs(data, "ora").isNull());
    QImageReader::setAllocationLimit(0);
    QCOMPARE(readAs(data, "ora"), mergedImage());
}

void OraTest::mergedImageStreamed()
{
    // The merged PNG (16 MiB uncompressed, deflated in the archive) is decoded
    // as it is inflated: the peak holds the image, not the PNG's bytes beside it.
    const QByteArray data = fixture(QStringLiteral("ora/large-merged.ora"));
    QVERIFY(!data.isEmpty());
#ifdef __GLIBC__
    // The heap that earlier reads freed goes back to the system: reused while
    // still resident, it would not show in the peak.
    malloc_trim(0);
#endif
    const bool resettable = resetPeakMemory();
    // The baseline is taken after the fixture is loaded, so the archive's own bytes do not count
    // as growth.
    const qint64 before = peakMemoryKb();
    const QImage image = readAs(data, "ora");
    const qint64 growth = peakMemoryKb() - before;
    // Comes before the skip, so the decoding itself is still verified where the peak cannot be
    // reset.
    QCOMPARE(image.size(), QSize(2047, 2049));
    if (!resettable)
        QSKIP("peak memory cannot be reset here");
    const qint64 imageKb = image.sizeInBytes() / 1024;
    // At 4 bytes per pixel the image takes 2047 * 2049 * 4 / 1024 = 16383 kB, so growth must stay
    // below 24575 kB. The 8 MiB margin covers working buffers but is too small for a second copy
    // of 16 MiB.
    QVERIFY2(growth < imageKb + 8 * 1024,
             qPrintable(QStringLiteral("peak grew by %1 kB for an image of %2 kB").arg(growth).arg(imageKb)));
}

void OraTest::truncated()
{
    // Every cut of a document fails cleanly; so does noise after a valid start.
    const QByteArray whole = fixture(QStringLiteral("ora/deflated.ora"));
    // Starts with empty input and stays below the full size, so the intact file, which would
    // decode, is never among the cuts.
    for (qsizetype cut = 0; cut < whole.size(); cut += 53)
        QVERIFY(readAs(whole.left(cut), "ora").isNull());
    QByteArray noisy = whole;
    // A fixed seed makes the noise the same on every run. The unsigned arithmetic wraps by design,
    // and the top byte is used: the first step gives 1022226848, whose top byte is 60.
    quint32 seed = 5;
    for (qsizetype i = 600; i < noisy.size(); i += 41) {
        seed = seed * 1664525u + 1013904223u;
        noisy[i] = char(seed >> 24);
    }
    // No particular image is expected from the noise; the read only has to come back.
    readAs(noisy, "ora");
}

void OraTest::writes_data()
{
    QTest::addColumn<QImage>("image");

    QTest::newRow("rgb") << randomPicture(33, 7, 3, false);
    QTest::newRow("alpha 0 under colour") << randomPicture(64, 9, 4, true);
    QTest::newRow("grey") << randomPicture(17, 5, 5, false).convertToFormat(QImage::Format_Grayscale8);
    QTest::newRow("16-bit") << randomPicture(31, 4, 6, true).convertToFormat(QImage::Format_RGBA64);
    QImage p3 = randomPicture(40, 12, 7, false);
    p3.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    QTest::newRow("Display P3") << p3;
    // Thumbnails are at most 256 pixels a side.
    QTest::newRow("wide") << randomPicture(700, 40, 8, false);
    QTest::newRow("tall") << randomPicture(3, 300, 9, true);
}

void OraTest::writes()
{
    QFETCH(QImage, image);

    const QByteArray bytes = writeImage(image, "ora");
    QVERIFY(!bytes.isEmpty());

    // The first entry is the MIME type, stored, where the probe looks for it.
    const QList<LocalEntry> entries = localEntries(bytes);
    QStringList names;
    for (const LocalEntry &entry : entries)
        names << QString::fromLatin1(entry.name);
    // Fixes both the set of entries and their order. It has to pass before the lines below index
    // entries 0 to 4.
    QCOMPARE(names, QStringList({"mimetype", "stack.xml", "data/layer0.png", "mergedimage.png",
                                 "Thumbnails/thumbnail.png"}));
    QCOMPARE(entries[0].method, quint16(0));
    QCOMPARE(entries[0].extraLength, quint16(0));
    QCOMPARE(entries[0].content, QByteArray("image/openraster"));
    QBuffer probe;
    probe.setData(bytes);
    probe.open(QIODevice::ReadOnly);
    QVERIFY(OraHandler::canRead(&probe));

    // The layer and the merged image are the picture, its colour space kept.
    const QImage merged = readAs(bytes, "ora");
    QCOMPARE(merged.colorSpace(), image.colorSpace());
    QCOMPARE(maxDifference16(merged, image), 0);
    // Compares the stored bytes, so both entries must hold the same encoded PNG, not merely equal
    // pixels.
    QCOMPARE(entries[2].content, entries[3].content);
    pixo::ZipArchive archive(&probe);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    const auto stackEntry = archive.directory()->entry(QStringLiteral("stack.xml"));
    QVERIFY(stackEntry);
    const QByteArray stack = stackEntry->open(1 << 20)->readAll();
    // Matches the two attributes as one string, so the writer has to emit the width directly
    // before the height, separated by a single space.
    QVERIFY(stack.contains("w=\"" + QByteArray::number(image.width()) + "\" h=\"" + QByteArray::number(image.height())));
    QVERIFY(stack.contains("src=\"data/layer0.png\""));
    // Decodes the raw entry content without inflating it, which works only while the thumbnail is
    // stored uncompressed.
    const QImage thumbnail = QImage::fromData(entries[4].content, "png");
    QVERIFY(!thumbnail.isNull());
    QVERIFY(thumbnail.width() <= 256 && thumbnail.height() <= 256);
    // Larger pictures must be scaled until a side is exactly 256, as with 700 x 40, while smaller
    // ones such as 33 x 7 must not be enlarged to it. A row with a longest side of exactly 256
    // would not fit this equation if its thumbnail kept that size.
    QCOMPARE(thumbnail.width() == 256 || thumbnail.height() == 256, image.width() > 256 || image.height() > 256);
}

// Supplies main() with an application object created before the slots run. The moc output is
// included after it because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(OraTest)
#include "tst_ora.moc"
