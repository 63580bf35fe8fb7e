/*
 * Checks the animated cursor reader from outside, both through ANIHandler itself and through
 * QImageReader with the format "ani". Input comes from fixture files or from bytes that small
 * helpers put together chunk by chunk, so that a single size, count or table can be made wrong.
 * Decoded frames are compared with reference PNGs or with ImageMagick's decode. Many tests check
 * the device position along with the results, because scans, queries and refused jumps have to
 * leave it where it was.
 */
#include "anihandler.h"
#include "testutil.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QtEndian>
#include <QScopeGuard>
#include <QtTest>

#include <limits>

using namespace pixotest;

using pixo::ani::ANIHandler;

namespace {

// A file that cannot be opened gives an empty array, not a failure here, so a missing fixture
// shows up only in the checks of the test that uses it.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(PIXO_TEST_DATA "/ani/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QImage expectedFrame(const QString &name)
{
    return QImage(QStringLiteral(PIXO_TEST_DATA "/ani/") + name + QStringLiteral(".png"))
        .convertToFormat(QImage::Format_ARGB32);
}

// The sizes and table entries built here are little-endian whatever the host's byte order.
QByteArray le32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// A table is its values one after the other, with no count of its own: {2, 0, 1} gives 12 bytes,
// and the number of entries follows from the chunk size.
QByteArray entries(const QList<quint32> &values)
{
    QByteArray bytes;
    for (quint32 v : values)
        bytes += le32(v);
    return bytes;
}

// The same building blocks as make-fixtures.py.
QByteArray chunk(const QByteArray &id, const QByteArray &data)
{
    // The size field counts the data without the pad: the title "x" is written with size 1 and
    // then a zero byte, while the six bytes "123456" get no pad.
    return id + le32(quint32(data.size())) + data + (data.size() % 2 ? QByteArray(1, '\0') : QByteArray());
}

QByteArray list(const QByteArray &kind, const QByteArray &data)
{
    // The kind belongs to the list's contents, so the size is 4 more than the data. No pad
    // follows, whatever the length.
    return "LIST" + le32(quint32(4 + data.size())) + kind + data;
}

// The first field stays 36 whatever `size` is, so passing 40 makes the chunk's length and the
// header's own size disagree. The nine fields of 4 bytes fill exactly 36; bytes that resize() adds
// after them are uninitialized, so no test may depend on their values.
QByteArray anih(quint32 frames, quint32 steps, quint32 width = 32, quint32 height = 32, quint32 rate = 10,
                quint32 size = 36)
{
    QByteArray data = entries({36, frames, steps, width, height, 32, 1, rate, 1});
    data.resize(size);
    return chunk("anih", data);
}

QByteArray riff(const QByteArray &body)
{
    // The form type "ACON" counts into the size, so an empty body gives 4, the value that the
    // probe rows spell out by hand.
    return "RIFF" + le32(quint32(4 + body.size())) + "ACON" + body;
}

QByteArray icons(const QList<QByteArray> &frames)
{
    QByteArray bytes;
    // Unlike chunk(), this adds no pad after a frame of odd size: the next "icon" stands directly
    // behind the data.
    for (const QByteArray &f : frames)
        bytes += "icon" + le32(quint32(f.size())) + f;
    return bytes;
}

QByteArray frames(int count)
{
    const QByteArray a = fixture(QStringLiteral("frame-a.cur"));
    const QByteArray b = fixture(QStringLiteral("frame-b.cur"));
    const QByteArray c = fixture(QStringLiteral("frame-c.cur"));
    // `count` must be 0 to 3, as first() requires that many elements. The order is fixed, so in a
    // seq table built on this list 0 names frame-a and 2 names frame-c.
    return list("fram", icons(QList<QByteArray>{a, b, c}.first(count)));
}

// Qt's cursor reader and ImageMagick agree on every pixel; colour under alpha 0
// carries no meaning, so the pictures are compared premultiplied.
int frameDifference(const QImage &image, const QImage &expected)
{
    return maxChannelDifference(image.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                                expected.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot it is named after, which then runs once for each row.
class AniTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void probe_data();
    void probe();
    void noDeviceWarns();
    void readsSteps_data();
    void readsSteps();
    void options_data();
    void options();
    void jumps();
    void jumpsWithSequence();
    void scanFailures_data();
    void scanFailures();
    void badFrames();
    void delays_data();
    void delays();
    void startsWhereDeviceStood();
    void againstImageMagick_data();
    void againstImageMagick();
    void truncatedAndGarbage();
};

void AniTest::capabilities_data()
{
    addCapabilityColumns();
    QTest::newRow("name ani") << QByteArray("ani") << int(NoDevice) << int(QImageIOPlugin::CanRead);
    // The format name is matched by case: "ANI" gets no capability at all.
    QTest::newRow("name ANI") << QByteArray("ANI") << int(NoDevice) << 0;
    QTest::newRow("name cur") << QByteArray("cur") << int(OwnData) << 0;
    addDeviceCapabilityRows(false);
}

void AniTest::capabilities()
{
    // The foreign data is a RIFF file too, but of form WAVE, so the first four bytes cannot settle
    // the format. The length is given because the literal holds zero bytes, at which a plain
    // conversion would stop.
    checkCapabilities(QStringLiteral("ani"), fixture(QStringLiteral("plain.ani")),
                      QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16), "ani");
}

void AniTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");

    QTest::newRow("plain") << fixture(QStringLiteral("plain.ani")) << true;
    // Twelve bytes, the RIFF tag, the size and the form type, are enough for the probe; it does
    // not ask for an anih chunk.
    QTest::newRow("header only") << QByteArray("RIFF\x04\0\0\0ACON", 12) << true;
    // One byte short of the form type: the probe has to refuse it and not compare what it did not
    // get.
    QTest::newRow("11 bytes") << QByteArray("RIFF\x04\0\0\0ACO", 11) << false;
    QTest::newRow("wave") << QByteArray("RIFF\x04\0\0\0WAVE", 12) << false;
    QTest::newRow("rifx") << QByteArray("RIFX\x04\0\0\0ACON", 12) << false;
}

void AniTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QCOMPARE(ANIHandler::canRead(&buffer), valid);
    // Probing must only peek, since Qt asks several plugins about the same device in turn.
    QCOMPARE(buffer.pos(), 0);
    QImageReader sniff(&buffer);
    // The same answer is expected when no format name is given and Qt has to find the plugin by
    // content.
    QCOMPARE(sniff.format() == "ani", valid);

    // Reading needs random access: a pipe is refused untouched, in any piece size.
    for (qint64 piece : {1, 7, 100}) {
        SequentialDevice pipe(data, piece);
        pipe.open(QIODevice::ReadOnly);
        QVERIFY(!ANIHandler::canRead(&pipe));
        QImageReader reader(&pipe, "ani");
        QVERIFY(reader.read().isNull());
        // A refused pipe counts no images, so callers see an empty animation instead of a guess
        // from the header.
        QCOMPARE(reader.imageCount(), 0);
    }
}

void AniTest::noDeviceWarns()
{
    // The expected message has to be announced before the call that prints it; the test also fails
    // if it never comes.
    QTest::ignoreMessage(QtWarningMsg, "ANIHandler::canRead() called with no device");
    QVERIFY(!ANIHandler::canRead(nullptr));
}

void AniTest::readsSteps_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("steps"); // expected picture of each step
    // Milliseconds, each read after its step. The file counts in ticks of 1/60 second, so 6 ticks
    // give 100 and 10 give 166, with the fraction dropped.
    QTest::addColumn<QList<int>>("delays");

    QTest::newRow("file order") << "plain.ani" << QStringList{"frame-a", "frame-b", "frame-c"}
                                << QList<int>{166, 166, 166};
    // Five steps share three pictures. The delays differ to show that rates belong to steps, not
    // frames: frame-a stays for 200 ms the first time and for 400 ms the second.
    QTest::newRow("sequence with repeats and rates")
        << "sequence.ani" << QStringList{"frame-c", "frame-a", "frame-b", "frame-a", "frame-c"}
        << QList<int>{100, 200, 300, 400, 500};
    // A seq table that only repeats the file order must give the same pictures as no table.
    QTest::newRow("identity sequence") << "identity-seq.ani" << QStringList{"frame-a", "frame-b", "frame-c"}
                                       << QList<int>{100, 100, 100};
    QTest::newRow("256-pixel frame") << "size-from-frame.ani" << QStringList{"frame-256", "frame-a"}
                                     << QList<int>{50, 50};
    QTest::newRow("odd-sized frame") << "odd-size.ani" << QStringList{"frame-odd"} << QList<int>{1000};
    // Odd-sized frames written by GIMP without RIFF's pad byte, and the same
    // frames with it; expected is GIMP's own decode of each frame.
    QTest::newRow("gimp, odd frames without pads")
        << "gimp-odd.ani" << QStringList{"gimp-odd-0", "gimp-odd-1", "gimp-odd-2"} << QList<int>{100, 100, 100};
    QTest::newRow("odd frames with pads")
        << "padded-odd.ani" << QStringList{"gimp-odd-0", "gimp-odd-1", "gimp-odd-2"} << QList<int>{100, 100, 100};
}

void AniTest::readsSteps()
{
    QFETCH(QString, file);
    QFETCH(QStringList, steps);
    QFETCH(QList<int>, delays);

    // From here on any warning fails the test, so a good file must also be read silently.
    QTest::failOnWarning();
    QByteArray data = fixture(file);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ani");
    QVERIFY(reader.supportsAnimation());
    QCOMPARE(reader.imageCount(), steps.size());
    // In Qt -1 means that the animation repeats forever.
    QCOMPARE(reader.loopCount(), -1);
    QCOMPARE(reader.currentImageNumber(), 0);
    // The count above needs a scan of the file, which has to put the device back at the start
    // before the first read.
    QCOMPARE(buffer.pos(), 0);
    for (qsizetype i = 0; i < steps.size(); ++i) {
        QVERIFY2(reader.canRead(), qPrintable(QString::number(i)));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(frameDifference(image, expectedFrame(steps.at(i))), 0);
        // The number is that of the step to be read next, so it is already i + 1 once step i has
        // been read.
        QCOMPARE(reader.currentImageNumber(), i + 1);
        // The delay belongs to the image just read, not to the coming one, so it has to be asked
        // for after read().
        QCOMPARE(reader.nextImageDelay(), delays.at(i));
    }
    // The animation does not wrap round by itself: after the last step reads fail until a jump
    // goes back.
    QVERIFY(!reader.canRead());
    QVERIFY(reader.read().isNull());
}

void AniTest::options_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    // Each text entry ends with a blank line, the form in which Qt expects several keys in one
    // description. The name is the bare title.
    QTest::newRow("title and author") << "plain.ani" << QSize(32, 32) << "Pixo test cursor"
                                      << "Title: Pixo test cursor\n\nAuthor: Pixo\n\n";
    QTest::newRow("title only") << "sequence.ani" << QSize(32, 32) << "Sequence" << "Title: Sequence\n\n";
    // Without any text both options are empty strings, not labels with nothing behind them.
    QTest::newRow("size from the frame, no text") << "size-from-frame.ani" << QSize(256, 256) << "" << "";
    QTest::newRow("odd frame size") << "odd-size.ani" << QSize(21, 13) << "" << "";
}

void AniTest::options()
{
    QFETCH(QString, file);
    QFETCH(QSize, size);
    QFETCH(QString, name);
    QFETCH(QString, description);

    QByteArray data = fixture(file);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    ANIHandler handler;
    handler.setDevice(&buffer);
    QVERIFY(handler.supportsOption(QImageIOHandler::Size));
    QVERIFY(handler.supportsOption(QImageIOHandler::Description));
    QVERIFY(handler.supportsOption(QImageIOHandler::Name));
    QVERIFY(handler.supportsOption(QImageIOHandler::Animation));
    QVERIFY(handler.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!handler.supportsOption(QImageIOHandler::Gamma));
    QImage image;
    for (int pass = 0; pass < 2; ++pass) { // before and after a read
        QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), size);
        QCOMPARE(handler.option(QImageIOHandler::Name).toString(), name);
        QCOMPARE(handler.option(QImageIOHandler::Description).toString(), description);
        QCOMPARE(handler.option(QImageIOHandler::Animation).toBool(), true);
        // The first frame's, as the read gives it.
        const QVariant format = handler.option(QImageIOHandler::ImageFormat);
        // On the first pass this is asked before any pixel has been read, so the handler has to
        // know the format ahead of the read.
        QVERIFY(format.isValid());
        if (pass == 0) {
            // None of the options above may have moved the device, or the read below would start
            // in the wrong place.
            QCOMPARE(buffer.pos(), 0);
            QVERIFY(handler.read(&image));
        }
        // On the second pass `image` is still the first frame, while the handler stands at step 1:
        // the option must go on describing the first frame.
        QCOMPARE(format.value<QImage::Format>(), image.format());
    }

    QImageReader reader(&buffer, "ani");
    QCOMPARE(reader.text(QStringLiteral("Description")), QString()); // the text keys stay Qt's own
}

void AniTest::jumps()
{
    // Trailing bytes after the frames, which a read must not run into.
    QByteArray data = fixture(QStringLiteral("plain.ani")) + chunk("junk", QByteArray(100, 'j'));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ani");
    QVERIFY(reader.jumpToImage(0)); // before the first read: no move
    QCOMPARE(buffer.pos(), 0);
    for (int i = 0; i < 3; ++i)
        QVERIFY(!reader.read().isNull());
    QVERIFY(reader.jumpToImage(2)); // rewinds and skips two
    QCOMPARE(reader.currentImageNumber(), 2);
    QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-c"))), 0);
    QVERIFY(reader.jumpToImage(0));
    // Jumping moves on without decoding: from step 0 to step 1, so the read that follows gives
    // frame-b and leaves the number at 2.
    QVERIFY(reader.jumpToNextImage());
    QCOMPARE(reader.currentImageNumber(), 1);
    QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-b"))), 0);

    // Out of range: refused, and the cursor stays.
    const qint64 pos = buffer.pos();
    // With three steps the valid numbers are 0 to 2, so 3 is the first one refused.
    QVERIFY(!reader.jumpToImage(3));
    QVERIFY(!reader.jumpToImage(-1));
    QCOMPARE(reader.currentImageNumber(), 2);
    QCOMPARE(buffer.pos(), pos);
    // The refused jumps changed nothing: the read goes on with step 2 as if they had not been
    // made.
    QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-c"))), 0);

    // After the last frame: nothing more, and the cursor still stands there.
    const qint64 end = buffer.pos();
    QVERIFY(!reader.jumpToNextImage());
    QVERIFY(reader.read().isNull());
    QCOMPARE(buffer.pos(), end);
    // Having reached the end is no lasting state, as a jump back makes the steps readable again.
    QVERIFY(reader.jumpToImage(1));
    QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-b"))), 0);
}

void AniTest::jumpsWithSequence()
{
    // Steps 2, 0, 1: the first read gives the third frame of the file.
    QByteArray data = riff(anih(3, 3) + chunk("seq ", entries({2, 0, 1})) + frames(3));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ani");
    // Reads follow the table, not the file: entry 2 is frame-c, then entry 0 is frame-a.
    QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-c"))), 0);
    QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-a"))), 0);
    QVERIFY(reader.jumpToImage(0));
    QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-c"))), 0);
    // The read of step 0 left the number at 1. This jump passes over that step, frame-a, and
    // stands at step 2, whose entry 1 names frame-b.
    QVERIFY(reader.jumpToNextImage());
    QCOMPARE(reader.currentImageNumber(), 2);
    QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-b"))), 0);
    QVERIFY(!reader.jumpToImage(4));
    QVERIFY(!reader.jumpToNextImage()); // there is no step 3
    QVERIFY(reader.read().isNull());
}

void AniTest::scanFailures_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("warning"); // empty: the scan fails silently

    const QByteArray info = list("INFO", chunk("INAM", "x"));
    // The chunk is 40 bytes long, but its first field still says 36.
    QTest::newRow("anih size 40") << riff(anih(3, 3, 32, 32, 10, 40) + frames(3))
                                  << "anih chunk size does not match ANIHEADER size";
    // Without a seq table the steps are the frames in file order, so 4 steps cannot be made from 3
    // frames.
    QTest::newRow("steps differ without seq")
        << riff(anih(3, 4) + frames(3)) << "ANIHandler: 'nSteps' is not equal to 'nFrames' but no 'seq' entries were provided";
    // The table has the right 4 entries, but comes after the frame list, so the outcome is the
    // same as without it.
    QTest::newRow("seq after the frames is never read")
        << riff(anih(3, 4) + frames(3) + chunk("seq ", entries({0, 1, 2, 1})))
        << "ANIHandler: 'nSteps' is not equal to 'nFrames' but no 'seq' entries were provided";
    // Three entries for four steps: the last step would have no frame.
    QTest::newRow("seq count") << riff(anih(3, 4) + chunk("seq ", entries({2, 1, 0})) + frames(3))
                               << "ANIHandler: count of entries in 'seq' does not match 'nSteps' in anih";
    // The seq table is right here, so that only the rate count can cause the failure.
    QTest::newRow("rate 3 for 4 steps")
        << riff(anih(3, 4) + chunk("rate", entries({1, 2, 3})) + chunk("seq ", entries({0, 1, 2, 1})) + frames(3))
        << "ANIHandler: count of entries in 'rate' does not match 'nSteps' in anih";
    // The anih chunk announces 3 frames and the list holds 2. A list that is longer than
    // announced, with no seq table, is accepted: see the last row of delays_data().
    QTest::newRow("frame count") << riff(anih(3, 3) + chunk("seq ", entries({2, 1, 0})) + frames(2))
                                 << "ANIHandler: number of actual frames does not match 'nFrames' in anih";
    // Only the first four bytes are replaced; everything after them is a valid file.
    QTest::newRow("no RIFF") << QByteArray("RIFX") + riff(anih(3, 3) + frames(3)).mid(4) << "";
    QTest::newRow("RIFF size 0") << QByteArray("RIFF\0\0\0\0ACON", 12) + anih(3, 3) + frames(3) << "";
    // Six bytes make one entry and a half.
    QTest::newRow("rate not a multiple of 4") << riff(anih(3, 3) + chunk("rate", "123456") + frames(3)) << "";
    // The 40 bytes hold 12 of RIFF header, 8 of chunk header and only 20 of the 36 that anih
    // needs.
    QTest::newRow("short anih") << riff(anih(3, 3)).left(40) << "";
    // Sizes that the file cannot hold fail before anything is allocated for them.
    QTest::newRow("rate size beyond the file")
        << riff(anih(3, 3) + "rate" + le32(0xFFFFFFF0) + entries({1, 2, 3}) + frames(3)) << "";
    // The title claims 2147483647 bytes where a single one follows.
    QTest::newRow("title size beyond the file")
        << riff(anih(3, 3) + "LIST" + le32(100) + "INFOINAM" + le32(0x7FFFFFFF) + "x") << "";
    QTest::newRow("unknown chunk beyond the file") << riff(anih(3, 3) + "junk" + le32(0x10000000) + frames(3)) << "";
    // The seq table makes the scan fail on the frame's size. In badFrames() an oversized frame
    // without such a table passes the scan and fails only when it is read.
    QTest::newRow("frame size beyond the file")
        << riff(anih(2, 2) + chunk("seq ", entries({1, 0})) + list("fram", "icon" + le32(0xFFFFFF00) + "abcd")) << "";
    // Frames and steps are equal, so the missing seq table is not what stops this file: the count
    // itself has to be held against the file's size.
    QTest::newRow("more frames than the file can hold") << riff(anih(0x7FFFFFFF, 0x7FFFFFFF) + info + frames(3)) << "";
    // 0x80000000 is one more than an int can hold, and Qt passes image counts and numbers as int.
    QTest::newRow("steps beyond int") << riff(anih(0x80000000, 0x80000000)) << "";
}

void AniTest::scanFailures()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, warning);

    // A failed scan runs again on the next call, with the same warning each time.
    static QStringList messages;
    // The list is static because a message handler is a plain function pointer, so the lambda
    // cannot capture anything. It therefore outlives each row and has to be emptied first.
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &message) { messages.append(message); });
    // QCOMPARE and QVERIFY return from the function when they fail, so the old handler is put back
    // by a guard and not by a last line that might not be reached.
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    ANIHandler handler;
    handler.setDevice(&buffer);
    // After a failed scan each query gives a neutral value (0, an invalid option or false) and
    // never the part that was read before the failure.
    QCOMPARE(handler.imageCount(), 0);
    QCOMPARE(buffer.pos(), 0);
    QImage image;
    QVERIFY(!handler.read(&image));
    QCOMPARE(handler.loopCount(), 0);
    QCOMPARE(handler.currentImageNumber(), 0);
    QCOMPARE(handler.nextImageDelay(), 0);
    QVERIFY(!handler.option(QImageIOHandler::Size).isValid());
    QVERIFY(!handler.jumpToImage(0));
    QVERIFY(!handler.jumpToNextImage());
    // All these calls scanned again, and every one of them has to have restored the position.
    QCOMPARE(buffer.pos(), 0);
    // This also catches the opposite case: a row without a warning must not print anything.
    QCOMPARE(messages.isEmpty(), warning.isEmpty());
    for (const QString &message : std::as_const(messages))
        QCOMPARE(message, warning);
}

void AniTest::badFrames()
{
    const QByteArray a = fixture(QStringLiteral("frame-a.cur"));
    const QByteArray c = fixture(QStringLiteral("frame-c.cur"));
    const QByteArray broken(64, 'x');

    // A frame the cursor reader refuses fails its own step only.
    {
        QByteArray data = riff(anih(3, 3) + list("fram", icons({a, broken, c})));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "ani");
        QVERIFY(!reader.read().isNull());
        // The failed read still uses up its step: the number goes on to 2, and the next read gives
        // frame-c instead of trying the broken frame again.
        QVERIFY(reader.read().isNull());
        QCOMPARE(reader.currentImageNumber(), 2);
        QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-c"))), 0);
    }
    // A step naming a frame outside the table fails alone, when it is read:
    // an entry far past the frames, and one equal to their count.
    for (quint32 outside : {7u, 2u}) {
        QByteArray data = riff(anih(2, 3) + chunk("seq ", entries({1, outside, 0})) + list("fram", icons({a, c})));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "ani");
        // The scan does not reject the table for its bad entry, so all three steps count.
        QCOMPARE(reader.imageCount(), 3);
        // Entry 1 is the second frame of a list that holds only a and c, hence frame-c; the entry
        // 0 at the end gives frame-a.
        QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-c"))), 0);
        QVERIFY(reader.read().isNull());
        QCOMPARE(reader.currentImageNumber(), 2);
        QCOMPARE(frameDifference(reader.read(), expectedFrame(QStringLiteral("frame-a"))), 0);
        QVERIFY(reader.read().isNull()); // past the last step
        // A read past the end does not count as a step, unlike the failed read of step 1 above.
        QCOMPARE(reader.currentImageNumber(), 3);

        // Jumps reach every step; only the one without a frame fails to read.
        buffer.seek(0);
        // A new handler takes the place where the device stands as the start of the file, which is
        // why the buffer is rewound first.
        ANIHandler handler;
        handler.setDevice(&buffer);
        QImage image;
        // A jump is judged by the step number alone; whether the step has a frame shows only at
        // the read.
        QVERIFY(handler.jumpToImage(1));
        QVERIFY(!handler.read(&image));
        QVERIFY(handler.jumpToImage(0));
        QVERIFY(handler.read(&image));
        QCOMPARE(frameDifference(image, expectedFrame(QStringLiteral("frame-c"))), 0);
        QVERIFY(!handler.jumpToImage(3));
    }
    // A frame chunk of size 0, and one of a size the file does not hold.
    for (const QByteArray &frame : {"icon" + le32(0), "icon" + le32(0x7FFFFFFF) + a}) {
        QByteArray data = riff(anih(1, 1) + list("fram", frame));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "ani");
        // The scan accepts both files, as there is no seq table and the counts in anih agree; the
        // faulty frame shows only at its read.
        QCOMPARE(reader.imageCount(), 1);
        QVERIFY(reader.read().isNull());
    }
}

void AniTest::delays_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<int>>("delays"); // before the first read, then after each

    // 10 * 1000 / 60 gives 166 in whole milliseconds. With no rate table, every step uses the
    // display rate from anih.
    QTest::newRow("display rate 10") << riff(anih(2, 2, 32, 32, 10) + frames(2)) << QList<int>{166, 166, 166};
    // Before the first read the last step's delay is given: 30 ticks, 500 ms. The first read then
    // gives 3 ticks, 50 ms, and the second 500 again.
    QTest::newRow("rates: the last step comes first")
        << riff(anih(2, 2) + chunk("rate", entries({3, 30})) + frames(2)) << QList<int>{500, 50, 500};
    // 4294967295 ticks are about 71.6 billion milliseconds, far beyond int, so the largest int is
    // given.
    QTest::newRow("display rate clamped")
        << riff(anih(1, 1, 32, 32, 0xFFFFFFFF) + frames(1)) << QList<int>{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
    // Here a product in 32 bits would be wrong without looking so: 0x80000000 * 1000 wraps to
    // exactly 0, a delay of nothing.
    QTest::newRow("rate clamped") << riff(anih(1, 1) + chunk("rate", entries({0x80000000})) + frames(1))
                                  << QList<int>{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
    // More frames in the list than steps: the step number runs past the table.
    QTest::newRow("frames beyond the steps")
        << riff(anih(2, 2) + chunk("rate", entries({6, 12})) + frames(3)) << QList<int>{200, 100, 200, 200};
}

void AniTest::delays()
{
    QFETCH(QByteArray, data);
    QFETCH(QList<int>, delays);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    ANIHandler handler;
    handler.setDevice(&buffer);
    // Asked first, while no step has been read, so the handler has to scan the file for this
    // answer.
    QCOMPARE(handler.nextImageDelay(), delays.first());
    for (qsizetype i = 1; i < delays.size(); ++i) {
        QImage image;
        QVERIFY(handler.read(&image));
        QCOMPARE(handler.nextImageDelay(), delays.at(i));
    }
}

void AniTest::startsWhereDeviceStood()
{
    // A cursor stored inside a larger file: every offset counts from where the data begins.
    const QByteArray prefix(1000, 'p');
    for (const QString &file : {QStringLiteral("plain.ani"), QStringLiteral("sequence.ani")}) {
        QByteArray data = prefix + fixture(file);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        // The position has to be set before the reader first uses the device, as that is the point
        // its offsets count from.
        buffer.seek(prefix.size());
        QImageReader reader(&buffer, "ani");
        QVERIFY(reader.canRead());
        // "Unmoved" means back at 1000, not at 0: a scan that rewinds to the start of the device
        // would fail here.
        QCOMPARE(buffer.pos(), prefix.size());
        QCOMPARE(reader.size(), QSize(32, 32));
        QCOMPARE(buffer.pos(), prefix.size());
        const int count = reader.imageCount();
        QVERIFY(count >= 3);
        for (int i = 0; i < count; ++i)
            QVERIFY2(!reader.read().isNull(), qPrintable(file + QString::number(i)));
        // Going back has to land on the cursor's own data again and not on the prefix.
        QVERIFY(reader.jumpToImage(1));
        QVERIFY(!reader.read().isNull());
    }
}

void AniTest::againstImageMagick_data()
{
    QTest::addColumn<QList<QSize>>("sizes"); // one frame each

    QTest::newRow("1x1") << QList<QSize>{{1, 1}};
    // Widths that are no multiple of 8 or 32 exercise the padding at the end of bitmap and mask
    // rows; 255 is the largest size that a cursor's directory can write as it is.
    QTest::newRow("odd sizes") << QList<QSize>{{17, 5}, {3, 29}, {255, 1}};
    // A cursor's directory keeps each dimension in one byte, where 256 is stored as 0.
    QTest::newRow("48 and 256") << QList<QSize>{{48, 48}, {256, 256}};
}

void AniTest::againstImageMagick()
{
    // Seeded pictures, alpha 0 under varied colour, written as cursors by
    // ImageMagick and each frame compared with ImageMagick's own decode.
    QFETCH(QList<QSize>, sizes);

    QList<QByteArray> curs;
    QList<QImage> expected;
    // Each picture gets its own seed, and the same seeds come back on each run, so a failure can
    // be repeated.
    quint32 seed = 11;
    for (const QSize &size : sizes) {
        const QImage picture = randomPicture(size.width(), size.height(), seed++, true);
        QByteArray png;
        QBuffer out(&png);
        out.open(QIODevice::WriteOnly);
        QVERIFY(picture.save(&out, "png"));
        const QByteArray cur = runMagick({QStringLiteral("png:-"), QStringLiteral("cur:-")}, png);
        // A machine without ImageMagick skips the test instead of failing it.
        if (cur.isEmpty())
            QSKIP("ImageMagick cannot be run");
        curs.append(cur);
        // The expected picture is decoded from the cursor, not taken from the original, so
        // anything that writing the cursor changed is the same on both sides.
        expected.append(magickDecode(cur, QStringLiteral("cur")));
        QCOMPARE(expected.last().size(), size);
    }
    // Width and height are 0 in anih, which leaves the first frame as the only source for the size
    // checked below.
    QByteArray data = riff(anih(quint32(curs.size()), quint32(curs.size()), 0, 0) + list("fram", icons(curs)));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ani");
    QCOMPARE(reader.size(), sizes.first());
    for (const QImage &frame : std::as_const(expected))
        QCOMPARE(frameDifference(reader.read(), frame), 0);
}

void AniTest::truncatedAndGarbage()
{
    // Every cut of a file, and noise: clean failures or fewer frames, never more.
    const QByteArray whole = fixture(QStringLiteral("sequence.ani"));
    // 97 is 1 more than a multiple of 4, so successive cuts fall on each of the four byte
    // positions within a 32-bit field.
    for (qsizetype cut = 0; cut < whole.size(); cut += 97) {
        QByteArray data = whole.left(cut);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "ani");
        // One read more than the file's five steps, so that reading past the end is tried on
        // shortened files too.
        for (int i = 0; i < 6; ++i)
            reader.read();
        QVERIFY(reader.imageCount() <= 5);
    }
    quint32 seed = 99;
    for (int round = 0; round < 50; ++round) {
        // What is kept ends behind the height field of anih, so the noise starts inside a chunk
        // whose size and counts are still valid and gets past the first checks.
        QByteArray data = riff(anih(3, 3) + frames(1)).left(40);
        for (int i = 0; i < 200; ++i) {
            // A linear congruential generator that wraps at 32 bits. The top byte is used because
            // the low bits of such a generator repeat after a few steps. The seed carries on from
            // round to round, so each gets different noise.
            seed = seed * 1664525u + 1013904223u;
            data.append(char(seed >> 24));
        }
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "ani");
        // Noise has no expected picture: the round is passed when the reads come back.
        for (int i = 0; i < 4; ++i)
            reader.read();
    }
}

// The class has Q_OBJECT in a .cpp file, so its moc output must be included below, after the
// definition.
QTEST_MAIN(AniTest)
#include "tst_ani.moc"
