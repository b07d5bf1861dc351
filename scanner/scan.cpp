/*
 * Runs one scan of a drive in three stages sharing the engine's state. Initialize_Data() clears
 * old working files, writes the listing batch, starts plug-in command lines and launches the
 * listing interpreter. Begin_Process() reads the listing as it grows, probes the server and writes
 * a digest list of qualifying non-empty files, remembering each file's identity.
 * Process_MD5_Data() walks that list, digests changed files again and looks each digest up in
 * whitelist and blacklist buckets. Every stage ends early once stopped() holds; run() keeps the
 * suite lock throughout.
 */
#include "scanner/scan.h"

#include "formats/bucket.h"
#include "platform/httpfetch.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/suitelock.h"
#include "platform/textfile.h"
#include "scanner/basmd5.h"
#include "scanner/inventory.h"
#include "scanner/reputation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>

namespace scanner {

namespace {

const QString ListingBatch = QStringLiteral("map.bat");
const QString DigestList = QStringLiteral("md5hash.map");
const QString ExtensionFile = QStringLiteral("EXTSARC.DAT");
const QString PluginFile = QStringLiteral("plugins/commandline.dat");
const QByteArray QuarantineFolder = "quarantine";
const QString ServerSetting = QStringLiteral("ServerBaseUrl");

// How long a wait for another process's file sleeps between its yields, so
// the wait neither spins a core nor slows the window.
constexpr unsigned long WaitSliceMs = 5;

QString shown(const QByteArray& path)
{
    return QString::fromLocal8Bit(path);
}

} // namespace

namespace {

// Deletes from the current directory every map*.bat batch, every .map file (digest list and drive
// listing included) and every .fin file.
void removeWorkingFiles()
{
    const QString here = QDir::currentPath();
    platform::deleteMatching(here, QStringLiteral("map*.bat"));
    platform::deleteMatching(here, QStringLiteral("*.map"));
    platform::deleteMatching(here, QStringLiteral("*.fin"));
}

/// Why a listed entry that qualifies was not digested, or nothing when it
/// is a folder (a folder is no file to scan, whatever its name).
std::optional<QString> notScannedReason(const QByteArray& path, const QString& why)
{
    // lstat, so a link is named as such rather than followed; when lstat fails, the given reason
    // or a generic one stands.
    struct stat st;
    if (::lstat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::nullopt;
        if (S_ISLNK(st.st_mode))
            return QStringLiteral("it is a symbolic link");
    }
    return why.isEmpty() ? QStringLiteral("its content could not be read") : why;
}

} // namespace

// Returns false, deleting nothing, when tryLock() fails; the lock is released on return.
bool deleteWorkingFiles()
{
    // Not while a scan or a plug-in set-up of another program uses them.
    platform::SuiteLock lock;
    QString busy;
    if (!lock.tryLock(&busy))
        return false;
    removeWorkingFiles();
    return true;
}

QString versionDigits()
{
    return QStringLiteral("1") + QStringLiteral("0") + QStringLiteral("72");
}

QString versionText()
{
    return QStringLiteral("Ovrel Sentry Ver. ") + versionDigits();
}

ScanEngine::ScanEngine(ScanEvents& events) : m_events(events) {}

// A listing interpreter still running is killed and given up to 2 s to end.
ScanEngine::~ScanEngine()
{
    if (listingRunning()) {
        m_listing->kill();
        m_listing->waitForFinished(2000);
    }
}

ScanOutcome ScanEngine::run(const ScanRequest& request)
{
    // A call made while this engine is already running returns a default outcome and leaves the
    // running scan's state alone.
    if (m_running)
        return {};
    m_running = true;
    m_abandoned = false;
    m_outcome = {};
    // Held until run() returns; when tryLock() fails, its text becomes the failure reason.
    platform::SuiteLock lock;
    QString busy;
    if (!lock.tryLock(&busy)) {
        fail(busy);
        m_running = false;
        return m_outcome;
    }
    m_request = request;
    if (m_request.drive.root.contains('\n') || m_request.drive.root.contains('\r')) {
        // Each listed path begins with the root; a line break in it would
        // split every line into paths naming other files.
        fail(QStringLiteral("The folder %1 cannot be scanned: its path holds a line break, "
                            "which a drive listing cannot carry.")
                 .arg(QString::fromLocal8Bit(m_request.drive.root)));
        m_running = false;
        return m_outcome;
    }
    // Files below the root are reached without following links; the root
    // itself may be one (a share mounted elsewhere and linked in).
    if (char* real = ::realpath(m_request.drive.root.constData(), nullptr)) {
        m_request.drive.root = real;
        std::free(real);
    }
    // Resource paths are appended to the address, which therefore ends in "/".
    if (!m_request.serverBaseUrl.isEmpty() && !m_request.serverBaseUrl.endsWith(QLatin1Char('/')))
        m_request.serverBaseUrl += QLatin1Char('/');
    // A fresh HTTP client for each run, with limits from the settings; it is released when run()
    // ends.
    m_inet = std::make_unique<platform::HttpClient>(platform::fetchLimitsFromSettings());
    m_preparationNotes.clear();
    m_digestedFiles.clear();

    Initialize_Data();
    if (!stopped())
        Begin_Process(QStringLiteral("files.map"), QStringLiteral("drivelist.map"));
    if (!stopped())
        Process_MD5_Data();

    // Only a run that did not fail is relabelled: a stop through abandon() reports Abandoned, any
    // other stop Cancelled, and a failure keeps Failed.
    if (m_outcome.result == ScanResult::Complete && stopped())
        m_outcome.result = m_abandoned ? ScanResult::Abandoned : ScanResult::Cancelled;
    m_digestedFiles.clear();
    m_inet.reset();
    m_running = false;
    return m_outcome;
}

// Besides setting the flag stopped() checks, closes whichever list a loop is reading; both loops
// test isOpen() and so leave at their next line.
void ScanEngine::abandon()
{
    m_abandoned = true;
    if (m_openList)
        m_openList->close();
}

bool ScanEngine::stopped() const
{
    return m_abandoned || m_outcome.result == ScanResult::Failed || m_events.cancelRequested();
}

// Only the first failure is kept and reported to the events; later calls change nothing.
void ScanEngine::fail(const QString& reason)
{
    if (m_outcome.result == ScanResult::Failed)
        return;
    m_outcome.result = ScanResult::Failed;
    m_outcome.error = reason;
    m_events.failure(reason);
}

// Counts the file in the outcome and writes one pane line with its path and the reason.
void ScanEngine::notScanned(const QByteArray& path, const QString& why)
{
    ++m_outcome.notScanned;
    appendPane(path + " was not scanned: " + why.toLocal8Bit() + '\n');
}

void ScanEngine::setStatus(const QString& text)
{
    m_events.statusText(text);
}

void ScanEngine::appendPane(const QByteArray& text)
{
    m_events.paneText(text);
}

// ---- Preparation --------------------------------------------------------------

void ScanEngine::Initialize_Data()
{
    setStatus(QStringLiteral("Initializing..."));
    // Old working files go first, or a drivelist.map left by an earlier run would make
    // Begin_Process() take a stale listing as already written.
    removeWorkingFiles();

    const QString driveText = m_request.drive.letter;
    QString error;
    if (!platform::writeLines(ListingBatch, {listingBatchLine(driveText)}, &error)) {
        fail(QStringLiteral("The listing batch %1 could not be written: %2")
                 .arg(ListingBatch, error));
        return;
    }

    QByteArray pluginLines;
    if (platform::readDataFile(PluginFile, &pluginLines)) {
        const QString root = shown(platform::driveRootText(m_request.drive));
        const QList<QByteArray> lines = platform::splitLines(pluginLines);
        // Each non-blank plug-in line is parsed with [path] and the drive root's text and started
        // detached; one that cannot be parsed or started is only noted and never fails the scan.
        for (int i = 0; i < lines.size(); ++i) {
            m_currentLine = lines.at(i);
            if (m_currentLine.trimmed().isEmpty())
                continue;
            const auto command =
                platform::parseCommandLine(shown(m_currentLine), QStringLiteral("[path]"), root);
            QString why = QStringLiteral("the line names no program");
            if (command && platform::startDetached(*command, &why))
                continue;
            m_preparationNotes << QStringLiteral("Plug-in command line %1 was not started (%2): %3")
                                      .arg(i + 1)
                                      .arg(why, shown(m_currentLine));
        }
    }

    startListing();

    if (m_request.options.portScan)
        PS_Process();
}

void ScanEngine::startListing()
{
    // A leftover interpreter is killed and given up to 2 s before its QProcess is replaced.
    if (listingRunning()) {
        m_listing->kill();
        m_listing->waitForFinished(2000);
    }
    // The drive was resolved for this scan: the interpreter is told its root
    // rather than looking the letter up again.
    m_listing = std::make_unique<QProcess>();
    m_listing->setProgram(platform::suiteProgram(QStringLiteral("batchrun")));
    m_listing->setArguments({QStringLiteral("--drive"), m_request.drive.letter,
                             QFile::decodeName(m_request.drive.root), ListingBatch});
    // Standard error is kept, since listingFailed(), Begin_Process() and the pane read the
    // interpreter's messages from it.
    m_listing->setStandardInputFile(QProcess::nullDevice());
    m_listing->setStandardOutputFile(QProcess::nullDevice());
    m_listing->start();
}

bool ScanEngine::listingRunning() const
{
    return m_listing && m_listing->state() != QProcess::NotRunning;
}

// False when nothing was started, while the interpreter runs, or after a normal exit with code 0.
// Otherwise true, with its standard error or else a crash or exit-code text.
bool ScanEngine::listingFailed(QString* why)
{
    if (!m_listing || listingRunning())
        return false;
    if (m_listing->exitStatus() == QProcess::NormalExit && m_listing->exitCode() == 0)
        return false;
    // The interpreter's own words, kept for the pane as well.
    *why = QString::fromLocal8Bit(m_listing->readAllStandardError()).trimmed();
    if (why->isEmpty())
        *why = m_listing->exitStatus() == QProcess::CrashExit
                   ? QStringLiteral("the listing program crashed")
                   : QStringLiteral("the listing program ended with code %1")
                         .arg(m_listing->exitCode());
    return true;
}

// ---- Inventory ----------------------------------------------------------------

void ScanEngine::Begin_Process(const QString& Output_File, const QString& Input_File)
{
    Q_UNUSED(Output_File);
    const QString driveText = m_request.drive.letter;
    // The listing is complete when the interpreter has ended; until then a
    // missing or empty listing only means it has not been written yet.
    auto waitForListing = [&](auto ready) {
        // Polls every WaitSliceMs until ready() holds or the interpreter ends; the last ready()
        // call decides, so a listing finished just as the process ended still counts.
        while (!ready() && listingRunning()) {
            platform::yield();
            QThread::msleep(WaitSliceMs);
        }
        return ready();
    };
    // No listing once the interpreter ended or failed to start: the failure gives the start error,
    // its standard error, or a generic reason.
    if (!waitForListing([&] { return QFileInfo::exists(Input_File); })) {
        QString why = QString::fromLocal8Bit(m_listing->readAllStandardError()).trimmed();
        if (m_listing->error() == QProcess::FailedToStart)
            why = m_listing->errorString();
        fail(QStringLiteral("The drive %1 could not be listed: %2")
                 .arg(driveText, why.isEmpty() ? QStringLiteral("no listing was written") : why));
        return;
    }
    // The file may exist before anything is written; this waits for a non-zero size or for the
    // interpreter to end.
    waitForListing([&] { return QFileInfo(Input_File).size() > 0; });
    QString why;
    // An interpreter that already ended with an error fails the scan before the server is
    // contacted; one still running is checked again after the read.
    if (listingFailed(&why)) {
        fail(QStringLiteral("The drive %1 could not be listed: %2").arg(driveText, why));
        return;
    }

    setStatus(QStringLiteral("Connecting To Server..."));
    if (!probeServer())
        return;

    QByteArray extensions;
    QString error;
    if (!platform::readFirstLine(ExtensionFile, &extensions, &error)) {
        fail(QStringLiteral("The extension list %1 could not be read: %2")
                 .arg(ExtensionFile, error));
        return;
    }
    if (!extensions.contains('.')) {
        // Nothing could qualify: a scan would check nothing and say it had.
        fail(QStringLiteral("The extension list %1 names no extension on its first line.")
                 .arg(ExtensionFile));
        return;
    }
    // Removing the old list first makes the append-mode open start an empty file, created with
    // private permissions.
    QFile::remove(DigestList);
    QFile digestList(DigestList);
    if (!digestList.open(QIODevice::WriteOnly | QIODevice::Append, platform::PrivateFile)) {
        fail(QStringLiteral("The digest list %1 could not be created: %2")
                 .arg(DigestList, digestList.errorString()));
        return;
    }

    m_byteCounter = 0;
    m_events.progress(0);

    QFile input(Input_File);
    if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        fail(QStringLiteral("The drive listing %1 could not be read: %2")
                 .arg(Input_File, input.errorString()));
        return;
    }
    // Registered for abandon(), which closes it to end the loop below; cleared before input goes
    // out of scope.
    m_openList = &input;
    platform::LineReader reader(input);
    QByteArray out;
    for (;;) {
        platform::yield();
        if (!input.isOpen())
            break;
        // Read up to the end of a listing that may still be growing: the
        // last line counts once the interpreter has ended.
        bool got = false;
        for (;;) {
            // Taken before the read: once the interpreter has ended the file is whole, so a last
            // line without a line end is returned and a failed read means the end. While it runs,
            // a failed read only waits for more.
            const bool complete = !listingRunning();
            if (reader.readLine(&m_currentLine, complete)) {
                got = true;
                break;
            }
            if (complete)
                break;
            QThread::msleep(WaitSliceMs);
            platform::yield();
        }
        if (!got)
            break;

        if (extensionQualifies(m_currentLine, extensions)) {
            platform::FileIdentity identity;
            QString why;
            const QByteArray digest = GetFileMD5(m_currentLine, &identity, &why);
            // A missing digest or one that came with a reason is reported as not scanned, except
            // folders, which notScannedReason() passes over silently. Empty files are left out,
            // having nothing to look up.
            if (digest.isEmpty() || !why.isEmpty()) {
                if (const auto reason = notScannedReason(m_currentLine, why))
                    notScanned(m_currentLine, *reason);
            } else if (digest != EmptyFileDigest) {
                out += digestListLine(digest, m_currentLine) + platform::LineEnd;
                // The identity taken with the digest lets digestForWalk() reuse this digest only
                // for an unchanged file.
                m_digestedFiles.insert(m_currentLine, identity);
                // Written in chunks of at least 64 KiB; the remainder is written after the loop.
                if (out.size() >= 64 * 1024) {
                    digestList.write(out);
                    out.clear();
                }
            }
        }

        m_listLength = QFileInfo(Input_File).size();
        // Each line counts two extra bytes for its line end, measured against the listing's size
        // re-read every line because it may still grow; a 48-byte line adds 50.
        m_byteCounter += m_currentLine.size() + 2;
        const int percent = wholePercent(m_byteCounter, m_listLength);
        setStatus(percentText(QStringLiteral("Initializing... %"), percent));
        m_events.progress(percent);
    }
    m_openList = nullptr;
    // Checked once the whole listing is read, so an interpreter that failed partway fails the
    // scan; not checked after abandon().
    if (!m_abandoned && listingFailed(&why))
        fail(QStringLiteral("The drive %1 could not be listed completely: %2").arg(driveText, why));
    // The buffer is written even after a failure; flush() decides whether the list is reported as
    // unwritten.
    digestList.write(out);
    if (!digestList.flush())
        fail(QStringLiteral("The digest list %1 could not be written: %2")
                 .arg(DigestList, digestList.errorString()));
    digestList.close();
    input.close();

    // What the interpreter reported (names it could not list) goes to the pane.
    const QList<QByteArray> reported = platform::splitLines(m_listing->readAllStandardError());
    for (const QByteArray& line : reported)
        appendPane(line + '\n');
    setStatus(QString());
    m_events.progress(0);
}

bool ScanEngine::probeServer()
{
    const QString& base = m_request.serverBaseUrl;
    // An empty base address fails with the missing-setting text for ServerBaseUrl.
    if (base.isEmpty()) {
        fail(platform::missingSettingText(ServerSetting));
        return false;
    }
    // The pane is cleared before the probe, so the plug-in notes appended after a good probe come
    // first for this scan.
    m_events.paneCleared();
    const platform::FetchResult result = m_inet->fetch(probeUrl(base));
    // Only Failed ends the scan here; any other status passes unless it is Ok with a body that is
    // no bucket list.
    if (result.status == platform::FetchStatus::Failed) {
        fail(serverFailure(result));
        return false;
    }
    // A portal or login page answers 200 for every path; taken for a list
    // it would let every file pass.
    if (result.status == platform::FetchStatus::Ok && !formats::isBucketBody(result.body)) {
        fail(QStringLiteral("The reputation server %1 answered with a page that is no "
                            "reputation list (a login or portal page?); check %2 in %3.")
                 .arg(base, ServerSetting, platform::settingsFile()));
        return false;
    }
    // What the preparation could not do stays visible for this scan.
    for (const QString& note : std::as_const(m_preparationNotes))
        appendPane(note.toLocal8Bit() + '\n');
    return true;
}

// ---- Walk ---------------------------------------------------------------------

void ScanEngine::Process_MD5_Data()
{
    m_byteCounter = 0;
    QFile list(DigestList);
    if (!list.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("The digest list %1 could not be read: %2")
                 .arg(DigestList, list.errorString()));
        return;
    }
    // The digest list is complete, so progress is measured against a fixed size.
    m_listLength = list.size();
    m_openList = &list;
    platform::LineReader reader(list);
    while (list.isOpen() && reader.readLine(&m_currentLine)) {
        if (m_request.options.parentalControl)
            PCS_Process();
        if (m_request.options.apiHeuristics)
            API_Process();
        if (m_request.options.installPaths)
            SCIP_Process();

        m_byteCounter += m_currentLine.size() + 2;
        const int percent = wholePercent(m_byteCounter, m_listLength);
        setStatus(percentText(QStringLiteral("Scanning... %"), percent));
        m_events.progress(percent);

        // Progress is shown before the stop check, and that check comes before any server request
        // for this line.
        platform::yield();
        if (stopped())
            break;

        const QByteArray path = pathOfLine(m_currentLine);
        m_events.currentFile(path);
        FileRecord file;
        QString why;
        // False with no reason is a file emptied since the inventory, passed over silently; any
        // other is counted as not scanned.
        if (!digestForWalk(path, &file, &why)) {
            if (!why.isEmpty())
                notScanned(path, why);
            continue;
        }
        Whitelist_Verify(file);
        // A server failure from Whitelist_Verify() ends the walk; a cancel is caught by stopped()
        // on the next line.
        if (m_outcome.result == ScanResult::Failed)
            break;
    }
    m_openList = nullptr;
    list.close();
}

bool ScanEngine::digestForWalk(const QByteArray& path, FileRecord* record, QString* why)
{
    record->path = path;
    // A file unchanged since the inventory keeps its listed digest; anything
    // else is digested again, and that digest is the one used from here on.
    const auto digested = m_digestedFiles.constFind(path);
    // Only an identity now equal to the one taken in the inventory keeps the digest written on the
    // current digest-list line.
    if (digested != m_digestedFiles.constEnd()) {
        const std::optional<platform::FileIdentity> now = identifyFile(path);
        if (now && *now == *digested) {
            record->digest = digestOfLine(m_currentLine);
            record->identity = *now;
            return true;
        }
    }
    QString unreadable;
    record->digest = GetFileMD5(path, &record->identity, &unreadable);
    if (record->digest.isEmpty()) {
        *why = unreadable.isEmpty() ? QStringLiteral("its content could not be read") : unreadable;
        return false;
    }
    if (!unreadable.isEmpty()) {
        // Gone, or no longer a file that can be read, since the inventory:
        // its empty-file digest says nothing about what it held.
        *why = unreadable;
        return false;
    }
    // Emptied since the inventory: there is nothing left to look up.
    return record->digest != EmptyFileDigest;
}

bool ScanEngine::fetchServerText(const QByteArray& path, QByteArray* body)
{
    const QString& base = m_request.serverBaseUrl;
    const QByteArray url = resourceUrl(base, path);
    const auto cancel = [this] { return cancelled(); };
    platform::FetchResult result;
    // A failed request is tried once more; a cancel or any answer ends the attempts, and a second
    // failure fails the scan.
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = m_inet->fetch(url, cancel);
        if (result.status != platform::FetchStatus::Failed)
            break;
    }
    // A cancel is no failure: false tells Whitelist_Verify() to stop, and stopped() reports the
    // cancel.
    if (result.status == platform::FetchStatus::Cancelled)
        return false;
    if (result.status == platform::FetchStatus::Failed) {
        fail(serverFailure(result));
        return false;
    }
    // Not listed: a 404 or 410, or the server's own error page.
    *body = result.status == platform::FetchStatus::Ok && !formats::isErrorPage(result.body)
                ? result.body
                : QByteArray();
    return true;
}

QString ScanEngine::serverFailure(const platform::FetchResult& result) const
{
    // Status 0 means no HTTP answer came at all, so the text says unreachable rather than that the
    // server answered badly.
    if (result.httpStatus == 0)
        return QStringLiteral("The reputation server %1 cannot be reached: %2")
            .arg(m_request.serverBaseUrl, result.error);
    return QStringLiteral("The reputation server %1 gave no usable answer: %2")
        .arg(m_request.serverBaseUrl, result.error);
}

void ScanEngine::Whitelist_Verify(const FileRecord& file)
{
    const QByteArray bucket = formats::digestBucket(file.digest);
    const QByteArray tail = formats::digestTail(file.digest);
    QByteArray answer;
    // Unless the whitelist is ignored, a tail found in the whitelist bucket clears the file
    // without asking the blacklist; a false fetch ends the check with nothing found.
    if (!m_request.options.ignoreWhitelist) {
        if (!fetchServerText("whitelist/" + bucket, &answer))
            return;
        if (answer.contains(tail))
            return;
    }
    if (!fetchServerText("blacklist/" + bucket, &answer))
        return;
    if (!answer.contains(tail))
        return;

    // The finding is shown with the name the blacklist answer gives for the tail and counted
    // before any action is taken.
    const QByteArray name = formats::malwareName(answer, tail);
    appendPane(digestListLine(file.digest, file.path) + " is infected with " + name + "\r\n");
    ++m_outcome.findings;
    actOnFinding(file);
}

void ScanEngine::actOnFinding(const FileRecord& file)
{
    // The request's action is applied with "quarantine" as the folder; any problems go to the pane
    // without failing the scan.
    const ActionOutcome outcome = actOnDetectedFile(file.path, file.identity, file.digest,
                                                    m_request.action, QuarantineFolder);
    for (const QString& problem : outcome.problems)
        appendPane(problem.toLocal8Bit() + '\n');
}

} // namespace scanner
