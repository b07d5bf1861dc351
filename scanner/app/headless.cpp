/*
 * Runs a scan without a window and turns its events into text on standard output, standard error,
 * an optional log and, when asked, the systemd journal. runHeadlessScan builds a ConsoleEvents
 * over the HeadlessOutput and hands it to a ScanEngine. It keeps StopSignals alive only for the
 * engine's run, so SIGINT or SIGTERM set a flag that cancelRequested and the lock wait poll. After
 * the run it prints the summary, sends the journal's summary entry and maps the outcome to an exit
 * status. The helpers format counts, sizes and durations for the summary and the progress line;
 * resolveScanTarget and chooseWindowDrive map a command-line target to a drive, and openScanLog
 * opens the log.
 */
#include "scanner/app/headless.h"

#include "formats/exchange.h"
#include "platform/commandline.h"
#include "platform/suitefolder.h"
#include "platform/terminaltext.h"
#include "scanner/app/journalentry.h"
#include "scanner/app/jsonoutput.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace scanner {

namespace {

// The signal that asked the running headless scan to stop; 0 while none did.
volatile std::sig_atomic_t stopSignal = 0;

// Only stores the signal number: writing a sig_atomic_t is what a handler may do, and the scan
// reads the flag at its own checks.
extern "C" void onStopSignal(int signal)
{
    stopSignal = signal;
}

/// While it lives, SIGINT (Ctrl-C) and SIGTERM (what systemd and kill send)
/// cancel the scan as Cancel does, so it still ends with its summary. A
/// second one ends the program at once, as without this. A signal that was
/// ignored when the scan began (a job started in the background) stays
/// ignored.
class StopSignals
{
public:
    StopSignals()
    {
        // Cleared first, so a signal left from an earlier scan in the same process does not cancel
        // this one at once.
        stopSignal = 0;
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND puts back the default action once the handler has run, which is why a
        // second signal ends the program; SA_RESTART keeps a read or write the signal interrupts
        // from failing with EINTR.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        for (size_t i = 0; i < std::size(Signals); ++i) {
            ::sigaction(Signals[i], nullptr, &m_before[i]);
            if (m_before[i].sa_handler != SIG_IGN)
                ::sigaction(Signals[i], &action, nullptr);
        }
    }
    // Restores each signal's action as it was, also where SA_RESETHAND has already reset it;
    // stopSignal is left as it is, so name() still answers after the scan's StopSignals is gone.
    ~StopSignals()
    {
        for (size_t i = 0; i < std::size(Signals); ++i)
            ::sigaction(Signals[i], &m_before[i], nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static bool received() { return stopSignal != 0; }
    // Any value but SIGINT reads as SIGTERM, the only other signal installed; meant for use once
    // received() is true.
    static QString name()
    {
        return stopSignal == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM");
    }

private:
    static constexpr int Signals[] = {SIGINT, SIGTERM};
    struct sigaction m_before[std::size(Signals)];
};

class ConsoleEvents : public ScanEvents
{
public:
    // m_terminal decides whether out's text is escaped and m_progressShown whether err gets the
    // progress line; both are fixed when the object is made.
    ConsoleEvents(const HeadlessOutput& output, int waitLockSeconds)
        : m_out(output.out), m_err(output.err), m_log(output.log), m_json(output.json),
          m_journal(output.journal), m_waitLockSeconds(waitLockSeconds),
          m_terminal(::isatty(::fileno(m_out)) == 1),
          m_progressShown(::isatty(::fileno(m_err)) == 1)
    {}
    // So no half-written progress line stays on the terminal after the scan.
    ~ConsoleEvents() override { clearProgress(); }

    // Status text, current file and the bare percentage are not shown; the terminal's progress
    // comes from progressDetail alone.
    void statusText(const QString&) override {}
    void currentFile(const QByteArray&) override {}
    void progress(int) override {}
    void paneCleared() override {}
    // The journal gets the entry in every mode. Without JSON the base class handles it; with JSON,
    // out gets the entry's JSON lines while the log still gets the pane text, with CR LF made LF.
    void paneEntry(const PaneEntry& entry) override
    {
        toJournal(journalFields(entry));
        if (!m_json) {
            ScanEvents::paneEntry(entry);
            return;
        }
        toLog(lineFeeds(entry.text));
        toOut(jsonLines(entry));
    }
    void paneText(const QByteArray& text) override
    {
        QByteArray line = lineFeeds(text);
        toLog(line);
        // The log's copy is written before escaping, so the log keeps the bytes as they are and
        // only a terminal sees them escaped.
        if (m_terminal)
            line = platform::escapedForTerminal(line);
        toOut(line);
    }
    /// Pane text as it is, or the JSON object of the summary.
    void showSummary(const QByteArray& text, const ScanOutcome& outcome)
    {
        if (m_json) {
            // JSON mode still puts the plain summary text in the log, so the log reads alike in
            // both modes.
            toLog(text);
            toOut(jsonSummary(outcome));
        } else {
            paneText(text);
        }
    }
    void failure(const QString& reason) override { errorLine(reason); }
    /// A line for err, and for the log unless the pane has said it already.
    void errorLine(const QString& text, bool logged = true)
    {
        // Cleared first so the message does not land on the tail of a progress line.
        clearProgress();
        const QByteArray line = text.toLocal8Bit() + '\n';
        std::fputs(line.constData(), m_err);
        std::fflush(m_err);
        if (logged)
            toLog(line);
    }
    void toLog(const QByteArray& text)
    {
        if (!m_log)
            return;
        std::fwrite(text.constData(), 1, size_t(text.size()), m_log);
        std::fflush(m_log);
    }
    void toJournal(const QList<platform::JournalField>& fields)
    {
        if (!m_journal || fields.isEmpty())
            return;
        // A refusal is reported only the first time; later ones are dropped without a word and the
        // scan goes on.
        if (QString error; !platform::sendToJournal(fields, &error) && !m_journalRefused) {
            m_journalRefused = true;
            errorLine(QStringLiteral("The systemd journal did not take the scan's entries (%1); "
                                     "they are on standard output only.")
                          .arg(error));
        }
    }
    bool takeSuiteLock(platform::SuiteLock& lock, QString* error) override
    {
        // Zero or less means no waiting: one attempt, which fails at once while another scan holds
        // the lock.
        if (m_waitLockSeconds <= 0)
            return lock.tryLock(error);
        bool stopped = false;
        const bool taken = lock.lockWaiting(
            m_waitLockSeconds,
            [this] {
                errorLine(QStringLiteral("Another scan is running in this folder; waiting up to "
                                         "%1 seconds for it to end.")
                              .arg(m_waitLockSeconds));
            },
            [] { return StopSignals::received(); }, error, &stopped);
        // The reason of a stopped wait replaces whatever error lockWaiting set, naming the signal.
        if (stopped)
            *error = QStringLiteral("The scan was cancelled by %1 while it waited for the other "
                                    "scan to end.")
                         .arg(StopSignals::name());
        return taken;
    }
    bool cancelRequested() override { return StopSignals::received(); }
    // Nobody clears the flag of a headless scan.
    bool cancelIsFinal() override { return true; }
    void progressDetail(const ScanProgress& progress) override
    {
        if (!m_progressShown)
            return;
        // The timer restarts when the phase changes between initializing and scanning (walking),
        // so rates and time left are per phase: after 10 s of initializing and 5 s of walking, the
        // walk's rate is over 5 s, not 15.
        if (!m_phase.isValid() || progress.walking != m_walking) {
            m_phase.start();
            m_walking = progress.walking;
        }
        const QByteArray line = progressLine(progress, double(m_phase.elapsed()) / 1000.0);
        // Back to the start of the line, the new text, the rest erased.
        std::fprintf(m_err, "\r%s\x1b[K", line.constData());
        std::fflush(m_err);
        m_lineOnScreen = true;
    }

private:
    // Turns CR LF into LF; a lone CR stays.
    static QByteArray lineFeeds(QByteArray text) { return text.replace("\r\n", "\n"); }
    void toOut(const QByteArray& text)
    {
        if (text.isEmpty())
            return;
        // The progress line is wiped before any output text, so the two never share a line when
        // out and err are the same terminal.
        clearProgress();
        std::fwrite(text.constData(), 1, size_t(text.size()), m_out);
        std::fflush(m_out);
    }
    void clearProgress()
    {
        if (!m_lineOnScreen)
            return;
        std::fputs("\r\x1b[K", m_err);
        std::fflush(m_err);
        m_lineOnScreen = false;
    }

    std::FILE* m_out;
    std::FILE* m_err;
    std::FILE* m_log;
    bool m_json;
    bool m_journal;
    int m_waitLockSeconds;
    bool m_journalRefused = false;
    bool m_terminal;
    bool m_progressShown;
    // True while a progress line stands on err; clearProgress writes only when it is.
    bool m_lineOnScreen = false;
    // The phase of the last progress report, to see when it changes.
    bool m_walking = false;
    QElapsedTimer m_phase;
};

// Commas every three digits from the right: 1234567 gets a comma at 4 ("1234,567"), then at 1
// ("1,234,567"), and the index then drops below zero. Fewer than four digits stay as they are.
QByteArray grouped(qint64 n)
{
    QByteArray digits = QByteArray::number(n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, ',');
    return digits;
}

// Divides by 1024 until below 1024 or at TiB, the largest unit: 1536 gives "1.5 KiB", 1000 stays
// "1000 B" (bytes without a decimal), and 5 PiB reads "5120.0 TiB".
QByteArray sizeText(double bytes)
{
    static const char* const Units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    return QByteArray::number(bytes, 'f', unit == 0 ? 0 : 1) + ' ' + Units[unit];
}

QByteArray durationText(double seconds)
{
    // Rounded to the nearest second: 59.6 becomes 60, "1:00"; 3725 becomes "1:02:05", an hour or
    // more adding the hours field.
    const qint64 s = qint64(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

} // namespace

QByteArray summaryText(const ScanOutcome& outcome)
{
    const ScanSummary& s = outcome.summary;
    QByteArray text = "Summary of the scan (" + resultName(outcome.result) + "):\n";
    const auto figure = [&text](const char* label, qint64 n) {
        text += "  " + QByteArray(label) + ": " + grouped(n) + '\n';
    };
    figure("Files listed", s.listed);
    figure("Files digested", s.digested);
    text += "  Bytes digested: " + grouped(s.bytesDigested) + " (" +
            sizeText(double(s.bytesDigested)) + ")\n";
    figure("Digests taken from the cache", s.fromCache);
    figure("Clean verdicts taken from the cache", s.verdictsFromCache);
    figure("Files passed over by the extension list", s.passedOver);
    figure("Files excluded", s.excluded);
    figure("Files not scanned", outcome.notScanned);
    // Each reason files were not scanned for, with its count, indented under the total; the total
    // itself comes from the outcome, not from adding these.
    for (auto reason = s.notScanned.cbegin(); reason != s.notScanned.cend(); ++reason)
        text += "    " + reason.key().toLocal8Bit() + ": " + grouped(reason.value()) + '\n';
    // The total of findings is the six per-check counts added together, each then shown indented
    // under it.
    figure("Findings", s.blacklist + s.api + s.parentalControl + s.installPath + s.packer + s.port);
    figure("    blacklist", s.blacklist);
    figure("    API", s.api);
    figure("    parental control", s.parentalControl);
    figure("    install path", s.installPath);
    figure("    packer", s.packer);
    figure("    port", s.port);
    text += "  Actions recorded in " + platform::quarantineFolder() + '/' +
            formats::QuarantineRecordsFile + ": " + grouped(s.recorded) + '\n';
    // Only the count here; when the scan completes, runHeadlessScan writes each reason to err
    // after the summary.
    figure("Checks not run", outcome.checksNotRun.size());
    text += "  Elapsed time: " + durationText(double(s.elapsedMs) / 1000.0) + '\n';
    return text;
}

QByteArray progressLine(const ScanProgress& progress, double seconds)
{
    QByteArray line = progress.walking ? "Scanning: " : "Initializing: ";
    line += grouped(progress.files) + (progress.files == 1 ? " file, " : " files, ");
    line += sizeText(double(progress.bytes));
    // No rate in the first half second, where dividing by so short a time would give a wild
    // figure.
    if (seconds >= 0.5) {
        // Hashing is measured in bytes, looking up in files.
        if (progress.walking)
            line += ", " + grouped(qint64(double(progress.files) / seconds)) + " files/s";
        else
            line += ", " + sizeText(double(progress.bytes) / seconds) + "/s";
    }
    line += ", " + QByteArray::number(progress.percent) + '%';
    // Time left scales the time so far by the share still to do: 30 s at 25% gives 30 × 75 / 25 =
    // 90 s, "1:30". It is left out at 0% and 100%, and before a second has passed.
    if (progress.percent > 0 && progress.percent < 100 && seconds >= 1.0)
        line += ", about " + durationText(seconds * (100 - progress.percent) / progress.percent) +
                " left";
    return line;
}

std::optional<platform::Drive> resolveScanTarget(const QString& target,
                                                 const QList<platform::Drive>& table,
                                                 QString* error, QByteArray* file)
{
    // Cleared first, so a drive or folder target leaves it empty.
    if (file)
        file->clear();
    // Exactly a letter and a colon, in either case, such as "d:" or "D:"; "d:/x" is taken as a
    // path.
    static const QRegularExpression driveText(QStringLiteral("^[A-Za-z]:$"));
    if (driveText.match(target).hasMatch()) {
        const auto drive = platform::findDrive(table, target);
        // The message lists every drive of the table, so the user can pick one that exists.
        if (!drive) {
            QStringList drives;
            for (const platform::Drive& known : table)
                drives << platform::driveListEntry(known);
            *error = QStringLiteral("The drive %1 is not in the drive table; the drives are: %2.")
                         .arg(target, drives.join(QStringLiteral(", ")));
        }
        return drive;
    }
    QFileInfo folder(target);
    // A file is taken only when the caller passes file; its drive is then the file's folder, found
    // from the canonical path, so a symbolic link leads to its target's folder.
    if (file && folder.isFile()) {
        *file = QFile::encodeName(folder.canonicalFilePath());
        folder = QFileInfo(QFileInfo(folder.canonicalFilePath()).path());
    } else if (!folder.isDir()) {
        *error =
            (file ? QStringLiteral("%1 is neither a drive text (such as c:), a folder nor a file.")
                  : QStringLiteral("%1 is neither a drive text (such as c:) nor a folder."))
                .arg(target);
        return std::nullopt;
    }
    // The folder gets the first letter from z down to d that the table does not use: with y: and
    // z: taken, it becomes x:. The letters a to c are never handed out.
    for (char letter = 'z'; letter >= 'd'; --letter) {
        const QString text = QLatin1Char(letter) + QStringLiteral(":");
        if (platform::findDrive(table, text))
            continue;
        return platform::Drive{text, QFile::encodeName(folder.canonicalFilePath())};
    }
    *error = QStringLiteral("No free drive letter is left for %1.").arg(target);
    return std::nullopt;
}

std::optional<DriveChoice> chooseWindowDrive(const QString& value,
                                             const QList<platform::Drive>& table, QString* error)
{
    static const QRegularExpression driveText(QStringLiteral("^[A-Za-z]:$"));
    // A drive text is passed on unchecked, with an empty root; the window works out whether it
    // knows the letter.
    if (driveText.match(value).hasMatch())
        return DriveChoice{platform::Drive{value, {}}, false};
    const QString folder = QFileInfo(value).canonicalFilePath();
    // A folder that is already a drive's root selects that drive instead of adding a second one;
    // the paths are compared canonical, so a link or a trailing slash still matches.
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
        for (const platform::Drive& drive : table) {
            if (QFileInfo(QFile::decodeName(drive.root)).canonicalFilePath() == folder)
                return DriveChoice{drive, false};
        }
    }
    // No file pointer is passed, so a regular file is refused here.
    const auto drive = resolveScanTarget(value, table, error);
    if (!drive)
        return std::nullopt;
    return DriveChoice{*drive, true};
}

int runHeadlessScan(const ScanRequest& request, const HeadlessOutput& output, int waitLockSeconds)
{
    ConsoleEvents events(output, waitLockSeconds);
    // The single file when one is asked for, else the drive's root; it names the scan in the log
    // and in the journal's summary.
    const QByteArray target =
        request.singleFile.isEmpty() ? request.drive.root : request.singleFile;
    events.toLog("Scan of " + target + " started " +
                 QDateTime::currentDateTime().toString(Qt::ISODate).toLatin1() + '\n');
    ScanEngine engine(events);
    ScanOutcome outcome;
    {
        // Handlers are installed only for engine.run; once the block closes, the previous actions
        // return, so a signal during the summary ends the program as usual.
        const StopSignals signals;
        outcome = engine.run(request);
    }
    // StopSignals::name reads the flag the handler left, after the handlers have been restored.
    if (outcome.result == ScanResult::Cancelled)
        events.errorLine(QStringLiteral("The scan was cancelled by %1 before its end: not every "
                                        "file was scanned.")
                             .arg(StopSignals::name()));
    // Without a summary on out, the log still gets it.
    if (output.summary)
        events.showSummary(summaryText(outcome), outcome);
    else
        events.toLog(summaryText(outcome));
    events.toJournal(journalSummaryFields(outcome, target));
    // A cancelled scan is no clean one: what it found wins, as always, and
    // without a finding what it left unscanned makes it 2.
    if (outcome.result == ScanResult::Cancelled)
        return outcome.findings > 0 ? platform::ExitFound : platform::ExitScanError;
    // Any result other than Complete or Cancelled gives 2, whatever was found.
    if (outcome.result != ScanResult::Complete)
        return platform::ExitScanError;
    // The pane has said these already, and the summary counts them.
    for (const QString& why : outcome.checksNotRun)
        events.errorLine(why, false);
    if (outcome.notScanned > 0)
        events.errorLine(
            outcome.notScanned == 1
                ? QStringLiteral("1 file could not be scanned; its line above says why.")
                : QStringLiteral("%1 files could not be scanned; their lines above say why.")
                      .arg(outcome.notScanned),
            false);
    if (outcome.findings > 0)
        return platform::ExitFound;
    // A complete scan with no finding but one check not run returns ExitScanError; with a finding
    // it would have returned ExitFound above.
    return outcome.notScanned > 0 || !outcome.checksNotRun.isEmpty() ? platform::ExitScanError
                                                                     : platform::ExitSuccess;
}

// The caller owns the returned FILE* and closes it with fclose.
std::FILE* openScanLog(const QString& path, QString* error)
{
    // Not through a symbolic link (root would append to whatever a user's
    // link names), and never a FIFO or a device: without a reader a FIFO
    // would hold the scan for good. O_NONBLOCK keeps the open itself from
    // waiting; the type is then checked on what was opened.
    const auto failed = [&](const QString& why) {
        *error = QStringLiteral("The log %1 could not be opened: %2").arg(path, why);
        return nullptr;
    };
    // The mode 0600 applies only when the file is created, so an existing log keeps its mode;
    // O_APPEND keeps every write at the end even when another process writes too.
    const int fd = ::open(
        QFile::encodeName(path).constData(),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int why = errno;
        // ENXIO: a FIFO without a reader, or a device without its hardware.
        return failed(why == ELOOP   ? QStringLiteral("it is a symbolic link")
                      : why == ENXIO ? QStringLiteral("it is not a regular file")
                                     : QString::fromLocal8Bit(std::strerror(why)));
    }
    struct stat st;
    // fstat on the open descriptor, not stat on the path, so the type checked is that of the very
    // file opened, not of one swapped in between.
    if (::fstat(fd, &st) != 0) {
        const int why = errno;
        ::close(fd);
        return failed(QString::fromLocal8Bit(std::strerror(why)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(QStringLiteral("it is not a regular file"));
    }
    // O_NONBLOCK is cleared again, so later writes to the log wait as ordinary writes do instead
    // of failing with EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    std::FILE* file =
        flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "a") : nullptr;
    if (!file) {
        // errno from whichever of fcntl or fdopen failed.
        const int why = errno;
        ::close(fd);
        return failed(QString::fromLocal8Bit(std::strerror(why)));
    }
    return file;
}

} // namespace scanner
