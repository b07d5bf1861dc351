// The record of the quarantine and what a person does with it afterwards:
// every action recorded, the record read back whatever a crash cut off, and
// copies listed, restored, deleted and purged in a real suite folder.

#include "platform/safefile.h"
#include "scanner/app/quarantinecli.h"
#include "scanner/quarantine/actions.h"
#include "scanner/quarantine/records.h"
#include "scanner/quarantine/store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace scanner;

// Registering MalwareAction with the meta-type system lets it serve as a QTest data column, as the
// action column in actionsAreRecorded_data and unrecordableActionKeepsOriginal_data does.
Q_DECLARE_METATYPE(MalwareAction)

namespace {

// Gives the digest in the form the checks compare against: upper-case hex MD5, so 16 hash bytes
// become 32 characters. Copies are looked up as quarantine/<digest> and record fields are compared
// with it, so the case must match.
QByteArray digestOf(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper();
}

// The mode given to open applies only when the file is created, and the umask filters it (0666
// under umask 022 gives 0644). The chmod afterwards sets exactly `mode`, also on a file that
// already existed. If open failed, close(-1) fails too, so the result is false.
bool writeBytes(const QByteArray& path, const QByteArray& bytes, mode_t mode = 0644)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // A short write counts as a failure: the whole buffer must go in with one call.
    const bool written =
        fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    // The && chain runs left to right, so the descriptor is closed before the chmod and whatever
    // the write gave.
    return ::close(fd) == 0 && written && ::chmod(path.constData(), mode) == 0;
}

// A file that cannot be read gives a visible marker rather than empty bytes, so it never compares
// equal to empty content.
QByteArray readBytes(const QByteArray& path)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// lstat does not follow links, so a symbolic link counts as present even when it points nowhere.
bool exists(const QByteArray& path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0;
}

// The texts hold a tab, a newline, quotes, a percent sign and a byte that is not valid UTF-8 on
// its own. Together these exercise every escape recordLine must make to keep a record on one line.
// The mode carries the set-uid bit, and mtimeNs needs all 64 bits.
QuarantineRecord sampleRecord()
{
    QuarantineRecord r;
    r.id = "20261214T000000000Z-1.1";
    r.time = 1797200000000;
    r.scan = "20261214T000000000Z-1";
    r.action = "move";
    r.digest = "44D88612FEA8A8F36DE82E1278ABB02F";
    r.check = "blacklist";
    r.name = "Demo 100% \"odd\"\tname";
    r.size = 68;
    r.mode = 04755;
    r.uid = 1000;
    r.gid = 100;
    r.mtimeNs = 1577934245123456789;
    r.path = "/d/with\ttab/line\nbreak/caf\xe9 100%.exe";
    return r;
}

} // namespace

// Each slot runs in a fresh temporary folder that init makes current, so relative paths such as
// "quarantine" resolve inside it. The store's functions that take no folder find the quarantine
// through platform::quarantineFolder(). These checks rely on that being quarantine under the
// current folder unless a settings.ini there names QuarantineDir.
class TestQuarantineStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void recordLines_data();
    void recordLines();
    void appendAfterCutOffLine();
    void actionsAreRecorded_data();
    void actionsAreRecorded();
    void unrecordableActionKeepsOriginal_data();
    void unrecordableActionKeepsOriginal();
    void restore_data();
    void restore();
    void twoOriginsRestoredInTurn();
    void unknownOrigin();
    void deleteAndPurge();
    void restoreFromRecord_data();
    void restoreFromRecord();
    void copyStandInIsNeverOpened();
    void unrecordableRestoreIsTakenBack();
    void messageKeepsItsEnd();
    void rescanAddsNoRecord();
    void recordsReadInPieces();
    void compaction();
    void leftoversRemoved();
    void unfinishedMoveShownInPlace();
    void quarantineLinkRefused();
    void keepSetidOnlyInPlace_data();
    void keepSetidOnlyInPlace();

private:
    // Records keep absolute paths, so every comparison with a stored path or a restore destination
    // goes through this join onto the canonical root.
    QByteArray at(const QByteArray& relative) const { return m_root + '/' + relative; }
    /// Puts `content` at drive/<name> and quarantines it with `action`.
    ActionOutcome quarantine(const QByteArray& name, const QByteArray& content,
                             MalwareAction action = MalwareAction::Move, mode_t mode = 0644,
                             const QByteArray& id = "scan.1");
    // Reads and parses the whole record file of the default quarantine in one go.
    RecordLog records() const;

    // Held by pointer so that init can make a new folder for every slot and cleanup can delete it
    // with reset().
    std::unique_ptr<QTemporaryDir> m_work;
    QByteArray m_root;
    // Restored in cleanup before the folder is deleted, so the process is never left in a removed
    // directory.
    QString m_previousDir;
};

void TestQuarantineStore::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    // canonicalPath resolves any symbolic link in the temporary path. Without it, restores into
    // drive/... would be refused under the rule checked by the "a folder on its path is a link"
    // row.
    m_root = QFile::encodeName(QDir(m_work->path()).canonicalPath());
    m_previousDir = QDir::currentPath();
    // Making the root current lets ::open("quarantine", ...) and the default quarantine folder
    // resolve inside it.
    QVERIFY(QDir::setCurrent(QFile::decodeName(m_root)));
    // The same layout every slot starts from: the quarantine, drive/sub for originals, and
    // elsewhere as a target for --to.
    QVERIFY(QDir().mkpath(QStringLiteral("quarantine")));
    QVERIFY(QDir().mkpath(QStringLiteral("drive/sub")));
    QVERIFY(QDir().mkpath(QStringLiteral("elsewhere")));
}

void TestQuarantineStore::cleanup()
{
    QDir::setCurrent(m_previousDir);
    m_work.reset();
}

ActionOutcome TestQuarantineStore::quarantine(const QByteArray& name, const QByteArray& content,
                                              MalwareAction action, mode_t mode,
                                              const QByteArray& id)
{
    const QByteArray path = at("drive/" + name);
    // If the file cannot be written, a default-constructed outcome comes back and no action is
    // attempted.
    if (!writeBytes(path, content, mode))
        return {};
    struct stat st;
    ::lstat(path.constData(), &st);
    // The first field becomes the record id and outcome.recordId, and the last becomes the
    // record's name. actionsAreRecorded checks both.
    const ActionRecord record{id, "scan", "blacklist", "Demo.Name"};
    return actOnDetectedFile(path, platform::identityOf(st), digestOf(content), action,
                             platform::quarantineFolder(), &record);
}

RecordLog TestQuarantineStore::records() const
{
    // When the file is missing, readBytes' marker is parsed instead of empty text.
    return parseRecordLog(readBytes(at("quarantine/.records")));
}

void TestQuarantineStore::recordLines_data()
{
    QTest::addColumn<QByteArray>("tail"); // what follows one whole record line
    QTest::addColumn<int>("events");
    QTest::addColumn<int>("ignored");
    const QByteArray whole = recordLine(sampleRecord());
    QTest::newRow("nothing more") << QByteArray() << 0 << 0;
    // Dropping six bytes removes the newline and the end of the last field. The remnant has no end
    // and is counted as one ignored line.
    QTest::newRow("a line cut off in its last text") << whole.left(whole.size() - 6) << 0 << 1;
    // Here the line does end, but without the two bytes that close it. It is still ignored, not
    // read as a shorter record.
    QTest::newRow("a line cut off before its close") << whole.left(whole.size() - 2) + "\n"
                                                     << 0 << 1;
    // A kind the parser does not know is passed over and counted, not treated as an error.
    QTest::newRow("a line of an unknown kind") << QByteArray("future\t1\t.\n") << 0 << 1;
    QTest::newRow("an event") << eventLine({QuarantineEvent::Kind::Purged, 5, "D", {}, {}}) << 1
                              << 0;
    // Empty lines are neither records nor ignored lines.
    QTest::newRow("blank lines") << QByteArray("\n\n") << 0 << 0;
}

// A record comes back field for field, whatever bytes its texts hold, and
// whatever follows it cannot spoil it.
void TestQuarantineStore::recordLines()
{
    QFETCH(QByteArray, tail);
    QFETCH(int, events);
    QFETCH(int, ignored);
    const QuarantineRecord written = sampleRecord();
    const QByteArray line = recordLine(written);
    // One record must be exactly one line, so the tab and newline in its path and name have to
    // come out escaped.
    QCOMPARE(line.count('\n'), 1);
    const RecordLog log = parseRecordLog(line + tail);
    QCOMPARE(log.records.size(), 1);
    QCOMPARE(log.events.size(), events);
    QCOMPARE(log.ignoredLines, ignored);
    const QuarantineRecord& read = log.records.first();
    QCOMPARE(read.id, written.id);
    QCOMPARE(read.path, written.path);
    QCOMPARE(read.name, written.name);
    QCOMPARE(read.mode, written.mode);
    QCOMPARE(read.mtimeNs, written.mtimeNs);
    QCOMPARE(read.uid, written.uid);
    QCOMPARE(read.size, written.size);
}

// A crash left a line without its end: the next record starts a line of its
// own and is read back, the cut one is passed over.
void TestQuarantineStore::appendAfterCutOffLine()
{
    const QByteArray whole = recordLine(sampleRecord());
    // One whole record followed by its first 30 bytes with no newline: the shape an append cut off
    // mid-line leaves.
    QVERIFY(writeBytes(at("quarantine/.records"), whole + whole.left(30), 0600));
    // The folder descriptor is opened relative to the current folder, the quarantine made by init.
    platform::Descriptor folder(::open("quarantine", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QString error;
    QuarantineRecord next = sampleRecord();
    next.id = "next";
    // appendRecordLine has to begin the new record on a line of its own. Otherwise "next" would
    // run into the fragment and both would be lost.
    QVERIFY2(appendRecordLine(folder.get(), recordLine(next), &error), qPrintable(error));
    const RecordLog log = records();
    QCOMPARE(log.records.size(), 2);
    QCOMPARE(log.records.last().id, QByteArray("next"));
    // The fragment is counted once as ignored, and the two whole records are read back.
    QCOMPARE(log.ignoredLines, 1);
}

void TestQuarantineStore::actionsAreRecorded_data()
{
    QTest::addColumn<MalwareAction>("action");
    QTest::addColumn<QByteArray>("word");
    QTest::newRow("copy") << MalwareAction::Copy << QByteArray("copy");
    QTest::newRow("move") << MalwareAction::Move << QByteArray("move");
    QTest::newRow("delete") << MalwareAction::Delete << QByteArray("delete");
}

// Each action leaves one record of the file as it was; a delete leaves one
// too, though no copy.
void TestQuarantineStore::actionsAreRecorded()
{
    QFETCH(MalwareAction, action);
    QFETCH(QByteArray, word);
    const QByteArray content = "MZ recorded";
    // The 0751 mode checks that the record keeps the file's mode as it was before the action.
    const ActionOutcome outcome = quarantine("sub/a.exe", content, action, 0751);
    QCOMPARE(outcome.problems, QStringList());
    QCOMPARE(outcome.recordId, QByteArray("scan.1"));
    const RecordLog log = records();
    QCOMPARE(log.records.size(), 1);
    const QuarantineRecord& r = log.records.first();
    QCOMPARE(r.action, word);
    QCOMPARE(r.path, at("drive/sub/a.exe"));
    QCOMPARE(r.digest, digestOf(content));
    QCOMPARE(r.mode, 0751u);
    QCOMPARE(r.size, content.size());
    QCOMPARE(r.name, QByteArray("Demo.Name"));
    struct stat st;
    QCOMPARE(::stat("quarantine/.records", &st), 0);
    // The record file is kept at 0600 whatever the umask.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    // Copy and move leave a copy waiting to be restored, so its digest is among the pending
    // origins. A delete leaves none.
    QCOMPARE(pendingOrigins(log).contains(digestOf(content)), action != MalwareAction::Delete);
}

void TestQuarantineStore::unrecordableActionKeepsOriginal_data()
{
    QTest::addColumn<MalwareAction>("action");
    QTest::newRow("move") << MalwareAction::Move;
    QTest::newRow("delete") << MalwareAction::Delete;
}

// Without its record a file could not be put back: a move or a delete
// leaves it where it is.
void TestQuarantineStore::unrecordableActionKeepsOriginal()
{
    QFETCH(MalwareAction, action);
    // A directory where the record file should be makes every append fail.
    QVERIFY(QDir().mkpath(QStringLiteral("quarantine/.records")));
    const ActionOutcome outcome = quarantine("a.exe", "MZ kept", action);
    QVERIFY(!outcome.deleted);
    QVERIFY(outcome.recordId.isEmpty());
    QVERIFY(exists(at("drive/a.exe")));
    // The count of two problems is checked, and the first names the action that was refused.
    QCOMPARE(outcome.problems.size(), 2);
    QVERIFY2(outcome.problems.first().startsWith(QStringLiteral("The action on ")),
             qPrintable(outcome.problems.first()));
    // Refused before it began: nothing was copied either.
    QVERIFY(!outcome.copied);
    QVERIFY(!exists(at("quarantine/" + digestOf("MZ kept"))));
}

void TestQuarantineStore::restore_data()
{
    // Each row sets up one refusal or one accepted target. On a refusal, `error` must appear in
    // the message.
    QTest::addColumn<QByteArray>("to");       // empty: where it was
    QTest::addColumn<QByteArray>("prepare");  // what is done to the suite folder first
    QTest::addColumn<QByteArray>("restored"); // empty: refused
    QTest::addColumn<QString>("error");       // part of the refusal
    QTest::newRow("where it was") << QByteArray() << QByteArray() << QByteArray("drive/sub/a.exe")
                                  << QString();
    QTest::newRow("a file is there") << QByteArray() << QByteArray("occupy") << QByteArray()
                                     << QStringLiteral("already exists; nothing was overwritten");
    QTest::newRow("a folder on its path is a link")
        << QByteArray() << QByteArray("link") << QByteArray()
        << QStringLiteral("a folder on its path is a symbolic link");
    QTest::newRow("the copy was altered") << QByteArray() << QByteArray("alter") << QByteArray()
                                          << QStringLiteral("no longer matches its digest");
    QTest::newRow("its folder is gone") << QByteArray() << QByteArray("rmdir") << QByteArray()
                                        << QStringLiteral("its folder does not exist");
    // With a named target, the missing original folder does not matter. The file keeps its name
    // inside the existing folder.
    QTest::newRow("to a folder that exists") << QByteArray("elsewhere") << QByteArray("rmdir")
                                             << QByteArray("elsewhere/a.exe") << QString();
    QTest::newRow("to a new file") << QByteArray("elsewhere/renamed.bin") << QByteArray()
                                   << QByteArray("elsewhere/renamed.bin") << QString();
    QTest::newRow("to a folder that does not exist")
        << QByteArray("nowhere/b.exe") << QByteArray() << QByteArray()
        << QStringLiteral("its folder does not exist");
    // "linked" is made a link to elsewhere. A target reached through a link is refused even though
    // elsewhere itself exists.
    QTest::newRow("to a link to a folder") << QByteArray("linked") << QByteArray("linkto")
                                           << QByteArray() << QStringLiteral("symbolic link");
}

// A restore gives back the bytes, the mode and the modification time, or
// changes nothing at all.
void TestQuarantineStore::restore()
{
    QFETCH(QByteArray, to);
    QFETCH(QByteArray, prepare);
    QFETCH(QByteArray, restored);
    QFETCH(QString, error);
    const QByteArray content = "MZ a false positive";
    const QByteArray digest = digestOf(content);
    const QByteArray original = at("drive/sub/a.exe");
    QVERIFY(writeBytes(original, content, 0751));
    // UTIME_OMIT leaves the access time alone. The modification time is set to 1577934245 s plus
    // 123456789 ns, so the restore can be checked to the nanosecond.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1577934245, 123456789}};
    QCOMPARE(::utimensat(AT_FDCWD, original.constData(), times, 0), 0);
    struct stat st;
    QCOMPARE(::lstat(original.constData(), &st), 0);
    const ActionRecord record{"scan.1", "scan", "blacklist", "Demo.Name"};
    // Here the folder is given as formats::QuarantineFolder instead of
    // platform::quarantineFolder().
    QCOMPARE(actOnDetectedFile(original, platform::identityOf(st), digest, MalwareAction::Move,
                               formats::QuarantineFolder, &record)
                 .problems,
             QStringList());
    // Copies are named by their digest inside the quarantine.
    const QByteArray copy = at("quarantine/" + digest);

    // "occupy" puts other bytes where the file was; the restore must not overwrite them.
    if (prepare == "occupy")
        QVERIFY(writeBytes(original, "someone else's file"));
    if (prepare == "link") {
        QVERIFY(QDir().rmdir(QStringLiteral("drive/sub")));
        QCOMPARE(::symlink(at("elsewhere").constData(), at("drive/sub").constData()), 0);
    }
    // The bytes of the copy no longer hash to its name, so the restore must refuse it.
    if (prepare == "alter")
        QVERIFY(writeBytes(copy, "MZ something else", 0600));
    if (prepare == "rmdir")
        QVERIFY(QDir().rmdir(QStringLiteral("drive/sub")));
    if (prepare == "linkto")
        QCOMPARE(::symlink(at("elsewhere").constData(), at("linked").constData()), 0);

    RestoreResult result;
    QString why;
    // An empty `to` is passed as it stands and means "where it was". Any other value is made
    // absolute. The 1 chooses the first origin.
    const bool ok = restoreCopy({digest, to.isEmpty() ? to : at(to), 1}, &result, &why);
    QCOMPARE(ok, !restored.isEmpty());
    if (!ok) {
        QVERIFY2(why.contains(error), qPrintable(why));
        // A refusal keeps the copy, leaves nothing behind in elsewhere, and keeps the origin
        // waiting.
        QVERIFY(exists(copy));
        // Nothing half-written was left where it would have gone.
        QCOMPARE(QDir(QStringLiteral("elsewhere"))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        if (prepare == "occupy")
            QCOMPARE(readBytes(original), QByteArray("someone else's file"));
        QCOMPARE(pendingOrigins(records()).value(digest).size(), 1);
        return;
    }
    // On success the bytes, the full mode and the nanosecond time all come back. Since this was
    // the only origin, the copy goes and one event names the destination.
    QCOMPARE(result.destination, at(restored));
    QCOMPARE(readBytes(at(restored)), content);
    QCOMPARE(::lstat(at(restored).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0751));
    QCOMPARE(st.st_mtim.tv_sec, time_t(1577934245));
    QCOMPARE(st.st_mtim.tv_nsec, 123456789L);
    QVERIFY(result.copyRemoved);
    QVERIFY(!exists(copy));
    QCOMPARE(records().events.size(), 1);
    QCOMPARE(records().events.first().detail, at(restored));
}

// One copy for two places: each restore puts one back, and the copy leaves
// with the last.
void TestQuarantineStore::twoOriginsRestoredInTurn()
{
    const QByteArray content = "MZ found twice";
    const QByteArray digest = digestOf(content);
    // The same bytes from two places share one copy, named by their digest, and get two records.
    QCOMPARE(quarantine("a.exe", content, MalwareAction::Move, 0644, "scan.1").problems,
             QStringList());
    QCOMPARE(quarantine("sub/b.exe", content, MalwareAction::Move, 0600, "scan.2").problems,
             QStringList());

    QList<QuarantinedCopy> copies;
    QString error;
    QVERIFY(listQuarantine(&copies, &error));
    QCOMPARE(copies.size(), 1);
    QCOMPARE(copies.first().origins.size(), 2);
    // Origins are listed newest first: b.exe was quarantined second.
    QCOMPARE(copies.first().origins.first().path, at("drive/sub/b.exe")); // newest first

    RestoreResult result;
    // With newest first, origin 2 is a.exe, the older one, so that is where the file goes back.
    QVERIFY2(restoreCopy({digest, {}, 2}, &result, &error), qPrintable(error));
    QCOMPARE(result.destination, at("drive/a.exe"));
    // The copy stays because b.exe is still waiting for it.
    QVERIFY(!result.copyRemoved);
    QVERIFY(listQuarantine(&copies, &error));
    QCOMPARE(copies.first().origins.size(), 1);
    // Only one origin is left, so 2 is out of range, and the message states the range 1 to 1.
    QVERIFY(!restoreCopy({digest, {}, 2}, &result, &error));
    QVERIFY2(error.contains(QStringLiteral("choose one of 1 to 1")), qPrintable(error));

    // Restoring the last origin removes the copy.
    QVERIFY2(restoreCopy({digest, {}, 1}, &result, &error), qPrintable(error));
    QVERIFY(result.copyRemoved);
    QVERIFY(listQuarantine(&copies, &error));
    QCOMPARE(copies.size(), 0);
    QCOMPARE(readBytes(at("drive/sub/b.exe")), content);
    // Restores add events but remove no record, so both records and both events remain.
    QCOMPARE(records().records.size(), 2); // the history stays
    QCOMPARE(records().events.size(), 2);
}

// A copy from before records were kept is listed without an origin and can
// only be restored to a place that is named.
void TestQuarantineStore::unknownOrigin()
{
    const QByteArray content = "MZ from an older version";
    const QByteArray digest = digestOf(content);
    QVERIFY(writeBytes(at("quarantine/" + digest), content, 0600));
    // A file whose name is not a digest is not listed as a copy.
    QVERIFY(writeBytes(at("quarantine/not-a-digest"), "other", 0600));
    QList<QuarantinedCopy> copies;
    QString error;
    QVERIFY(listQuarantine(&copies, &error));
    QCOMPARE(copies.size(), 1);
    QVERIFY(copies.first().origins.isEmpty());

    RestoreResult result;
    // With no known origin there is nowhere to put it back, and the refusal points to --to.
    QVERIFY(!restoreCopy({digest, {}, 1}, &result, &error));
    QVERIFY2(error.contains(QStringLiteral("--to")), qPrintable(error));
    // Restored into a named folder, the file takes the copy's name, its digest.
    QVERIFY2(restoreCopy({digest, at("elsewhere"), 1}, &result, &error), qPrintable(error));
    QCOMPARE(readBytes(at("elsewhere/" + digest)), content);
    QVERIFY(result.copyRemoved);
}

// Delete and purge remove copies for good and say so in the record; a purge
// takes only the copies older than its limit.
void TestQuarantineStore::deleteAndPurge()
{
    const QByteArray old = "MZ quarantined long ago";
    const QByteArray recent = "MZ quarantined now";
    const QByteArray gone = "MZ deleted by hand";
    QCOMPARE(quarantine("old.exe", old, MalwareAction::Copy, 0644, "scan.1").problems,
             QStringList());
    QCOMPARE(quarantine("recent.exe", recent, MalwareAction::Copy, 0644, "scan.2").problems,
             QStringList());
    QCOMPARE(quarantine("gone.exe", gone, MalwareAction::Copy, 0644, "scan.3").problems,
             QStringList());
    // The old one's record says it was quarantined 40 days ago.
    QByteArray text = readBytes(at("quarantine/.records"));
    RecordLog log = parseRecordLog(text);
    QuarantineRecord aged = log.records.first();
    // 40 days in milliseconds is 40 × 86 400 000 = 3 456 000 000, more than an int holds, so the
    // product is formed in qint64.
    aged.time -= qint64(40) * 24 * 3600 * 1000;
    // The file's own line for the first record is found by its exact text and swapped for the aged
    // one.
    text.replace(recordLine(log.records.first()), recordLine(aged));
    QVERIFY(writeBytes(at("quarantine/.records"), text, 0600));

    QString error;
    QVERIFY2(deleteCopy(digestOf(gone), &error), qPrintable(error));
    QVERIFY(!exists(at("quarantine/" + digestOf(gone))));
    // A second delete of the same copy fails, since nothing is left to delete.
    QVERIFY(!deleteCopy(digestOf(gone), &error));

    QList<QByteArray> removed;
    // The limit lies 30 days back: the record aged to 40 days falls before it, and the one made
    // now does not.
    const qint64 thirtyDaysAgo =
        QDateTime::currentMSecsSinceEpoch() - qint64(30) * 24 * 3600 * 1000;
    QVERIFY2(purgeCopies(thirtyDaysAgo, &removed, &error), qPrintable(error));
    // Only the old copy is purged. The deleted one no longer exists and the recent one is too
    // young.
    QCOMPARE(removed, QList<QByteArray>{digestOf(old)});
    QVERIFY(exists(at("quarantine/" + digestOf(recent))));

    log = records();
    QCOMPARE(log.events.size(), 2);
    QCOMPARE(log.events.at(0).kind, QuarantineEvent::Kind::Deleted);
    QCOMPARE(log.events.at(1).kind, QuarantineEvent::Kind::Purged);
    // Of the three origins only the recent one still waits. The others are closed by a Deleted and
    // a Purged event.
    QCOMPARE(pendingOrigins(log).keys(), QList<QByteArray>{digestOf(recent)});
}

namespace {

/// Puts `content` in the quarantine as a copy of a record written by hand.
bool plantCopy(const QByteArray& root, const QuarantineRecord& record, const QByteArray& content)
{
    // The record file is overwritten, so it holds only this one record.
    return writeBytes(root + "/quarantine/" + record.digest, content, 0600) &&
           writeBytes(root + "/quarantine/.records", recordLine(record), 0600);
}

/// What a stream opened by open_memstream() holds once closed.
struct CapturedStream
{
    // open_memstream fills `text` and `size` only once the stream is flushed or closed, so they
    // are read after fclose.
    char* text = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    // take() closes the stream and frees its buffer, so each capture calls it exactly once.
    QByteArray take()
    {
        std::fclose(stream);
        const QByteArray out(text, qsizetype(size));
        std::free(text);
        return out;
    }
};

} // namespace

void TestQuarantineStore::restoreFromRecord_data()
{
    QTest::addColumn<quint32>("mode");
    QTest::addColumn<quint32>("uid");
    QTest::addColumn<qint64>("mtimeNs");
    QTest::addColumn<bool>("keepSetid");
    QTest::addColumn<bool>("to");          // restored with --to
    QTest::addColumn<quint32>("restored"); // the mode it gets; 0: refused
    QTest::addColumn<QString>("error");
    // Using the effective uid as the recorded owner keeps the restore's change of owner within
    // what the process may do.
    const quint32 me = ::geteuid();
    // A modification time in nanoseconds with a quarter-second fraction, to check that fractions
    // survive.
    const qint64 lastYear = qint64(1765000000) * 1000000000 + 250000000;
    // 06755 without keepSetid loses the set-uid and set-gid bits and comes back as 0755.
    QTest::newRow("set-id bits dropped")
        << 06755u << me << lastYear << false << false << 0755u << QString();
    QTest::newRow("set-id bits kept when asked")
        << 06755u << me << lastYear << true << false << 06755u << QString();
    // Even when asked, set-id bits are not given back at a --to target.
    QTest::newRow("set-id bits always dropped elsewhere")
        << 06755u << me << lastYear << true << true << 0755u << QString();
    // The sticky bit is not a set-id bit and survives unasked.
    QTest::newRow("sticky bit kept")
        << 01755u << me << lastYear << false << false << 01755u << QString();
    // -1500000000 ns is 1.5 s before 1970, a negative time with a fraction.
    QTest::newRow("before 1970, with a fraction")
        << 0644u << me << qint64(-1500000000) << false << false << 0644u << QString();
    // 4294967295 is (uid_t)-1, which chown reads as "leave unchanged". The restore refuses it as
    // an owner.
    QTest::newRow("owner -1") << 04755u << 4294967295u << lastYear << false << false << 0u
                              << QStringLiteral("no valid owner");
}

// What a record says is given back only where it is safe: set-id bits only
// when asked for and at the original place, no owner that is no id, and a
// time before 1970 as it was.
void TestQuarantineStore::restoreFromRecord()
{
    QFETCH(quint32, mode);
    QFETCH(quint32, uid);
    QFETCH(qint64, mtimeNs);
    QFETCH(bool, keepSetid);
    QFETCH(bool, to);
    QFETCH(quint32, restored);
    QFETCH(QString, error);
    const QByteArray content = "MZ restored from its record";
    QuarantineRecord r = sampleRecord();
    r.digest = digestOf(content);
    r.path = at("drive/a.exe");
    r.mode = mode;
    r.uid = uid;
    // The effective gid keeps the group change within what the process may do.
    r.gid = ::getegid();
    r.mtimeNs = mtimeNs;
    r.size = content.size();
    QVERIFY(plantCopy(m_root, r, content));

    RestoreResult result;
    QString why;
    // The fourth field asks for the set-id bits back.
    const bool ok =
        restoreCopy({r.digest, to ? at("elsewhere") : QByteArray(), 1, keepSetid}, &result, &why);
    QCOMPARE(ok, restored != 0);
    if (!ok) {
        QVERIFY2(why.contains(error), qPrintable(why));
        // A refused restore creates nothing at the recorded path.
        QVERIFY(!exists(r.path));
        return;
    }
    QVERIFY2(result.warning.isEmpty(), qPrintable(result.warning));
    struct stat st;
    QCOMPARE(::lstat(result.destination.constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(restored));
    // The time read back is rebuilt in nanoseconds. For -1.5 s, stat gives tv_sec -2 and tv_nsec
    // 500000000, and -2 000 000 000 + 500 000 000 = -1 500 000 000.
    QCOMPARE(qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, mtimeNs);
}

// A device or FIFO standing in for a copy is looked at, not opened.
void TestQuarantineStore::copyStandInIsNeverOpened()
{
    const QByteArray digest = digestOf("MZ never there");
    QuarantineRecord r = sampleRecord();
    r.digest = digest;
    r.path = at("drive/a.exe");
    QVERIFY(writeBytes(at("quarantine/.records"), recordLine(r), 0600));
    // A FIFO under the copy's name. Opening it for reading would block with no writer, so the
    // restore must check its type first.
    QCOMPARE(::mkfifo(at("quarantine/" + digest).constData(), 0600), 0);

    // Non-blocking, so the read further down returns at once when no event came.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const platform::Descriptor watching(watch);
    // IN_OPEN reports every open in the quarantine folder. Opening the record file is reported
    // too, which is why only the FIFO's name is checked.
    QVERIFY(::inotify_add_watch(watch, at("quarantine").constData(), IN_OPEN) >= 0);
    RestoreResult result;
    QString why;
    QVERIFY(!restoreCopy({digest, {}, 1}, &result, &why));
    QVERIFY2(why.contains(QStringLiteral("not a regular file")), qPrintable(why));

    // The buffer is aligned for inotify_event because events are read in place through a cast.
    alignas(inotify_event) char events[4096];
    const ssize_t got = ::read(watch, events, sizeof events);
    // Events are packed: each one takes the header plus `len` bytes of name, and that is how far
    // the loop steps.
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        // len 0 means an event on the watched folder itself, which names no file.
        QVERIFY2(event->len == 0 || QByteArray(event->name) != digest, "the FIFO was opened");
        at += ssize_t(sizeof(inotify_event) + event->len);
    }
}

// A restore whose record cannot be written would leave an origin that is
// no longer waiting: it is taken back, and the command fails.
void TestQuarantineStore::unrecordableRestoreIsTakenBack()
{
    const QByteArray content = "MZ small";
    QCOMPARE(quarantine("a.exe", content).problems, QStringList());
    struct stat st;
    QCOMPARE(::stat("quarantine/.records", &st), 0);
    // The limit set below is the record file's current size. This check makes sure that size
    // exceeds the content, so the restored file fits under the limit while any append to the
    // record does not.
    QVERIFY(st.st_size > content.size());

    // Appending to the record goes past the size limit; the restored file
    // does not.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = rlim_t(st.st_size);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    RestoreResult result;
    QString why;
    const bool ok = restoreCopy({digestOf(content), {}, 1}, &result, &why);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    QVERIFY(!ok);
    QVERIFY2(why.contains(QStringLiteral("nothing was restored")), qPrintable(why));
    // The file that was restored is taken back, the copy stays, and the origin still waits.
    QVERIFY(!exists(at("drive/a.exe")));
    QVERIFY(exists(at("quarantine/" + digestOf(content))));
    QCOMPARE(pendingOrigins(records()).value(digestOf(content)).size(), 1);
}

// A record may hold any byte in its path; the message about it reaches its
// end on the terminal.
void TestQuarantineStore::messageKeepsItsEnd()
{
    const QByteArray content = "MZ odd path";
    QuarantineRecord r = sampleRecord();
    r.digest = digestOf(content);
    // The recorded path contains a NUL byte, so it can name no file, and the message must still
    // print whole.
    r.path = at("drive/x") + QByteArray("\0y", 2) + "/a.exe";
    QVERIFY(plantCopy(m_root, r, content));
    QuarantineCommand command;
    command.verb = QStringLiteral("restore");
    // The digest is the only argument, so the file is restored to its recorded place.
    command.arguments = QStringList{QString::fromLatin1(r.digest)};
    CapturedStream out;
    CapturedStream err;
    // Exit code 1 reports the failed restore. Both streams are taken afterwards so their buffers
    // are freed.
    QCOMPARE(runQuarantineCommand(command, out.stream, err.stream), 1);
    out.take();
    const QByteArray said = err.take();
    QVERIFY2(said.contains("the path does not name a file"), said.constData());
    // A raw NUL in the message would cut it short on a terminal, so it must not appear.
    QVERIFY(!said.contains('\0'));
}

// Copying the same unchanged file from the same place at every scan keeps
// one record of it.
void TestQuarantineStore::rescanAddsNoRecord()
{
    const QByteArray content = "MZ copied at every scan";
    const QByteArray path = at("drive/a.exe");
    QVERIFY(writeBytes(path, content));
    struct stat st;
    QCOMPARE(::lstat(path.constData(), &st), 0);
    // Five scans of the same unchanged file from the same place, each under a new id. Every one
    // reports the first id, scan1.1, and the record holds one line.
    for (int scan = 1; scan <= 5; ++scan) {
        const QByteArray id = "scan" + QByteArray::number(scan) + ".1";
        const ActionRecord record{id, "scan", "blacklist", "Demo.Name"};
        const ActionOutcome outcome =
            actOnDetectedFile(path, platform::identityOf(st), digestOf(content),
                              MalwareAction::Copy, formats::QuarantineFolder, &record);
        QCOMPARE(outcome.problems, QStringList());
        QCOMPARE(outcome.recordId, QByteArray("scan1.1"));
    }
    QCOMPARE(records().records.size(), 1);
    // Another place with the same bytes is an origin of its own.
    QCOMPARE(quarantine("b.exe", content, MalwareAction::Copy, 0644, "scan6.1").recordId,
             QByteArray("scan6.1"));
    QCOMPARE(records().records.size(), 2);
}

// The record is read a piece at a time: records across the pieces' seams,
// and an over-long line, give what reading it whole gives.
void TestQuarantineStore::recordsReadInPieces()
{
    QByteArray text;
    // 3000 records over 700 digests, with paths from 0 to 299 bytes long. A Restored event follows
    // every 7th record. A 3 MiB line (3 145 728 bytes) follows record 1500, and a cut-off record
    // ends the file.
    for (int i = 0; i < 3000; ++i) {
        QuarantineRecord r = sampleRecord();
        r.id = "scan." + QByteArray::number(i);
        r.digest = digestOf(QByteArray::number(i % 700));
        r.path = "/d/" + QByteArray(i % 300, 'p') + QByteArray::number(i);
        text += recordLine(r);
        if (i % 7 == 0)
            text += eventLine({QuarantineEvent::Kind::Restored, 5, r.digest, r.id, "/d"});
        if (i == 1500)
            text += QByteArray(3 * 1024 * 1024, 'x') + '\n';
    }
    text += recordLine(sampleRecord()).left(40); // cut off by a crash
    QVERIFY(writeBytes(at("quarantine/.records"), text, 0600));
    platform::Descriptor folder(::open("quarantine", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QMap<QByteArray, QList<QuarantineRecord>> pending;
    QString error;
    // The piecewise reader has to agree with parsing the whole text.
    QVERIFY2(readPendingOrigins(folder.get(), &pending, &error), qPrintable(error));
    const QMap<QByteArray, QList<QuarantineRecord>> whole = pendingOrigins(parseRecordLog(text));
    QCOMPARE(pending.keys(), whole.keys());
    for (auto it = whole.cbegin(); it != whole.cend(); ++it) {
        QCOMPARE(pending.value(it.key()).size(), it.value().size());
        QCOMPARE(pending.value(it.key()).first().id, it.value().first().id);
    }
    // digestOf("5") belongs to i % 700 == 5, so records 5, 705, 1405, 2105 and 2805 carry it.
    const QByteArray one = digestOf("5");
    // The last argument limits the result to that one digest.
    QVERIFY(readPendingOrigins(folder.get(), &pending, &error, one));
    QCOMPARE(pending.keys(), QList<QByteArray>{one});
    QCOMPARE(pending.value(one).size(), whole.value(one).size());
}

// Past its bound the record is written anew with every origin still
// waiting, under the same ids; below it, it is left alone.
void TestQuarantineStore::compaction()
{
    QByteArray text;
    // 200 records over 20 digests. Two in three get a Restored event, and a purge of digest "7"
    // follows record 150.
    for (int i = 0; i < 200; ++i) {
        QuarantineRecord r = sampleRecord();
        r.id = "scan." + QByteArray::number(i);
        r.time = 1000 + i;
        r.digest = digestOf(QByteArray::number(i % 20));
        r.path = "/d/" + QByteArray::number(i);
        text += recordLine(r);
        if (i % 3 != 0)
            text += eventLine({QuarantineEvent::Kind::Restored, 5, r.digest, r.id, "/d"});
        if (i == 150)
            text += eventLine({QuarantineEvent::Kind::Purged, 5, digestOf("7"), {}, {}});
    }
    QVERIFY(writeBytes(at("quarantine/.records"), text, 0600));
    const QMap<QByteArray, QList<QuarantineRecord>> before = pendingOrigins(records());
    platform::Descriptor folder(::open("quarantine", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QString error;
    // A bound equal to the file's size is not exceeded, so the file stays byte for byte.
    QVERIFY(compactRecords(folder.get(), &error, text.size()));
    QCOMPARE(readBytes(at("quarantine/.records")), text);

    // A 4096-byte bound forces a rewrite that keeps only the records still waiting.
    QVERIFY2(compactRecords(folder.get(), &error, 4096), qPrintable(error));
    const RecordLog after = records();
    QVERIFY(readBytes(at("quarantine/.records")).size() < text.size() / 3);
    // The rewritten file holds no events and no ignored lines. Each digest keeps the same ids in
    // the same order.
    QCOMPARE(after.events.size(), 0);
    QCOMPARE(after.ignoredLines, 0);
    const QMap<QByteArray, QList<QuarantineRecord>> kept = pendingOrigins(after);
    QCOMPARE(kept.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        QList<QByteArray> ids, keptIds;
        for (const QuarantineRecord& r : it.value())
            ids << r.id;
        for (const QuarantineRecord& r : kept.value(it.key()))
            keptIds << r.id;
        QCOMPARE(keptIds, ids);
    }
    struct stat st;
    QCOMPARE(::stat("quarantine/.records", &st), 0);
    // The rewritten file keeps mode 0600.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
}

// What a killed run left half-written in the quarantine goes at the next
// command that holds the suite lock; copies and other files stay.
void TestQuarantineStore::leftoversRemoved()
{
    const QByteArray digest = digestOf("MZ leftovers");
    QCOMPARE(quarantine("a.exe", "MZ leftovers", MalwareAction::Copy).problems, QStringList());
    // The name of a half-written copy. Beside it go a half-written compaction file and an
    // unrelated hidden file.
    const QByteArray partial = "quarantine/." + digest + ".partial-1f2e3d";
    QVERIFY(writeBytes(at(partial), "half", 0600));
    QVERIFY(writeBytes(at("quarantine/.records.compact-99"), "half", 0600));
    QVERIFY(writeBytes(at("quarantine/.keep-me"), "mine", 0600));
    QuarantineCommand command;
    command.verb = QStringLiteral("purge");
    // A purge with a one-day limit does not take the copy just made, so only the leftovers go.
    command.olderThanDays = 1;
    CapturedStream out;
    CapturedStream err;
    QCOMPARE(runQuarantineCommand(command, out.stream, err.stream), 0);
    out.take();
    err.take();
    QVERIFY(!exists(at(partial)));
    QVERIFY(!exists(at("quarantine/.records.compact-99")));
    QVERIFY(exists(at("quarantine/.keep-me")));
    QVERIFY(exists(at("quarantine/" + digest)));
}

// A move cut off between its record and its delete left the file where it
// was; the list says so instead of "moved".
void TestQuarantineStore::unfinishedMoveShownInPlace()
{
    const QByteArray content = "MZ move cut off";
    QCOMPARE(quarantine("a.exe", content, MalwareAction::Copy, 0644, "scan.1").problems,
             QStringList());
    QCOMPARE(quarantine("b.exe", "MZ moved whole", MalwareAction::Move, 0644, "scan.2").problems,
             QStringList());
    QByteArray text = readBytes(at("quarantine/.records"));
    // Fields are tab-separated, so this turns the copy record into a move record. Its file is
    // still in drive, as after a move cut off before its delete.
    text.replace("\tcopy\t", "\tmove\t");
    QVERIFY(writeBytes(at("quarantine/.records"), text, 0600));

    QList<QuarantinedCopy> copies;
    QString error;
    QVERIFY(listQuarantine(&copies, &error));
    QCOMPARE(copies.size(), 2);
    for (const QuarantinedCopy& copy : std::as_const(copies)) {
        QCOMPARE(copy.origins.size(), 1);
        // Only the origin whose file still exists is shown in place. b.exe was really moved.
        QCOMPARE(copy.origins.first().stillInPlace, copy.digest == digestOf(content));
    }
}

// A quarantine that is a symbolic link is refused alike for writing and
// reading; the setting QuarantineDir keeps the quarantine elsewhere.
void TestQuarantineStore::quarantineLinkRefused()
{
    QVERIFY(QDir().rmdir(QStringLiteral("quarantine")));
    // The quarantine becomes a link to elsewhere.
    QCOMPARE(::symlink(at("elsewhere").constData(), at("quarantine").constData()), 0);
    const QByteArray content = "MZ through a link";
    ActionOutcome outcome = quarantine("a.exe", content, MalwareAction::Move);
    QVERIFY(!outcome.copied);
    QCOMPARE(outcome.problems.size(), 1);
    QVERIFY2(outcome.problems.first().contains(QStringLiteral("is a symbolic link")) &&
                 outcome.problems.first().contains(QStringLiteral("QuarantineDir")),
             qPrintable(outcome.problems.first()));
    QVERIFY(exists(at("drive/a.exe")));
    // Nothing was written through the link.
    QCOMPARE(QDir(QStringLiteral("elsewhere"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QList<QuarantinedCopy> copies;
    QString error;
    QVERIFY(!listQuarantine(&copies, &error));
    QVERIFY2(error.contains(QStringLiteral("is a symbolic link")), qPrintable(error));

    // A settings.ini in the current folder names elsewhere through QuarantineDir. From then on,
    // platform::quarantineFolder() returns that folder.
    QVERIFY(writeBytes(at("settings.ini"), "[General]\nQuarantineDir=" + at("elsewhere") + "\n"));
    QCOMPARE(platform::quarantineFolder(), at("elsewhere"));
    outcome = quarantine("a.exe", content, MalwareAction::Move);
    QCOMPARE(outcome.problems, QStringList());
    QVERIFY(exists(at("elsewhere/" + digestOf(content))));
    QVERIFY2(listQuarantine(&copies, &error), qPrintable(error));
    QCOMPARE(copies.size(), 1);
    QCOMPARE(copies.first().origins.size(), 1);
}

void TestQuarantineStore::keepSetidOnlyInPlace_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("accepted");
    // keepSetid is accepted only for a restore to the original place. Combined with --to, or with
    // another verb, it is a usage problem.
    QTest::newRow("restore in place") << QStringLiteral("restore") << QString() << true;
    QTest::newRow("restore elsewhere")
        << QStringLiteral("restore") << QStringLiteral("/tmp") << false;
    QTest::newRow("delete") << QStringLiteral("delete") << QString() << false;
}

// Set-id bits are never given back elsewhere than where they were: asking
// for them with --to is a mistake in the command, not a silent drop.
void TestQuarantineStore::keepSetidOnlyInPlace()
{
    QFETCH(QString, verb);
    QFETCH(QString, to);
    QFETCH(bool, accepted);
    QuarantineCommand command;
    command.verb = verb;
    command.arguments = QStringList{QString::fromLatin1(digestOf("x"))};
    command.to = to;
    command.keepSetid = true;
    // quarantineUsageProblem returns a problem when the command is wrong and nothing when it is
    // accepted.
    QCOMPARE(!quarantineUsageProblem(command).has_value(), accepted);
}

// No GUI is needed, so the test runs under a core application only.
QTEST_GUILESS_MAIN(TestQuarantineStore)
#include "tst_quarantinestore.moc"
