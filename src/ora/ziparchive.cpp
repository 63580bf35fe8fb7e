/*
 * Reads ZIP entries out of a QIODevice and builds new archives in memory, both through libzip. For
 * reading, open() puts callbacks around the device; the root directory then looks up entries, and
 * an entry opens a stream whose reads go back through the archive to the device. These objects
 * hold bare pointers, so the archive and device must outlive their use. For writing, the order is
 * add(), close(), writeTo(), and a failed step makes the later ones refuse.
 */
#include "ziparchive.h"

#include "devicereader.h"
#include "devicewriter.h"

#include <zip.h>

#include <algorithm>
#include <optional>

namespace pixo {

namespace {

// libzip reads the archive through these callbacks: positions and size count
// from where the device stood when the archive was opened.
struct DeviceSource
{
    explicit DeviceSource(QIODevice *device)
        : reader(device, DeviceReader::LittleEndian)
    {
        zip_error_init(&error);
    }
    ~DeviceSource() { zip_error_fini(&error); }

    zip_int64_t fail(int code)
    {
        zip_error_set(&error, code, 0);
        return -1;
    }

    zip_int64_t call(void *data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            return reader.seek(0) ? 0 : fail(ZIP_ER_SEEK);
        case ZIP_SOURCE_READ: {
            // Clamped to what is left, so a request past the end is a short read, not a failure:
            // size 100, position 90 and len 50 read 10. At the end the count is 0, which libzip
            // takes as end of file.
            const qint64 n = std::min<qint64>(qint64(std::min<zip_uint64_t>(len, zip_uint64_t(INT64_MAX))),
                                              reader.size() - reader.pos());
            if (n <= 0)
                return 0;
            return reader.read(data, n) ? n : fail(ZIP_ER_READ);
        }
        // Nothing to release: ZipArchive::Private owns this object, not libzip.
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = zip_uint64_t(reader.size());
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_SEEK: {
            // data holds an offset and its origin; libzip turns them into a position and refuses
            // one outside the source, setting error itself. With size 1000, -22 from the end gives
            // 978.
            const zip_int64_t to = zip_source_seek_compute_offset(zip_uint64_t(reader.pos()),
                                                                  zip_uint64_t(reader.size()), data, len, &error);
            if (to < 0)
                return -1;
            return reader.seek(to) ? 0 : fail(ZIP_ER_SEEK);
        }
        case ZIP_SOURCE_TELL:
            return reader.pos();
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_SEEKABLE;
        default:
            return fail(ZIP_ER_OPNOTSUPP);
        }
    }

    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        return static_cast<DeviceSource *>(userdata)->call(data, len, cmd);
    }

    DeviceReader reader;
    zip_error_t error;
};

} // namespace

struct ZipArchive::Private
{
    QIODevice *device = nullptr;
    std::unique_ptr<DeviceSource> source;
    zip_t *zip = nullptr;
    std::optional<ArchiveDirectory> root;

    ~Private()
    {
        if (zip)
            zip_discard(zip); // frees the libzip source, then the callbacks are done
    }
};

ZipArchive::ZipArchive(QIODevice *device)
    : d(std::make_unique<Private>())
{
    d->device = device;
}

ZipArchive::~ZipArchive() = default;

bool ZipArchive::open(QIODevice::OpenMode mode)
{
    // A second open() is refused while an archive is held, but may follow a failed one, which
    // leaves zip null.
    if (d->zip || mode != QIODevice::ReadOnly || !d->device || !d->device->isReadable() || d->device->isSequential())
        return false;
    d->source = std::make_unique<DeviceSource>(d->device);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(DeviceSource::callback, d->source.get(), &error);
    if (source) {
        // On success the archive takes over the source; on failure it is still ours to free.
        // Freeing it calls the callback again, so d->source may be reset only afterwards.
        d->zip = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (!d->zip)
            zip_source_free(source);
    }
    zip_error_fini(&error);
    if (!d->zip) {
        d->source.reset();
        return false;
    }
    d->root.emplace(ArchiveDirectory(this, QString()));
    return true;
}

const ArchiveDirectory *ZipArchive::directory() const
{
    return d->root ? &*d->root : nullptr;
}

ArchiveDirectory::ArchiveDirectory(const ZipArchive *archive, const QString &path)
    : m_archive(archive)
    , m_path(path)
{
}

std::unique_ptr<ArchiveEntry> ArchiveDirectory::entry(const QString &name) const
{
    zip_t *zip = m_archive->d->zip;
    // A name ending in a slash could match a directory's own entry below and come back with an
    // index, passing for a file.
    if (name.isEmpty() || name.endsWith(QLatin1Char('/')))
        return nullptr;
    const QString path = m_path + name;
    const QByteArray file = path.toUtf8();
    const zip_int64_t index = zip_name_locate(zip, file.constData(), 0);
    if (index >= 0)
        return std::unique_ptr<ArchiveEntry>(new ArchiveEntry(m_archive, path, index));

    // A directory has an entry of its own ("name/") or only entries below it.
    const QByteArray directory = file + '/';
    bool found = zip_name_locate(zip, directory.constData(), 0) >= 0;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    // The slash in the prefix matters: "data" is found through data/layer0.png, but not through
    // database.png.
    for (zip_int64_t i = 0; !found && i < count; ++i) {
        const char *entryName = zip_get_name(zip, zip_uint64_t(i), 0);
        found = entryName && QByteArrayView(entryName).startsWith(directory);
    }
    return found ? std::unique_ptr<ArchiveEntry>(new ArchiveEntry(m_archive, path + QLatin1Char('/'), -1)) : nullptr;
}

ArchiveEntry::ArchiveEntry(const ZipArchive *archive, const QString &path, qint64 index)
    : m_archive(archive)
    , m_path(path)
    , m_index(index)
{
}

std::unique_ptr<ArchiveEntryStream> ArchiveEntry::open(qint64 maxBytes) const
{
    if (!isFile())
        return nullptr;
    zip_t *zip = m_archive->d->zip;
    zip_stat_t st;
    // A negative maxBytes counts as 0 and lets only empty entries through. As the size is at most
    // maxBytes, its cast to qint64 below cannot overflow.
    if (zip_stat_index(zip, zip_uint64_t(m_index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)
        || st.size > zip_uint64_t(std::max<qint64>(maxBytes, 0)))
        return nullptr;
    zip_file_t *file = zip_fopen_index(zip, zip_uint64_t(m_index), 0);
    if (!file)
        return nullptr;
    std::unique_ptr<ArchiveEntryStream> stream(new ArchiveEntryStream(file, qint64(st.size)));
    stream->QIODevice::open(QIODevice::ReadOnly);
    return stream;
}

ArchiveEntryStream::ArchiveEntryStream(zip_file *file, qint64 size)
    : m_file(file)
    , m_size(size)
{
}

ArchiveEntryStream::~ArchiveEntryStream()
{
    zip_fclose(m_file);
}

qint64 ArchiveEntryStream::readData(char *out, qint64 maxSize)
{
    if (m_failed)
        return -1;
    if (m_ended || maxSize <= 0)
        return 0;
    // An empty entry gets here on its first read, so its end is checked too.
    if (m_done == m_size) {
        // The entry must end where its size says: reading on to its end is
        // also what makes libzip check the CRC.
        char more;
        // A byte here means the entry is longer than stated, a negative result an error such as a
        // wrong CRC; only 0 is a proper end.
        m_failed = zip_fread(m_file, &more, 1) != 0;
        m_ended = true;
        return m_failed ? -1 : 0;
    }
    const zip_int64_t got = zip_fread(m_file, out, zip_uint64_t(std::min(maxSize, m_size - m_done)));
    // Even a plain end of data is a failure here, since m_size bytes have not been reached.
    if (got <= 0) {
        m_failed = true;
        return -1;
    }
    m_done += got;
    return got;
}

bool ArchiveEntryStream::readToEnd()
{
    char discard[16 * 1024];
    while (read(discard, sizeof discard) > 0) {
    }
    // The loop stops on 0 and -1 alike, so the flags must tell a checked end from a failure.
    return m_ended && !m_failed;
}

struct ZipArchiveWriter::Private
{
    zip_source_t *target = nullptr; // the archive's bytes, kept past zip_close
    zip_t *zip = nullptr;
    bool ok = false;

    ~Private()
    {
        if (zip)
            zip_discard(zip);
        if (target)
            zip_source_free(target);
    }
};

ZipArchiveWriter::ZipArchiveWriter()
    : d(std::make_unique<Private>())
{
    zip_error_t error;
    zip_error_init(&error);
    d->target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (d->target) {
        // The open archive takes over one reference and drops it when closed or discarded; this
        // second one keeps the bytes for writeTo().
        zip_source_keep(d->target);
        d->zip = zip_open_from_source(d->target, ZIP_TRUNCATE, &error);
        if (!d->zip)
            zip_source_free(d->target); // the reference zip_open_from_source did not take
    }
    zip_error_fini(&error);
    d->ok = d->zip != nullptr;
}

ZipArchiveWriter::~ZipArchiveWriter() = default;

// The first failure clears ok for good, so later calls refuse. A name already present fails too,
// as zip_file_add() is not told to overwrite.
bool ZipArchiveWriter::add(const QString &name, const QByteArray &data, Compression compression)
{
    if (!d->ok)
        return false;
    zip_source_t *source = zip_source_buffer(d->zip, data.constData(), zip_uint64_t(data.size()), 0);
    const zip_int64_t index =
        source ? zip_file_add(d->zip, name.toUtf8().constData(), source, ZIP_FL_ENC_GUESS) : -1;
    if (index < 0) {
        if (source)
            zip_source_free(source);
        d->ok = false;
        return false;
    }
    // 1 January 1980, the first date ZIP has.
    d->ok = zip_file_set_dostime(d->zip, zip_uint64_t(index), 0, (1 << 5) | 1, 0) == 0
        && zip_set_file_compression(d->zip, zip_uint64_t(index), compression == Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                    0)
            == 0;
    return d->ok;
}

bool ZipArchiveWriter::close()
{
    if (!d->ok)
        return false;
    // The entries' data is read and compressed only here, so it must still be in place. Success
    // frees the zip_t, and the pointer is cleared so that the destructor does not discard it
    // again.
    d->ok = zip_close(d->zip) == 0;
    if (d->ok)
        d->zip = nullptr; // else the destructor discards the archive
    return d->ok;
}

bool ZipArchiveWriter::writeTo(QIODevice *device)
{
    if (!d->ok || d->zip || zip_source_open(d->target) != 0)
        return false;
    DeviceWriter out(device);
    for (;;) {
        uchar *room = out.space(DeviceWriter::Chunk);
        if (!room)
            break;
        const zip_int64_t got = zip_source_read(d->target, room, zip_uint64_t(DeviceWriter::Chunk));
        if (got <= 0) {
            d->ok = got == 0;
            break;
        }
        out.advance(qsizetype(got));
    }
    zip_source_close(d->target);
    // flush() stands first so that it runs even after a failed read; the result needs both.
    return out.flush() && d->ok;
}

} // namespace pixo
