#pragma once

// The scan: preparation, inventory and walk, free of any window. The main
// window and the headless mode both drive it and show what it reports through
// ScanEvents. It runs on the caller's thread and gives the event loop its turn
// every few milliseconds, so a window stays responsive while it runs; only
// the reputation lookups run on a thread of their own, ahead of the walk.
//
// The phases of ScanEngine::run, as they really run:
//
// 1. Initialize_Data (preparation): the working files of the last scan are
//    deleted, the listing batch map.bat is written, every registered plug-in
//    command line is started (pluginstart.h), and the listing interpreter is
//    started on the batch. With the port scan ticked, the whole port scan
//    runs here, while the drive is being listed: ConnMap is run to its end,
//    then every port of ports.map and its program are looked up (PS_Process,
//    checks/portscan.h). Its pane lines are held back until the probe has
//    emptied the pane.
// 2. Begin_Process (inventory): waits until the listing has begun, probes
//    the server ("blacklist/0/0000"; the pane is emptied, the held-back lines
//    shown), reads the extension list, then reads the listing as the
//    interpreter writes it and digests every qualifying file into
//    md5hash.map and files.map. The reputation lookups start here, on their
//    own thread, as soon as each digest is known: they overlap the inventory
//    and then the walk.
// 3. Process_MD5_Data (walk): starts the packer analyzer Wrapscan once on
//    the complete files.map, beside the walk (checks/packerrun.h); then for
//    every line of md5hash.map runs the ticked per-file checks (parental
//    control, API heuristics, install paths) first, and only then awaits
//    that file's verdict (Whitelist_Verify) and acts on a finding.
// 4. The end: the packer analyzer is waited for; the outcome counts the
//    findings, the files not scanned and the checks that could not run.
//
// The cancel flag is tested inside the port scan, between the steps, once
// per walked line and in every wait for an answer. A cancel during the
// inventory drops the lookups under way and the inventory runs on; the scan
// stops after it when the flag is still up, and otherwise the walk follows
// with its lookups started again, so every listed file still gets its
// verdict. A lookup cut short by the flag ends the scan as cancelled at the
// walk's next test, whatever the flag says by then: no scan is complete while
// a listed file got no verdict. Where the events say a cancel is final (no
// timer takes it back), the inventory stops at once too.
//
// The suite folder is never digested, checked or acted on, wherever it lies
// below the scanned root (suiteFoldersLeftOut(), inventory.h): its files
// count as excluded.

#include "platform/childprocess.h"
#include "platform/drives.h"
#include "platform/safefile.h"
#include "scanner/checks/checkcontext.h"
#include "scanner/checks/packerrun.h"
#include "scanner/engine/exclusions.h"
#include "scanner/engine/identityspool.h"
#include "scanner/engine/inventory.h"
#include "scanner/engine/progress.h"
#include "scanner/engine/scanevents.h"
#include "scanner/engine/walk.h"
#include "scanner/findings.h"
#include "scanner/quarantine/actions.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QFile;
struct stat;

namespace platform {
class FetchPool;
class LineReader;
struct FetchResult;
} // namespace platform

namespace scanner {

class ApiCheck;
class InstallPathCheck;
class ParentalCheck;
class LookupTable;
class DigestCache;
class DeferredSyncs;
class VerdictCache;
class ServerLink;

/// The check boxes of the scan options.
struct ScanOptions
{
    bool ignoreWhitelist = false; // IW_Mode
    bool parentalControl = false; // PCS_Mode
    bool apiHeuristics = false;   // API_Mode
    bool detectPackers = false;   // DEP_Mode
    bool portScan = false;        // PS_Mode
    bool installPaths = false;    // SCIP_Mode
    /// Every regular file of the listing is digested, whatever its
    /// extension: a Linux drive holds programs without one. Entries that
    /// are no regular file still need a listed extension to be taken.
    bool allFiles = false;
    /// A regular file whose extension is not listed is digested still when
    /// its first bytes mark a program or an archive (contenttype.h); it then
    /// counts as digested, not as passed over.
    bool contentTypes = false;
    /// The digest of a file unchanged since an earlier scan is taken from
    /// the digest cache of the suite folder instead of reading the file.
    bool digestCache = true;
    /// A clean verdict of an earlier scan is used while the server's tree
    /// has not changed its bucket (see verdictcache.h).
    bool verdictCache = true;
};

/// Everything one scan needs to know, resolved before it starts.
struct ScanRequest
{
    /// The drive: its text names it in the listing batch, its root is what
    /// the listing interpreter and the plug-in command lines are given.
    platform::Drive drive;
    ScanOptions options;
    MalwareAction action = MalwareAction::Copy;
    /// ServerBaseUrl as the settings hold it; empty when missing.
    QString serverBaseUrl;
    /// A person is at the window: the port mapper asks about every port.
    bool confirmPorts = false;
    /// When set, the scan covers this one file (its full path, below the
    /// drive's root) and nothing else: the scanner writes the one-line
    /// listing itself instead of listing the drive, and the plug-in command
    /// lines are given the file in place of the root.
    QByteArray singleFile;
    /// Files and folders left out of this scan, besides those the
    /// exclusions file of the suite folder names.
    Exclusions exclusions;
};

/// What settings.ini adds to a scan, read the same way wherever one starts:
/// allFiles, contentTypes, digestCache and verdictCache of `request`'s
/// options from AllFiles, QualifyByContent, DigestCache and VerdictCache, and
/// serverBaseUrl.
void applyScanSettings(ScanRequest* request);

enum class ScanResult
{
    Complete,
    Cancelled, // the cancel flag stopped it
    Failed,    // stopped on an error, named in ScanOutcome::error
    Abandoned  // the program is ending
};

/// The figures of one scan, for the summary at its end: what the listing
/// held, what was digested, passed over or not scanned, and what each check
/// found.
struct ScanSummary
{
    /// Entries of the listing that are no folder.
    qint64 listed = 0;
    /// Files whose content was digested by the inventory (empty ones too),
    /// and the bytes read for them.
    qint64 digested = 0;
    qint64 bytesDigested = 0;
    /// Of the files digested, those whose digest the cache gave (no byte
    /// of them was read, and they are not in bytesDigested).
    qint64 fromCache = 0;
    /// Files whose clean verdict the verdict cache gave (no lookup).
    qint64 verdictsFromCache = 0;
    /// Files the extension list left out (none when every file is asked for).
    qint64 passedOver = 0;
    /// Files an exclusion left out.
    qint64 excluded = 0;
    /// The files not scanned, counted by the reason their pane line gives.
    QMap<QString, int> notScanned;
    /// Findings by check.
    int blacklist = 0;
    int api = 0;
    int parentalControl = 0;
    int installPath = 0;
    /// Actions on detected files written to the quarantine's record.
    int recorded = 0;
    /// Hits the packer analyzer added to its log during this scan.
    int packer = 0;
    /// Programs behind open ports that failed their verification.
    int port = 0;
    /// From the start of the scan to its end.
    qint64 elapsedMs = 0;
};

/// "complete", "cancelled", "failed" or "abandoned".
QByteArray resultName(ScanResult result);

struct ScanOutcome
{
    ScanResult result = ScanResult::Complete;
    int findings = 0;
    /// Files whose extension qualifies that could not be digested or looked
    /// up; each has its "was not scanned" line in the pane.
    int notScanned = 0;
    /// The checks that were asked for and could not run (or not in full):
    /// the packer analyzer that failed, the port scan whose mapper failed, a
    /// check whose list could not be had. Each reason is also in the pane.
    QStringList checksNotRun;
    QString error;
    ScanSummary summary;
};

class ScanEngine
{
public:
    explicit ScanEngine(ScanEvents& events);
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    /// Runs one whole scan. A call while a scan runs (from inside a yield)
    /// does nothing and gives an outcome with running() still true.
    ScanOutcome run(const ScanRequest& request);
    bool running() const { return m_running; }

    /// The program is ending: the running scan closes its list and stops at
    /// its next step, without a verdict.
    void abandon();

private:
    // The frame of run(), in its order.
    /// Takes the request and tidies the quarantine; false, the scan failed,
    /// when the request cannot be scanned.
    bool acceptRequest(const ScanRequest& request);
    /// Readies what every phase uses: the resolved root, the folders left
    /// out, the server link, the records of actions.
    void startScan();
    /// The preparation, the inventory and the walk, as far as the scan gets,
    /// then the packer analyzer's end.
    void runPhases();
    /// Flushes the quarantine copies and the held-back notes, settles the
    /// result and drops what the scan held.
    void endScan();

    // The steps of one scan, in the order runPhases() calls them.
    void Initialize_Data();
    void Begin_Process(const QString& Output_File, const QString& Input_File);
    void Process_MD5_Data();
    void Whitelist_Verify(const FileRecord& file);
    // The optional checks; each runs where the scan calls it. The per-file
    // ones are given the digest-list line being walked.
    void PS_Process();
    void PCS_Process(const QByteArray& currentLine);
    void API_Process(const QByteArray& currentLine);
    void SCIP_Process(const QByteArray& currentLine);
    void startChecks();

    // The parts of Begin_Process, in order; each false when the scan stops.
    /// Waits, yielding, until the listing exists and holds a byte, or the
    /// interpreter has ended; fails the scan when it gave no listing.
    bool awaitListing(const QString& listing);
    /// The first line of EXTSARC.DAT; fails the scan when it names nothing.
    bool readExtensionList(QByteArray* extensions);
    /// Reads the listing as it grows and writes the digest list and the
    /// file list; false only when it could not begin (the lists or the
    /// listing could not be opened).
    bool takeInventory(const QString& listing, const QString& fileListName,
                       const QByteArray& extensions);
    // The parts of takeInventory, in order.
    /// Starts the lookups on a pool of connections, the progress of the
    /// inventory and the digest cache.
    void startInventory(const QString& listing);
    /// Digests what the listing names as it grows, into the two lists.
    void readListing(QFile& input, const QString& listing, const QByteArray& extensions,
                     ListFile& digestList, ListFile& fileList);
    /// Settles how the listing ended: broken off by a final cancel, or
    /// failed.
    void endListing();
    void saveDigestCache();
    /// The next line of a listing that may still be growing; false at its
    /// end (once the interpreter has ended) or when the scan is abandoned.
    bool nextListedLine(QFile& input, platform::LineReader& reader, QByteArray* line);
    /// The digest of a listed path that goes to the digest list, offered to
    /// the lookups; nothing for a path that does not qualify, cannot be read
    /// (said in the pane) or is empty.
    /// `kind` is what the listing says the entry is, 0 when it says nothing.
    std::optional<QByteArray> digestListed(const QByteArray& path, const QByteArray& extensions,
                                           char kind);
    /// Whether a listed path is to be digested: its extension is listed,
    /// or every regular file is asked for and it is one, or its content is
    /// asked about and marks a program or an archive. A folder is
    /// counted neither as listed nor as passed over. `st` and `known` are
    /// its status when it qualifies; an entry its name leaves out is looked
    /// at only when its `kind` is not known.
    bool qualifies(const QByteArray& path, const QByteArray& extensions, struct stat* st,
                   bool* known, char kind = 0);

    // The parts of Process_MD5_Data.
    /// Walks the digest list line by line, its lookups offered ahead.
    void walkList(QFile& list);
    /// Keeps the clean verdicts of a scan that was not stopped.
    void saveVerdictCache();
    /// One digest-list line: its checks, the progress, its verdict; false
    /// when the walk ends.
    bool walkLine(const QByteArray& line, qint64 lineNumber);
    /// The ticked per-file checks, in their order, until one stops the scan.
    void runChecks(const QByteArray& currentLine);

    bool stopped() const;
    /// The scan ends without a verdict on anything more: it failed, or the
    /// program is ending. A cancel flag alone still lets the line's checks run.
    bool ended() const { return m_abandoned || m_outcome.result == ScanResult::Failed; }
    bool cancelled() { return m_events.cancelRequested(); }
    /// The lookups of the walk, started again when a cancel during the
    /// inventory had dropped them.
    void resumeLookups();
    /// The folders the interpreter could not list (named in its report) are
    /// not scanned, unless the scan leaves them out anyway.
    void reportUnlistedFolder(const UnlistedFolder& folder);
    void fail(const QString& reason);
    /// A file that qualifies could not be scanned; the pane names it by
    /// `shown` when given (a path that a line of the pane cannot carry).
    void notScanned(const QByteArray& path, const QString& why, const QByteArray& shown = {});
    void setStatus(const QString& text);
    /// A note for the pane.
    void appendPane(const QByteArray& text);
    /// A piece of pane text with what it says.
    void report(const PaneEntry& entry);
    void startListing();
    /// Offers the lookups the next lines of the digest list, as far as
    /// their window reaches; `aheadEnded` once the list's end was read.
    void offerLookups(platform::LineReader& ahead, bool* aheadEnded);
    /// Asked while a verdict is awaited: keeps the window going; false when
    /// the scan stops.
    bool keepWaiting();
    bool listingRunning() const;
    bool listingFailed(QString* why);
    bool probeServer();
    /// Asks the tree's generation and its change lists since the verdict
    /// cache was saved, and readies the cache; none without a generation.
    void prepareVerdictCache();
    /// Whether the verdict cache says the digest is clean.
    bool cachedClean(const QByteArray& digest) const;
    /// A check that was asked for could not run; its reason is in the pane.
    void checkNotRun(const QString& why);
    /// Keeps a line for the pane until the probe has emptied it.
    void note(const QByteArray& text);
    void flushNotes();
    /// Waits for the packer analyzer, yielding; a cancel or an exit stops
    /// it. A run that failed gets one line in the pane.
    void finishPackers();
    /// A fetch tried once more when it failed. A fetch that does not test
    /// the cancel flag runs to its end.
    platform::FetchResult fetchWithRetry(const QByteArray& path, bool testCancel);
    /// Acts on a blacklisted file; the finding gets what was done.
    void actOnFinding(const FileRecord& file, Finding* finding);

    ScanEvents& m_events;
    ScanRequest m_request;
    std::unique_ptr<ServerLink> m_server;
    platform::ChildProcess m_listing;
    PackerRun m_packers;
    /// Names this scan in the records of its actions.
    QByteArray m_scanId;
    int m_actions = 0;
    CheckContext m_checkContext;
    std::unique_ptr<ParentalCheck> m_parental;
    std::unique_ptr<ApiCheck> m_api;
    std::unique_ptr<InstallPathCheck> m_installPaths;
    QFile* m_openList = nullptr;

    bool m_running = false;
    bool m_abandoned = false;
    /// A cancel that must end this scan whatever the flag says later: a
    /// lookup was cut short by it, or it broke off the listing.
    bool m_cancelKept = false;
    /// Canonical folders this scan never looks into, and how many listed
    /// files lay in them.
    QList<QByteArray> m_foldersLeftOut;
    qint64 m_suiteFilesLeftOut = 0;
    ScanOutcome m_outcome;
    /// What the bar and the labels show, refreshed at most every so often.
    ProgressShown m_shown;
    // The lookups, run ahead of the walk on a pool of connections.
    std::unique_ptr<platform::FetchPool> m_pool;
    std::unique_ptr<LookupTable> m_lookups;
    /// Digests of files unchanged since an earlier scan; none when off.
    std::unique_ptr<DigestCache> m_digestCache;
    /// Clean verdicts of earlier scans still valid for the server's tree;
    /// none when off or when the tree has no generation.
    std::unique_ptr<VerdictCache> m_verdictCache;
    std::unique_ptr<DeferredSyncs> m_syncs;
    // The inventory and the walk each go through the listing in its order.
    platform::ListingStatus m_inventoryStatus;
    platform::ListingStatus m_walkStatus;
    platform::ListingOpener m_inventoryOpener;
    // Where the copies go, as the findings name them: the suite folder is
    // the working directory for the whole scan.
    QByteArray m_quarantineDir;
    QByteArray m_quarantinePath;
    // Pane text found before the probe empties the pane.
    QList<PaneEntry> m_preparationNotes;
    // Identity of each file when the inventory digested it, by its line in
    // the digest list: the walk reuses the listed digest of a file that has
    // not changed since. Kept on disk, so memory does not grow with the drive.
    IdentitySpool m_digestedFiles;
};

/// Starts the listing interpreter on a batch, telling it the drive's root
/// so it does not look the letter up again; with `kindsOf`, the listing
/// file the batch writes, it writes the kinds of the lines beside it.
void startListingBatch(platform::ChildProcess& process, const platform::Drive& drive,
                       const QString& batch, const QString& kindsOf = QString());

/// Deletes the working files of the last scan ("map*.bat", "*.map", the
/// kinds beside a listing, "*.fin") from the working directory, as a
/// program does at start-up; false, deleting nothing, while another
/// program's scan or plug-in set-up holds the suite folder.
bool deleteWorkingFiles();

} // namespace scanner
