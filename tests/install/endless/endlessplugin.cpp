// A test plug-in whose sequences misbehave as a faulty reader's would: its
// read() never fails. The first line of the data names the fault:
//   "ENDLESS counted"  imageCount() is 3, frame numbers wrap round to 0;
//   "ENDLESS wrapping" no count, frame numbers wrap round to 0 after 3;
//   "ENDLESS canread"  no count, canRead() is false after 3 frames;
//   "ENDLESS forever"  no count, every call says there is more.
#include <QColor>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>

class EndlessHandler : public QImageIOHandler
{
public:
    bool canRead() const override
    {
        if (mode() == "canread" && m_read >= 3)
            return false;
        return device() && device()->peek(8) == "ENDLESS ";
    }

    bool read(QImage *image) override
    {
        *image = QImage(2, 2, QImage::Format_RGB32);
        image->fill(QColor::fromHsv((m_read * 40) % 360, 255, 255));
        ++m_read;
        return true;
    }

    int imageCount() const override { return mode() == "counted" ? 3 : 0; }

    int currentImageNumber() const override
    {
        const int just = m_read - 1;
        return mode() == "counted" || mode() == "wrapping" ? just % 3 : just;
    }

    int nextImageDelay() const override { return 10; }
    int loopCount() const override { return -1; }

    bool supportsOption(ImageOption option) const override { return option == Animation || option == Size; }

    QVariant option(ImageOption option) const override
    {
        if (option == Animation)
            return true;
        if (option == Size)
            return QSize(2, 2);
        return {};
    }

private:
    QByteArray mode() const
    {
        if (m_mode.isEmpty() && device()) {
            const QByteArray head = device()->peek(64);
            m_mode = head.mid(8, head.indexOf('\n') - 8).trimmed();
        }
        return m_mode;
    }

    mutable QByteArray m_mode;
    int m_read = 0;
};

class EndlessPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "endless.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        if (format == "endless")
            return CanRead;
        if (format.isEmpty() && device && device->isReadable() && device->peek(8) == "ENDLESS ")
            return CanRead;
        return {};
    }

    QImageIOHandler *create(QIODevice *device, const QByteArray &format) const override
    {
        auto *handler = new EndlessHandler;
        handler->setDevice(device);
        handler->setFormat(format);
        return handler;
    }
};

#include "endlessplugin.moc"
