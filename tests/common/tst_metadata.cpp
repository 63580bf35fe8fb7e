// What the plug-ins declare in their metadata is what the README, the desktop
// files and Qt's content sniffing say: one table, read from the metadata, so a
// plug-in added later is covered without a line here.
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace pixotest;

namespace {

struct PluginInfo
{
    QString name; // the plug-in is pixo_<name>
    QStringList keys;
    QStringList mimeTypes;
};

QList<PluginInfo> pluginsFromMetadata()
{
    QList<PluginInfo> plugins;
    const QDir src(QStringLiteral(PIXO_SOURCE_DIR "/src"));
    for (const QString &dir : src.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        for (const QString &json : QDir(src.filePath(dir)).entryList({QStringLiteral("*.json")})) {
            QFile file(src.filePath(dir + QLatin1Char('/') + json));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
            PluginInfo info{json.chopped(5), {}, {}};
            for (const QJsonValue &v : o[QStringLiteral("Keys")].toArray())
                info.keys << v.toString();
            for (const QJsonValue &v : o[QStringLiteral("MimeTypes")].toArray())
                info.mimeTypes << v.toString();
            plugins << info;
        }
    }
    return plugins;
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class MetadataTest : public QObject
{
    Q_OBJECT

private slots:
    void readmeRowMatches_data() { plugins_data(); }
    void readmeRowMatches();
    void mimeTypesAreKnown_data() { plugins_data(); }
    void mimeTypesAreKnown();
    void contentSniffing_data() { plugins_data(); }
    void contentSniffing();

private:
    void plugins_data();
};

void MetadataTest::plugins_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("mimeTypes");
    const QList<PluginInfo> plugins = pluginsFromMetadata();
    QVERIFY(!plugins.isEmpty());
    for (const PluginInfo &p : plugins)
        QTest::newRow(qPrintable(p.name)) << p.name << p.keys << p.mimeTypes;
}

// The README's table row of each plug-in: its library, every key, and the
// read and write columns as the factory answers them.
void MetadataTest::readmeRowMatches()
{
    QFETCH(QString, name);
    QFETCH(QStringList, keys);
    const QString readme = readText(QStringLiteral(PIXO_SOURCE_DIR "/README.md"));
    const QRegularExpression rowPattern(QStringLiteral("^\\| `libpixo_%1\\.so` \\|([^|]*)\\|([^|]*)\\|([^|]*)\\|")
                                            .arg(QRegularExpression::escape(name)),
                                        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch row = rowPattern.match(readme);
    QVERIFY2(row.hasMatch(), qPrintable(QStringLiteral("README has no table row for libpixo_%1.so").arg(name)));
    QStringList listed;
    const QRegularExpression keyPattern(QStringLiteral("`([^`]+)`"));
    for (auto it = keyPattern.globalMatch(row.captured(1)); it.hasNext();)
        listed << it.next().captured(1);
    QStringList sortedKeys = keys;
    sortedKeys.sort();
    listed.sort();
    QCOMPARE(listed, sortedKeys);

    QImageIOPlugin *plugin = loadPlugin(name);
    QVERIFY2(plugin, "the plug-in is built");
    const auto caps = plugin->capabilities(nullptr, keys.first().toLatin1());
    QCOMPARE(row.captured(2).trimmed().startsWith(QLatin1String("yes")), bool(caps & QImageIOPlugin::CanRead));
    QCOMPARE(row.captured(3).trimmed().startsWith(QLatin1String("yes")), bool(caps & QImageIOPlugin::CanWrite));
}

// Each type is in the thumbnailer entry, and known to shared-mime-info or to our own addition.
void MetadataTest::mimeTypesAreKnown()
{
    QFETCH(QStringList, mimeTypes);
    const QString thumbnailer = readText(QStringLiteral(PIXO_BINARY_DIR "/share/thumbnailers/pixo.thumbnailer"));
    const QString ours = readText(QStringLiteral(PIXO_SOURCE_DIR "/tools/desktop/pixo-mime.xml"));
    const QString system = readText(QStringLiteral("/usr/share/mime/packages/freedesktop.org.xml"));
    if (system.isEmpty())
        QSKIP("shared-mime-info is not installed");
    for (const QString &type : mimeTypes) {
        QVERIFY2(thumbnailer.contains(type + QLatin1Char(';')), qPrintable(type));
        const QString quoted = QLatin1Char('"') + type + QLatin1Char('"');
        const bool inSystem = system.contains(QStringLiteral("type=") + quoted);
        const bool inOurs = ours.contains(QStringLiteral("type=") + quoted);
        QVERIFY2(inSystem || inOurs, qPrintable(type + QStringLiteral(" is known to nobody")));
        QVERIFY2(!(inSystem && inOurs && ours.contains(QStringLiteral("<mime-type type=") + quoted)),
                 qPrintable(type + QStringLiteral(" is already in shared-mime-info")));
    }
}

// Every fixture the reader reads, under a name without a suffix: Qt's loader
// picks our reader from the content alone, as a viewer does for a downloaded
// file. TGA has no magic number; Qt's "cur" reader would claim a TGA whose
// first bytes read as an icon directory, but a valid TGA never does.
void MetadataTest::contentSniffing()
{
    QFETCH(QString, name);
    QFETCH(QStringList, keys);
    const QDir data(QStringLiteral(PIXO_TEST_DATA "/") + name);
    QStringList fixtures;
    for (const QString &key : keys)
        fixtures << data.entryList({QStringLiteral("*.") + key}, QDir::Files, QDir::Name);
    if (fixtures.isEmpty())
        QSKIP("no fixture named with one of the format's keys");
    QTemporaryDir dir;
    for (const QString &fixture : fixtures) {
        // Fixtures of what the reader refuses are not its format's files.
        QImageReader byName(data.filePath(fixture), keys.first().toLatin1());
        if (!byName.canRead())
            continue;
        const QString copy = dir.filePath(QStringLiteral("download"));
        QFile::remove(copy);
        QVERIFY(QFile::copy(data.filePath(fixture), copy));
        QImageReader reader(copy);
        QVERIFY2(keys.contains(QString::fromLatin1(reader.format())),
                 qPrintable(fixture + QStringLiteral(" sniffed as \"") + QString::fromLatin1(reader.format()) + QLatin1Char('"')));
    }
}

QTEST_GUILESS_MAIN(MetadataTest)
#include "tst_metadata.moc"
