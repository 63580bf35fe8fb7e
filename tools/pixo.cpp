// pixo: inspects and converts images through Qt's image plug-ins, as any Qt
// application would. It links no plug-in; it only points Qt's loader at the
// plug-ins of its own build tree when it runs from one.
#include <QColorSpace>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

QTextStream out(stdout);
QTextStream err(stderr);

const char usage[] =
    "usage: pixo info [--json] FILE...\n"
    "       pixo convert IN OUT [--format F] [--quality Q] [--frame N]\n"
    "       pixo formats\n";

void addOwnPlugins()
{
    // A build tree keeps the plug-ins in <build>/plugins/imageformats beside <build>/bin.
    const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/" PIXO_BUILD_PLUGIN_DIR));
    if (dir.exists(QStringLiteral("imageformats")))
        QCoreApplication::addLibraryPath(dir.canonicalPath());
}

QString formatName(QImage::Format format)
{
    const char *key = QMetaEnum::fromType<QImage::Format>().valueToKey(format);
    return key ? QString::fromLatin1(key) : QString::number(int(format));
}

QString colorSpaceName(const QColorSpace &cs)
{
    if (!cs.isValid())
        return QStringLiteral("none");
    if (!cs.description().isEmpty())
        return cs.description();
    const char *primaries = QMetaEnum::fromType<QColorSpace::Primaries>().valueToKey(int(cs.primaries()));
    const char *transfer =
        QMetaEnum::fromType<QColorSpace::TransferFunction>().valueToKey(int(cs.transferFunction()));
    QString name = QStringLiteral("%1 / %2").arg(QLatin1String(primaries), QLatin1String(transfer));
    if (cs.transferFunction() == QColorSpace::TransferFunction::Gamma)
        name += QStringLiteral(" %1").arg(cs.gamma());
    return name;
}

// Everything that info reports about one file; an error string when it cannot be read.
QJsonObject describe(const QString &path)
{
    QJsonObject info;
    info[QStringLiteral("file")] = path;
    QImageReader reader(path);
    const QByteArray format = reader.format();
    if (format.isEmpty()) {
        info[QStringLiteral("error")] = QStringLiteral("unknown or unreadable image format");
        return info;
    }
    info[QStringLiteral("format")] = QString::fromLatin1(format);

    QImage first;
    QJsonArray delays;
    int frames = 0;
    for (;;) {
        QImage image;
        if (!reader.read(&image))
            break;
        if (frames == 0)
            first = image;
        delays.append(reader.nextImageDelay());
        ++frames;
        if (!reader.supportsAnimation() || frames >= 100000)
            break;
    }
    if (frames == 0) {
        info[QStringLiteral("error")] = reader.errorString();
        return info;
    }
    info[QStringLiteral("width")] = first.width();
    info[QStringLiteral("height")] = first.height();
    info[QStringLiteral("imageFormat")] = formatName(first.format());
    info[QStringLiteral("colorSpace")] = colorSpaceName(first.colorSpace());
    info[QStringLiteral("frames")] = frames;
    if (reader.supportsAnimation()) {
        info[QStringLiteral("loopCount")] = reader.loopCount();
        info[QStringLiteral("delays")] = delays;
    }
    QJsonObject text;
    for (const QString &key : first.textKeys())
        text[key] = first.text(key);
    info[QStringLiteral("text")] = text;
    return info;
}

int info(const QStringList &args)
{
    bool json = false;
    QStringList files;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--json"))
            json = true;
        else
            files << arg;
    }
    if (files.isEmpty()) {
        err << usage;
        return 2;
    }
    int status = 0;
    QJsonArray all;
    for (const QString &file : files) {
        const QJsonObject o = describe(file);
        if (o.contains(QStringLiteral("error")))
            status = 1;
        if (json) {
            all.append(o);
            continue;
        }
        if (o.contains(QStringLiteral("error"))) {
            err << file << ": " << o[QStringLiteral("error")].toString() << Qt::endl;
            continue;
        }
        out << file << ": " << o[QStringLiteral("format")].toString() << ", " << o[QStringLiteral("width")].toInt()
            << " x " << o[QStringLiteral("height")].toInt() << ", " << o[QStringLiteral("imageFormat")].toString()
            << ", colour space " << o[QStringLiteral("colorSpace")].toString() << ", "
            << o[QStringLiteral("frames")].toInt() << (o[QStringLiteral("frames")].toInt() == 1 ? " frame" : " frames");
        if (o.contains(QStringLiteral("loopCount"))) {
            QStringList delays;
            for (const QJsonValue &v : o[QStringLiteral("delays")].toArray())
                delays << QString::number(v.toInt());
            out << ", loop count " << o[QStringLiteral("loopCount")].toInt() << ", delays " << delays.join(u',') << " ms";
        }
        const QJsonObject text = o[QStringLiteral("text")].toObject();
        if (!text.isEmpty())
            out << ", text keys " << text.keys().join(QStringLiteral(", "));
        out << Qt::endl;
    }
    if (json)
        out << QJsonDocument(all).toJson();
    return status;
}

int convert(const QStringList &args)
{
    QStringList paths;
    QByteArray format;
    int quality = -1;
    int frame = 0;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        const bool hasValue = i + 1 < args.size();
        bool ok = true;
        if (arg == QLatin1String("--format") && hasValue)
            format = args[++i].toLatin1();
        else if (arg == QLatin1String("--quality") && hasValue)
            quality = args[++i].toInt(&ok);
        else if (arg == QLatin1String("--frame") && hasValue)
            frame = args[++i].toInt(&ok);
        else if (arg.startsWith(QLatin1String("--")))
            ok = false;
        else
            paths << arg;
        if (!ok || frame < 0) {
            err << "pixo convert: bad option " << arg << Qt::endl << usage;
            return 2;
        }
    }
    if (paths.size() != 2) {
        err << usage;
        return 2;
    }

    QImageReader reader(paths[0]);
    QImage image;
    for (int i = 0; i <= frame; ++i) {
        if (!reader.read(&image)) {
            if (i == 0)
                err << "pixo: cannot read " << paths[0] << ": " << reader.errorString() << Qt::endl;
            else
                err << "pixo: " << paths[0] << " has no frame " << frame << Qt::endl;
            return 1;
        }
    }

    if (format.isEmpty())
        format = QFileInfo(paths[1]).suffix().toLower().toLatin1();
    if (!QImageWriter::supportedImageFormats().contains(format)) {
        err << "pixo: cannot write the format \"" << format << "\"" << Qt::endl;
        return 1;
    }
    QImageWriter writer(paths[1], format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image)) {
        err << "pixo: cannot write " << paths[1] << ": " << writer.errorString() << Qt::endl;
        QFile::remove(paths[1]);
        return 1;
    }
    return 0;
}

int formats()
{
    out << "read: " << QImageReader::supportedImageFormats().join(' ') << Qt::endl;
    out << "write: " << QImageWriter::supportedImageFormats().join(' ') << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    addOwnPlugins();
    QStringList args = app.arguments().mid(1);
    const QString command = args.isEmpty() ? QString() : args.takeFirst();
    if (command == QLatin1String("info"))
        return info(args);
    if (command == QLatin1String("convert"))
        return convert(args);
    if (command == QLatin1String("formats"))
        return formats();
    err << usage;
    return 2;
}
