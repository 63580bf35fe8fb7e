// The skeletons the handlers derive from: their names, probe and options.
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
    const char *className;              // in the no-device message; none without
    qint64 headerLimit = 0;             // the most bytes a header probe reads
    DeviceReader::ByteOrder order = DeviceReader::BigEndian; // of the header and the data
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

// The frame of every handler with fixed names: FormatHandler<ItsClass> gives
// both canRead() (the probe, and the format name it sets) and supportsOption()
// from the class's HandlerInfo,
//
//   static constexpr HandlerInfo Info = {.name = "qoi", .className = "QOIHandler", ...};
//
// and calls its probe, static bool probe(QIODevice *device), with a device.
// A class that sends the no-device message elsewhere than Info says adds
// static void warnNoDevice().
template<typename Format>
class FormatHandler : public QImageIOHandler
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
            else if (Format::Info.className)
                pixo::warnNoDevice(Format::Info.className);
            return false;
        }
        if (Format::Info.probeSeeks && device->isSequential())
            return false;
        return Format::probe(device);
    }

    bool supportsOption(ImageOption option) const override
    {
        return option >= 0 && option < 64 && (Format::Info.options >> option & 1);
    }
};

// The handlers whose file starts with a header record: HeaderHandler<ItsClass,
// ItsHeader> adds the probe by the header, the options answered from it and
// the header kept between read() and the options. The class supplies the steps
//
//   static bool parseHeader(DeviceReader &in, Header *header);
//       the record field by field; true when it parsed and is valid
//   static QVariant answer(const Header &header, ImageOption option);
//       a supported option's answer for a valid header
//
// and where its probe is stricter than a valid header, static bool
// accepts(const Header &), or a probe of its own.
template<typename Format, typename Header>
class HeaderHandler : public FormatHandler<Format>
{
public:
    using ImageOption = QImageIOHandler::ImageOption;

    static bool probe(QIODevice *device)
    {
        Header header;
        if (!peekHeader(device, &header))
            return false;
        if constexpr (requires { Format::accepts(header); })
            return Format::accepts(header);
        return true;
    }

    QVariant option(ImageOption option) const override
    {
        if (!this->supportsOption(option))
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
        if (!m_valid && this->device())
            m_valid = peekHeader(this->device(), &m_header);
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
