/*
 * Exercises the quarantine actions on a detected file. Each case builds files under a fresh
 * temporary folder and takes the file's identity with identifyFile, as the scan does. It then
 * calls actOnDetectedFile with a content digest and a copy, move or delete action. Finally it
 * checks the outcome flags, the problem lines, what is left on the drive and what the quarantine
 * folder holds. init makes the temporary root the current folder so the quarantine folder is found
 * inside it, and cleanup undoes any tmpfs mount before restoring the folder and removing the tree.
 */
#include "platform/safefile.h"
#include "scanner/quarantine/actions.h"
#include "scanner/quarantine/deferredsyncs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace scanner;

// Lets MalwareAction be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(MalwareAction)

namespace {

/// Identity of the file at path, reached without following any symbolic
/// link, as the scan records it; nullopt when it is not a regular file.
std::optional<platform::FileIdentity> identifyFile(const QByteArray& path)
{
    // A path that locateFile refuses gives nullopt here; otherwise the last component is examined
    // by name relative to the folder descriptor it returns.
    platform::Descriptor folder;
    QByteArray name;
    if (!platform::locateFile(path, &folder, &name))
        return std::nullopt;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link in the last component fail the S_ISREG test instead of
    // being followed, which the "link to a file" row expects.
    if (::fstatat(folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return std::nullopt;
    return platform::identityOf(st);
}

QByteArray digestOf(const QByteArray& bytes)
{
    // Upper-case hex MD5, the text the cases use as the quarantine copy's name; unusableDigestText
    // passes other text to see it refused.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper();
}

QByteArray native(const QString& path)
{
    // Converts to the local 8-bit file name encoding that the POSIX calls below take.
    return QFile::encodeName(path);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // False when opening fails or the write is short; QFile's WriteOnly truncates, so writing over
    // a seeded quarantine copy replaces all of its bytes.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // An unreadable file and an empty one both give an empty array, so the checks compare whole
    // contents.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// True when anything, a dangling link included, is at path.
bool entryExists(const QString& path)
{
    struct stat st;
    // lstat rather than QFile::exists, which follows the link and reports a dangling one as
    // absent.
    return ::lstat(native(path).constData(), &st) == 0;
}

QString actionName(MalwareAction action)
{
    // Used only for data row names; a value outside the three cases gives an empty name.
    switch (action) {
    case MalwareAction::Copy:
        return QStringLiteral("copy");
    case MalwareAction::Move:
        return QStringLiteral("move");
    case MalwareAction::Delete:
        return QStringLiteral("delete");
    }
    return {};
}

// Lets a data function add one row per action for each scenario.
const MalwareAction AllActions[] = {MalwareAction::Copy, MalwareAction::Move,
                                    MalwareAction::Delete};

/// The start of the one pane line an action that did nothing must give.
QString failurePrefix(MalwareAction action, const QString& path)
{
    // Copy and Move are expected to fail at the copy step and share its wording; only Delete names
    // the deletion.
    if (action == MalwareAction::Delete)
        return QStringLiteral("Could not delete %1: ").arg(path);
    return QStringLiteral("Could not copy %1 to quarantine: ").arg(path);
}

QString failureSuffix(MalwareAction action)
{
    // A failed move also says the original stays, so only Move gets this ending.
    return action == MalwareAction::Move ? QStringLiteral("; the file was not deleted") : QString();
}

} // namespace

// Qt Test case object: QTEST_GUILESS_MAIN runs each private slot with init before it and cleanup
// after it, and a slot ending in _data supplies the rows for the slot of the same name. The
// helpers resolve paths under one canonical temporary root, and the fields carry that root, the
// folder to return to and any tmpfs mount point from init through a case to cleanup.
class TestQuarantine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void identifiesOnlyRegularFilesWithoutLinks_data();
    void identifiesOnlyRegularFilesWithoutLinks();
    void actions_data();
    void actions();
    void sameContentLeavesOneFile();
    void copyReplacesOlderCopy();
    void copiesSyncedBesideTheWalk_data();
    void copiesSyncedBesideTheWalk();
    void sameCopyIsKept_data();
    void sameCopyIsKept();
    void missingQuarantineFolder_data();
    void missingQuarantineFolder();
    void changedAfterIdentification_data();
    void changedAfterIdentification();
    void bytesNotJudgedStayInPlace_data();
    void bytesNotJudgedStayInPlace();
    void detectedFileBehindLinkedFolder_data();
    void detectedFileBehindLinkedFolder();
    void unusableDigestText_data();
    void unusableDigestText();
    void failedCopyKeepsOriginal_data();
    void failedCopyKeepsOriginal();
    void failedDeleteKeepsCopy();

private:
    // Absolute path under the canonical root's drive folder, where every detected file except the
    // /proc ones is made.
    QString drive(const QString& name) const { return m_root + QStringLiteral("/drive/") + name; }
    // Lists every entry, hidden and special files included, so a leftover partial or temporary
    // file would show up.
    QStringList quarantineEntries() const;

    // Owns the temporary tree; reset in cleanup deletes it.
    std::unique_ptr<QTemporaryDir> m_work;
    QString m_root;
    // Restored in cleanup, since init makes m_root the current folder.
    QString m_previousDir;
    // Non-empty only while a tmpfs is mounted over the quarantine folder.
    QByteArray m_mountPoint;
};

void TestQuarantine::init()
{
    // A new tree per case, so no file from one row can affect the next.
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    // A link in the temporary folder's own path would make every case a
    // refusal, so the cases work below its resolved path.
    m_root = QDir(m_work->path()).canonicalPath();
    m_previousDir = QDir::currentPath();
    // The cases look for copies in quarantine under m_root, and the actions reach that folder
    // through the current folder.
    QVERIFY(QDir::setCurrent(m_root));
    QVERIFY(QDir().mkpath(QStringLiteral("quarantine")));
    QVERIFY(QDir().mkpath(QStringLiteral("drive")));
    QVERIFY(QDir().mkpath(QStringLiteral("outside")));
}

void TestQuarantine::cleanup()
{
    // Detached first, because a mounted tmpfs would keep its mount point busy when the tree is
    // removed.
    if (!m_mountPoint.isEmpty()) {
        ::umount2(m_mountPoint.constData(), MNT_DETACH);
        m_mountPoint.clear();
    }
    // Restored before the tree is deleted, so the process is not left in a removed folder.
    QDir::setCurrent(m_previousDir);
    m_work.reset();
}

QStringList TestQuarantine::quarantineEntries() const
{
    // AllEntries with Hidden and System also counts dot files, dangling links and fifos, so a
    // failure case expecting an empty list sees any stray file.
    return QDir(m_root + QStringLiteral("/quarantine"))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

void TestQuarantine::identifiesOnlyRegularFilesWithoutLinks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("identified");

    QTest::newRow("regular file") << QStringLiteral("a.exe") << true;
    QTest::newRow("regular file in a folder") << QStringLiteral("folder/b.exe") << true;
    QTest::newRow("folder") << QStringLiteral("folder") << false;
    // A link to a regular file is still refused, because identifyFile looks at the link itself.
    QTest::newRow("link to a file") << QStringLiteral("link.exe") << false;
    QTest::newRow("file behind a linked folder") << QStringLiteral("linked/b.exe") << false;
    QTest::newRow("fifo") << QStringLiteral("pipe.exe") << false;
    QTest::newRow("missing") << QStringLiteral("missing.exe") << false;
    // Both rows name an existing folder in an unusual form, and each expects no identity.
    QTest::newRow("trailing slash") << QStringLiteral("folder/") << false;
    QTest::newRow("dot-dot as name") << QStringLiteral("folder/..") << false;
}

void TestQuarantine::identifiesOnlyRegularFilesWithoutLinks()
{
    QFETCH(QString, name);
    QFETCH(bool, identified);

    // Every row builds the same tree, so each name is looked up among the same entries.
    QVERIFY(writeFile(drive(QStringLiteral("a.exe")), "MZ first"));
    QVERIFY(QDir().mkpath(drive(QStringLiteral("folder"))));
    QVERIFY(writeFile(drive(QStringLiteral("folder/b.exe")), "MZ second"));
    QVERIFY(QFile::link(drive(QStringLiteral("a.exe")), drive(QStringLiteral("link.exe"))));
    QVERIFY(QFile::link(drive(QStringLiteral("folder")), drive(QStringLiteral("linked"))));
    // A fifo with an .exe name is present but not a regular file.
    QCOMPARE(::mkfifo(native(drive(QStringLiteral("pipe.exe"))).constData(), 0600), 0);

    const std::optional<platform::FileIdentity> identity = identifyFile(native(drive(name)));
    QCOMPARE(identity.has_value(), identified);
    if (identified) {
        struct stat st;
        // stat follows links, but no identified row has one, so it sees the same entry, and each
        // identity field must equal its stat value.
        QCOMPARE(::stat(native(drive(name)).constData(), &st), 0);
        QCOMPARE(identity->device, st.st_dev);
        QCOMPARE(identity->inode, st.st_ino);
        QCOMPARE(identity->size, std::int64_t(st.st_size));
        QCOMPARE(identity->mtimeSec, std::int64_t(st.st_mtim.tv_sec));
        QCOMPARE(identity->mtimeNsec, std::int64_t(st.st_mtim.tv_nsec));
    }
}

void TestQuarantine::actions_data()
{
    QTest::addColumn<MalwareAction>("action");
    QTest::addColumn<bool>("copied");
    QTest::addColumn<bool>("deleted");

    QTest::newRow("copy") << MalwareAction::Copy << true << false;
    QTest::newRow("move") << MalwareAction::Move << true << true;
    QTest::newRow("delete") << MalwareAction::Delete << false << true;
}

void TestQuarantine::actions()
{
    QFETCH(MalwareAction, action);
    QFETCH(bool, copied);
    QFETCH(bool, deleted);

    // Larger than one read, so the copy has to loop.
    QByteArray content = "MZ";
    // 2 + 716800 + 4 = 716806 bytes in all.
    content += QByteArray(700 * 1024, 'x') + "tail";
    const QString path = drive(QStringLiteral("setup.exe"));
    QVERIFY(writeFile(path, content));
    const QByteArray digest = digestOf(content);
    const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
    QVERIFY(identity);

    // The default arguments are used here: no action record and no deferred syncs.
    const ActionOutcome outcome = actOnDetectedFile(native(path), *identity, digest, action);

    QCOMPARE(outcome.problems, QStringList());
    QCOMPARE(outcome.copied, copied);
    QCOMPARE(outcome.deleted, deleted);
    // The original remains exactly when the action is not expected to delete it.
    QCOMPARE(entryExists(path), !deleted);
    if (copied) {
        // The only entry must be named by the digest text itself.
        QCOMPARE(quarantineEntries(), QStringList{QString::fromLatin1(digest)});
        const QString stored = QStringLiteral("quarantine/") + QString::fromLatin1(digest);
        QVERIFY(readFile(stored) == content);
        struct stat st;
        QCOMPARE(::stat(native(stored).constData(), &st), 0);
        // The copy is expected to be owner-only whatever mode the original had.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
    } else {
        QCOMPARE(quarantineEntries(), QStringList());
    }
}

void TestQuarantine::sameContentLeavesOneFile()
{
    const QByteArray content = "MZ the same bytes twice";
    const QByteArray digest = digestOf(content);
    QVERIFY(QDir().mkpath(drive(QStringLiteral("one"))));
    QVERIFY(QDir().mkpath(drive(QStringLiteral("two"))));
    // Two files with the same bytes but different folders and names, both moved, so the second
    // lands on the digest name the first already used.
    for (const QString& name : {QStringLiteral("one/a.exe"), QStringLiteral("two/b.scr")}) {
        const QString path = drive(name);
        QVERIFY(writeFile(path, content));
        const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
        QVERIFY(identity);
        const ActionOutcome outcome =
            actOnDetectedFile(native(path), *identity, digest, MalwareAction::Move);
        QCOMPARE(outcome.problems, QStringList());
        QVERIFY(outcome.copied && outcome.deleted);
    }
    // Both moves leave a single copy, since the name depends only on the content.
    QCOMPARE(quarantineEntries(), QStringList{QString::fromLatin1(digest)});
    QVERIFY(readFile(QStringLiteral("quarantine/") + QString::fromLatin1(digest)) == content);
}

void TestQuarantine::copyReplacesOlderCopy()
{
    const QByteArray content = "MZ the detected file";
    const QByteArray digest = digestOf(content);
    const QString stored = QStringLiteral("quarantine/") + QString::fromLatin1(digest);
    // Longer than the new copy: a copy written over it in place would keep
    // the old tail.
    QVERIFY(writeFile(stored, "an older and much longer copy left from an earlier scan"));
    const QString path = drive(QStringLiteral("a.exe"));
    QVERIFY(writeFile(path, content));
    const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
    QVERIFY(identity);

    const ActionOutcome outcome =
        actOnDetectedFile(native(path), *identity, digest, MalwareAction::Copy);

    QCOMPARE(outcome.problems, QStringList());
    QVERIFY(outcome.copied);
    // Comparing the whole file shows the longer old text's tail is gone.
    QVERIFY(readFile(stored) == content);
    QCOMPARE(quarantineEntries(), QStringList{QString::fromLatin1(digest)});
}

// Syncs handed to the thread beside the walk, more than it holds at once,
// most of them of the same record file and folder: each action's copy and
// record are whole once the syncs are done, and a move still removes its
// original.
void TestQuarantine::copiesSyncedBesideTheWalk_data()
{
    QTest::addColumn<MalwareAction>("action");
    QTest::newRow("copy") << MalwareAction::Copy;
    QTest::newRow("move") << MalwareAction::Move;
}

void TestQuarantine::copiesSyncedBesideTheWalk()
{
    QFETCH(MalwareAction, action);
    // The pending limit plus 40, so the queue cannot hold every sync at once.
    constexpr int Files = int(scanner::DeferredSyncs::MaxPending) + 40;
    // Collects the syncs that each action hands over; finish is called once, after all the
    // actions.
    scanner::DeferredSyncs later;
    for (int i = 0; i < Files; ++i) {
        const QByteArray content = "MZ detected number " + QByteArray::number(i);
        const QString path = drive(QStringLiteral("f%1.exe").arg(i));
        QVERIFY(writeFile(path, content));
        const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
        QVERIFY(identity);
        // One record per action, so the records file should end with one line for each.
        const scanner::ActionRecord record{"scan." + QByteArray::number(i), "scan", "blacklist",
                                           "Demo.Bad"};
        const ActionOutcome outcome =
            actOnDetectedFile(native(path), *identity, digestOf(content), action,
                              formats::QuarantineFolder, &record, &later);
        QCOMPARE(outcome.problems, QStringList());
        QVERIFY(outcome.copied);
        QCOMPARE(outcome.deleted, action == MalwareAction::Move);
        // For a move the original is already gone before finish, so the deletion does not wait for
        // the deferred syncs.
        QCOMPARE(QFile::exists(path), action == MalwareAction::Copy);
    }
    QString why;
    // On failure finish fills why, and QVERIFY2 prints it.
    QVERIFY2(later.finish(&why), qPrintable(why));
    for (int i = 0; i < Files; ++i) {
        const QByteArray content = "MZ detected number " + QByteArray::number(i);
        // Contents are checked only after finish, when every copy should be complete.
        QCOMPARE(readFile(QStringLiteral("quarantine/") + QString::fromLatin1(digestOf(content))),
                 content);
    }
    const QByteArray records =
        readFile(QStringLiteral("quarantine/") + QLatin1String(formats::QuarantineRecordsFile));
    // Counting newlines shows that no record was lost or written twice among the Files actions.
    QCOMPARE(records.count('\n'), Files);
}

void TestQuarantine::sameCopyIsKept_data()
{
    QTest::addColumn<MalwareAction>("action");
    QTest::addColumn<QByteArray>("stored"); // what the quarantine holds under the digest
    QTest::addColumn<bool>("kept");         // that very file stays
    const QByteArray content = "MZ found again on a rescan";
    QByteArray oneByteOff = content;
    // Last byte changed, size kept, so only the content tells the stored copy apart.
    oneByteOff[content.size() - 1] = 'X';
    QTest::newRow("copy, same bytes") << MalwareAction::Copy << content << true;
    QTest::newRow("move, same bytes") << MalwareAction::Move << content << true;
    QTest::newRow("copy, same size, one byte off") << MalwareAction::Copy << oneByteOff << false;
    // Longer by one byte, so a size check alone sets it apart.
    QTest::newRow("move, longer") << MalwareAction::Move << content + "!" << false;
}

// A copy that already holds exactly the file's bytes is left as it is (no
// new file, no syncs but a move's); any other is replaced as always.
void TestQuarantine::sameCopyIsKept()
{
    QFETCH(MalwareAction, action);
    QFETCH(QByteArray, stored);
    QFETCH(bool, kept);
    const QByteArray content = "MZ found again on a rescan";
    const QByteArray digest = digestOf(content);
    const QString copy = QStringLiteral("quarantine/") + QString::fromLatin1(digest);
    QVERIFY(writeFile(copy, stored));
    struct stat before;
    // The inode before the action, compared below to tell a kept copy from a new file put in its
    // place.
    QCOMPARE(::stat(native(copy).constData(), &before), 0);
    const QString path = drive(QStringLiteral("again.exe"));
    QVERIFY(writeFile(path, content));
    const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
    QVERIFY(identity);

    const ActionOutcome outcome = actOnDetectedFile(native(path), *identity, digest, action);

    QCOMPARE(outcome.problems, QStringList());
    QVERIFY(outcome.copied);
    QCOMPARE(outcome.deleted, action == MalwareAction::Move);
    // The content matches in every row, whether the copy was kept or replaced.
    QVERIFY(readFile(copy) == content);
    struct stat after;
    QCOMPARE(::stat(native(copy).constData(), &after), 0);
    // An unchanged inode means the existing file was left alone; a different one means it was
    // replaced.
    QCOMPARE(after.st_ino == before.st_ino, kept);
    QCOMPARE(quarantineEntries(), QStringList{QString::fromLatin1(digest)});
}

void TestQuarantine::missingQuarantineFolder_data()
{
    QTest::addColumn<MalwareAction>("action");
    QTest::newRow("copy") << MalwareAction::Copy;
    QTest::newRow("move") << MalwareAction::Move;
}

void TestQuarantine::missingQuarantineFolder()
{
    QFETCH(MalwareAction, action);

    // Removes the destination so a copy or move has nowhere to go.
    QVERIFY(QDir().rmdir(QStringLiteral("quarantine")));
    const QByteArray content = "MZ nowhere to go";
    const QString path = drive(QStringLiteral("a.exe"));
    QVERIFY(writeFile(path, content));
    const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
    QVERIFY(identity);

    const ActionOutcome outcome =
        actOnDetectedFile(native(path), *identity, digestOf(content), action);

    QVERIFY(!outcome.copied);
    QVERIFY(!outcome.deleted);
    QCOMPARE(outcome.problems, QStringList{failurePrefix(action, path) +
                                           QStringLiteral("the folder quarantine does not exist") +
                                           failureSuffix(action)});
    QVERIFY(readFile(path) == content);
    // The action is expected not to create the missing folder.
    QVERIFY(!entryExists(QStringLiteral("quarantine")));
}

// The ways the file can be altered between identifyFile and the action.
enum class Change
{
    LinkToSentinel,
    OtherFileRenamedOver,
    GrownInPlace,
    Removed,
    RewrittenKeepingTimes
};
// Lets Change be a data column.
Q_DECLARE_METATYPE(Change)

namespace {

/// Waits until a change made now gets another change time than `identity`
/// holds: the kernel's clock for it moves in ticks of a few milliseconds.
bool clockPassed(const platform::FileIdentity& identity, const QString& scratch)
{
    // Bounded at 100000 writes, so a clock that never moves makes the case fail instead of hang.
    for (int i = 0; i < 100000; ++i) {
        struct stat st;
        // Each write to the scratch file sets its change time from the current kernel clock.
        if (!writeFile(scratch, "tick") || ::stat(native(scratch).constData(), &st) != 0)
            return false;
        // Compares the scratch file's change time with the identified file's, so a change made now
        // will get a different time.
        if (st.st_ctim.tv_sec != identity.ctimeSec || st.st_ctim.tv_nsec != identity.ctimeNsec)
            return true;
    }
    return false;
}

/// Writes `bytes` over the start of the file at path without truncating it
/// and puts its modification time back, as a copy tool working in place
/// does: only the change time tells.
bool rewriteInPlace(const QString& path, const QByteArray& bytes)
{
    struct stat before;
    const QByteArray name = native(path);
    // Taken first so the original access and modification times can be put back.
    if (::stat(name.constData(), &before) != 0)
        return false;
    const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && ::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0) == bytes.size();
    // The access and modification times from before the write, for utimensat.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // Setting the times is itself a change to the file, so its change time moves even though size
    // and modification time match. True only when the write, the close and the time reset all
    // succeed.
    return ::close(fd) == 0 && written && ::utimensat(AT_FDCWD, name.constData(), times, 0) == 0;
}

} // namespace

void TestQuarantine::changedAfterIdentification_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<MalwareAction>("action");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("changed"); // a file is there whose content had no verdict

    const struct
    {
        const char* name;
        Change change;
        QString reason;
        bool changed;
    } changes[] = {
        {"link to a sentinel", Change::LinkToSentinel,
         QStringLiteral("it has been replaced by a symbolic link"), false},
        {"other file renamed over", Change::OtherFileRenamedOver,
         QStringLiteral("it is no longer the file that was examined"), true},
        {"grown in place", Change::GrownInPlace,
         QStringLiteral("it is no longer the file that was examined"), true},
        {"removed", Change::Removed, QStringLiteral("No such file or directory"), false},
        // Same size, same modification time: only the change time moved.
        {"rewritten in place, times put back", Change::RewrittenKeepingTimes,
         QStringLiteral("it is no longer the file that was examined"), true},
    };
    // 5 changes × 3 actions = 15 rows, each named "change, action".
    for (const auto& c : changes) {
        for (const MalwareAction action : AllActions) {
            QTest::addRow("%s, %s", c.name, qPrintable(actionName(action)))
                << c.change << action << c.reason << c.changed;
        }
    }
}

void TestQuarantine::changedAfterIdentification()
{
    QFETCH(Change, change);
    QFETCH(MalwareAction, action);
    QFETCH(QString, reason);
    QFETCH(bool, changed);

    const QByteArray content = "MZ examined";
    const QByteArray sentinelContent = "a file the scan never examined";
    // Outside the drive folder, so anything written to it would have to come through the link.
    const QString sentinel = m_root + QStringLiteral("/outside/sentinel.txt");
    QVERIFY(writeFile(sentinel, sentinelContent));
    const QString path = drive(QStringLiteral("a.exe"));
    QVERIFY(writeFile(path, content));
    // Identity taken before the change, as the scan would hold it.
    const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
    QVERIFY(identity);

    QByteArray contentAfterChange;
    switch (change) {
    case Change::LinkToSentinel:
        QVERIFY(QFile::remove(path));
        // The path becomes a link to the sentinel; the check below that the sentinel is unchanged
        // shows nothing followed it.
        QVERIFY(QFile::link(sentinel, path));
        contentAfterChange = sentinelContent;
        break;
    case Change::OtherFileRenamedOver:
        // Same size and content, so only the inode tells them apart.
        contentAfterChange = content;
        QVERIFY(writeFile(drive(QStringLiteral("other")), contentAfterChange));
        // rename puts a different inode at the same name in one step.
        QCOMPARE(
            ::rename(native(drive(QStringLiteral("other"))).constData(), native(path).constData()),
            0);
        break;
    case Change::GrownInPlace: {
        QFile file(path);
        // Appending grows the file from 11 to 20 bytes.
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write(" and more"), qint64(9));
        contentAfterChange = content + " and more";
        break;
    }
    case Change::Removed:
        QVERIFY(QFile::remove(path));
        break;
    case Change::RewrittenKeepingTimes:
        contentAfterChange = "MZ rewrote!";
        QCOMPARE(contentAfterChange.size(), content.size());
        // Without this wait the rewrite could fall in the same clock tick, leaving the change time
        // equal to the identity's.
        QVERIFY(clockPassed(*identity, m_root + QStringLiteral("/outside/tick")));
        QVERIFY(rewriteInPlace(path, contentAfterChange));
        break;
    }

    // The digest is always that of the original bytes, whatever the change.
    const ActionOutcome outcome =
        actOnDetectedFile(native(path), *identity, digestOf(content), action);

    QVERIFY(!outcome.copied);
    QVERIFY(!outcome.deleted);
    QCOMPARE(outcome.changed, changed);
    QCOMPARE(outcome.problems,
             QStringList{failurePrefix(action, path) + reason + failureSuffix(action)});
    QCOMPARE(quarantineEntries(), QStringList());
    QVERIFY(readFile(sentinel) == sentinelContent);
    // Every change except removal leaves something at the path, and it holds exactly what the
    // change put there.
    QCOMPARE(entryExists(path), change != Change::Removed);
    if (change != Change::Removed)
        QVERIFY(readFile(path) == contentAfterChange);
}

void TestQuarantine::bytesNotJudgedStayInPlace_data()
{
    QTest::addColumn<MalwareAction>("action");
    QTest::addColumn<bool>("newBytesUnderDigest"); // a copy under the digest holds the new bytes
    // The two false rows expect the quarantine to stay empty.
    QTest::newRow("copy") << MalwareAction::Copy << false;
    QTest::newRow("move") << MalwareAction::Move << false;
    QTest::newRow("move, a copy of the new bytes under the old digest")
        << MalwareAction::Move << true;
}

// The file's identity still matches (a write through a mapping moves no
// time), but its bytes are not the ones judged: the copy, hashed as it is
// made, shows it, and the file stays where it is with nothing under the
// judged digest's name.
void TestQuarantine::bytesNotJudgedStayInPlace()
{
    QFETCH(MalwareAction, action);
    QFETCH(bool, newBytesUnderDigest);

    const QByteArray judged = "MZ judged bytes";
    const QByteArray now = "MZ others bytes";
    // Both are 15 bytes, so size gives nothing away.
    QCOMPARE(now.size(), judged.size());
    const QString path = drive(QStringLiteral("a.exe"));
    QVERIFY(writeFile(path, judged));
    // Rewritten before identification, so the identity matches the file as it is now while the
    // digest is of the judged bytes.
    QVERIFY(rewriteInPlace(path, now));
    const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
    QVERIFY(identity);
    const QString copy =
        m_root + QStringLiteral("/quarantine/") + QString::fromLatin1(digestOf(judged));
    // Seeds a copy of the current bytes under the judged digest's name.
    if (newBytesUnderDigest)
        QVERIFY(writeFile(copy, now));

    const ActionOutcome outcome =
        actOnDetectedFile(native(path), *identity, digestOf(judged), action);

    QVERIFY(!outcome.copied);
    QVERIFY(!outcome.deleted);
    QVERIFY(outcome.changed);
    QCOMPARE(outcome.problems, QStringList{failurePrefix(action, path) +
                                           QStringLiteral("it changed while it was scanned") +
                                           failureSuffix(action)});
    QVERIFY(readFile(path) == now);
    // With the seeded copy it stays the only entry; otherwise the quarantine must stay empty.
    QCOMPARE(quarantineEntries(), newBytesUnderDigest
                                      ? QStringList{QString::fromLatin1(digestOf(judged))}
                                      : QStringList());
}

void TestQuarantine::detectedFileBehindLinkedFolder_data()
{
    QTest::addColumn<MalwareAction>("action");
    for (const MalwareAction action : AllActions)
        QTest::newRow(qPrintable(actionName(action))) << action;
}

void TestQuarantine::detectedFileBehindLinkedFolder()
{
    QFETCH(MalwareAction, action);

    const QByteArray content = "MZ behind a link";
    QVERIFY(QDir().mkpath(drive(QStringLiteral("real"))));
    const QString realPath = drive(QStringLiteral("real/a.exe"));
    QVERIFY(writeFile(realPath, content));
    QVERIFY(QFile::link(drive(QStringLiteral("real")), drive(QStringLiteral("linked"))));
    // The identity is right; only the way to the file goes through a link.
    const std::optional<platform::FileIdentity> identity = identifyFile(native(realPath));
    QVERIFY(identity);
    const QString linkedPath = drive(QStringLiteral("linked/a.exe"));

    const ActionOutcome outcome =
        actOnDetectedFile(native(linkedPath), *identity, digestOf(content), action);

    QVERIFY(!outcome.copied);
    QVERIFY(!outcome.deleted);
    QCOMPARE(outcome.problems,
             QStringList{failurePrefix(action, linkedPath) +
                         QStringLiteral("a folder on its path is a symbolic link") +
                         failureSuffix(action)});
    // The real file is untouched whichever action was asked for.
    QVERIFY(readFile(realPath) == content);
    QCOMPARE(quarantineEntries(), QStringList());
}

void TestQuarantine::unusableDigestText_data()
{
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<MalwareAction>("action");
    QTest::addColumn<bool>("deleted");

    QTest::newRow("empty, copy") << QByteArray() << MalwareAction::Copy << false;
    QTest::newRow("empty, move") << QByteArray() << MalwareAction::Move << false;
    // Hex of MD5 length but lower case, unlike digestOf's output.
    QTest::newRow("lower-case, copy")
        << QByteArray("d41d8cd98f00b204e9800998ecf8427e") << MalwareAction::Copy << false;
    // Slashes and .. in the name; the last check confirms nothing appeared outside the quarantine
    // folder.
    QTest::newRow("climbs out of the folder, move")
        << QByteArray("../outside/escaped") << MalwareAction::Move << false;
    // Deleting needs no digest name.
    QTest::newRow("empty, delete") << QByteArray() << MalwareAction::Delete << true;
}

void TestQuarantine::unusableDigestText()
{
    QFETCH(QByteArray, digest);
    QFETCH(MalwareAction, action);
    QFETCH(bool, deleted);

    const QString path = drive(QStringLiteral("a.exe"));
    QVERIFY(writeFile(path, "MZ"));
    const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
    QVERIFY(identity);

    const ActionOutcome outcome = actOnDetectedFile(native(path), *identity, digest, action);

    QVERIFY(!outcome.copied);
    QCOMPARE(outcome.deleted, deleted);
    QCOMPARE(entryExists(path), !deleted);
    // Exactly one problem line, unless the row expects the delete to succeed.
    QCOMPARE(outcome.problems.size(), deleted ? 0 : 1);
    if (!deleted)
        QVERIFY(outcome.problems.first().startsWith(failurePrefix(action, path)));
    QCOMPARE(quarantineEntries(), QStringList());
    QVERIFY(!entryExists(m_root + QStringLiteral("/outside/escaped")));
}

// The three ways the copy is made to fail partway through.
enum class CopyFault
{
    ReadError,
    FileSizeLimit,
    FullFilesystem
};
// Lets CopyFault be a data column.
Q_DECLARE_METATYPE(CopyFault)

void TestQuarantine::failedCopyKeepsOriginal_data()
{
    QTest::addColumn<CopyFault>("fault");
    QTest::newRow("read error") << CopyFault::ReadError;
    QTest::newRow("file size limit") << CopyFault::FileSizeLimit;
    QTest::newRow("full filesystem") << CopyFault::FullFilesystem;
}

void TestQuarantine::failedCopyKeepsOriginal()
{
    QFETCH(CopyFault, fault);

    // Several times what the limits below allow, so the copy fails midway
    // and leaves a partial file to be cleaned up.
    const QByteArray content = QByteArray("MZ") + QByteArray(512 * 1024, 'x');
    QString path = drive(QStringLiteral("big.exe"));
    QVERIFY(writeFile(path, content));
    // Kept open so the kernel keeps the same /proc inode for the whole case.
    QFile pinned;
    if (fault == CopyFault::ReadError) {
        // Reading a process's memory from address 0 fails with EIO.
        path = QStringLiteral("/proc/%1/mem").arg(::getpid());
        pinned.setFileName(path);
        // Unbuffered, so the open file does no reading of its own.
        QVERIFY(pinned.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    }
    if (fault == CopyFault::FullFilesystem) {
        const QByteArray mountPoint = native(m_root + QStringLiteral("/quarantine"));
        // Mounting needs privilege; without it the row is skipped instead of failing.
        if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("mounting a small tmpfs is not permitted here");
        // Recorded at once so cleanup unmounts even if a later check fails.
        m_mountPoint = mountPoint;
    }
    const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
    QVERIFY(identity);

    ActionOutcome outcome;
    if (fault == CopyFault::FileSizeLimit) {
        struct rlimit previous;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        struct rlimit limited = previous;
        limited.rlim_cur = 100 * 1024;
        // With SIGXFSZ ignored, going over the limit makes the write fail with EFBIG instead of
        // ending the process.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        outcome =
            actOnDetectedFile(native(path), *identity, digestOf(content), MalwareAction::Move);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    } else {
        outcome =
            actOnDetectedFile(native(path), *identity, digestOf(content), MalwareAction::Move);
    }

    QVERIFY(!outcome.copied);
    QVERIFY(!outcome.deleted);
    QCOMPARE(outcome.problems.size(), 1);
    QVERIFY2(outcome.problems.first().startsWith(failurePrefix(MalwareAction::Move, path)),
             qPrintable(outcome.problems.first()));
    QVERIFY(outcome.problems.first().endsWith(failureSuffix(MalwareAction::Move)));
    // The partial copy must not be left behind.
    QCOMPARE(quarantineEntries(), QStringList());
    // The /proc file cannot be read back as file content, so the original's content is not
    // compared for it.
    if (fault != CopyFault::ReadError)
        QVERIFY(readFile(path) == content);
}

void TestQuarantine::failedDeleteKeepsCopy()
{
    // A file that reads well but whose folder refuses every unlink, even to root.
    const QString path = QStringLiteral("/proc/%1/cmdline").arg(::getpid());
    // Kept open so the same /proc inode stays for the whole case.
    QFile pinned(path);
    QVERIFY(pinned.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    const QByteArray content = readFile(path);
    QVERIFY(!content.isEmpty());
    // The digest of the bytes actually read, which the copy has to match.
    const QByteArray digest = digestOf(content);
    const std::optional<platform::FileIdentity> identity = identifyFile(native(path));
    QVERIFY(identity);

    // A move whose copy succeeds but whose unlink fails.
    const ActionOutcome outcome =
        actOnDetectedFile(native(path), *identity, digest, MalwareAction::Move);

    QVERIFY(outcome.copied);
    QVERIFY(!outcome.deleted);
    QCOMPARE(outcome.problems.size(), 1);
    // The problem uses the delete wording, since the copy step worked.
    QVERIFY2(outcome.problems.first().startsWith(failurePrefix(MalwareAction::Delete, path)),
             qPrintable(outcome.problems.first()));
    // The copy stays in quarantine even though the original could not be deleted.
    QCOMPARE(quarantineEntries(), QStringList{QString::fromLatin1(digest)});
    QVERIFY(readFile(QStringLiteral("quarantine/") + QString::fromLatin1(digest)) == content);
}

// Builds a main that creates a QCoreApplication and runs every slot of TestQuarantine.
QTEST_GUILESS_MAIN(TestQuarantine)
#include "tst_quarantine.moc"
