#include "scanner/engine/scan.h"

#include "formats/bucket.h"
#include "formats/exchange.h"
#include "formats/generation.h"
#include "formats/servertree.h"
#include "platform/childprocess.h"
#include "platform/fetchpool.h"
#include "platform/httpfetch.h"
#include "platform/localfetch.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/suitefolder.h"
#include "platform/suitelock.h"
#include "platform/textfile.h"
#include "scanner/basmd5.h"
#include "scanner/cache/digestcache.h"
#include "scanner/cache/verdictcache.h"
#include "scanner/checks/apicheck.h"
#include "scanner/checks/packerrun.h"
#include "scanner/checks/pathchecks.h"
#include "scanner/checks/portscan.h"
#include "scanner/digestlist.h"
#include "scanner/engine/inventory.h"
#include "scanner/engine/listingkinds.h"
#include "scanner/engine/pluginstart.h"
#include "scanner/engine/walk.h"
#include "scanner/lookup/generationsync.h"
#include "scanner/lookup/lookups.h"
#include "scanner/lookup/reputation.h"
#include "scanner/lookup/serverlink.h"
#include "scanner/quarantine/deferredsyncs.h"
#include "scanner/quarantine/records.h"
#include "scanner/quarantine/store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace scanner {

namespace {

const QString ListingBatch = QStringLiteral("map.bat");
const QString ListingFile = QStringLiteral("drivelist.map");
const QString DigestList = QStringLiteral("md5hash.map");
const QString ExtensionFile = QStringLiteral("EXTSARC.DAT");
const platform::Setting ServerSetting = platform::Setting::ServerBaseUrl;

// How long a wait for another process's file sleeps between its yields, so
// the wait neither spins a core nor slows the window.
constexpr unsigned long WaitSliceMs = 5;

} // namespace

namespace {

void removeWorkingFiles()
{
    const QString here = QDir::currentPath();
    platform::deleteMatching(here, QStringLiteral("map*.bat"));
    platform::deleteMatching(here, QStringLiteral("*.map"));
    platform::deleteMatching(here,
                             QStringLiteral("*.map") + QLatin1String(formats::ListingKindsSuffix));
    platform::deleteMatching(here, QStringLiteral("*.fin"));
    // What a scan killed while it saved a cache left beside it, and the
    // caches an earlier version kept here when they are kept elsewhere now.
    for (const char* name : {DigestCacheFile, VerdictCacheFile}) {
        retireSuiteFolderCacheFile(name);
        CacheFileWriter::removeLeftovers(cacheFilePath(name));
    }
}

} // namespace

void startListingBatch(platform::ChildProcess& process, const platform::Drive& drive,
                       const QString& batch, const QString& kindsOf)
{
    QStringList arguments{QStringLiteral("--drive"), drive.letter, QFile::decodeName(drive.root)};
    if (!kindsOf.isEmpty()) {
        // Never the kinds of an earlier listing, should these not be written.
        QFile::remove(kindsOf + QLatin1String(formats::ListingKindsSuffix));
        arguments << QStringLiteral("--kinds");
    }
    process.start(platform::suiteProgram(QStringLiteral("batchrun")), arguments << batch);
}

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

QByteArray resultName(ScanResult result)
{
    switch (result) {
    case ScanResult::Complete:
        return "complete";
    case ScanResult::Cancelled:
        return "cancelled";
    case ScanResult::Failed:
        return "failed";
    case ScanResult::Abandoned:
        return "abandoned";
    }
    return {};
}

ScanEngine::ScanEngine(ScanEvents& events)
    : m_events(events), m_shown(events, [this] { return listingRunning(); })
{}

ScanEngine::~ScanEngine() = default;

ScanOutcome ScanEngine::run(const ScanRequest& request)
{
    if (m_running)
        return {};
    m_running = true;
    m_abandoned = false;
    m_outcome = {};
    QElapsedTimer clock;
    clock.start();

    platform::SuiteLock lock;
    QString busy;
    if (!m_events.takeSuiteLock(lock, &busy)) {
        fail(busy);
        m_running = false;
        return m_outcome;
    }
    if (!acceptRequest(request)) {
        m_running = false;
        return m_outcome;
    }
    startScan();
    runPhases();
    endScan();
    m_running = false;
    m_outcome.summary.elapsedMs = clock.elapsed();
    return m_outcome;
}

bool ScanEngine::acceptRequest(const ScanRequest& request)
{
    m_request = request;
    m_quarantineDir = platform::quarantineFolder();
    m_quarantinePath =
        QFile::encodeName(QDir::current().absoluteFilePath(QFile::decodeName(m_quarantineDir)));
    // Under the suite lock nobody else writes there: what a killed run left
    // half-written goes, and a record file grown past its bound is compacted.
    tidyQuarantine(m_quarantineDir);
    if (m_request.drive.root.contains('\n') || m_request.drive.root.contains('\r')) {
        // Each listed path begins with the root; a line break in it would
        // split every line into paths naming other files.
        fail(QStringLiteral("The folder %1 cannot be scanned: its path holds a line break, "
                            "which a drive listing cannot carry.")
                 .arg(QString::fromLocal8Bit(m_request.drive.root)));
        return false;
    }
    if (m_request.singleFile.contains('\n') || m_request.singleFile.contains('\r')) {
        fail(QStringLiteral("The file %1 cannot be scanned: its path holds a line break, "
                            "which a drive listing cannot carry.")
                 .arg(QString::fromLocal8Bit(m_request.singleFile)));
        return false;
    }
    // Plug-in lines run and files are moved into the quarantine as the user
    // who scans: a suite folder someone else may change is not worked in.
    if (const auto problem = platform::suiteFolderTrustProblem(QDir::currentPath())) {
        fail(*problem);
        return false;
    }
    // Without a server nothing can be looked up: said at once, before the
    // working files are replaced and the whole drive is listed.
    if (m_request.serverBaseUrl.isEmpty()) {
        fail(platform::missingSettingText(ServerSetting));
        return false;
    }
    // A local tree's address is judged before anything else is done: one
    // naming another machine, or a path that climbs out of its folder, is
    // never read.
    if (const QByteArray base = m_request.serverBaseUrl.toUtf8(); platform::isFileUrl(base)) {
        if (QString why; !platform::fileUrlPath(base, &why)) {
            fail(QStringLiteral("%1 in %2 cannot be used: %3")
                     .arg(platform::settingKey(ServerSetting), platform::settingsFile(), why));
            return false;
        }
    }
    // A scan that went on without the exclusions asked for would digest and
    // act on files the user meant to keep out of it.
    if (QString why; !readExclusions(QLatin1String(ExclusionsFile), &m_request.exclusions, &why)) {
        fail(QStringLiteral("The exclusions file %1 could not be read: %2")
                 .arg(QLatin1String(ExclusionsFile), why));
        return false;
    }
    return true;
}

void ScanEngine::startScan()
{
    // Files below the root are reached without following links; the root
    // itself may be one (a share mounted elsewhere and linked in).
    if (char* real = ::realpath(m_request.drive.root.constData(), nullptr)) {
        m_request.drive.root = real;
        std::free(real);
    }
    // Paths are seen below the resolved root; an absolute glob spelled
    // through a link matches them too.
    m_request.exclusions.addResolvedSpellings();
    m_foldersLeftOut = suiteFoldersLeftOut(m_request.drive.root);
    m_suiteFilesLeftOut = 0;
    m_cancelKept = false;
    // Resource paths are appended to the address, which therefore ends in "/".
    if (!m_request.serverBaseUrl.isEmpty() && !m_request.serverBaseUrl.endsWith(QLatin1Char('/')))
        m_request.serverBaseUrl += QLatin1Char('/');
    m_server =
        std::make_unique<ServerLink>(m_request.serverBaseUrl, platform::fetchLimitsFromSettings());
    m_preparationNotes.clear();
    m_digestedFiles.reset();
    m_scanId = newScanId();
    m_actions = 0;
    m_syncs = std::make_unique<DeferredSyncs>();
}

void ScanEngine::runPhases()
{
    Initialize_Data();
    if (!stopped())
        Begin_Process(QLatin1String(formats::PackerListFile), ListingFile);
    if (!stopped())
        Process_MD5_Data();
    finishPackers();
}

void ScanEngine::endScan()
{
    // The quarantine copies of this scan are on disk before it reports.
    if (QString why; !m_syncs->finish(&why))
        appendPane(QStringLiteral("The quarantine copies of this scan could not all be flushed "
                                  "to disk: %1\n")
                       .arg(why)
                       .toLocal8Bit());
    m_syncs.reset();
    // A scan that stopped before the probe still shows what the preparation
    // had to say.
    flushNotes();

    if (m_outcome.result == ScanResult::Complete && stopped())
        m_outcome.result = m_abandoned ? ScanResult::Abandoned : ScanResult::Cancelled;
    // A listing broken off by a final cancel is not waited for.
    if (m_listing.running())
        m_listing.kill();
    m_lookups.reset();
    m_pool.reset();
    m_digestedFiles.reset();
    m_server.reset();
    m_inventoryStatus = {};
    m_inventoryOpener = {};
    m_walkStatus = {};
}

void ScanEngine::abandon()
{
    m_abandoned = true;
    if (m_openList)
        m_openList->close();
}

bool ScanEngine::stopped() const
{
    return m_abandoned || m_cancelKept || m_outcome.result == ScanResult::Failed ||
           m_events.cancelRequested();
}

void ScanEngine::fail(const QString& reason)
{
    if (m_outcome.result == ScanResult::Failed)
        return;
    m_outcome.result = ScanResult::Failed;
    m_outcome.error = reason;
    m_events.failure(reason);
}

void ScanEngine::checkNotRun(const QString& why)
{
    m_outcome.checksNotRun.append(why);
}

void ScanEngine::notScanned(const QByteArray& path, const QString& why, const QByteArray& shown)
{
    ++m_outcome.notScanned;
    ++m_outcome.summary.notScanned[why];
    m_events.paneEntry(
        {PaneEntry::Kind::NotScanned,
         (shown.isEmpty() ? path : shown) + " was not scanned: " + why.toLocal8Bit() + '\n',
         {},
         path,
         why});
}

void ScanEngine::note(const QByteArray& text)
{
    m_preparationNotes.append(PaneEntry::note(text));
}

void ScanEngine::flushNotes()
{
    // The probe empties the pane after the preparation has run; what the
    // preparation found (plug-ins not started, port verdicts) is shown after
    // it, in the order it was found.
    for (const PaneEntry& entry : std::as_const(m_preparationNotes))
        report(entry);
    m_preparationNotes.clear();
}

void ScanEngine::setStatus(const QString& text)
{
    m_events.statusText(text);
}

void ScanEngine::appendPane(const QByteArray& text)
{
    m_events.paneEntry(PaneEntry::note(text));
}

void ScanEngine::report(const PaneEntry& entry)
{
    m_events.paneEntry(entry);
}

// ---- Preparation --------------------------------------------------------------

void ScanEngine::Initialize_Data()
{
    setStatus(QStringLiteral("Initializing..."));
    removeWorkingFiles();

    const QString driveText = m_request.drive.letter;
    QString error;
    if (m_request.singleFile.isEmpty() &&
        !platform::writeLines(ListingBatch, {listingBatchLine(driveText)}, &error)) {
        fail(QStringLiteral("The listing batch %1 could not be written: %2")
                 .arg(ListingBatch, error));
        return;
    }

    const QString target = platform::bytesAsText(m_request.singleFile.isEmpty()
                                                     ? platform::driveRootText(m_request.drive)
                                                     : m_request.singleFile);
    for (const QByteArray& line : startPlugins(target))
        note(line);

    startListing();
    if (stopped())
        return;

    if (m_request.options.portScan)
        PS_Process();
}

void ScanEngine::startListing()
{
    if (!m_request.singleFile.isEmpty()) {
        // One file: its listing is one line, complete at once.
        QString error;
        if (!platform::writeLines(ListingFile, {m_request.singleFile}, &error))
            fail(QStringLiteral("The listing of %1 could not be written: %2")
                     .arg(QString::fromLocal8Bit(m_request.singleFile), error));
        return;
    }
    // The drive was resolved for this scan: the interpreter is told its root
    // rather than looking the letter up again.
    startListingBatch(m_listing, m_request.drive, ListingBatch, ListingFile);
}

bool ScanEngine::listingRunning() const
{
    return m_listing.running();
}

bool ScanEngine::listingFailed(QString* why)
{
    if (!m_listing.failed())
        return false;
    // The interpreter's own words, when it said any.
    *why = QString::fromLocal8Bit(m_listing.takeStandardError()).trimmed();
    if (m_listing.startFailed())
        *why = m_listing.startError();
    else if (why->isEmpty())
        *why = QString::fromLocal8Bit(m_listing.endText("the listing program"));
    return true;
}

// ---- Inventory ----------------------------------------------------------------

void ScanEngine::Begin_Process(const QString& Output_File, const QString& Input_File)
{
    if (!awaitListing(Input_File))
        return;
    setStatus(QStringLiteral("Connecting To Server..."));
    if (!probeServer())
        return;
    prepareVerdictCache();
    QByteArray extensions;
    if (!readExtensionList(&extensions))
        return;
    if (!takeInventory(Input_File, Output_File, extensions))
        return;
    // What the interpreter reported goes to the pane; a qualifying file it
    // could not list is one not scanned.
    const QList<QByteArray> reported = platform::splitLines(m_listing.takeStandardError());
    for (const QByteArray& line : reported) {
        if (const std::optional<UnlistedFolder> folder = unlistedFolder(line)) {
            reportUnlistedFolder(*folder);
            continue;
        }
        const std::optional<LeftOutEntry> leftOut = leftOutEntry(line);
        if (!leftOut) {
            appendPane(line + '\n');
            continue;
        }
        struct stat st;
        bool known = false;
        if (qualifies(leftOut->path, extensions, &st, &known) &&
            notScannedReason(leftOut->path, QString()))
            notScanned(leftOut->path, leftOut->reason(), leftOut->shown);
    }
    if (m_suiteFilesLeftOut > 0)
        appendPane(QStringLiteral("The suite's own folders (%1) lie in the scanned folder: their "
                                  "%2 files were left out of the scan and count as excluded.\n")
                       .arg(QString::fromLocal8Bit(m_foldersLeftOut.join(", ")))
                       .arg(m_suiteFilesLeftOut)
                       .toLocal8Bit());
    setStatus(QString());
    m_events.progress(0);
}

void ScanEngine::reportUnlistedFolder(const UnlistedFolder& folder)
{
    // Whatever the folder holds went unchecked, as a file that could not be
    // read would; unless nothing in it was to be scanned anyway.
    if (liesInFolders(folder.path, m_foldersLeftOut) ||
        (!m_request.exclusions.isEmpty() &&
         m_request.exclusions.excludes(folder.path + '/', m_request.drive.root)))
        return;
    notScanned(folder.path, folder.reason, folder.shown);
}

bool ScanEngine::awaitListing(const QString& listing)
{
    const QString driveText = m_request.drive.letter;
    // The listing is complete when the interpreter has ended; until then a
    // missing or empty listing only means it has not been written yet.
    const auto waitFor = [this](const auto& ready) {
        m_listing.wait(ready);
        return ready();
    };
    if (!waitFor([&] { return QFileInfo::exists(listing); })) {
        QString why = QString::fromLocal8Bit(m_listing.takeStandardError()).trimmed();
        if (m_listing.startFailed())
            why = m_listing.startError();
        fail(QStringLiteral("The drive %1 could not be listed: %2")
                 .arg(driveText, why.isEmpty() ? QStringLiteral("no listing was written") : why));
        return false;
    }
    waitFor([&] { return QFileInfo(listing).size() > 0; });
    QString why;
    if (listingFailed(&why)) {
        fail(QStringLiteral("The drive %1 could not be listed: %2").arg(driveText, why));
        return false;
    }
    return true;
}

bool ScanEngine::readExtensionList(QByteArray* extensions)
{
    QString error;
    if (!platform::readFirstLine(ExtensionFile, extensions, &error)) {
        fail(QStringLiteral("The extension list %1 could not be read: %2")
                 .arg(ExtensionFile, error));
        return false;
    }
    if (!extensions->contains('.')) {
        // Nothing could qualify: a scan would check nothing and say it had.
        fail(QStringLiteral("The extension list %1 names no extension on its first line.")
                 .arg(ExtensionFile));
        return false;
    }
    return true;
}

bool ScanEngine::takeInventory(const QString& listing, const QString& fileListName,
                               const QByteArray& extensions)
{
    // The digest list feeds the walk; the file list, the path of each of
    // its lines, feeds the packer analyzer.
    ListFile digestList(DigestList);
    ListFile fileList(fileListName);
    QString error;
    if (!digestList.create(&error) || !fileList.create(&error)) {
        fail(QStringLiteral("The lists %1 and %2 could not be created: %3")
                 .arg(DigestList, fileListName, error));
        return false;
    }

    m_shown.restart();
    m_events.progress(0);

    QFile input(listing);
    if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        fail(QStringLiteral("The drive listing %1 could not be read: %2")
                 .arg(listing, input.errorString()));
        return false;
    }
    startInventory(listing);
    readListing(input, listing, extensions, digestList, fileList);
    endListing();
    saveDigestCache();
    if (!digestList.finish(&error))
        fail(QStringLiteral("The digest list %1 could not be written: %2").arg(DigestList, error));
    if (!fileList.finish(&error))
        fail(QStringLiteral("The file list %1 could not be written: %2").arg(fileListName, error));
    input.close();
    return true;
}

void ScanEngine::startInventory(const QString& listing)
{
    // The lookups start while the inventory still runs, each as soon as its
    // digest is known.
    // How many connections, and lookups on each, the probe's answer decides.
    m_pool = m_server->lookupPool();
    m_lookups = std::make_unique<LookupTable>(*m_pool, m_request.serverBaseUrl,
                                              m_request.options.ignoreWhitelist);
    m_shown.beginInventory(listing);
    if (m_request.options.digestCache) {
        // A cache that cannot be used is rebuilt: the files are read.
        m_digestCache = std::make_unique<DigestCache>();
        m_digestCache->load(cacheFilePath(DigestCacheFile));
    }
}

void ScanEngine::readListing(QFile& input, const QString& listing, const QByteArray& extensions,
                             ListFile& digestList, ListFile& fileList)
{
    m_openList = &input;
    platform::LineReader reader(input);
    ListingKinds kinds;
    kinds.open(listing);
    qint64 lineNumber = 0;
    QByteArray line;
    bool first = true;
    while (nextListedLine(input, reader, &line)) {
        const char kind = kinds.kindOf(lineNumber++);
        if (const std::optional<QByteArray> digest = digestListed(line, extensions, kind)) {
            digestList.add(digestListLine(*digest, line));
            fileList.add(line);
        }
        m_shown.lineDone(line);
        m_shown.show(first);
        first = false;
    }
    // The figure the inventory ended on, whatever the last refresh showed.
    if (!first)
        m_shown.show(true);
    m_openList = nullptr;
}

void ScanEngine::endListing()
{
    QString why;
    if (cancelled() && (m_events.cancelIsFinal() || m_listing.failed())) {
        // Broken off, or ended by the same stop request (a signal reaches
        // the whole process group): a cancelled scan, not a failed one, and
        // no walk may follow on a listing that is not whole.
        m_cancelKept = true;
    } else if (!m_abandoned && listingFailed(&why)) {
        fail(QStringLiteral("The drive %1 could not be listed completely: %2")
                 .arg(m_request.drive.letter, why));
    }
}

void ScanEngine::saveDigestCache()
{
    if (m_digestCache) {
        // Losing the cache costs the next scan time, never a verdict.
        QString why;
        if (!m_digestCache->save(cacheFilePath(DigestCacheFile), &why))
            appendPane(QStringLiteral("The digest cache %1 could not be written: %2\n")
                           .arg(cacheFilePath(DigestCacheFile), why)
                           .toLocal8Bit());
        m_digestCache.reset();
    }
}

bool ScanEngine::nextListedLine(QFile& input, platform::LineReader& reader, QByteArray* line)
{
    m_shown.pace();
    if (!input.isOpen())
        return false;
    // A cancel ends the lookups at once; the inventory itself runs on, and
    // the walk that may follow starts them again. A final cancel ends it.
    if (cancelled()) {
        if (m_events.cancelIsFinal())
            return false;
        m_lookups->cancel();
    }
    m_lookups->pump();
    // Read up to the end of a listing that may still be growing: the last
    // line counts once the interpreter has ended.
    for (;;) {
        const bool complete = !listingRunning();
        if (reader.readLine(line, complete))
            return true;
        if (complete)
            return false;
        QThread::msleep(WaitSliceMs);
        platform::yield();
        m_lookups->pump();
    }
}

bool ScanEngine::qualifies(const QByteArray& path, const QByteArray& extensions,
                           struct stat* status, bool* known, char kind)
{
    const EntryRules rules{
        extensions,       m_request.options.allFiles, m_request.options.contentTypes,
        m_foldersLeftOut, m_request.exclusions,       m_request.drive.root};
    switch (entryFate(path, kind, rules, m_inventoryStatus, status, known, m_inventoryOpener)) {
    case EntryFate::Folder:
        return false;
    case EntryFate::NamedFolder:
        return true;
    case EntryFate::SuiteFolder:
        ++m_outcome.summary.listed;
        ++m_suiteFilesLeftOut;
        ++m_outcome.summary.excluded;
        return false;
    case EntryFate::Excluded:
        ++m_outcome.summary.listed;
        ++m_outcome.summary.excluded;
        return false;
    case EntryFate::Digested:
        ++m_outcome.summary.listed;
        return true;
    case EntryFate::PassedOver:
        ++m_outcome.summary.listed;
        ++m_outcome.summary.passedOver;
        return false;
    }
    return false;
}

std::optional<QByteArray> ScanEngine::digestListed(const QByteArray& path,
                                                   const QByteArray& extensions, char kind)
{
    // Taken before the status: a change after it is newer than this.
    const qint64 readStart = m_digestCache ? DigestCache::nowNs() : 0;
    struct stat st;
    bool known = false;
    if (!qualifies(path, extensions, &st, &known, kind))
        return std::nullopt;
    const bool cacheable = m_digestCache && known && m_digestCache->cacheable(path, st);
    platform::FileIdentity identity;
    QByteArray digest = cacheable ? m_digestCache->find(st) : QByteArray();
    if (!digest.isEmpty()) {
        identity = platform::identityOf(st);
        ++m_outcome.summary.fromCache;
    } else {
        QString why;
        digest = GetFileMD5(path, &identity, &why, &m_inventoryOpener);
        if (digest.isEmpty() || !why.isEmpty()) {
            if (const auto reason = notScannedReason(path, why))
                notScanned(path, *reason);
            return std::nullopt;
        }
        m_outcome.summary.bytesDigested += identity.size;
        // Kept only when what was read is the file the status described.
        if (cacheable && identity == platform::identityOf(st))
            m_digestCache->add(st, digest, readStart);
    }
    ++m_outcome.summary.digested;
    if (digest == EmptyFileDigest)
        return std::nullopt;
    // The window of lookups covers the first lines of the list without a
    // gap; the walk offers the rest as it goes.
    if (m_lookups->offered() == m_digestedFiles.size() && m_lookups->wantsMore())
        m_lookups->offer(digest, cachedClean(digest));
    m_digestedFiles.append({identity, qHash(path)});
    m_shown.fileDone(identity.size);
    return digest;
}

bool ScanEngine::probeServer()
{
    const QString& base = m_request.serverBaseUrl;
    m_events.paneCleared();
    const platform::FetchResult result = m_server->probe();
    if (result.status == platform::FetchStatus::Failed) {
        fail(m_server->failureText(result));
        return false;
    }
    // A portal or login page answers 200 for every path; taken for a list
    // it would let every file pass.
    if (result.status == platform::FetchStatus::Ok && !formats::isBucketBody(result.body)) {
        fail(QStringLiteral("The reputation server %1 answered with a page that is no "
                            "reputation list (a login or portal page?); check %2 in %3.")
                 .arg(base, platform::settingKey(ServerSetting),
                      platform::settingSource(ServerSetting)));
        return false;
    }
    flushNotes();
    return true;
}

void ScanEngine::prepareVerdictCache()
{
    m_verdictCache.reset();
    if (!m_request.options.verdictCache)
        return;
    // A tree without a generation (or a server that fails to say it) is
    // asked for everything, as always.
    const SyncFetch fetch = [this](const QByteArray& path) { return fetchWithRetry(path, true); };
    const std::optional<formats::TreeGeneration> generation = treeGeneration(fetch);
    if (!generation)
        return;
    auto cache = std::make_unique<VerdictCache>();
    cache->load(cacheFilePath(VerdictCacheFile));
    const QByteArray server = m_request.serverBaseUrl.toUtf8();
    const BucketChanges changes = bucketChanges(fetch, *generation, cache->savedAt(server));
    cache->moveTo(server, *generation, changes.sinceSaved);
    cache->settleCurrent(changes.current);
    m_verdictCache = std::move(cache);
}

bool ScanEngine::cachedClean(const QByteArray& digest) const
{
    return m_verdictCache && m_verdictCache->find(digest, m_request.options.ignoreWhitelist);
}

// ---- Walk ---------------------------------------------------------------------

void ScanEngine::PCS_Process(const QByteArray& currentLine)
{
    const int found = m_parental->process(currentLine);
    m_outcome.findings += found;
    m_outcome.summary.parentalControl += found;
}

void ScanEngine::API_Process(const QByteArray& currentLine)
{
    const int found = m_api->process(currentLine);
    m_outcome.findings += found;
    m_outcome.summary.api += found;
}

void ScanEngine::SCIP_Process(const QByteArray& currentLine)
{
    const int found = m_installPaths->process(currentLine);
    m_outcome.findings += found;
    m_outcome.summary.installPath += found;
}

void ScanEngine::startChecks()
{
    m_checkContext.fetch = [this](const QByteArray& path) { return fetchWithRetry(path, true); };
    m_checkContext.pane = [this](const QByteArray& text) { appendPane(text); };
    m_checkContext.found = [this](const PaneEntry& entry) { report(entry); };
    m_checkContext.cancelled = [this] { return cancelled(); };
    m_checkContext.stop = [this](const platform::FetchResult& failure) {
        fail(m_server->failureText(failure));
    };
    m_checkContext.notRun = [this](const QString& why) { checkNotRun(why); };
    if (m_request.options.parentalControl)
        m_parental = std::make_unique<ParentalCheck>(m_checkContext);
    if (m_request.options.apiHeuristics)
        m_api = std::make_unique<ApiCheck>(m_checkContext);
    if (m_request.options.installPaths)
        m_installPaths = std::make_unique<InstallPathCheck>(m_checkContext);
}

void ScanEngine::Process_MD5_Data()
{
    // What the checks load (their lists, the search automaton) is loaded once
    // for this walk and dropped with it.
    startChecks();
    const auto dropChecks = qScopeGuard([this] {
        m_parental.reset();
        m_api.reset();
        m_installPaths.reset();
    });
    // The packer analyzer works through the whole file list on its own,
    // beside the walk: one run per scan, started once the list is complete.
    if (m_request.options.detectPackers)
        m_packers.start();
    if (!m_lookups)
        return;
    if (m_lookups->cancelled())
        resumeLookups();
    m_shown.restart();
    QFile list(DigestList);
    if (!list.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("The digest list %1 could not be read: %2")
                 .arg(DigestList, list.errorString()));
        return;
    }
    m_shown.beginWalk(list.size());
    walkList(list);
    saveVerdictCache();
}

void ScanEngine::walkList(QFile& list)
{
    // A second reader runs ahead of the walk through the same list, offering
    // the lookups the lines the inventory could not offer yet.
    QFile aheadList(DigestList);
    aheadList.open(QIODevice::ReadOnly);
    platform::LineReader ahead(aheadList);
    QByteArray skipped;
    for (qint64 i = 0; i < m_lookups->offered() && ahead.readLine(&skipped); ++i) {
    }
    bool aheadEnded = false;
    offerLookups(ahead, &aheadEnded);

    m_openList = &list;
    platform::LineReader reader(list);
    qint64 lineNumber = -1;
    QByteArray line;
    while (list.isOpen() && reader.readLine(&line)) {
        ++lineNumber;
        // However the line ends, the walk is done with it.
        const auto next = qScopeGuard([&] {
            m_lookups->consumed();
            offerLookups(ahead, &aheadEnded);
        });
        if (!walkLine(line, lineNumber))
            break;
    }
    m_openList = nullptr;
    list.close();
    if (stopped())
        m_lookups->cancel();
    else if (lineNumber >= 0)
        m_shown.show(true);
}

void ScanEngine::saveVerdictCache()
{
    if (m_verdictCache && !stopped()) {
        // Losing it costs the next scan its lookups, never a verdict.
        QString why;
        if (!m_verdictCache->save(cacheFilePath(VerdictCacheFile), &why))
            appendPane(QStringLiteral("The verdict cache %1 could not be written: %2\n")
                           .arg(cacheFilePath(VerdictCacheFile), why)
                           .toLocal8Bit());
    }
    m_verdictCache.reset();
}

void ScanEngine::resumeLookups()
{
    // A new table on the same connections: the walk offers it the list
    // from its first line on.
    m_lookups = std::make_unique<LookupTable>(*m_pool, m_request.serverBaseUrl,
                                              m_request.options.ignoreWhitelist);
}

bool ScanEngine::walkLine(const QByteArray& line, qint64 lineNumber)
{
    runChecks(line);
    if (m_outcome.result == ScanResult::Failed)
        return false;

    m_shown.lineDone(line);
    const QByteArray path = pathOfLine(line);
    m_shown.atFile(path);
    m_shown.show(lineNumber == 0);

    m_shown.pace();
    if (stopped())
        return false;

    FileRecord file;
    QString why;
    if (!digestForWalk(line, m_digestedFiles.at(lineNumber), m_walkStatus, &file, &why)) {
        if (!why.isEmpty())
            notScanned(path, why);
        return true;
    }
    m_shown.fileDone(file.identity.size);
    Whitelist_Verify(file);
    return m_outcome.result != ScanResult::Failed;
}

void ScanEngine::runChecks(const QByteArray& currentLine)
{
    // A cancel seen while the last verdict was awaited still lets this
    // line's checks run; the walk's own test after them ends the walk.
    if (m_request.options.parentalControl)
        PCS_Process(currentLine);
    if (m_request.options.apiHeuristics && !ended())
        API_Process(currentLine);
    if (m_request.options.installPaths && !ended())
        SCIP_Process(currentLine);
}

void ScanEngine::offerLookups(platform::LineReader& ahead, bool* aheadEnded)
{
    // The list is complete before the walk: its end is not read again.
    QByteArray line;
    while (!*aheadEnded && m_lookups->wantsMore()) {
        if (!ahead.readLine(&line)) {
            *aheadEnded = true;
            break;
        }
        const QByteArray digest = digestOfLine(line);
        m_lookups->offer(digest, cachedClean(digest));
    }
}

bool ScanEngine::keepWaiting()
{
    m_shown.waitTurn();
    return !stopped();
}

// ---- Port scan ----------------------------------------------------------------

void ScanEngine::PS_Process()
{
    PortScanContext ctx;
    ctx.confirmPorts = m_request.confirmPorts;
    ctx.fetch = [this](const QByteArray& path, bool testCancel) {
        return fetchWithRetry(path, testCancel);
    };
    ctx.stop = [this](const platform::FetchResult& failure) {
        fail(m_server->failureText(failure));
    };
    ctx.stopped = [this] { return stopped(); };
    const PortScanReport done = runPortScan(ctx);
    m_preparationNotes += done.entries;
    m_outcome.summary.port += done.failed;
    if (!done.notDone.isEmpty())
        checkNotRun(done.notDone);
}

void ScanEngine::finishPackers()
{
    if (!m_packers.started())
        return;
    const PackerReport done = m_packers.finish([this] { return stopped(); });
    for (const PaneEntry& hit : done.found) {
        ++m_outcome.summary.packer;
        report(hit);
    }
    if (!done.failure.isEmpty()) {
        appendPane(done.failure + '\n');
        checkNotRun(QString::fromLocal8Bit(done.failure));
    }
}

platform::FetchResult ScanEngine::fetchWithRetry(const QByteArray& path, bool testCancel)
{
    std::function<bool()> cancel;
    if (testCancel)
        cancel = [this] { return cancelled(); };
    return m_server->fetch(path, cancel);
}

void ScanEngine::Whitelist_Verify(const FileRecord& file)
{
    // Settled from the cache when its line was offered, unless the file
    // changed since.
    if (m_lookups->settledNext(file.digest) || cachedClean(file.digest)) {
        ++m_outcome.summary.verdictsFromCache;
        return;
    }
    const Verdict verdict = m_lookups->verdict(file.digest, [this] { return keepWaiting(); });
    switch (verdict.kind) {
    case Verdict::Kind::Clean:
        if (m_verdictCache)
            m_verdictCache->add(file.digest, verdict.bothLists
                                                 ? VerdictCache::Lists::BothLists
                                                 : VerdictCache::Lists::NotBlacklisted);
        return;
    case Verdict::Kind::Cancelled:
        // This file got no verdict: the scan cannot end as complete, even
        // when the flag is cleared before the walk tests it.
        m_cancelKept = true;
        return;
    case Verdict::Kind::Failed:
        fail(m_server->failureText(verdict.failure));
        return;
    case Verdict::Kind::Infected:
        break;
    }
    const QByteArray name =
        formats::malwareName(verdict.blacklist, formats::digestTail(file.digest));
    ++m_outcome.findings;
    ++m_outcome.summary.blacklist;
    PaneEntry entry = PaneEntry::found(
        // The name runs to its line's end, which the pane shows as it is.
        Finding::of(Check::Blacklist, file.path, file.digest, name.trimmed()),
        digestListLine(file.digest, file.path) + " is infected with " + name + "\r\n");
    actOnFinding(file, &entry.finding);
    // The finding's line, then what failed in acting on it.
    for (const QString& problem : std::as_const(entry.finding.problems))
        entry.text += problem.toLocal8Bit() + '\n';
    report(entry);
}

void ScanEngine::actOnFinding(const FileRecord& file, Finding* finding)
{
    const ActionRecord record{m_scanId + '.' + QByteArray::number(++m_actions), m_scanId,
                              checkName(finding->check), finding->name};
    const ActionOutcome outcome =
        actOnDetectedFile(file.path, file.identity, file.digest, m_request.action, m_quarantineDir,
                          &record, m_syncs.get());
    finding->record = outcome.recordId;
    if (!outcome.recordId.isEmpty())
        ++m_outcome.summary.recorded;
    if (outcome.copied)
        finding->copy = m_quarantinePath + '/' + file.digest;
    finding->action = outcome.deleted  ? (outcome.copied ? "moved" : "deleted")
                      : outcome.copied ? "copied"
                                       : "none";
    finding->problems = outcome.problems;
    // What it holds now is not what was judged, and got no verdict.
    if (outcome.changed)
        notScanned(file.path, QStringLiteral("it changed while it was scanned"));
}

void applyScanSettings(ScanRequest* request)
{
    request->options.allFiles = platform::flagSetting(platform::Setting::AllFiles);
    request->options.contentTypes = platform::flagSetting(platform::Setting::QualifyByContent);
    request->options.digestCache = platform::flagSetting(platform::Setting::DigestCache);
    request->options.verdictCache = platform::flagSetting(platform::Setting::VerdictCache);
    request->serverBaseUrl = platform::textSetting(ServerSetting);
}

} // namespace scanner
