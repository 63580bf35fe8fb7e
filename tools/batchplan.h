// Which files a batch converts, and the name each one's output gets.
#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace pixocmd {

struct BatchInput
{
    QString path;
    QString outDir;      // where its output goes
    bool inFolder = false; // found in a folder, not named: skipped if it is no image
};

// Files named on the command line, and the files in the folders named (their
// subfolders too when recursive, mirrored under outDir). Files of the output
// format found in folders are left out: they are the outputs of an earlier
// run. Subfolders left out are noted.
QList<BatchInput> expandInputs(const QStringList &paths, const QString &suffix, const QString &outDir, bool recursive,
                               QStringList *notes);

struct BatchJob
{
    BatchInput input;
    QString base; // the output path without ".suffix" (or "-NNNN.suffix")
};

// The output base of every input. Inputs that would share one (rose.qoi and
// rose.tga both giving rose.png), or whose output would be an input of the
// run, keep their whole file name (rose.qoi.png). Clashes that remain (two
// folders holding rose.qoi) are all listed in *errors, and nothing is to be written.
QList<BatchJob> planBatch(const QList<BatchInput> &inputs, const QString &suffix, QStringList *errors);

// The inputs of a run and the paths it has written, so that no output of the
// run overwrites an input or another output, whatever path names it (a
// symbolic link, a hard link, a folder reached twice).
class OutputRegistry
{
public:
    explicit OutputRegistry(const QList<BatchJob> &jobs);

    // An error message when path is taken.
    QString claim(const QString &path, const QString &input);

private:
    struct FileId
    {
        dev_t device;
        ino_t inode;
        bool operator==(const FileId &) const = default;
    };
    friend size_t qHash(const FileId &id, size_t seed) { return qHashMulti(seed, quint64(id.device), quint64(id.inode)); }
    static bool fileId(const QString &path, FileId *id);

    QMutex m_mutex;
    QSet<QString> m_inputs;
    QSet<FileId> m_inputIds;
    QSet<QString> m_written;
};

// A path by which every name of one file is the same: symbolic links resolved
// in the folders and in the file itself where it exists.
QString canonicalKey(const QString &path);

} // namespace pixocmd
