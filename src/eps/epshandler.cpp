#include "epshandler.h"

#include "devicereader.h"
#include "devicewriter.h"
#include "headerfacts.h"
#include "imageio.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <csignal>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pixo::eps {

namespace {

// The plug-in's fixed texts: its messages, and the programs it gives gs.
namespace text {
constexpr char Starting[] = "starting...";
constexpr char NoFolder[] = "Could not create the temporary folder";
constexpr char NoFile[] = "Could not create the temporary file";
constexpr char PercentInName[] = "The temporary file's name contains %, which gs would expand:";
constexpr char TemporaryFile[] = "temporary file:";
constexpr char OriginPoint[] = "origin point: ";
constexpr char Comma[] = ",";
constexpr char PageSize[] = "  size:";
constexpr char NoGs[] = "Couldn't find gs exectuable (from GhostScript) in PATH.";
constexpr char RunningGs[] = "Running gs with args";
constexpr char GsNotStarted[] = "Reading EPS files requires gs (from GhostScript)";
constexpr char DeviceError[] = "could not read the EPS data";
constexpr char TooLarge[] = "the PostScript program is larger than";
constexpr char Bytes[] = "bytes";
constexpr char GsMessage[] = "gs:";
constexpr char GsNotFinished[] = "gs did not finish within";
constexpr char NotFinished[] = "did not finish within";
constexpr char Stopped[] = "ms; stopped it";
constexpr char GsFailed[] = "gs failed:";
constexpr char Failed[] = "failed:";
constexpr char ExitCode[] = "exit code";
constexpr char NoPage[] = "gs did not render the page of the bounding box";
constexpr char ReadingFailed[] = "Reading failed:";
constexpr char Success[] = "success!";
constexpr char Creator[] = "Nivo EPS image plugin";
constexpr char NotPrinted[] = "Could not print the image to";
constexpr char RunningPdftops[] = "Running pdftops with args";
constexpr char PdftopsNotStarted[] = "Failed to start pdftops; trying gs with args";
constexpr char PdftopsFailed[] = "pdftops failed; trying gs with args";
constexpr char WroteNothing[] = "wrote no EPS data";
constexpr char NoConverter[] = "Creating EPS files requires pdftops (from Poppler) or gs (from GhostScript)";
constexpr char NotConverted[] = "Could not convert the image to EPS";
constexpr char NotWritten[] = "Could not write the EPS data";
// Paints a 1000-point square of (1, 1, 254/255) behind the document.
constexpr char Background[] =
    "0 0 moveto 1000 0 lineto 1000 1000 lineto 0 1000 lineto 1 1 254 255 div setrgbcolor fill 0 0 0 setrgbcolor";
// Emits a page only for a document that emitted none.
constexpr char Ending[] = "currentpagedevice /PageCount get 0 eq { showpage } if quit";
} // namespace text

// The probe looks at the first line, at most this long.
constexpr qint64 ProbeLength = 64;
constexpr char DosSignature[4] = {'\xC5', '\xD0', '\xD3', '\xC6'};
constexpr int GsStartTimeout = 3000;
constexpr int PdftopsStartTimeout = 30000;
// What a stopped converter gets to exit before the handler moves on.
constexpr int KillWait = 5000;
// Input queued for gs beyond this waits until gs has taken some.
constexpr qint64 MaxPendingInput = 1024 * 1024;
// A PPM header of gs is some 70 bytes; this much holds it with any comment.
constexpr qint64 PpmHeaderPeek = 512;
// A page beyond this many points is no image Qt could hold at any resolution.
constexpr double MaxPagePoints = 1e7;

int remainingMsecs(const QDeadlineTimer &deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, std::numeric_limits<int>::max()));
}

void stop(QProcess &process)
{
    process.kill();
    process.waitForFinished(KillWait);
}

// Waits until the process has ended, or stops it when the deadline passes.
bool waitUntilFinished(QProcess &process, const QDeadlineTimer &deadline)
{
    while (process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            stop(process);
            return false;
        }
        process.waitForFinished(remainingMsecs(deadline));
    }
    return true;
}

// gs's time: a base that any page gets, and more for each megabyte of
// PostScript (a large document is slow to interpret, a small one that takes
// long is looping), up to the converter timeout.
constexpr qint64 BaseBudget = 5000;
constexpr qint64 BudgetPerMegabyte = 1000;

qint64 budgetFor(qint64 bytes, int timeout)
{
    return std::min<qint64>(std::max(timeout, 0), BaseBudget + bytes / 1024 * BudgetPerMegabyte / 1024);
}

// The PPM of the page, with room for its header; gs's messages get as much.
qint64 pageFileBytes(const Page &page)
{
    constexpr qint64 Headroom = 1024 * 1024;
    return qint64(page.width) * page.height * 3 + Headroom;
}

// What gs may hold besides the page bitmap: its interpreter, fonts and band
// buffers take some 30 MB for a page-sized embedded image, and a page whose
// bitmap gs cannot have is rendered in bands. A program that allocates
// without end stops here with a VM error.
constexpr qint64 GsMemoryAllowance = 256 * 1024 * 1024;

qint64 gsMemoryBytes(const Page &page)
{
    return qint64(page.width) * page.height * 3 + GsMemoryAllowance;
}

void lowerLimit(int resource, qint64 bytes)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0)
        return;
    const rlim_t wanted = rlim_t(bytes);
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    limit.rlim_max = limit.rlim_cur;
    setrlimit(resource, &limit);
}

// Any file gs writes stops at `fileBytes` (gs is ended by SIGXFSZ), its data
// (heap and private mappings) at `dataBytes`, and a crash leaves no core file.
// gs ends with the host: a host that is killed while gs runs a program that
// never ends leaves no gs behind.
void limitChild(QProcess &process, qint64 fileBytes, qint64 dataBytes)
{
    const pid_t host = getpid();
    process.setChildProcessModifier([fileBytes, dataBytes, host] {
        lowerLimit(RLIMIT_FSIZE, fileBytes);
        lowerLimit(RLIMIT_DATA, dataBytes);
        const rlimit core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The host may have gone before that took effect.
        if (getppid() != host)
            _exit(127);
    });
}

// gs's own messages, as debug messages: the start of them tells what went wrong.
void logMessages(const QString &fileName)
{
    constexpr qint64 Shown = 4096;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray text = file.read(Shown);
    for (const QByteArray &line : text.split('\n')) {
        if (!line.trimmed().isEmpty())
            qCDebug(lcEps) << text::GsMessage << line.constData();
    }
}

bool exitedCleanly(const QProcess &process)
{
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Queues bytes for the process's input, keeping the queue short; false when the
// process no longer takes input or the deadline has passed.
bool writeToProcess(QProcess &process, QByteArrayView bytes, const QDeadlineTimer &deadline)
{
    if (process.state() != QProcess::Running || process.write(bytes.data(), bytes.size()) != bytes.size())
        return false;
    while (process.bytesToWrite() > MaxPendingInput) {
        if (deadline.hasExpired() || !process.waitForBytesWritten(remainingMsecs(deadline)))
            return false;
    }
    return true;
}

enum class Outcome { NotStarted, Failed, Converted };

// Runs a converter that writes EPS to its standard output and collects it. It
// counts only when it exits normally with code 0 and has written something.
Outcome runConverter(const QString &name, const QStringList &args, int startTimeout, int timeout, QByteArray *out)
{
    // By the absolute path the search found: nothing else decides what runs.
    const QString program = QStandardPaths::findExecutable(name);
    if (program.isEmpty())
        return Outcome::NotStarted;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setReadChannel(QProcess::StandardOutput);
    process.start(program, args, QIODevice::ReadOnly);
    if (!process.waitForStarted(startTimeout))
        return Outcome::NotStarted;

    const QDeadlineTimer deadline(std::max(timeout, 0));
    for (;;) {
        out->append(process.readAllStandardOutput());
        if (process.state() == QProcess::NotRunning)
            break;
        if (deadline.hasExpired()) {
            stop(process);
            qCWarning(lcEps) << program << text::NotFinished << timeout << text::Stopped;
            return Outcome::Failed;
        }
        // A converter that has closed its output but keeps running is waited for, not polled.
        if (!process.waitForReadyRead(remainingMsecs(deadline)) && process.state() != QProcess::NotRunning)
            process.waitForFinished(remainingMsecs(deadline));
    }
    if (!exitedCleanly(process)) {
        qCDebug(lcEps) << program << text::Failed << process.exitStatus() << text::ExitCode << process.exitCode();
        return Outcome::Failed;
    }
    if (out->isEmpty()) {
        qCDebug(lcEps) << program << text::WroteNothing;
        return Outcome::Failed;
    }
    return Outcome::Converted;
}

// Paints the image onto a one-page PDF whose page is the image's size in points
// at the printer's resolution.
bool printToPdf(const QImage &image, const QString &fileName)
{
    QPrinter printer(QPrinter::PrinterResolution);
    printer.setCreator(QString::fromLatin1(text::Creator));
    printer.setOutputFileName(fileName);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setFullPage(true);
    printer.setPageMargins(QMarginsF(), QPageLayout::Point);

    const int resolution = printer.resolution();
    const double scale = resolution >= 1 ? 72.0 / resolution : 1.0;
    // A page holds whole points: at least 1, or a small image would get no page.
    const double width = std::max(1.0, std::round(image.width() * scale));
    const double height = std::max(1.0, std::round(image.height() * scale));
    if (width > MaxPagePoints || height > MaxPagePoints)
        return false;
    // An exact match, or a size near a paper format would become that format.
    const QPageSize pageSize(QSizeF(width, height), QPageSize::Point, QString(), QPageSize::ExactMatch);
    if (!printer.setPageSize(pageSize))
        return false;

    QPainter painter;
    if (!painter.begin(&printer))
        return false;
    // Qt would store the pixels as JPEG otherwise.
    painter.setRenderHint(QPainter::LosslessImageRendering);
    painter.drawImage(QPoint(0, 0), image);
    return painter.end();
}

// The folder gs works in holds the page and gs's messages, nothing else:
// -dSAFER lets the document's program write, delete and rename files in gs's
// temporary folder, so gs gets none (TMPDIR names a folder that does not
// exist, and the band list stays in memory). Both go with the object.
struct WorkFiles
{
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/eps-XXXXXX")};
    std::unique_ptr<QTemporaryFile> ppm;
    QString folder;
    QString ppmName;
    QString messagesName;
};

bool makeWorkFiles(WorkFiles *files)
{
    if (!files->dir.isValid()) {
        qCWarning(lcEps) << text::NoFolder << files->dir.path();
        return false;
    }
    files->folder = QFileInfo(files->dir.path()).absoluteFilePath();
    // A template of our own: the default one holds the application's name.
    files->ppm = std::make_unique<QTemporaryFile>(files->folder + QStringLiteral("/eps-XXXXXX.ppm"));
    if (!files->ppm->open()) {
        qCWarning(lcEps) << text::NoFile << files->ppm->fileName();
        return false;
    }
    files->ppmName = QFileInfo(files->ppm->fileName()).absoluteFilePath();
    // Ghostscript reads % in an output file name as a page-number format (or
    // a device such as %pipe%); the absolute path never starts with "|".
    if (files->ppmName.contains(QLatin1Char('%'))) {
        qCWarning(lcEps) << text::PercentInName << files->ppmName;
        return false;
    }
    files->messagesName = files->folder + QStringLiteral("/messages");
    qCDebug(lcEps) << text::TemporaryFile << files->ppmName;
    return true;
}

// "-_" reads the document from standard input as a file (gs reads "-" a few
// bytes at a time, some 3 MB a second). The document may not change the
// resolution (-g alone fixes only the page), and only its first page is written.
QStringList gsArguments(const QString &ppmName, const Page &page)
{
    return {
        QStringLiteral("-sOutputFile=") + ppmName,
        QStringLiteral("-q"),
        QStringLiteral("-g%1x%2").arg(page.width).arg(page.height),
        QStringLiteral("-dSAFER"),
        QStringLiteral("-dNOPAUSE"),
        QStringLiteral("-dFIXEDRESOLUTION"),
        QStringLiteral("-dLastPage=1"),
        QStringLiteral("-sBandListStorage=memory"),
        QStringLiteral("-sDEVICE=ppmraw"),
        QStringLiteral("-c"),
        QString::fromLatin1(text::Background),
        QStringLiteral("-_"),
        QStringLiteral("-c"),
        QString::fromLatin1(text::Ending),
    };
}

// Starts gs on the page, by the absolute path the search found, or says why not.
bool startGs(QProcess &process, const WorkFiles &files, const Page &page)
{
    const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    if (gs.isEmpty()) {
        qCWarning(lcEps) << text::NoGs;
        return false;
    }
    const QStringList args = gsArguments(files.ppmName, page);
    qCDebug(lcEps) << text::RunningGs << args;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), files.folder + QStringLiteral("/none"));
    // A library the host preloads is the host's: a sanitizer runtime's
    // reservations alone would pass gs's memory limit.
    environment.remove(QStringLiteral("LD_PRELOAD"));
    process.setProcessEnvironment(environment);
    // A program that prints much would otherwise stall gs on a full pipe.
    process.setStandardOutputFile(QProcess::nullDevice());
    // gs's messages go to a file of the folder, under the same bound as the
    // page: the host's standard error may be a file already past that bound.
    process.setStandardErrorFile(files.messagesName);
    limitChild(process, pageFileBytes(page), gsMemoryBytes(page));
    process.start(gs, args);
    if (!process.waitForStarted(GsStartTimeout)) {
        qCWarning(lcEps) << text::GsNotStarted;
        return false;
    }
    return true;
}

// Hands gs the prolog and the program, then waits for it; true when gs ended
// cleanly. PostScript may loop forever: the run is bounded by what the
// document is worth.
bool renderDocument(QProcess &process, DeviceReader &reader, const Document &doc, qint64 limit, int timeout,
                    const WorkFiles &files)
{
    const QDeadlineTimer start = QDeadlineTimer::current();
    qint64 sent = 0;
    QDeadlineTimer deadline = start + budgetFor(sent, timeout);
    const auto feed = [&](QByteArrayView bytes) {
        sent += bytes.size();
        deadline = start + budgetFor(sent, timeout);
        return writeToProcess(process, bytes, deadline);
    };
    // gs may stop taking input early (an error, or the program's own quit);
    // its exit status tells then.
    if (feed(prolog(doc.page))) {
        switch (sendDocument(reader, doc, limit, feed)) {
        case Sent::All:
        case Sent::Refused:
            break;
        case Sent::DeviceError:
            stop(process);
            qCDebug(lcEps) << text::DeviceError;
            return false;
        case Sent::TooLarge:
            stop(process);
            qCDebug(lcEps) << text::TooLarge << limit << text::Bytes;
            return false;
        }
    }
    process.closeWriteChannel();
    const bool finished = waitUntilFinished(process, deadline);
    logMessages(files.messagesName);
    if (!finished) {
        qCWarning(lcEps) << text::GsNotFinished << budgetFor(sent, timeout) << text::Stopped;
        return false;
    }
    if (!exitedCleanly(process)) {
        qCDebug(lcEps) << text::GsFailed << process.exitStatus() << text::ExitCode << process.exitCode();
        return false;
    }
    return true;
}

// Reads back the page gs wrote, only when it is the page of the bounding box.
bool readPage(const QString &ppmName, const Page &page, QImage *image)
{
    QFile written(ppmName);
    if (!written.open(QIODevice::ReadOnly) || !ppmHeaderMatches(written.read(PpmHeaderPeek), page)) {
        qCDebug(lcEps) << text::NoPage;
        return false;
    }
    QImageReader ppmReader(ppmName, "ppm");
    if (!ppmReader.read(image)) {
        qCDebug(lcEps) << text::ReadingFailed << ppmReader.errorString();
        return false;
    }
    return true;
}

} // namespace

bool EPSHandler::probe(QIODevice *device)
{
    QByteArray head = peekBytes(device, ProbeLength);
    // The DOS header's binary fields may hold a line feed before its PostScript starts.
    if (head.startsWith(QByteArrayView(DosSignature, 4)))
        return true;
    const qsizetype feed = head.indexOf('\n');
    if (feed >= 0)
        head.truncate(feed + 1);
    // Anywhere in the line: a DOS header's PostScript may start within it.
    return head.contains("%!PS-Adobe");
}

bool EPSHandler::parseHeader(DeviceReader &in, Page *page)
{
    Document doc;
    // Quietly: the options' messages would come before the read's own.
    if (!readDocument(in, wholeFileLimit(), &doc, false))
        return false;
    *page = doc.page;
    return true;
}

namespace {

// A DSC value: a PostScript string keeps its text without the parentheses.
QString commentValue(const QByteArray &value)
{
    QByteArray text = value.trimmed();
    if (text.size() >= 2 && text.startsWith('(') && text.endsWith(')'))
        text = text.mid(1, text.size() - 2);
    return QString::fromLatin1(text);
}

// The header comments' title and creator, as the file's own text.
QString describeComments(const Document &doc)
{
    QString description;
    for (const QByteArray &piece : doc.head) {
        for (QByteArray line : piece.split('\n')) {
            line = line.trimmed();
            if (line.startsWith("%%EndComments"))
                return description;
            if (line.startsWith("%%Title:"))
                addHeaderFact(&description, "Title", commentValue(line.sliced(8)));
            else if (line.startsWith("%%Creator:"))
                addHeaderFact(&description, "Software", commentValue(line.sliced(10)));
        }
    }
    return description;
}

} // namespace

// The text comes from the comments the bounding box search passes.
QVariant EPSHandler::option(ImageOption option) const
{
    if (option != Description)
        return HeaderHandler::option(option);
    Document doc;
    if (!device() || !peekRecord(device(), Info.headerLimit, Info.order,
                                 [&doc](DeviceReader &in) { return readDocument(in, wholeFileLimit(), &doc, false); }))
        return {};
    return describeComments(doc);
}

QVariant EPSHandler::answer(const Page &page, ImageOption option)
{
    // Ghostscript's 8-bit page, as Qt's PPM reader gives it.
    if (option == ImageFormat)
        return QVariant::fromValue(QImage::Format_RGB32);
    return QSize(page.width, page.height);
}

bool EPSHandler::read(QImage *image)
{
    qCDebug(lcEps) << text::Starting;
    QIODevice *dev = device();
    if (!dev || !image)
        return false;
    DeviceReader reader(dev);
    // What is kept of the program, and all that is sent of it, is bounded as a
    // whole file would be: a pipe may never end.
    const qint64 limit = wholeFileLimit();
    Document doc;
    if (!readDocument(reader, limit, &doc) || !pageFitsAllocationLimit(doc.page))
        return false;
    keepHeader(doc.page);

    WorkFiles files;
    if (!makeWorkFiles(&files))
        return false;
    const Page &page = doc.page;
    qCDebug(lcEps) << text::OriginPoint << page.x << text::Comma << page.y << text::PageSize << page.width
                   << text::Comma << page.height;
    QProcess process;
    if (!startGs(process, files, page) || !renderDocument(process, reader, doc, limit, m_timeout, files)
        || !readPage(files.ppmName, page, image))
        return false;
    qCDebug(lcEps) << text::Success;
    return true;
}

bool EPSHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev || image.isNull())
        return false;
    QTemporaryFile pdf(QDir::tempPath() + QStringLiteral("/XXXXXXXX.pdf"));
    if (!pdf.open())
        return false;
    const QString pdfName = QFileInfo(pdf.fileName()).absoluteFilePath();
    if (!printToPdf(image, pdfName)) {
        qCWarning(lcEps) << text::NotPrinted << pdfName;
        return false;
    }

    QByteArray eps;
    const QStringList pdftopsArgs = {QStringLiteral("-eps"), pdfName, QStringLiteral("-")};
    qCDebug(lcEps) << text::RunningPdftops << pdftopsArgs;
    const Outcome pdftops = runConverter(QStringLiteral("pdftops"), pdftopsArgs, PdftopsStartTimeout, m_timeout, &eps);
    if (pdftops != Outcome::Converted) {
        const QStringList gsArgs = {
            QStringLiteral("-q"),
            QStringLiteral("-P-"),
            QStringLiteral("-dNOPAUSE"),
            QStringLiteral("-dBATCH"),
            QStringLiteral("-dSAFER"),
            QStringLiteral("-sDEVICE=eps2write"),
            QStringLiteral("-sOutputFile=-"),
            QStringLiteral("-c"),
            QStringLiteral("save"),
            QStringLiteral("pop"),
            QStringLiteral("-f"),
            pdfName,
        };
        qCDebug(lcEps) << (pdftops == Outcome::NotStarted ? text::PdftopsNotStarted : text::PdftopsFailed) << gsArgs;
        eps.clear();
        const Outcome gs = runConverter(QStringLiteral("gs"), gsArgs, GsStartTimeout, m_timeout, &eps);
        if (gs == Outcome::NotStarted && pdftops == Outcome::NotStarted) {
            qCWarning(lcEps) << text::NoConverter;
            return false;
        }
        if (gs != Outcome::Converted) {
            qCWarning(lcEps) << text::NotConverted;
            return false;
        }
    }

    DeviceWriter writer(dev);
    writer.write(eps.constData(), eps.size());
    if (!writer.flush()) {
        qCWarning(lcEps) << text::NotWritten;
        return false;
    }
    return true;
}

} // namespace pixo::eps
