// The ZIP container of OpenRaster and mox documents, read with libzip straight
// from the QIODevice: no copy of the file is made, and an entry's content is
// inflated as it is read, a piece at a time.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

struct zip_file;

namespace pixo {

class ZipArchive;

// The content of a file entry as a sequential read-only device, inflated as it
// is read. Reading never passes the size the archive gives the entry; a read
// fails (-1) when the entry ends early or runs on past that size, or when
// libzip finds it corrupt (its CRC, checked at the end).
class ArchiveEntryStream : public QIODevice
{
public:
    ~ArchiveEntryStream() override;
    bool isSequential() const override { return true; }

    // Reads what is left of the entry, discarding it: true when the entry ended
    // where its size says and libzip found its CRC right.
    bool readToEnd();

protected:
    qint64 readData(char *out, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    friend class ArchiveEntry;
    ArchiveEntryStream(zip_file *file, qint64 size);

    zip_file *m_file;
    qint64 m_size;
    qint64 m_done = 0;
    bool m_ended = false;
    bool m_failed = false;
};

// One entry of the archive: a file, or a directory (an entry whose name ends in
// "/", or a path that only the names below it bring into being).
class ArchiveEntry
{
public:
    bool isFile() const { return m_index >= 0; }
    bool isDirectory() const { return m_index < 0; }
    QString path() const { return m_path; }

    // The content of a file entry, open for reading; null when it cannot be
    // opened or its size is more than maxBytes. The stream inflates no more
    // than that size, whatever the compressed data would give.
    std::unique_ptr<ArchiveEntryStream> open(qint64 maxBytes) const;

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

// Builds an archive in memory through libzip: ZIP writes each entry's sizes
// and checksum before its data, which needs a target that seeks, so the
// finished archive is handed over as a whole. Entries are kept in the order
// they are added, with a fixed date, so that the same entries give the same bytes.
class ZipArchiveWriter
{
public:
    enum Compression { Stored, Deflated };

    ZipArchiveWriter();
    ZipArchiveWriter(const ZipArchiveWriter &) = delete;
    ZipArchiveWriter &operator=(const ZipArchiveWriter &) = delete;
    ~ZipArchiveWriter();

    // The data is referenced, not copied: it must stay unchanged until close().
    bool add(const QString &name, const QByteArray &data, Compression compression);
    // Builds the archive from the entries, which may go afterwards.
    bool close();
    // Hands the archive to the device through the shared writer; true when
    // the device took every byte.
    bool writeTo(QIODevice *device);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace pixo
