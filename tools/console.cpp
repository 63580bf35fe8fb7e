#include "console.h"

#include <QMutex>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace pixocmd {

Settings settings;

void holdMessage(const QString &message);

namespace {

QMutex stderrMutex;
bool progressShown = false;
thread_local bool hitAllocationLimit = false;
thread_local FileMessages *currentFile = nullptr;

// The command's own standard error. Standard error itself (fd 2) becomes a
// pipe that the command reads while it works, so that what libraries print
// there (libpng, a child's messages) is given the names of the files being read.
int errorFd = STDERR_FILENO;
int capturedFd = -1;
QMutex activeMutex;
QStringList activeFiles;

void writeAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

void writeLine(const QString &line)
{
    const QMutexLocker lock(&stderrMutex);
    QByteArray bytes = line.toLocal8Bit();
    if (progressShown) {
        bytes.prepend("\r\033[K");
        progressShown = false;
    }
    bytes.append('\n');
    writeAll(errorFd, bytes);
}

QString libraryPrefix()
{
    const QMutexLocker lock(&activeMutex);
    if (activeFiles.isEmpty())
        return QStringLiteral("pixo: ");
    if (activeFiles.size() == 1)
        return QStringLiteral("pixo: %1: ").arg(activeFiles.first());
    return QStringLiteral("pixo: (reading %1) ").arg(activeFiles.join(QStringLiteral(", ")));
}

// A line said again at once (a header asked for again) is shown once.
void forwardLine(const QByteArray &bytes, QString *last)
{
    const QString line = libraryPrefix() + QString::fromLocal8Bit(bytes);
    if (line != *last)
        writeLine(line);
    *last = line;
}

// drainCaptured() writes a mark into the pipe and waits until the forwarder
// has passed it: the pipe keeps order, so everything before it is out.
constexpr char syncMark = '\x01';
std::mutex syncMutex;
std::condition_variable syncSeen;
quint64 syncWritten = 0;
quint64 syncPassed = 0;

void passMark(const QByteArray &number)
{
    {
        const std::lock_guard lock(syncMutex);
        syncPassed = std::max(syncPassed, number.toULongLong());
    }
    syncSeen.notify_all();
}

void forwardCaptured(int fd)
{
    QByteArray pending;
    QString last;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
            const QByteArray line = pending.left(end);
            const qsizetype mark = line.indexOf(syncMark);
            if (mark < 0) {
                forwardLine(line, &last);
                continue;
            }
            if (mark > 0)
                forwardLine(line.left(mark), &last);
            passMark(line.mid(mark + 1));
        }
    }
    if (!pending.isEmpty())
        forwardLine(pending, &last);
    close(fd);
    passMark(QByteArray::number(std::numeric_limits<qint64>::max()));
}

// Waits (briefly) until what was printed on fd 2 has been forwarded, so that
// it is named for the file that was being read.
void drainCaptured()
{
    if (capturedFd < 0)
        return;
    std::fflush(stderr);
    quint64 number = 0;
    {
        const std::lock_guard lock(syncMutex);
        number = ++syncWritten;
    }
    // Written unlocked: a full pipe waits for the forwarder, which takes the lock.
    // A later mark that passes first was written after this one's number was
    // taken, so after everything this thread printed before.
    const QByteArray mark = syncMark + QByteArray::number(number) + '\n';
    if (write(STDERR_FILENO, mark.constData(), size_t(mark.size())) != mark.size())
        return;
    std::unique_lock lock(syncMutex);
    syncSeen.wait_for(lock, std::chrono::seconds(1), [number] { return syncPassed >= number; });
}

// Debug messages only when asked for; warnings always, with the file's name.
// Qt's refusal of a large image is noted so that the command can name its own
// limit instead.
void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (message.contains(QLatin1String("allocation limit"))) {
        hitAllocationLimit = true;
        if (!settings.verbose)
            return;
    }
    if (type == QtDebugMsg || type == QtInfoMsg) {
        if (settings.verbose)
            writeLine(message);
        return;
    }
    if (type == QtFatalMsg) {
        writeLine(message);
        std::abort();
    }
    if (settings.quiet)
        return;
    holdMessage(message);
}

} // namespace

void holdMessage(const QString &message)
{
    if (currentFile)
        currentFile->m_held.append(message);
    else
        writeLine(QStringLiteral("pixo: ") + message);
}

void say(const QString &line)
{
    writeLine(line);
}

void note(const QString &line)
{
    if (!settings.quiet)
        writeLine(line);
}

void showProgress(const QString &line)
{
    const QMutexLocker lock(&stderrMutex);
    writeAll(errorFd, "\r\033[K" + line.toLocal8Bit());
    progressShown = true;
}

int usageError(const QString &message)
{
    say(message);
    const QMutexLocker lock(&stderrMutex);
    writeAll(errorFd, QByteArray(usageText));
    return 2;
}

void print(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
}

void print(const QString &text)
{
    print(text.toLocal8Bit());
}

int finishOutput(int status)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    const int cause = errno ? errno : EIO;
    say(QStringLiteral("pixo: cannot write standard output: %1").arg(QString::fromLocal8Bit(std::strerror(cause))));
    return status ? status : 1;
}

void installMessageHandler()
{
    qInstallMessageHandler(messageHandler);
}

bool errorIsTerminal()
{
    return isatty(errorFd);
}

void captureLibraryOutput()
{
    int fds[2];
    const int saved = dup(STDERR_FILENO);
    if (saved < 0 || pipe(fds) != 0 || dup2(fds[1], STDERR_FILENO) < 0) {
        if (saved >= 0)
            close(saved);
        return;
    }
    close(fds[1]);
    errorFd = saved;
    capturedFd = fds[0];
    std::thread(forwardCaptured, fds[0]).detach();
}

void releaseLibraryOutput()
{
    if (errorFd == STDERR_FILENO)
        return;
    drainCaptured();
    std::fflush(stderr);
    // Sanitizer reports at exit, and anything after, go straight to the terminal.
    dup2(errorFd, STDERR_FILENO);
    capturedFd = -1;
}

bool allocationLimitHit()
{
    return hitAllocationLimit;
}

void clearAllocationLimitHit()
{
    hitAllocationLimit = false;
}

FileMessages::FileMessages(const QString &name)
    : m_name(name), m_outer(currentFile)
{
    currentFile = this;
    const QMutexLocker lock(&activeMutex);
    activeFiles.append(name);
}

FileMessages::~FileMessages()
{
    drainCaptured();
    {
        const QMutexLocker lock(&activeMutex);
        activeFiles.removeOne(m_name);
    }
    currentFile = m_outer;
    // A header asked for again says the same again: once is enough.
    m_held.removeDuplicates();
    for (const QString &message : std::as_const(m_held))
        holdMessage(QStringLiteral("%1: %2").arg(m_name, message));
}

} // namespace pixocmd
