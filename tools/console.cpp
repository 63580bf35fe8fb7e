#include "console.h"

#include <QMutex>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pixocmd {

Settings settings;

void holdMessage(const QString &message);

namespace {

QMutex stderrMutex;
bool progressShown = false;
thread_local bool hitAllocationLimit = false;
thread_local FileMessages *currentFile = nullptr;

void writeLine(const QString &line)
{
    const QMutexLocker lock(&stderrMutex);
    QByteArray bytes = line.toLocal8Bit();
    if (progressShown) {
        bytes.prepend("\r\033[K");
        progressShown = false;
    }
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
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
    const QByteArray bytes = "\r\033[K" + line.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    progressShown = true;
}

int usageError(const QString &message)
{
    say(message);
    std::fputs(usageText, stderr);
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
}

FileMessages::~FileMessages()
{
    currentFile = m_outer;
    for (const QString &message : std::as_const(m_held))
        holdMessage(QStringLiteral("%1: %2").arg(m_name, message));
}

} // namespace pixocmd
