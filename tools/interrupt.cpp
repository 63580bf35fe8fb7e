#include "interrupt.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace pixocmd {

namespace {

// A stopped run still gets this long to finish the files in hand (their
// children are gone, so their reads end at once); then the command goes.
constexpr auto finishTime = std::chrono::seconds(10);
constexpr auto sweepInterval = std::chrono::milliseconds(50);

std::atomic<int> stopSignal = 0;
int wakeFds[2] = {-1, -1};

void onSignal(int signal)
{
    const char byte = char(signal);
    // Only async-signal-safe calls here: the watcher does the work.
    [[maybe_unused]] const ssize_t written = write(wakeFds[1], &byte, 1);
}

// The processes this one started, from every thread.
void killChildren()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task) + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &pid : children.readAll().split(' ')) {
            bool ok = false;
            const int n = pid.trimmed().toInt(&ok);
            if (ok && n > 0)
                kill(n, SIGKILL);
        }
    }
}

// Plug-ins may start a child after a sweep, while they finish their file:
// the sweep repeats until the command has ended.
void watch()
{
    char byte = 0;
    while (read(wakeFds[0], &byte, 1) != 1) {
    }
    stopSignal = int(byte);
    const auto end = std::chrono::steady_clock::now() + finishTime;
    while (std::chrono::steady_clock::now() < end) {
        killChildren();
        std::this_thread::sleep_for(sweepInterval);
    }
    _exit(interruptedStatus());
}

} // namespace

void installInterruptHandler()
{
    if (pipe(wakeFds) != 0)
        return;
    std::thread(watch).detach();
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int interruptSignal()
{
    return stopSignal;
}

int interruptedStatus()
{
    return 128 + stopSignal;
}

} // namespace pixocmd
