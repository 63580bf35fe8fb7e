// The skeleton of the handlers whose file starts with a header record.
#pragma once

#include "devicereader.h"
#include "imageio.h"
#include "logging.h"

#include <QImageIOHandler>
#include <QVariant>

#include <algorithm>
#include <iterator>

namespace pixo {

// A handler derives from HeaderHandler<ItsClass, ItsHeader> and supplies its
// format's steps; the frame gives the probe, both canRead(), the options read
// from the header and the header kept between read() and the options. The
// handler class holds, in one block at its top:
//
//   static constexpr char Name[] = "qoi";             what canRead() sets
//   static constexpr char ClassName[] = "QOIHandler"; in the no-device message
//   static constexpr qint64 HeaderLimit = 14;         the most bytes the probe reads
//   static constexpr DeviceReader::ByteOrder Order = DeviceReader::BigEndian;
//   static constexpr ImageOption Options[] = {Size, ImageFormat};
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
//   static constexpr bool ProbeSeeks = true;    the probe refuses sequential devices
//   static constexpr auto Log = &lcPxr;         the plug-in's own logging category
//   static void warnNoDevice();                 the no-device message at another level
//   static bool probe(QIODevice *device);       the probe, when it is more than the peeked header
template<typename Format, typename Header>
class HeaderHandler : public QImageIOHandler
{
public:
    bool canRead() const override
    {
        if (!canRead(device()))
            return false;
        setFormat(Format::Name);
        return true;
    }

    static bool canRead(QIODevice *device)
    {
        if (!device) {
            if constexpr (requires { Format::warnNoDevice(); })
                Format::warnNoDevice();
            else if constexpr (requires { Format::Log; })
                qCWarning(Format::Log, "%s::canRead() called with no device", Format::ClassName);
            else
                pixo::warnNoDevice(Format::ClassName);
            return false;
        }
        if constexpr (requires { Format::ProbeSeeks; }) {
            if (device->isSequential())
                return false;
        }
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
        return std::find(std::begin(Format::Options), std::end(Format::Options), option) != std::end(Format::Options);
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
        return peekRecord(device, Format::HeaderLimit, Format::Order,
                          [header](DeviceReader &in) { return Format::parseHeader(in, header); });
    }

private:
    mutable Header m_header{};
    mutable bool m_valid = false;
};

} // namespace pixo
