/*
 * Fetches every configured feed into the state folder and then brings the tree in line with the
 * copies kept there. runFeedUpdate checks the state folder, takes update.lock, clears temporaries
 * of stopped runs, then has an Updater fetch all feeds before it updates the tree; that order is
 * needed, since sources() finds each enabled feed's report by its index in m_report.feeds. A
 * feed's copy is pending when NAME.feed and NAME.applied are not one inode. updateTree gathers a
 * Source for each enabled feed and for each NAME.applied left by a feed no longer enabled. It
 * reads them in attempts that each leave out one more unreadable copy, and once the tree is
 * written, settle links NAME.applied to the copy it now holds.
 */
#include "reputation/feeds/feedupdate.h"

#include "platform/io.h"
#include "platform/suitelock.h"
#include "reputation/feeds/feedfetch.h"
#include "reputation/feeds/feedstate.h"
#include "reputation/lists/digestlists.h"
#include "reputation/lists/warningtally.h"
#include "reputation/tree/treebuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace reputation {

namespace {

// A published checksum file is a line or a few.
constexpr qint64 MaxChecksumBytes = 64 * 1024;
// Records are a few lines.
constexpr qint64 MaxRecordBytes = 64 * 1024;

// The default argument reads errno when the call is made, so it must come right after the failing
// call, before anything else can change errno.
QString errnoText(int error = errno)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Gives the path in the local file name encoding that the POSIX calls below take.
QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// lstat does not follow links, so a symbolic link counts as present even when what it points at is
// gone.
bool exists(const QString& path)
{
    struct stat info
    {
    };
    return ::lstat(native(path).constData(), &info) == 0;
}

// Whether both names lead to one file: the copy the tree was made from is
// still the copy kept.
bool sameFile(const QString& a, const QString& b)
{
    struct stat first
    {
    };
    struct stat second
    {
    };
    return ::lstat(native(a).constData(), &first) == 0 &&
           ::lstat(native(b).constData(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Only the first MaxRecordBytes are handed to the parser. A missing file gives no record, and the
// caller then uses a default one with an empty address, so no validators are sent.
std::optional<FeedRecord> readRecord(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parseFeedRecord(file.read(MaxRecordBytes));
}

// The temporary prefix ".record.tmp-" must match the pattern removeTemporaries deletes. Replace
// puts the new record in place of the old one by commit.
bool writeRecord(const QString& path, const FeedRecord& record, QString* error)
{
    platform::AtomicFile file;
    const QByteArray text = feedRecordText(record);
    if (!file.create(native(path), QByteArrayLiteral(".record.tmp-"), 0644) ||
        !file.write(text.constData(), std::size_t(text.size())) ||
        !file.commit(platform::Placement::Replace)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        return false;
    }
    return true;
}

// Syncs the folder itself so that renames, links and removals made in it reach the disk. A folder
// that cannot be opened is passed over without an error.
void syncFolder(const QString& folder)
{
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Gives `target` the file `source` names as a second name, replacing
// whatever had it, in one rename.
bool linkAs(const QString& source, const QString& target, QString* error)
{
    // The ".tmp-link" suffix matches the pattern removeTemporaries deletes. A leftover of that
    // name is unlinked first because link() refuses a name that exists.
    const QString temporary = target + QStringLiteral(".tmp-link");
    ::unlink(native(temporary).constData());
    // The rename replaces the target in one step, so NAME.applied is never missing between the old
    // file and the new one.
    if (::link(native(source).constData(), native(temporary).constData()) != 0 ||
        ::rename(native(temporary).constData(), native(target).constData()) != 0) {
        *error = QStringLiteral("cannot link %1 as %2: %3").arg(source, target, errnoText());
        ::unlink(native(temporary).constData());
        return false;
    }
    // A rename between two links of one file does nothing and succeeds, so
    // when the target had the source already the temporary name is left.
    ::unlink(native(temporary).constData());
    return true;
}

// The state folder: made when missing; it must be a folder of the user
// running that no one else can write in, since the copies in it go into
// the tree.
bool prepareStateFolder(const QString& state, QString* error)
{
    if (!QDir().mkpath(state)) {
        *error = QStringLiteral("cannot make the state folder %1").arg(state);
        return false;
    }
    struct stat info
    {
    };
    // lstat is used, so a symbolic link to a folder fails the S_ISDIR test and is refused.
    if (::lstat(native(state).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = QStringLiteral("the state folder %1 is not a folder").arg(state);
        return false;
    }
    // The folder must belong to the effective user, and any group or other write bit refuses it.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH))) {
        *error = QStringLiteral("the state folder %1 belongs to another user or may be written "
                                "by others")
                     .arg(state);
        return false;
    }
    return true;
}

// Temporaries of downloads and records a stopped run left behind; only
// names this module makes, and only under the lock.
QStringList removeTemporaries(const QString& state)
{
    QStringList removed;
    const QDir dir(state);
    const QStringList names =
        dir.entryList({QStringLiteral(".*.download-*"), QStringLiteral(".record.tmp-*"),
                       QStringLiteral("*.tmp-link")},
                      QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (QFile::remove(dir.filePath(name)))
            removed.append(dir.filePath(name));
    }
    return removed;
}

class Updater
{
public:
    // Keeps references, so the configuration, options and report must outlive the Updater.
    Updater(const UpdaterConfig& config, const UpdateOptions& options, UpdateReport& report)
        : m_config(config), m_options(options), m_report(report)
    {}

    // Appends one report for every configured feed, disabled ones too, in configuration order.
    // sources() depends on that order when it indexes m_report.feeds.
    void fetchAll()
    {
        for (const FeedConfig& feed : m_config.feeds)
            m_report.feeds.append(fetchOne(feed));
    }

    void updateTree();

private:
    FeedReport fetchOne(const FeedConfig& feed)
    {
        // kept is set before any early return, so Disabled, Offline and Failed reports also tell
        // whether an earlier copy exists.
        FeedReport report;
        report.name = feed.name;
        const FeedFiles files(m_config.state, feed.name);
        report.kept = exists(files.copy);
        if (!feed.enabled) {
            report.result = FeedReport::Result::Disabled;
            return report;
        }
        if (m_options.offline && !feed.isFile()) {
            report.result = FeedReport::Result::Offline;
            return report;
        }
        const auto fail = [&report](const QString& reason) {
            report.result = FeedReport::Result::Failed;
            report.reason = reason;
            return report;
        };

        // An empty expected checksum means no check. A published checksum, when configured, takes
        // the place of the one written in the configuration.
        QByteArray expected = feed.sha256;
        if (!feed.sha256Url.isEmpty()) {
            // Offline, a checksum published on the network cannot be fetched, so even a file: feed
            // fails rather than go in unchecked.
            if (m_options.offline && !feed.sha256Url.startsWith("file:"))
                return fail(QStringLiteral("its checksum is published on the network (offline)"));
            QString problem;
            expected = fetchChecksum(feed.sha256Url, &problem);
            if (expected.isEmpty())
                return fail(QStringLiteral("the published checksum: ") + problem);
        }

        // The validators are sent only when the record's address is this feed's address and the
        // copy is still there.
        FeedRecord record = readRecord(files.record).value_or(FeedRecord());
        FeedRequest request = requestFor(feed.url, feed.maxBytes);
        // Validators of another address, or of a copy that is gone, would
        // get a 304 for a body never kept.
        if (record.url == feed.url && report.kept) {
            request.etag = record.etag;
            request.lastModified = record.lastModified;
        }
        // The body is streamed into a temporary beside NAME.feed and takes that name only at
        // commit, after the checksum test. An early return leaves NAME.feed as it was.
        platform::AtomicFile copy;
        if (!copy.create(native(files.copy), QByteArray("." + feed.name.toUtf8() + ".download-"),
                         0644))
            return fail(QStringLiteral("cannot write in %1: %2").arg(m_config.state, errnoText()));
        const FeedAnswer answer = fetchFeed(request, [&copy](const char* data, qint64 size) {
            return copy.write(data, std::size_t(size));
        });
        switch (answer.outcome) {
        case FeedAnswer::Outcome::Failed:
            return fail(answer.error);
        case FeedAnswer::Outcome::NotModified:
            copy.discard();
            report.result = FeedReport::Result::Unchanged;
            keepValidators(files, record, answer);
            return report;
        case FeedAnswer::Outcome::Body:
            break;
        }
        if (!expected.isEmpty() && answer.sha256 != expected)
            return fail(
                QStringLiteral("its SHA-256 is %1, not the published %2")
                    .arg(QString::fromLatin1(answer.sha256), QString::fromLatin1(expected)));
        // A body the same as the kept copy is not committed. Committing would give NAME.feed a new
        // inode, mark the feed pending and update the tree for nothing.
        if (report.kept && record.url == feed.url && answer.sha256 == record.sha256) {
            copy.discard();
            report.result = FeedReport::Result::Unchanged;
            keepValidators(files, record, answer);
            return report;
        }
        // After the commit, NAME.applied still links the old file, so sources() finds this feed
        // pending. The record's applied, appliedKind and appliedFormat are kept as they were,
        // since they still describe NAME.applied and are needed to withdraw it.
        if (!copy.commit(platform::Placement::Replace))
            return fail(QStringLiteral("cannot keep the copy %1: %2").arg(files.copy, errnoText()));
        record.url = feed.url;
        record.etag = answer.etag;
        record.lastModified = answer.lastModified;
        record.sha256 = answer.sha256;
        record.bytes = answer.bytes;
        // The copy is in place: a record that could not follow only costs
        // the next run a download without validators.
        QString problem;
        if (!writeRecord(files.record, record, &problem))
            m_report.notes.append(problem);
        report.result = FeedReport::Result::Updated;
        report.bytes = answer.bytes;
        report.kept = true;
        return report;
    }

    FeedRequest requestFor(const QByteArray& url, qint64 maxBytes) const
    {
        FeedRequest request;
        request.url = url;
        request.maxBytes = maxBytes;
        request.connectTimeoutMs = m_config.connectTimeoutMs;
        request.stallMs = m_config.stallMs;
        return request;
    }

    // The body is capped at MaxChecksumBytes. Any outcome but a body counts as failure, and an
    // empty digest is returned with *problem set; the caller tests for the empty result.
    QByteArray fetchChecksum(const QByteArray& url, QString* problem) const
    {
        QByteArray body;
        const FeedAnswer answer =
            fetchFeed(requestFor(url, MaxChecksumBytes), [&body](const char* data, qint64 size) {
                body.append(data, qsizetype(size));
                return true;
            });
        if (answer.outcome != FeedAnswer::Outcome::Body) {
            *problem = answer.error;
            return {};
        }
        const QByteArray digest = publishedSha256(body);
        if (digest.isEmpty())
            *problem = QStringLiteral("its first word is no SHA-256 digest");
        return digest;
    }

    // New validators of an unchanged copy go in its record.
    void keepValidators(const FeedFiles& files, FeedRecord& record, const FeedAnswer& answer)
    {
        // Writes only when the answer brings a new validator. An empty one never erases a kept
        // one: with a record etag "a" and an answer giving no etag but another Last-Modified, only
        // lastModified changes.
        if ((answer.etag.isEmpty() || answer.etag == record.etag) &&
            (answer.lastModified.isEmpty() || answer.lastModified == record.lastModified))
            return;
        if (!answer.etag.isEmpty())
            record.etag = answer.etag;
        if (!answer.lastModified.isEmpty())
            record.lastModified = answer.lastModified;
        QString problem;
        if (!writeRecord(files.record, record, &problem))
            m_report.notes.append(problem);
    }

    // What one feed brings to the tree.
    struct Source
    {
        QString name;
        FeedFiles files;
        const FeedConfig* feed = nullptr; // null: no longer an enabled feed
        FeedRecord record;
        FeedReport* report = nullptr;
        bool pending = false;
        // The tree keeps the copy it was made from: the kept copy cannot be
        // read.
        bool fallback = false;
        // The withdrawal of NAME.applied failed: later attempts skip it, and settle keeps
        // NAME.applied so a later run withdraws it again.
        bool noRemoval = false;
        // Neither copy could be read, so later attempts leave this feed out.
        bool excluded = false;
    };

    QList<Source> sources();
    // Each list read gets a tally of its own, so that the warnings of a
    // list that fails, which say why, are kept for the report when the
    // attempt is dropped.
    WarningTally& tallyFor(ReputationLists& lists)
    {
        m_tallies.push_back(std::make_unique<WarningTally>());
        lists.setWarningTally(m_tallies.back().get());
        return *m_tallies.back();
    }
    bool readSources(QList<Source>& sources, ReputationLists& lists, QStringList* warnings,
                     bool inPlace);
    void settle(QList<Source>& sources);

    const UpdaterConfig& m_config;
    const UpdateOptions& m_options;
    UpdateReport& m_report;
    std::vector<std::unique_ptr<WarningTally>> m_tallies;
    WarningTally m_failedLists;
};

// Must run after fetchAll, since it takes &m_report.feeds[i] for each enabled feed. An enabled
// feed with no NAME.feed is not pending. A name with NAME.applied that is not an enabled feed's
// name is always pending, with no feed and no report.
QList<Updater::Source> Updater::sources()
{
    QList<Source> sources;
    QSet<QString> enabled;
    for (qsizetype i = 0; i < m_config.feeds.size(); ++i) {
        const FeedConfig& feed = m_config.feeds.at(i);
        if (!feed.enabled)
            continue;
        enabled.insert(feed.name);
        Source source{
            feed.name, FeedFiles(m_config.state, feed.name), &feed, {}, &m_report.feeds[i]};
        source.record = readRecord(source.files.record).value_or(FeedRecord());
        source.pending =
            exists(source.files.copy) && !sameFile(source.files.copy, source.files.applied);
        sources.append(source);
    }
    // Copies the tree holds of feeds that went, or were disabled.
    const QStringList applied =
        QDir(m_config.state).entryList({QStringLiteral("*.applied")}, QDir::Files | QDir::System);
    for (const QString& file : applied) {
        // Removes the ".applied" suffix to get the feed's name.
        const QString name = file.chopped(int(qstrlen(".applied")));
        if (enabled.contains(name))
            continue;
        Source source{name, FeedFiles(m_config.state, name), nullptr, {}, nullptr};
        source.record = readRecord(source.files.record).value_or(FeedRecord());
        source.pending = true;
        sources.append(source);
    }
    return sources;
}

// Reads the removals, then every copy, into `lists`. On a copy that cannot
// be read, marks its source so the next attempt leaves it out, and gives
// false.
bool Updater::readSources(QList<Source>& sources, ReputationLists& lists, QStringList* warnings,
                          bool inPlace)
{
    QString error;
    if (inPlace) {
        for (Source& source : sources) {
            // Only pending sources whose record says the tree was made from NAME.applied, and
            // whose link still exists, are withdrawn. A fallback source keeps NAME.applied in the
            // tree, so it is not withdrawn. A tree built anew has nothing to withdraw, so inPlace
            // is false there.
            if (!source.pending || source.fallback || source.noRemoval || !source.record.applied ||
                !exists(source.files.applied))
                continue;
            const WarningTally& tally = tallyFor(lists);
            // The failed list's tally goes into m_failedLists, so its warnings survive the
            // clearing of m_tallies at the next attempt. Returning false ends this attempt.
            if (!lists.addWithdrawnFile(source.files.applied, source.record.appliedKind,
                                        source.record.appliedFormat, warnings, &error)) {
                source.noRemoval = true;
                m_failedLists.merge(tally);
                m_report.notes.append(QStringLiteral("the digests of the earlier copy of %1 stay "
                                                     "in the tree: %2")
                                          .arg(source.name, error));
                return false;
            }
        }
    }
    for (Source& source : sources) {
        if (!source.feed || source.excluded)
            continue;
        const FeedConfig& feed = *source.feed;
        // A fallback source is read from NAME.applied with the kind and format recorded for it,
        // not with those now configured.
        const QString path = source.fallback ? source.files.applied : source.files.copy;
        if (!exists(path))
            continue;
        const ListRole kind = source.fallback ? source.record.appliedKind : feed.kind;
        const ListFormat format = source.fallback ? source.record.appliedFormat : feed.format;
        const WarningTally& tally = tallyFor(lists);
        if (lists.addFile(path, kind, format, feed.defaultName, warnings, &error))
            continue;
        m_failedLists.merge(tally);
        // The first failure of a pending copy that has an earlier applied copy falls back to that
        // copy. A failure with no earlier copy, or a failure of the fallback itself, excludes the
        // feed.
        if (!source.fallback && source.pending && source.record.applied &&
            exists(source.files.applied)) {
            source.fallback = true;
            source.report->unusable = error + QStringLiteral("; the tree keeps the copy before it");
        } else {
            source.excluded = true;
            if (source.report->unusable.isEmpty())
                source.report->unusable = error;
        }
        return false;
    }
    return true;
}

// The tree holds the copies now: each is marked applied, and the copies of
// feeds that went are dropped.
void Updater::settle(QList<Source>& sources)
{
    QString problem;
    for (Source& source : sources) {
        // Each enabled feed read from its own copy gets NAME.applied linked to that copy, along
        // with the kind and format it was read with, so the next run finds it not pending and can
        // withdraw it. Fallback and excluded feeds keep their old link, stay pending, and are
        // tried again on the next run.
        if (source.feed && !source.fallback && !source.excluded && exists(source.files.copy)) {
            if (!linkAs(source.files.copy, source.files.applied, &problem)) {
                m_report.notes.append(problem);
                continue;
            }
            source.record.applied = true;
            source.record.appliedKind = source.feed->kind;
            source.record.appliedFormat = source.feed->format;
            if (!writeRecord(source.files.record, source.record, &problem))
                m_report.notes.append(problem);
        } else if (!source.feed && !source.noRemoval) {
            QFile::remove(source.files.applied);
        }
    }
    syncFolder(m_config.state);
}

void Updater::updateTree()
{
    TreeReport& tree = m_report.tree;
    tree.tree = m_config.tree;
    QList<Source> all = sources();
    // An empty folder (made ready by an installer) holds no tree yet: the
    // first one is built into its place.
    const bool inPlace =
        exists(m_config.tree) &&
        !QDir(m_config.tree)
             .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    // The tree is updated when forced, when there is no tree yet, or when any source is pending.
    bool pending = m_options.force || !inPlace;
    for (const Source& source : std::as_const(all))
        pending = pending || source.pending;
    if (!pending) {
        // The tree is left alone; only its generation is read for the report, and when it cannot
        // be read the default generation is kept.
        QFile file(QDir(m_config.tree).filePath(QLatin1String(formats::GenerationFileName)));
        if (file.open(QIODevice::ReadOnly))
            tree.generation = formats::parseGeneration(file.read(1024)).value_or(tree.generation);
        tree.result = TreeReport::Result::Unchanged;
        return;
    }
    const auto failed = [&tree](const QString& error) {
        tree.result = TreeReport::Result::Failed;
        tree.error = error;
    };
    if (!QDir().mkpath(QFileInfo(m_config.tree).absolutePath()))
        return failed(QStringLiteral("cannot make the folder that holds it"));
    TreeLock lock;
    QString error;
    if (!lock.tryLock(m_config.tree, &error))
        return failed(error);
    for (const QString& leftover : lock.removeLeftovers())
        m_report.notes.append(
            QStringLiteral("removed %1, left by an earlier run that was stopped").arg(leftover));

    // Each attempt leaves out one more copy that cannot be read; there are
    // at most two attempts for each source.
    for (qsizetype attempt = 0; attempt <= 2 * all.size(); ++attempt) {
        // Each attempt reads into a fresh ReputationLists and drops the tallies of the attempt
        // before. The tallies of failed lists are kept apart in m_failedLists.
        ReputationLists lists(m_config.tree + QStringLiteral(".spool-XXXXXX"));
        m_tallies.clear();
        QStringList warnings;
        // readSources has marked the source that failed, so the next attempt leaves it out.
        if (!readSources(all, lists, &warnings, inPlace))
            continue;
        bool ok = false;
        if (inPlace) {
            TreeUpdate update;
            ok = reputation::updateTree(lock, lists, &warnings, &update, &error);
            tree.generation = update.generation;
            tree.changedBuckets = update.changed.size();
            tree.result = TreeReport::Result::Updated;
        } else {
            TreeBuild build;
            ok = reputation::buildTree(lock, lists, {}, &warnings, &build, &error);
            tree.generation = build.generation;
            tree.knownGood = lists.knownGoodCount();
            tree.knownBad = lists.knownBadCount();
            tree.result = TreeReport::Result::Built;
        }
        // The warnings of this attempt, plus those of lists that failed in earlier attempts.
        WarningTally tally = m_failedLists;
        for (const auto& each : m_tallies)
            tally.merge(*each);
        m_report.warnings = warnings + tally.lines();
        // settle is not reached, so every NAME.applied is unchanged and the same copies are
        // pending on the next run.
        if (!ok)
            return failed(error);
        settle(all);
        return;
    }
    // Reached only when every attempt stopped at a copy that could not be read.
    failed(QStringLiteral("the feeds' copies could not be read"));
}

QString sizeText(qint64 bytes)
{
    return QStringLiteral("%1 bytes").arg(bytes);
}

} // namespace

QString FeedReport::text() const
{
    // keptText is used only for Failed and Offline.
    const QString keptText = kept ? QStringLiteral("the copy kept from before is used")
                                  : QStringLiteral("no copy is kept");
    QString line = QStringLiteral("feed %1: ").arg(name);
    switch (result) {
    case Result::Unchanged:
        line += QStringLiteral("unchanged");
        break;
    case Result::Updated:
        line += QStringLiteral("updated, ") + sizeText(bytes);
        break;
    case Result::Failed:
        line += QStringLiteral("failed: %1; %2").arg(reason, keptText);
        break;
    case Result::Offline:
        line += QStringLiteral("not fetched (offline); ") + keptText;
        break;
    case Result::Disabled:
        line += QStringLiteral("disabled");
        break;
    }
    // Added whatever the result, since the fetch may have worked while the tree could not use the
    // copy.
    if (!unusable.isEmpty())
        line += QStringLiteral("; not used in the tree: ") + unusable;
    return line;
}

QString TreeReport::text() const
{
    const QString generationText = QStringLiteral("generation %1 %2")
                                       .arg(QString::fromLatin1(generation.line))
                                       .arg(generation.number);
    // Failed leaves the switch and gets the last line.
    switch (result) {
    case Result::Unchanged:
        return QStringLiteral("tree %1: unchanged, %2").arg(tree, generationText);
    case Result::Updated:
        return QStringLiteral("tree %1: updated to %2, %3 buckets changed")
            .arg(tree, generationText)
            .arg(changedBuckets);
    case Result::Built:
        return QStringLiteral("tree %1: built, %2: %3 known-good and %4 known-bad digests")
            .arg(tree, generationText)
            .arg(knownGood)
            .arg(knownBad);
    case Result::Failed:
        break;
    }
    return QStringLiteral("tree %1: failed: %2; the tree is as it was").arg(tree, error);
}

// Disabled and Offline feeds do not make the status 1; a feed with an unusable copy does, through
// failed().
int UpdateReport::exitStatus() const
{
    if (tree.result == TreeReport::Result::Failed)
        return 1;
    for (const FeedReport& feed : feeds) {
        if (feed.failed())
            return 1;
    }
    return 0;
}

bool runFeedUpdate(const UpdaterConfig& config, const UpdateOptions& options, UpdateReport* report,
                   QString* error)
{
    *report = UpdateReport();
    // The state folder is checked before the lock, since update.lock is kept in it.
    if (!prepareStateFolder(config.state, error))
        return false;
    const QString lockFile = QDir(config.state).filePath(QStringLiteral("update.lock"));
    platform::FileLockFailure failure{};
    // The lock lasts as long as this descriptor, through both fetching and the tree update.
    const platform::Descriptor lock = platform::takeFileLock(native(lockFile), &failure);
    if (!lock.valid()) {
        *error = failure == platform::FileLockFailure::Held
                     ? QStringLiteral("another update is running (it holds %1)").arg(lockFile)
                     : QStringLiteral("cannot lock %1: %2").arg(lockFile, errnoText());
        return false;
    }
    // Temporaries are removed only once the lock is held, so a running update never loses its own.
    for (const QString& removed : removeTemporaries(config.state))
        report->notes.append(
            QStringLiteral("removed %1, left by an earlier run that was stopped").arg(removed));
    Updater updater(config, options, *report);
    updater.fetchAll();
    updater.updateTree();
    return true;
}

} // namespace reputation
