// The ZIP container of OpenRaster and mox documents, read with libzip straight
// from the QIODevice: no copy of the file is made, and an entry's content is
// inflated into one buffer of its size.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

namespace pixo {

class ZipArchive;

// One entry of the archive: a file, or a directory (an entry whose name ends in
// "/", or a path that only the names below it bring into being).
class ArchiveEntry
{
public:
    bool isFile() const { return m_index >= 0; }
    bool isDirectory() const { return m_index < 0; }
    QString path() const { return m_path; }

    // The whole uncompressed content of a file entry, or a null array when it
    // cannot be read or holds more than maxBytes. The bound holds while
    // inflating, whatever the archive claims the size to be.
    QByteArray data(qint64 maxBytes) const;

private:
    friend class ArchiveDirectory;
    ArchiveEntry(const ZipArchive *archive, const QString &path, qint64 index);

    const ZipArchive *m_archive;
    QString m_path;
    qint64 m_index; // libzip's entry index; -1 for a directory
};

// A directory of the archive; the root is ZipArchive::directory().
class ArchiveDirectory
{
public:
    // The entry of that name in this directory, or null when there is none.
    std::unique_ptr<ArchiveEntry> entry(const QString &name) const;

private:
    friend class ZipArchive;
    ArchiveDirectory(const ZipArchive *archive, const QString &path);

    const ZipArchive *m_archive;
    QString m_path; // "" for the root, else ending in "/"
};

class ZipArchive
{
public:
    // The archive starts where the device stands when it is opened. The device
    // is not owned, and is read (and moved) only while the archive is open.
    explicit ZipArchive(QIODevice *device);
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;
    ~ZipArchive();

    // Reads the central directory; only QIODevice::ReadOnly is offered, on a
    // random-access device.
    bool open(QIODevice::OpenMode mode);
    // The root directory; null until open() has succeeded.
    const ArchiveDirectory *directory() const;

private:
    friend class ArchiveEntry;
    friend class ArchiveDirectory;

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace pixo
