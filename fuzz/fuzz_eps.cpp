// The EPS reader's own parsing: the probe, the DOS header, the bounding-box
// search, the sending of the program and the check of the page gs wrote,
// without starting Ghostscript.
#include "devicereader.h"
#include "epsdocument.h"
#include "epshandler.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Small enough that fuzzed inputs reach it.
constexpr qint64 Limit = 64 * 1024;

void parse(QIODevice *device)
{
    pixo::eps::EPSHandler::canRead(device);
    pixo::DeviceReader reader(device);
    pixo::eps::Document doc;
    if (!pixo::eps::readDocument(reader, Limit, &doc))
        return;
    pixo::eps::prolog(doc.page);
    qint64 sent = 0;
    pixo::eps::sendDocument(reader, doc, Limit, [&](QByteArrayView bytes) {
        sent += bytes.size();
        return true;
    });
}

// A pipe handing the data over in small pieces.
class Pipe : public QIODevice
{
public:
    explicit Pipe(const QByteArray &data)
        : m_data(data)
    {
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>({maxSize, 5, m_data.size() - m_pos});
        std::memcpy(data, m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_pos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool once = [] {
        QImageReader::setAllocationLimit(32);
        return true;
    }();
    Q_UNUSED(once);
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    pixo::eps::ppmHeaderMatches(bytes, pixo::eps::Page{0, 0, 40, 24});
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    parse(&buffer);
    Pipe pipe(bytes);
    pipe.open(QIODevice::ReadOnly);
    parse(&pipe);
    return 0;
}
