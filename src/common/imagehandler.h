// The skeleton of the handlers whose file starts with a header record.
#pragma once

#include "devicereader.h"
#include "imageio.h"
#include "logging.h"

#include <QImageIOHandler>
#include <QVariant>

#include <initializer_list>

namespace pixo {

// The fixed names and numbers of a handler, one block at the top of its class.
struct HandlerInfo
{
    const char *name;                   // the format name canRead() sets
    const char *className;              // in the no-device message
    qint64 headerLimit;                 // the most bytes the probe reads
    DeviceReader::ByteOrder order;      // of the header and the data
    quint64 options = 0;                // the options answered: optionSet({...})
    bool probeSeeks = false;            // the probe refuses sequential devices
    const QLoggingCategory &(*log)() = nullptr; // the plug-in's own category, if it has one
};

constexpr quint64 optionSet(std::initializer_list<QImageIOHandler::ImageOption> options)
{
    quint64 set = 0;
    for (QImageIOHandler::ImageOption option : options)
        set |= quint64(1) << option;
    return set;
}

// A handler derives from HeaderHandler<ItsClass, ItsHeader> and supplies its
// format's steps; the frame gives the probe, both canRead(), the options read
// from the header and the header kept between read() and the options. The
// handler class holds its HandlerInfo,
//
//   static constexpr HandlerInfo Info = {.name = "qoi", .className = "QOIHandler", ...};
//
// and the steps:
//
//   static bool parseHeader(DeviceReader &in, Header *header);
//       the record field by field; true when it parsed and is valid
//   static QVariant answer(const Header &header, ImageOption option);
//       a supported option's answer for a valid header
//
// Where a format differs it adds, as needed:
//
//   static bool accepts(const Header &header);  the probe's test, when stricter than valid
//   static bool probe(QIODevice *device);       the probe, when it is more than the peeked header
//   static void warnNoDevice();                 the no-device message at another level
template<typename Format, typename Header>
class HeaderHandler : public QImageIOHandler
{
public:
    bool canRead() const override
    {
        if (!canRead(device()))
            return false;
        setFormat(Format::Info.name);
        return true;
    }

    static bool canRead(QIODevice *device)
    {
        if (!device) {
            if constexpr (requires { Format::warnNoDevice(); })
                Format::warnNoDevice();
            else if (Format::Info.log)
                qCWarning(Format::Info.log, "%s::canRead() called with no device", Format::Info.className);
            else
                pixo::warnNoDevice(Format::Info.className);
            return false;
        }
        if (Format::Info.probeSeeks && device->isSequential())
            return false;
        if constexpr (requires { Format::probe(device); })
            return Format::probe(device);
        Header header;
        if (!peekHeader(device, &header))
            return false;
        if constexpr (requires { Format::accepts(header); })
            return Format::accepts(header);
        return true;
    }

    bool supportsOption(ImageOption option) const override
    {
        return option >= 0 && option < 64 && (Format::Info.options >> option & 1);
    }

    QVariant option(ImageOption option) const override
    {
        if (!supportsOption(option))
            return {};
        const Header *h = header();
        return h ? Format::answer(*h, option) : QVariant();
    }

protected:
    // Parses the header at the reader into the record, for read(); null when
    // it is not valid.
    const Header *readHeader(DeviceReader &in)
    {
        m_valid = Format::parseHeader(in, &m_header);
        return m_valid ? &m_header : nullptr;
    }

    // The header that read() or an earlier option parsed; else the one at the
    // device's position, which stays where it was. Null when there is none.
    const Header *header() const
    {
        if (!m_valid && device())
            m_valid = peekHeader(device(), &m_header);
        return m_valid ? &m_header : nullptr;
    }

    // For a format whose options parse the header straight from the device
    // (the read then continues after it): the record, kept or given.
    const Header *keptHeader() const { return m_valid ? &m_header : nullptr; }
    void keepHeader(const Header &header) const
    {
        m_header = header;
        m_valid = true;
    }

    static bool peekHeader(QIODevice *device, Header *header)
    {
        return peekRecord(device, Format::Info.headerLimit, Format::Info.order,
                          [header](DeviceReader &in) { return Format::parseHeader(in, header); });
    }

private:
    mutable Header m_header{};
    mutable bool m_valid = false;
};

} // namespace pixo
