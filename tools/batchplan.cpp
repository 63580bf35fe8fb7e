/*
 * Decides which files a batch reads and where each result goes, then guards those paths while the
 * batch writes. Folders are walked into one list, doubles are dropped, and the inputs are given
 * output bases before the first conversion starts. Paths are compared by canonicalKey()
 * throughout, and OutputRegistry adds device and inode numbers to recognise inputs. The registry
 * is filled before the threads start and is asked before each write.
 */
#include "batchplan.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace pixocmd {

namespace {

struct FolderWalk
{
    QString suffix;
    QString outDir;
    QString outKey;
    bool recursive = false;
    QSet<QString> visited; // folders reached through more than one link are read once
    QList<BatchInput> *inputs;
    QStringList *notes;
};

void addFolder(FolderWalk &walk, const QString &dir, const QString &relative)
{
    // Marked before the entries are read, so that a link inside leading back to this folder is
    // found visited and the recursion ends.
    walk.visited.insert(canonicalKey(dir));
    const QDir folder(dir);
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString path = folder.filePath(entry.fileName());
        if (entry.isDir()) {
            const QString key = canonicalKey(path);
            // An output folder that lies inside an input folder is passed over without a note;
            // with no output folder outKey is empty, which no key equals.
            if (key == walk.outKey || walk.visited.contains(key))
                continue;
            if (walk.recursive)
                addFolder(walk, path, relative.isEmpty() ? entry.fileName() : relative + u'/' + entry.fileName());
            else
                walk.notes->append(QStringLiteral("pixo: skipped %1: a folder (-r converts the folders in folders)").arg(path));
            continue;
        }
        if (entry.suffix().compare(walk.suffix, Qt::CaseInsensitive) == 0)
            continue;
        // With photos given and out as output folder, photos/a/x.tga goes to out/a; without one it
        // stays in photos/a.
        QString out = walk.outDir.isEmpty() ? dir : walk.outDir;
        if (!walk.outDir.isEmpty() && !relative.isEmpty())
            out += u'/' + relative;
        walk.inputs->append({path, out, true});
    }
}

} // namespace

QString canonicalKey(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    // A file that does not exist yet has no canonical path, so its folder is resolved and the name
    // added: pics/rose.png, with pics a link to /data/p, gives /data/p/rose.png.
    const QString dir = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (dir.isEmpty() ? QDir::cleanPath(info.absolutePath()) : dir) + u'/' + info.fileName();
}

QList<BatchInput> expandInputs(const QStringList &paths, const QString &suffix, const QString &outDir, bool recursive,
                               QStringList *notes)
{
    QList<BatchInput> found;
    FolderWalk walk{suffix, outDir, outDir.isEmpty() ? QString() : canonicalKey(outDir), recursive, {}, &found, notes};
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (info.isDir())
            addFolder(walk, path, QString());
        else
            found.append({path, outDir.isEmpty() ? info.path() : outDir, false});
    }
    // A file named twice, or named and found in a folder, is converted once.
    QList<BatchInput> inputs;
    QSet<QString> seen;
    for (const BatchInput &input : std::as_const(found)) {
        if (!seen.contains(canonicalKey(input.path))) {
            seen.insert(canonicalKey(input.path));
            inputs.append(input);
        }
    }
    return inputs;
}

QList<BatchJob> planBatch(const QList<BatchInput> &inputs, const QString &suffix, QStringList *errors)
{
    auto shortBase = [](const BatchInput &input) {
        return input.outDir + u'/' + QFileInfo(input.path).completeBaseName();
    };
    QSet<QString> inputKeys;
    QHash<QString, int> uses;
    for (const BatchInput &input : inputs) {
        inputKeys.insert(canonicalKey(input.path));
        uses[canonicalKey(shortBase(input))] += 1;
    }
    QList<BatchJob> jobs;
    QHash<QString, QString> claimed;
    for (const BatchInput &input : inputs) {
        QString base = shortBase(input);
        // If rose.tga and rose.png are both inputs and the suffix is png, rose.tga would land on
        // the other input, so it becomes rose.tga.png.
        if (uses[canonicalKey(base)] > 1 || inputKeys.contains(canonicalKey(base + u'.' + suffix)))
            base = input.outDir + u'/' + QFileInfo(input.path).fileName();
        const QString key = canonicalKey(base);
        if (claimed.contains(key)) {
            errors->append(QStringLiteral("%1 and %2 would both be written as %3.%4")
                               .arg(claimed[key], input.path, QDir::cleanPath(base), suffix));
            continue;
        }
        claimed.insert(key, input.path);
        jobs.append({input, QDir::cleanPath(base)});
    }
    return jobs;
}

OutputRegistry::OutputRegistry(const QList<BatchJob> &jobs)
{
    for (const BatchJob &job : jobs) {
        m_inputs.insert(canonicalKey(job.input.path));
        FileId id;
        if (fileId(job.input.path, &id))
            m_inputIds.insert(id);
    }
}

bool OutputRegistry::fileId(const QString &path, FileId *id)
{
    struct stat st;
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

QString OutputRegistry::claim(const QString &path, const QString &input)
{
    const QMutexLocker lock(&m_mutex);
    const QString key = canonicalKey(path);
    FileId id;
    // The inode catches an input reached through a hard link, whose path differs. An output that
    // does not exist yet has no inode and is judged by its key alone.
    if (m_inputs.contains(key) || (fileId(path, &id) && m_inputIds.contains(id)))
        return QStringLiteral("%1 would overwrite %2, an input of this run").arg(input, path);
    if (m_written.contains(key))
        return QStringLiteral("%1 would overwrite %2, written in this run").arg(input, path);
    // Entered under the same lock as the test, so two threads cannot both be granted one path. It
    // stays taken even if the write then fails.
    m_written.insert(key);
    return {};
}

} // namespace pixocmd
