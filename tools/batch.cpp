/*
 * Converts many image files to one format on several threads. The run is planned before anything
 * is written: paths become inputs, inputs become jobs with fixed output names, and a name clash
 * ends it there. The threads then draw jobs from a shared counter, and each job ends as a
 * JobResult that is counted and told. They share the OutputRegistry, which must grant a path
 * before it is written, and the Progress, each behind its own lock. Failures are read for the exit
 * status once the threads are joined.
 */
#include "batch.h"

#include "batchplan.h"
#include "console.h"
#include "interrupt.h"
#include "reading.h"
#include "writing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace pixocmd {

namespace {

// The values index Progress::m_counts, and summary() reads 0, 1 and 2 as converted, skipped and
// failed, so a new order here must be matched there.
enum class Outcome { Converted, Skipped, Failed };

struct JobResult
{
    Outcome outcome = Outcome::Converted;
    QString message; // the failure, or why the file was skipped
};

// Counts finished files under one lock, so that the progress line only goes forward.
class Progress
{
public:
    Progress(qsizetype total, bool shown) : m_total(total), m_shown(shown) { m_clock.start(); }

    void finished(const BatchJob &job, const JobResult &result)
    {
        const QMutexLocker lock(&m_mutex);
        ++m_counts[int(result.outcome)];
        if (!result.message.isEmpty())
            (result.outcome == Outcome::Failed ? say : note)(QStringLiteral("pixo: ") + result.message);
        if (m_shown)
            showProgress(QStringLiteral("[%1/%2] %3").arg(done()).arg(m_total).arg(job.input.path));
    }

    int failed() const { return m_counts[int(Outcome::Failed)]; }

    void summary() const
    {
        if (!m_shown)
            return;
        say(QStringLiteral("%1 converted, %2 skipped, %3 failed in %4 s")
                .arg(m_counts[0])
                .arg(m_counts[1])
                .arg(m_counts[2])
                .arg(double(m_clock.elapsed()) / 1000.0, 0, 'f', 1));
    }

private:
    qsizetype done() const { return m_counts[0] + m_counts[1] + m_counts[2]; }

    QMutex m_mutex;
    qsizetype m_total;
    bool m_shown;
    int m_counts[3] = {0, 0, 0};
    QElapsedTimer m_clock;
};

// One output of a job: taken, kept (--no-clobber), or refused.
JobResult writeTo(QImage image, const QString &target, const BatchJob &job, const BatchOptions &options,
                  OutputRegistry &outputs)
{
    // The claim comes before the --no-clobber test, so a target that is an input of the run is a
    // failure and not a kept file.
    QString error = outputs.claim(target, job.input.path);
    if (!error.isEmpty())
        return {Outcome::Failed, error};
    if (options.noClobber && QFileInfo::exists(target))
        return {Outcome::Skipped, QStringLiteral("kept %1 (--no-clobber)").arg(target)};
    if (!options.outDir.isEmpty())
        QDir().mkpath(job.input.outDir);
    if (!writeOutput(std::move(image), target, options.format, options.quality, &error))
        return {Outcome::Failed, error};
    return {};
}

JobResult convertFrames(QImageReader &reader, const BatchJob &job, const BatchOptions &options, OutputRegistry &outputs)
{
    const QString suffix = QString::fromLatin1(options.format);
    FrameWalker walker(reader, job.input.path);
    QString error;
    JobResult result;
    for (int n = 0; std::optional<QImage> image = walker.next(&error); ++n) {
        // With base out/rose, frame 7 and png this gives out/rose-0007.png; four digits are the
        // least, so frame 12345 keeps all five.
        const QString target = QStringLiteral("%1-%2.%3").arg(job.base).arg(n, 4, 10, QLatin1Char('0')).arg(suffix);
        const JobResult frame = writeTo(std::move(*image), target, job, options, outputs);
        if (frame.outcome == Outcome::Failed)
            return frame;
        // One kept frame makes the whole file count as skipped, though its other frames may have
        // been written; the last one kept gives the message.
        if (frame.outcome == Outcome::Skipped)
            result = frame;
    }
    if (!error.isEmpty())
        return {Outcome::Failed, error};
    return result;
}

// A file whose name says it is an image is a damaged one when no reader takes it.
bool hasImageSuffix(const QString &path)
{
    return QImageReader::supportedImageFormats().contains(QFileInfo(path).suffix().toLower().toLatin1());
}

// One file of a batch. Files found in a folder that are no image (and are not
// named as one) are skipped, not failed.
JobResult convertOne(const BatchJob &job, const BatchOptions &options, OutputRegistry &outputs)
{
    if (interruptSignal())
        return {Outcome::Failed, QStringLiteral("%1 not converted: interrupted").arg(job.input.path)};
    // Declared before the input and so destroyed after it: warnings given while the reader is
    // taken down are still held under this file's name.
    FileMessages messages(job.input.path);
    Input input;
    QString error;
    const OpenFailure failure = openInput(job.input.path, &input, &error);
    // notes.txt found in a folder is skipped, but a broken rose.png there fails, and so does
    // notes.txt when it was named on the command line.
    if (failure == OpenFailure::NotAnImage && job.input.inFolder && !hasImageSuffix(job.input.path))
        return {Outcome::Skipped, QStringLiteral("skipped %1: not an image").arg(job.input.path)};
    if (failure != OpenFailure::None)
        return {Outcome::Failed, error};
    if (options.allFrames)
        return convertFrames(*input.reader, job, options, outputs);
    QImage image;
    if (!readFrame(*input.reader, job.input.path, options.frame, &image, &error)) {
        if (isLimitMessage(error))
            messages.drop();
        return {Outcome::Failed, error};
    }
    return writeTo(std::move(image), job.base + u'.' + QString::fromLatin1(options.format), job, options, outputs);
}

void runJobs(const QList<BatchJob> &jobs, const BatchOptions &options, Progress &progress)
{
    OutputRegistry outputs(jobs);
    std::atomic<qsizetype> next = 0;
    auto work = [&] {
        // The increment is atomic, so no two threads get the same index. Once an interrupt is seen
        // here no further job is started, and those left are neither counted nor reported.
        for (qsizetype i = next++; i < jobs.size() && !interruptSignal(); i = next++)
            progress.finished(jobs[i], convertOne(jobs[i], options, outputs));
    };
    // The calling thread does a share of the work, so 8 threads asked for with 3 files gives 3:
    // two workers and the caller.
    const int threads = int(qMin<qsizetype>(options.jobs, jobs.size()));
    QList<QThread *> workers;
    for (int t = 1; t < threads; ++t) {
        workers.append(QThread::create(work));
        workers.last()->start();
    }
    work();
    // The lambda holds next and outputs by reference, so the workers must end before this function
    // returns.
    for (QThread *worker : workers) {
        worker->wait();
        delete worker;
    }
}

} // namespace

int convertBatch(const QStringList &paths, const BatchOptions &options)
{
    if (paths.contains(QStringLiteral("-")))
        return usageError(QStringLiteral("pixo convert: --to converts files, not standard input"));
    if (!options.outDir.isEmpty() && !QFileInfo(options.outDir).isDir()) {
        say(QStringLiteral("pixo: %1 is not a directory").arg(options.outDir));
        return 1;
    }
    const QString suffix = QString::fromLatin1(options.format);
    QStringList notes;
    const QList<BatchInput> inputs = expandInputs(paths, suffix, options.outDir, options.recursive, &notes);
    for (const QString &line : std::as_const(notes))
        note(line);
    // A folder that holds only subfolders, without -r, leaves notes but no inputs: the user has
    // been told why, and the run ends with nothing to do and status 0.
    if (inputs.isEmpty() && notes.isEmpty())
        return usageError(QStringLiteral("pixo convert: no input files"));
    QStringList clashes;
    const QList<BatchJob> jobs = planBatch(inputs, suffix, &clashes);
    if (!clashes.isEmpty()) {
        for (const QString &clash : std::as_const(clashes))
            say(QStringLiteral("pixo: ") + clash);
        return 1;
    }
    Progress progress(jobs.size(), errorIsTerminal());
    runJobs(jobs, options, progress);
    progress.summary();
    if (interruptSignal())
        return interruptedStatus();
    return progress.failed() ? 1 : 0;
}

} // namespace pixocmd
