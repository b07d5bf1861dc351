// Copying between descriptors, and a file put in place whole or not at all:
// the old target survives every failure and a kill before the commit.

#include "platform/io.h"
#include "testsupport/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::AtomicFile;
using platform::Placement;

// Tests platform::AtomicFile and the copy and read helpers in a fresh temporary folder for each
// test. init opens that folder as an O_PATH descriptor, and AtomicFile::create takes it with a
// target name and a temporary prefix. A test then calls write, and commit with a Placement and an
// optional sync function, and the folder's listing afterwards shows which file survived. Faults
// come from outside: a file size limit makes a write fail with EFBIG, and a sync function that
// sets EIO makes the flush fail. copyAll and readFull are checked on plain files, on a folder and
// on a pipe.
Q_DECLARE_METATYPE(platform::Placement)

namespace {

// The failure a commit row injects; each row pairs it with the errno the commit must report.
enum class Fault
{
    None,
    Write, // the file system takes only part of the data
    Sync   // the data cannot be flushed to disk
};

// Turns a Qt path into the byte form the POSIX calls here take, using Qt's local file-name
// encoding.
QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

using testsupport::writeFile;

QByteArray readFile(const QString& path)
{
    return testsupport::readAll(path);
}

// Lists names sorted by name, with hidden and system entries included so a leftover dot-prefixed
// temporary shows up; '.' and '..' are left out, so an empty folder gives an empty list.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

/// Limits the size of any file this process writes; a write past it fails
/// with EFBIG instead of raising SIGXFSZ. Put back when it goes.
class FileSizeLimit
{
public:
    // SIGXFSZ is ignored before the soft limit is lowered, so a write past the limit returns an
    // error instead of killing the test. Only rlim_cur changes; if setrlimit refuses, for example
    // for a value above the hard limit, m_set stays false and isSet lets the test stop there.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_signal = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Puts back the saved limit and the previous SIGXFSZ handler, whether or not the limit was
    // set.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::signal(SIGXFSZ, m_signal);
    }
    bool isSet() const { return m_set; }

private:
    struct rlimit m_saved = {};
    sighandler_t m_signal = SIG_DFL;
    bool m_set = false;
};

} // namespace

class TestIo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void commit_data();
    void commit();
    void killBeforeCommitLeavesTheOldFile();
    void temporaryLivesBesideTheTarget();
    void pathThatNamesNoEntryIsRefused_data();
    void pathThatNamesNoEntryIsRefused();
    void copyAll_data();
    void copyAll();
    void copyStopsWhenAPieceIsRefused();
    void copyReportsAReadError();
    void readFullStopsOnlyAtTheEnd();

private:
    QString path(const QString& name) const { return m_work->path() + QLatin1Char('/') + name; }

    std::unique_ptr<QTemporaryDir> m_work;
    // The O_PATH descriptor of m_work's folder that AtomicFile::create is given; cleanup closes it
    // before the folder is removed.
    platform::Descriptor m_folder;
};

void TestIo::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    // O_PATH opens the folder only as a place in which to name entries; the test never reads it or
    // syncs it through this descriptor.
    m_folder.reset(::open(native(m_work->path()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(m_folder.valid());
}

void TestIo::cleanup()
{
    // Closes the folder descriptor before QTemporaryDir removes the folder.
    m_folder.reset();
    m_work.reset();
}

void TestIo::commit_data()
{
    QTest::addColumn<Placement>("how");
    QTest::addColumn<QByteArray>("before"); // the target's content; null for none
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("error"); // errno of a commit that fails; 0 when it succeeds

    const QByteArray old("old content");
    const QByteArray none;
    // Without a fault, only NoReplace over an existing target fails, with EEXIST. A failed write
    // or sync must leave the old target, or no file at all when there was none.
    QTest::newRow("replace, no target") << Placement::Replace << none << Fault::None << 0;
    QTest::newRow("replace, existing target") << Placement::Replace << old << Fault::None << 0;
    QTest::newRow("no-replace, no target") << Placement::NoReplace << none << Fault::None << 0;
    QTest::newRow("no-replace, existing target")
        << Placement::NoReplace << old << Fault::None << EEXIST;
    // 3000 bytes against a 1000-byte limit: the write stops part way and reports EFBIG.
    QTest::newRow("replace, write fails") << Placement::Replace << old << Fault::Write << EFBIG;
    QTest::newRow("no-replace, write fails, no target")
        << Placement::NoReplace << none << Fault::Write << EFBIG;
    QTest::newRow("replace, sync fails") << Placement::Replace << old << Fault::Sync << EIO;
}

// Whatever happens, the folder ends with the old target or the new one and
// no temporary, and the data is flushed before the rename can show it.
void TestIo::commit()
{
    QFETCH(Placement, how);
    QFETCH(QByteArray, before);
    QFETCH(Fault, fault);
    QFETCH(int, error);

    const QString target = path(QStringLiteral("target"));
    if (!before.isNull())
        QVERIFY(writeFile(target, before));
    // 3000 bytes, three times the 1000-byte limit of the Write fault, so that write cannot fit.
    const QByteArray content(3000, 'n');
    int syncs = 0;
    QByteArray targetWhenSynced;
    {
        AtomicFile file;
        QVERIFY(file.create(m_folder.get(), "target", ".target.tmp-"));
        bool written = false;
        if (fault == Fault::Write) {
            // The limit lasts only for this write, so it is gone before commit runs and before the
            // checks read any file.
            const FileSizeLimit limit(1000);
            QVERIFY(limit.isSet());
            written = file.write(content.constData(), size_t(content.size()));
        } else {
            written = file.write(content.constData(), size_t(content.size()));
        }
        int result = 0;
        if (!written) {
            // A failed write leaves its errno for the row's check, and no commit is tried.
            result = errno;
        } else {
            // Counts its calls and records the target as it is at sync time, so the test can tell
            // that the flush came before the rename made the new data visible.
            const platform::SyncFunction sync = [&](int fd) {
                ++syncs;
                targetWhenSynced = readFile(target);
                if (fault == Fault::Sync) {
                    errno = EIO;
                    return false;
                }
                return ::fsync(fd) == 0;
            };
            // Starts at -1 so that a success which never writes folderError fails the comparison
            // with 0.
            int folderError = -1;
            if (file.commit(how, &folderError, sync))
                QCOMPARE(folderError, 0);
            else
                result = errno;
            // One sync on success and on failure alike, and at that moment the target still reads
            // as its old content, or as empty when there was none.
            QCOMPARE(syncs, 1);
            QCOMPARE(targetWhenSynced, before.isNull() ? QByteArray() : before);
        }
        QCOMPARE(result, error);
        // Only a successful commit clears the temporary's name; after a failure the name is still
        // held, and the listing below shows that destroying the AtomicFile removed the file.
        QCOMPARE(file.temporaryName().isEmpty(), error == 0);
    }
    // Read after the AtomicFile is destroyed at the closing brace, so a temporary still present by
    // then would be listed.
    const QStringList left = entries(m_work->path());
    if (error == 0) {
        QCOMPARE(left, QStringList{QStringLiteral("target")});
        QCOMPARE(readFile(target), content);
    } else if (before.isNull()) {
        QCOMPARE(left, QStringList());
    } else {
        QCOMPARE(left, QStringList{QStringLiteral("target")});
        QCOMPARE(readFile(target), before);
    }
}

// No destructor runs in a process killed while writing: the temporary stays
// under its prefix, for its owner's tidying, and the target is untouched.
void TestIo::killBeforeCommitLeavesTheOldFile()
{
    const QString target = path(QStringLiteral("target"));
    QVERIFY(writeFile(target, "old content"));
    // The child must end by a signal: SIGKILL runs no destructor or handler, so the temporary
    // stays exactly as a crash would leave it.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        AtomicFile file;
        const QByteArray content(100000, 'n');
        // _exit ends the child without running the test framework inherited from the parent; exit
        // code 1 or 2 makes the parent's WIFSIGNALED check fail.
        if (!file.create(m_folder.get(), "target", ".target.tmp-") ||
            !file.write(content.constData(), size_t(content.size())))
            ::_exit(1);
        ::raise(SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(readFile(target), QByteArray("old content"));
    const QStringList left = entries(m_work->path());
    // Sorted by name, the dot-prefixed temporary comes before target, since '.' sorts before 't'.
    QCOMPARE(left.size(), 2);
    QVERIFY(left.at(0).startsWith(QLatin1String(".target.tmp-")));
    QCOMPARE(left.at(1), QStringLiteral("target"));
}

void TestIo::temporaryLivesBesideTheTarget()
{
    QVERIFY(QDir(m_work->path()).mkdir(QStringLiteral("sub")));
    const QString target = path(QStringLiteral("sub/target"));
    AtomicFile file;
    // Created from a path rather than a folder descriptor, with mode 0640; the temporary must land
    // in sub, the target's own folder.
    QVERIFY(file.create(native(target), ".target.tmp-", 0640));
    QVERIFY(file.temporaryName().startsWith(".target.tmp-"));
    QCOMPARE(entries(path(QStringLiteral("sub"))),
             QStringList{QFile::decodeName(file.temporaryName())});
    struct stat st;
    QCOMPARE(::fstat(file.fd(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    // 0137 is every permission bit outside 0640 (0777 & ~0640), so none of those bits may be set;
    // a umask can only clear more.
    QCOMPARE(st.st_mode & 0137, 0u); // never more than asked for
    QVERIFY(file.write("new", 3));
    int folderError = -1;
    QVERIFY(file.commit(Placement::NoReplace, &folderError));
    QCOMPARE(folderError, 0);
    // After commit the descriptor is given up and fd() reads -1.
    QCOMPARE(file.fd(), -1);
    QCOMPARE(entries(path(QStringLiteral("sub"))), QStringList{QStringLiteral("target")});
    QCOMPARE(readFile(target), QByteArray("new"));
}

void TestIo::pathThatNamesNoEntryIsRefused_data()
{
    QTest::addColumn<QByteArray>("path");
    // The last component of each row names no entry; create must fail with EINVAL and hold no
    // descriptor.
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("closing slash") << QByteArray("sub/");
    QTest::newRow("dot") << QByteArray("sub/.");
    QTest::newRow("dot-dot") << QByteArray("..");
    // The explicit length of 7 keeps the NUL and the 'b' after it inside the array; without it the
    // literal would end at 'a'.
    QTest::newRow("NUL byte") << QByteArray("sub/a\0b", 7);
}

void TestIo::pathThatNamesNoEntryIsRefused()
{
    QFETCH(QByteArray, path);
    AtomicFile file;
    QVERIFY(!file.create(path, ".tmp-"));
    QCOMPARE(errno, EINVAL);
    QCOMPARE(file.fd(), -1);
}

void TestIo::copyAll_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("offset"); // where the source is read from
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("one byte") << 1 << 0;
    // 3 × 262,144 + 7 = 786,439 bytes: three times 256 KiB plus seven.
    QTest::newRow("several pieces") << 256 * 1024 * 3 + 7 << 0;
    // The source is read from position 1234 of 5000, so only the 3766 bytes after the file
    // position may be copied.
    QTest::newRow("from the source's offset") << 5000 << 1234;
}

void TestIo::copyAll()
{
    QFETCH(int, size);
    QFETCH(int, offset);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 251);
    QVERIFY(writeFile(path(QStringLiteral("source")), bytes));
    platform::Descriptor source(
        ::open(native(path(QStringLiteral("source"))).constData(), O_RDONLY | O_CLOEXEC));
    platform::Descriptor target(::open(native(path(QStringLiteral("target"))).constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    QVERIFY(source.valid() && target.valid());
    // copyAll must start at the source's current position, not at 0.
    QCOMPARE(::lseek(source.get(), offset, SEEK_SET), off_t(offset));
    QByteArray seen;
    // The callback is shown every piece, and the pieces it collects must be exactly what reached
    // the target.
    QVERIFY(platform::copyAll(source.get(), target.get(), [&](const char* data, size_t n) {
        seen.append(data, qsizetype(n));
        return true;
    }));
    QCOMPARE(seen, bytes.mid(offset));
    QCOMPARE(readFile(path(QStringLiteral("target"))), bytes.mid(offset));
}

void TestIo::copyStopsWhenAPieceIsRefused()
{
    QVERIFY(writeFile(path(QStringLiteral("source")), QByteArray(300 * 1024, 'x')));
    platform::Descriptor source(
        ::open(native(path(QStringLiteral("source"))).constData(), O_RDONLY | O_CLOEXEC));
    platform::Descriptor target(::open(native(path(QStringLiteral("target"))).constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    int pieces = 0;
    // The callback refuses the first piece and sets its own errno. copyAll must stop at once and
    // keep that errno, and the refused piece is never written, so the target stays empty.
    QVERIFY(!platform::copyAll(source.get(), target.get(), [&](const char*, size_t) {
        ++pieces;
        errno = ECANCELED;
        return false;
    }));
    QCOMPARE(errno, ECANCELED);
    QCOMPARE(pieces, 1);
    QCOMPARE(QFileInfo(path(QStringLiteral("target"))).size(), 0);
}

void TestIo::copyReportsAReadError()
{
    // A folder opened for reading: read() on it fails with EISDIR, and copyAll must pass that on.
    platform::Descriptor source(
        ::open(native(m_work->path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::Descriptor target(::open(native(path(QStringLiteral("target"))).constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    QVERIFY(!platform::copyAll(source.get(), target.get()));
    QCOMPARE(errno, EISDIR);
}

void TestIo::readFullStopsOnlyAtTheEnd()
{
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    platform::Descriptor reading(ends[0]);
    platform::Descriptor writing(ends[1]);
    // Two writes: a pipe gives them back in two reads.
    QCOMPARE(::write(writing.get(), "abcd", 4), ssize_t(4));
    QCOMPARE(::write(writing.get(), "efg", 3), ssize_t(3));
    // Closing the write end gives the reader end of file; without this, the last readFull would
    // block waiting for more data.
    writing.reset();
    char buffer[16] = {};
    // Six bytes span both writes, so readFull must read again after the first read returns 4.
    QCOMPARE(platform::readFull(reading.get(), buffer, 6), ssize_t(6));
    QCOMPARE(QByteArray(buffer, 6), QByteArray("abcdef"));
    // Only one byte is left, so end of file ends the read short: it returns 1 rather than waiting
    // for 16.
    QCOMPARE(platform::readFull(reading.get(), buffer, sizeof buffer), ssize_t(1));
    QCOMPARE(platform::readFull(reading.get(), buffer, sizeof buffer), ssize_t(0));
}

QTEST_GUILESS_MAIN(TestIo)
#include "tst_io.moc"
