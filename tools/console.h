// What the command says: lines on standard error (clear of the progress line),
// messages of Qt and the plug-ins attributed to the file being worked on, and
// standard output that is checked.
#pragma once

#include <QString>
#include <QStringList>

namespace pixocmd {

// Settings of the whole run, from the options every command takes.
struct Settings
{
    bool verbose = false;
    bool quiet = false;
    int maxMemoryMB = 4096;
    bool maxMemoryGiven = false;
};
extern Settings settings;

// The usage lines, shown with every usage error.
extern const char usageText[];

// One line on standard error.
void say(const QString &line);
// A note (a file skipped): left out with -q.
void note(const QString &line);
// The progress line on a terminal, replaced by the next one.
void showProgress(const QString &line);

int usageError(const QString &message);

// Text for standard output; finishOutput() then says whether all of it arrived.
void print(const QByteArray &text);
void print(const QString &text);
// status, or 1 when standard output did not take everything.
int finishOutput(int status);

void installMessageHandler();

// Standard error is a pipe read by the command from here on (see console.cpp)
// until releaseLibraryOutput().
void captureLibraryOutput();
void releaseLibraryOutput();
// Whether the command's standard error is a terminal.
bool errorIsTerminal();

// Whether Qt refused an allocation past the limit on this thread since
// clearAllocationLimitHit().
bool allocationLimitHit();
void clearAllocationLimitHit();

// While one lives, the warnings that Qt, the plug-ins and their libraries
// give on this thread are held for its file, and printed with its name when
// it goes (unless dropped: the command's own message then says it all).
class FileMessages
{
public:
    explicit FileMessages(const QString &name);
    ~FileMessages();
    FileMessages(const FileMessages &) = delete;
    FileMessages &operator=(const FileMessages &) = delete;

    void drop() { m_held.clear(); }

private:
    friend void holdMessage(const QString &message);
    QString m_name;
    QStringList m_held;
    FileMessages *m_outer;
};

} // namespace pixocmd
