// pixo: inspects and converts images through Qt's image plug-ins, as any Qt
// application would. It links no plug-in; it only points Qt's loader at the
// plug-ins of its own build tree when it runs from one.
#include <QColorSpace>
#include <QDateTime>
#include <QImageIOHandler>
#include <QUrl>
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
#include <unistd.h>

namespace {

QTextStream out(stdout);
QTextStream err(stderr);

const char usage[] =
    "usage: pixo info [--json] FILE...\n"
    "       pixo convert IN OUT [--format F] [--quality Q] [--frame N]\n"
    "       pixo convert --to FORMAT [--out DIR] [--quality Q] [--frame N | --all-frames] FILE|DIR...\n"
    "       pixo thumbnail [-s SIZE] IN OUT.png\n"
    "       pixo formats\n";

void addOwnPlugins()
{
    // A build tree keeps the plug-ins in <build>/plugins/imageformats beside
    // <build>/bin; an installed command finds them under its prefix.
    for (const char *relative : {PIXO_BUILD_PLUGIN_DIR, PIXO_INSTALL_PLUGIN_DIR}) {
        const QDir dir(QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(relative));
        if (dir.exists(QStringLiteral("imageformats")))
            QCoreApplication::addLibraryPath(dir.canonicalPath());
    }
}

// The options a handler of this format may answer, by name.
QJsonArray supportedOptions(QImageReader &reader)
{
    static const struct
    {
        QImageIOHandler::ImageOption option;
        const char *name;
    } options[] = {
        {QImageIOHandler::Size, "Size"},
        {QImageIOHandler::ClipRect, "ClipRect"},
        {QImageIOHandler::Description, "Description"},
        {QImageIOHandler::ScaledClipRect, "ScaledClipRect"},
        {QImageIOHandler::ScaledSize, "ScaledSize"},
        {QImageIOHandler::CompressionRatio, "CompressionRatio"},
        {QImageIOHandler::Gamma, "Gamma"},
        {QImageIOHandler::Quality, "Quality"},
        {QImageIOHandler::Name, "Name"},
        {QImageIOHandler::SubType, "SubType"},
        {QImageIOHandler::IncrementalReading, "IncrementalReading"},
        {QImageIOHandler::Endianness, "Endianness"},
        {QImageIOHandler::Animation, "Animation"},
        {QImageIOHandler::BackgroundColor, "BackgroundColor"},
        {QImageIOHandler::ImageFormat, "ImageFormat"},
        {QImageIOHandler::SupportedSubTypes, "SupportedSubTypes"},
        {QImageIOHandler::OptimizedWrite, "OptimizedWrite"},
        {QImageIOHandler::ProgressiveScanWrite, "ProgressiveScanWrite"},
        {QImageIOHandler::ImageTransformation, "ImageTransformation"},
    };
    QJsonArray names;
    for (const auto &o : options) {
        if (reader.supportsOption(o.option))
            names.append(QString::fromLatin1(o.name));
    }
    return names;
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
    info[QStringLiteral("options")] = supportedOptions(reader);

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

// Reads frame `frame` of path, or every frame when frame < 0; an error message when it cannot.
QString readFrames(const QString &path, int frame, QList<QImage> *images)
{
    QImageReader reader(path);
    for (int i = 0;; ++i) {
        QImage image;
        if (!reader.read(&image)) {
            if (i == 0)
                return QStringLiteral("cannot read %1: %2").arg(path, reader.errorString());
            if (frame >= 0)
                return QStringLiteral("%1 has no frame %2").arg(path).arg(frame);
            return {};
        }
        if (frame < 0)
            images->append(image);
        else if (i == frame)
            return images->append(image), QString();
        if (!reader.supportsAnimation() && reader.imageCount() <= 1 && frame < 0)
            return {};
    }
}

bool writeImage(const QImage &image, const QString &path, const QByteArray &format, int quality, QString *error)
{
    QImageWriter writer(path, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (writer.write(image))
        return true;
    *error = QStringLiteral("cannot write %1: %2").arg(path, writer.errorString());
    QFile::remove(path);
    return false;
}

// Files named on the command line, and the readable files in the folders named.
QStringList expandInputs(const QStringList &paths)
{
    QStringList files;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.isDir()) {
            files << path;
            continue;
        }
        const QDir dir(path);
        for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Readable, QDir::Name))
            files << entry.filePath();
    }
    return files;
}

// Many files to one format: a progress line on a terminal, a message per
// failure, and exit status 1 when any failed.
int convertBatch(const QStringList &paths, const QByteArray &format, const QString &outDir, int quality, int frame,
                 bool allFrames)
{
    if (!QImageWriter::supportedImageFormats().contains(format)) {
        err << "pixo: cannot write the format \"" << format << "\"" << Qt::endl;
        return 1;
    }
    const QStringList files = expandInputs(paths);
    if (files.isEmpty()) {
        err << "pixo: no input files" << Qt::endl;
        return 2;
    }
    const bool progress = isatty(fileno(stderr));
    const QString suffix = QString::fromLatin1(format);
    int failed = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString &file = files[i];
        if (progress)
            err << "\r\033[K[" << (i + 1) << "/" << files.size() << "] " << file << Qt::flush;
        QList<QImage> images;
        QString error = readFrames(file, allFrames ? -1 : frame, &images);
        const QFileInfo info(file);
        const QString base = (outDir.isEmpty() ? info.path() : outDir) + QLatin1Char('/') + info.completeBaseName();
        for (qsizetype n = 0; error.isEmpty() && n < images.size(); ++n) {
            const QString target = allFrames ? QStringLiteral("%1-%2.%3").arg(base).arg(n, 4, 10, QLatin1Char('0')).arg(suffix)
                                             : base + QLatin1Char('.') + suffix;
            if (QFileInfo(target) == info)
                error = QStringLiteral("%1 would overwrite itself").arg(file);
            else
                writeImage(images[n], target, format, quality, &error);
        }
        if (!error.isEmpty()) {
            if (progress)
                err << "\r\033[K";
            err << "pixo: " << error << Qt::endl;
            ++failed;
        }
    }
    if (progress)
        err << "\r\033[K" << files.size() - failed << " of " << files.size() << " converted" << Qt::endl;
    return failed ? 1 : 0;
}

int convert(const QStringList &args)
{
    QStringList paths;
    QByteArray format;
    QByteArray to;
    QString outDir;
    bool allFrames = false;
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
        else if (arg == QLatin1String("--to") && hasValue)
            to = args[++i].toLower().toLatin1();
        else if (arg == QLatin1String("--out") && hasValue)
            outDir = args[++i];
        else if (arg == QLatin1String("--all-frames"))
            allFrames = true;
        else if (arg.startsWith(QLatin1String("--")))
            ok = false;
        else
            paths << arg;
        if (!ok || frame < 0) {
            err << "pixo convert: bad option " << arg << Qt::endl << usage;
            return 2;
        }
    }
    if (!to.isEmpty())
        return convertBatch(paths, to, outDir, quality, frame, allFrames);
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

// A thumbnail as freedesktop.org's thumbnail standard has it: a PNG no
// larger than SIZE on either side, with the source's URI and modification time.
int thumbnail(const QStringList &args)
{
    int size = 256;
    QStringList paths;
    for (int i = 0; i < args.size(); ++i) {
        bool ok = true;
        if ((args[i] == QLatin1String("-s") || args[i] == QLatin1String("--size")) && i + 1 < args.size())
            size = args[++i].toInt(&ok);
        else
            paths << args[i];
        if (!ok || size < 1 || size > 4096) {
            err << "pixo thumbnail: bad size" << Qt::endl << usage;
            return 2;
        }
    }
    if (paths.size() != 2) {
        err << usage;
        return 2;
    }
    QImageReader::setAllocationLimit(256);
    QImageReader reader(paths[0]);
    const QSize full = reader.size();
    const bool scalesItself = reader.supportsOption(QImageIOHandler::ScaledSize);
    if (scalesItself && full.isValid() && (full.width() > size || full.height() > size))
        reader.setScaledSize(full.scaled(size, size, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    QImage image = reader.read();
    if (image.isNull()) {
        err << "pixo: cannot read " << paths[0] << ": " << reader.errorString() << Qt::endl;
        return 1;
    }
    const QSize original = full.isValid() ? full : image.size();
    if (image.width() > size || image.height() > size) {
        // A fast step down to twice the size, then a smooth one.
        if (image.width() > 4 * size || image.height() > 4 * size)
            image = image.scaled(2 * size, 2 * size, Qt::KeepAspectRatio, Qt::FastTransformation);
        image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    const QFileInfo info(paths[0]);
    image.setText(QStringLiteral("Thumb::URI"), QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded));
    image.setText(QStringLiteral("Thumb::MTime"), QString::number(info.lastModified().toSecsSinceEpoch()));
    image.setText(QStringLiteral("Thumb::Size"), QString::number(info.size()));
    image.setText(QStringLiteral("Thumb::Image::Width"), QString::number(original.width()));
    image.setText(QStringLiteral("Thumb::Image::Height"), QString::number(original.height()));
    image.setText(QStringLiteral("Software"), QStringLiteral("pixo"));
    QString error;
    if (!writeImage(image, paths[1], "png", -1, &error)) {
        err << "pixo: " << error << Qt::endl;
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
    if (command == QLatin1String("thumbnail"))
        return thumbnail(args);
    if (command == QLatin1String("formats"))
        return formats();
    err << usage;
    return 2;
}
