#include "sequence.h"

#include "../avif/avifbuilder.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QtTest>

using pixo::Sequence;

// A reader's walk through a sequence, one letter a call: r read(), n
// jumpToNextImage(), 0-9 jumpToImage(n). The expected trace gives, per call,
// the frame read ("r2"), a failed read ("r-"), or the jump's answer ("n",
// "j3", "j-" for a refused jump), then the current image number.
class SequenceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void walk_data();
    void walk();
    void answers();
    void quality_data();
    void quality();
    void jumpsMoveReadsDecode_data();
    void jumpsMoveReadsDecode();
};

namespace {

// The order inside a read matters: atEnd() is asked first, and current() is noted before
// frameRead() moves the position on. With three frames, "rrrr" gives r0@1 r1@2 r2@0, and the
// fourth r finds the end, so frameRead() is not called again.
QString run(Sequence &sequence, const QString &calls)
{
    QStringList trace;
    for (const QChar call : calls) {
        QString step;
        if (call == QLatin1Char('r')) {
            if (sequence.atEnd()) {
                step = QStringLiteral("r-");
            } else {
                step = QStringLiteral("r%1").arg(sequence.current());
                sequence.frameRead();
            }
        } else if (call == QLatin1Char('n')) {
            sequence.next();
            step = QStringLiteral("n");
        } else {
            const int index = call.digitValue();
            step = sequence.jumpTo(index) ? QStringLiteral("j%1").arg(index) : QStringLiteral("j-");
        }
        trace.append(step + QLatin1Char('@') + QString::number(sequence.currentImageNumber()));
    }
    return trace.join(QLatin1Char(' '));
}

QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(PIXO_TEST_DATA "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray overwritten(QByteArray bytes, qsizetype at, qsizetype length)
{
    if (at < 0 || at + length > bytes.size())
        return QByteArray();
    bytes.replace(at, length, QByteArray(length, char(0xFF)));
    return bytes;
}

// The sequence with frame n's coded data overwritten: its sample, found from
// the track's chunk offset and sample sizes (one chunk, as avifenc writes).
QByteArray avifFrameBroken(const QByteArray &avifs, int n)
{
    using namespace avifbuilder;
    const QByteArray stbl =
        find(find(find(find(find(avifs, "moov").payload(), "trak").payload(), "mdia").payload(), "minf").payload(),
             "stbl")
            .payload();
    const QByteArray sizes = find(stbl, "stsz").payload();
    qsizetype at = qFromBigEndian<quint32>(find(stbl, "stco").payload().constData() + 8);
    for (int i = 0; i < n; ++i)
        at += qFromBigEndian<quint32>(sizes.constData() + 12 + 4 * i);
    return overwritten(avifs, at, qFromBigEndian<quint32>(sizes.constData() + 12 + 4 * n));
}

} // namespace

void SequenceTest::walk_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<QString>("calls");
    QTest::addColumn<QString>("trace");

    QTest::newRow("animation read to its end") << 3 << "rrrr" << "r0@1 r1@2 r2@0 r-@0";
    QTest::newRow("a jump starts over") << 3 << "rrrr0r" << "r0@1 r1@2 r2@0 r-@0 j0@0 r0@1";
    // After the last frame the number has wrapped to 0; next() goes on from there to 1 and also
    // lifts the end, so the read succeeds.
    QTest::newRow("next after the end") << 3 << "rrrnr" << "r0@1 r1@2 r2@0 n@1 r1@2";
    QTest::newRow("next wraps") << 2 << "nnnr" << "n@1 n@0 n@1 r1@0";
    QTest::newRow("jump out of range") << 3 << "r5r" << "r0@1 j-@1 r1@2";
    QTest::newRow("jump back") << 4 << "rrr1r" << "r0@1 r1@2 r2@3 j1@1 r1@2";
    // A single frame does not reach an end by being read: the number stays 0 and the same frame is
    // given again.
    QTest::newRow("still image reads again") << 1 << "rrr" << "r0@0 r0@0 r0@0";
    QTest::newRow("still image jumps") << 1 << "0r1" << "j0@0 r0@0 j-@0";
}

void SequenceTest::walk()
{
    QFETCH(int, frames);
    QFETCH(QString, calls);
    QFETCH(QString, trace);

    Sequence sequence;
    QCOMPARE(sequence.currentImageNumber(), -1);
    sequence.setState(Sequence::HeaderRead);
    QVERIFY(sequence.hasHeader());
    QVERIFY(!sequence.hasFrames());
    QCOMPARE(sequence.currentImageNumber(), 0);
    // Every frame gets a delay of 40, and -1 is the loop count; neither shows in the trace.
    sequence.setFrames(QList<int>(frames, 40), -1);
    QCOMPARE(sequence.imageCount(), frames);
    QCOMPARE(run(sequence, calls), trace);
}

void SequenceTest::answers()
{
    Sequence sequence;
    sequence.setFrames({10, 20, 30}, 2);
    QCOMPARE(sequence.loopCount(), 2);
    QCOMPARE(sequence.nextImageDelay(), 10); // before any read, the first frame's
    sequence.frameRead();
    sequence.frameRead();
    QCOMPARE(sequence.nextImageDelay(), 20); // the frame last handed out
    // Two reads handed out frames 0 and 1, so the held frame is 1, although the position is
    // already at 2.
    QCOMPARE(sequence.held(), 1);
    QVERIFY(!sequence.fail());
    QCOMPARE(sequence.state(), Sequence::Failed);
    QVERIFY(!sequence.hasHeader());
    QCOMPARE(sequence.currentImageNumber(), 0);

    Sequence still;
    still.setFrames({0}, 5);
    // With one frame the loop count of 5 is not passed on.
    QCOMPARE(still.loopCount(), 0);
    QCOMPARE(still.nextImageDelay(), 0);

    QVERIFY(pixo::codecThreadCount() >= 1);
    QVERIFY(pixo::codecThreadCount() <= 64);
}

void SequenceTest::quality_data()
{
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("clamped");
    QTest::newRow("default") << -1 << 90;
    QTest::newRow("below") << -50 << 90;
    QTest::newRow("zero") << 0 << 0;
    QTest::newRow("within") << 55 << 55;
    QTest::newRow("lossless") << 100 << 100;
    QTest::newRow("above") << 1000 << 100;
}

void SequenceTest::quality()
{
    QFETCH(int, quality);
    QFETCH(int, clamped);
    // Negative values mean "not set" and give the default, here 90. Zero is a real quality and
    // stays 0, while 1000 comes down to 100.
    QCOMPARE(pixo::clampQuality(quality, 90), clamped);
}

void SequenceTest::jumpsMoveReadsDecode_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("broken"); // the frame that cannot be decoded

    QTest::newRow("avif") << QByteArray("avif") << avifFrameBroken(fixture(QStringLiteral("avif/anim.avifs")), 2) << 2;
    // Four bytes of the last frame's entropy-coded data.
    QTest::newRow("jxl") << QByteArray("jxl") << overwritten(fixture(QStringLiteral("jxl/anim.jxl")), 146, 4) << 3;
    // The second frame's cursor resource past its directory header.
    const QByteArray ani = fixture(QStringLiteral("ani/plain.ani"));
    QTest::newRow("ani") << QByteArray("ani") << overwritten(ani, ani.indexOf("icon", 200) + 8, 64) << 1;
}

// One rule for every sequence reader, as in Qt's own: a jump only moves, and
// the frame that cannot be decoded fails the read that reaches it.
void SequenceTest::jumpsMoveReadsDecode()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, data);
    QFETCH(int, broken);
    QVERIFY(!data.isEmpty());
    const QtMessageHandler oldHandler =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const auto restore = qScopeGuard([oldHandler] { qInstallMessageHandler(oldHandler); });

    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer, format);
    QVERIFY(reader.jumpToImage(broken));
    QCOMPARE(reader.currentImageNumber(), broken);
    QVERIFY(reader.read().isNull());

    QBuffer again(&data);
    QVERIFY(again.open(QIODevice::ReadOnly));
    QImageReader before(&again, format);
    QVERIFY(before.jumpToImage(broken - 1));
    QVERIFY(!before.read().isNull());
}

QTEST_MAIN(SequenceTest)
#include "tst_sequence.moc"
