// pixo convert --to: many files, and the files in folders, to one format.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace pixocmd {

struct BatchOptions
{
    QByteArray format;
    QString outDir;
    int quality = -1;
    int frame = 0;
    bool allFrames = false;
    bool recursive = false;
    bool noClobber = false;
    int jobs = 0;
};

// Many files to one format on several threads: a progress line on a terminal,
// a message per failure, and exit status 1 when any failed.
int convertBatch(const QStringList &paths, const BatchOptions &options);

} // namespace pixocmd
