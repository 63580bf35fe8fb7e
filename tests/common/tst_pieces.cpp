// Every reader on a pipe that hands over its data in pieces, as a network
// stream or a process's output does: the image must be the one a buffer gives,
// or, for formats that cannot be read forward, a clean refusal.
#include "testutil.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QtTest>

using namespace pixotest;

namespace {

struct PipeCase
{
    const char *format;
    const char *fixture;
    bool sequential; // false: the format needs a device that seeks
};

const PipeCase cases[] = {
    {"qoi", "qoi/im-rgba.qoi", true},
    {"qoi", "qoi/im-runs.qoi", true},
    {"tga", "tga/magick-rgb24.tga", true},
    {"tga", "tga/magick-rlea32.tga", true},
    {"tga", "tga/netpbm-rle-cmap.tga", true},
    {"pcx", "pcx/rgb24-magick.pcx", true},
    {"pcx", "pcx/indexed256-magick.pcx", true},
    {"pcx", "pcx/mono-magick.pcx", true},
    {"rgb", "rgb/magick-rgba-rle.sgi", true},
    {"rgb", "rgb/magick-rgb16-verbatim.sgi", true},
    {"xcf", "xcf/grey.xcf", false}, // layers are found by absolute offsets
    {"ani", "ani/plain.ani", false}, // frames are found by their offsets
    {"ora", "ora/deflated.ora", false}, // a ZIP's directory is at its end
    {"psd", "psd/gen-lab8.psd", false}, // Lab converts across channels: planes must be at hand
    {"psd", "psd/magick-psb-rgb8-rle.psb", true},
    {"jxl", "jxl/rgb8-lossless.jxl", true},
    {"jxl", "jxl/anim.jxl", true},
    {"avif", "avif/cicp-1-1-1.avif", true},
    {"avif", "avif/anim.avifs", true},
    {"eps", "eps/hand.eps", true},
    {"hdr", "hdr/magick-rle.hdr", true},
    {"hdr", "hdr/old-flat.hdr", true},
    {"pfm", "pfm/netpbm-rgb-little.pfm", true},
    {"ras", "ras/magick-rgb24.ras", true},
    {"ras", "ras/netpbm-rle-cmap.ras", true},
    {"pic", "pic/pic-rgba-mixed.pic", true},
    {"pxr", "pxr/rgb-odd-offset.pxr", true},
};

} // namespace

class PiecesTest : public QObject
{
    Q_OBJECT

private slots:
    void sequentialReads_data();
    void sequentialReads();
    void processOutput_data();
    void processOutput();
};

void PiecesTest::sequentialReads_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<qint64>("piece");

    for (const auto &c : cases) {
        for (qint64 piece : {1, 7, 100}) {
            const QByteArray name = QByteArray(c.fixture) + " in pieces of " + QByteArray::number(piece);
            QTest::newRow(name.constData()) << QByteArray(c.format) << QString::fromLatin1(c.fixture) << c.sequential
                                            << piece;
        }
    }
}

void PiecesTest::sequentialReads()
{
    QFETCH(QByteArray, format);
    QFETCH(QString, fixture);
    QFETCH(bool, sequential);
    QFETCH(qint64, piece);

    QFile file(QStringLiteral(PIXO_TEST_DATA "/") + fixture);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    const QImage expected = readImage(data, format.constData());
    QVERIFY(!expected.isNull());

    SequentialDevice device(data, piece);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, format);
    const QImage image = reader.read();
    if (!sequential) {
        QVERIFY(image.isNull());
        return;
    }
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.format(), expected.format());
    QCOMPARE(image, expected);
}

void PiecesTest::processOutput_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QString>("fixture");
    for (const auto &c : cases) {
        if (c.sequential)
            QTest::newRow(c.fixture) << QByteArray(c.format) << QString::fromLatin1(c.fixture);
    }
}

// A finished process answers -1 once its output is read: the end of the data.
void PiecesTest::processOutput()
{
    QFETCH(QByteArray, format);
    QFETCH(QString, fixture);

    const QString path = QStringLiteral(PIXO_TEST_DATA "/") + fixture;
    const QImage expected = QImageReader(path, format).read();
    QVERIFY(!expected.isNull());

    QProcess cat;
    cat.start(QStringLiteral("cat"), {path});
    QVERIFY(cat.waitForFinished());
    QImageReader reader(&cat, format);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image, expected);
}

QTEST_GUILESS_MAIN(PiecesTest)
#include "tst_pieces.moc"
