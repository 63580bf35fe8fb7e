#include "testutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace pixotest;

namespace {

struct Result
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the command without QT_PLUGIN_PATH: it must find its build's plug-ins itself.
Result pixo(const QStringList &args)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_PLUGIN_PATH"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(PIXO_COMMAND), args);
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

} // namespace

class PixoCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void formatsListOurPlugins();
    void convertRoundTrip();
    void infoJson();
    void failuresExitNonZero_data();
    void failuresExitNonZero();

private:
    QTemporaryDir m_dir;
};

void PixoCommandTest::formatsListOurPlugins()
{
    const Result r = pixo({QStringLiteral("formats")});
    QCOMPARE(r.exitCode, 0);
    const QList<QByteArray> lines = r.out.split('\n');
    QVERIFY(lines.size() >= 2);
    QVERIFY(lines[0].startsWith("read: ") && lines[0].split(' ').contains("qoi"));
    QVERIFY(lines[1].startsWith("write: ") && lines[1].split(' ').contains("qoi"));
}

void PixoCommandTest::convertRoundTrip()
{
    const QString source = QStringLiteral(PIXO_TEST_DATA "/qoi/im-rgba.qoi");
    const QString png = m_dir.filePath(QStringLiteral("out.png"));
    const QString qoi = m_dir.filePath(QStringLiteral("back.image"));
    QCOMPARE(pixo({QStringLiteral("convert"), source, png}).exitCode, 0);
    QCOMPARE(pixo({QStringLiteral("convert"), png, qoi, QStringLiteral("--format"), QStringLiteral("qoi")}).exitCode, 0);
    QFile a(source), b(qoi);
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    QCOMPARE(b.readAll(), a.readAll()); // ImageMagick's encoder and ours emit the same bytes
}

void PixoCommandTest::infoJson()
{
    const Result r = pixo({QStringLiteral("info"), QStringLiteral("--json"), QStringLiteral(PIXO_TEST_DATA "/qoi/im-rgb.qoi")});
    QCOMPARE(r.exitCode, 0);
    const QJsonObject o = QJsonDocument::fromJson(r.out).array().at(0).toObject();
    QCOMPARE(o[QStringLiteral("format")].toString(), QStringLiteral("qoi"));
    QCOMPARE(o[QStringLiteral("width")].toInt(), 61);
    QCOMPARE(o[QStringLiteral("height")].toInt(), 37);
    QCOMPARE(o[QStringLiteral("imageFormat")].toString(), QStringLiteral("Format_RGB32"));
    QCOMPARE(o[QStringLiteral("colorSpace")].toString(), QStringLiteral("sRGB"));
    QCOMPARE(o[QStringLiteral("frames")].toInt(), 1);
}

void PixoCommandTest::failuresExitNonZero_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    const QString good = QStringLiteral(PIXO_TEST_DATA "/qoi/im-rgb.qoi");
    QTest::newRow("no command") << QStringList() << 2;
    QTest::newRow("unknown command") << QStringList{QStringLiteral("paint")} << 2;
    QTest::newRow("missing input") << QStringList{QStringLiteral("convert"), QStringLiteral("/nonexistent.qoi"),
                                                  m_dir.filePath(QStringLiteral("x.png"))} << 1;
    QTest::newRow("unwritable format") << QStringList{QStringLiteral("convert"), good,
                                                      m_dir.filePath(QStringLiteral("x.nosuch"))} << 1;
    QTest::newRow("frame out of range") << QStringList{QStringLiteral("convert"), good,
                                                       m_dir.filePath(QStringLiteral("x.png")), QStringLiteral("--frame"),
                                                       QStringLiteral("3")} << 1;
    QTest::newRow("info on foreign data") << QStringList{QStringLiteral("info"), QStringLiteral(PIXO_TEST_DATA "/qoi/make-fixtures.sh")} << 1;
}

void PixoCommandTest::failuresExitNonZero()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    const Result r = pixo(args);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY(!r.err.isEmpty());
}

QTEST_GUILESS_MAIN(PixoCommandTest)
#include "tst_pixo_command.moc"
