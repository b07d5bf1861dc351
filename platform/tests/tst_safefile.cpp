// Reaching folders and regular files without following symbolic links, by the
// kernel's resolution and by the component walk alike.

#include "platform/safefile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Tests platform::openFolderNoSymlinks, openRegularFile, ListingStatus, ListingOpener and
// syncFolder against a fixture built in a fresh temporary folder for every test. Each resolution
// case runs under both FolderResolution values listed in Resolutions, and most rows also run with
// the path made absolute through a %root% marker. A successful open is compared with stat() or
// lstat() by inode and device, and a refusal by its errno and, for openRegularFile, by its reason
// text. The listing classes are given paths in an order that leaves a folder and comes back to it,
// and must agree with the one-shot functions on every path.
Q_DECLARE_METATYPE(platform::FolderResolution)

using platform::FolderResolution;

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // Returns false unless every byte was written.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Every resolution row is added once for each entry here, so the kernel's resolution and the
// component walk meet the same cases.
const struct
{
    const char* name;
    FolderResolution how;
} Resolutions[] = {{"kernel", FolderResolution::Kernel}, {"walk", FolderResolution::ComponentWalk}};

} // namespace

class TestSafeFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void folderResolutionRefusesLinks_data();
    void folderResolutionRefusesLinks();
    void opensOnlyRegularFilesWithoutLinks_data();
    void opensOnlyRegularFilesWithoutLinks();
    void openedFileIsReadable();
    void listingStatusIsThatOfLstat();
    void listingOpenerOpensWhatOpenRegularFileOpens();
    void listingOpenerNeverFollowsAFolderSwappedForALink();
    void folderSyncedThroughItsPathDescriptor();

private:
    /// Paths of the fixture in the order of a listing that leaves a folder
    /// and comes back: files of every kind, a linked folder, a missing one.
    static QStringList listingPaths()
    {
        // drive/gone does not exist, drive/linked is a link to real, and drive/real/file.exe comes
        // again after other folders, so the listing returns to a folder it has left.
        return {
            QStringLiteral("drive/real/file.exe"),     QStringLiteral("drive/real/link.exe"),
            QStringLiteral("drive/real/dangling.exe"), QStringLiteral("drive/real/pipe.exe"),
            QStringLiteral("drive/real/sub"),          QStringLiteral("drive/real/sub/deep.exe"),
            QStringLiteral("drive/real/missing.exe"),  QStringLiteral("drive/linked/file.exe"),
            QStringLiteral("drive/gone/file.exe"),     QStringLiteral("drive/real/file.exe"),
            QStringLiteral("drive/rootlink/tmp"),
        };
    }

    std::unique_ptr<QTemporaryDir> m_work;
    // Canonical path of the temporary folder; init also makes it the current directory, so
    // relative rows resolve inside the fixture.
    QString m_root;
    // The current directory from before init, put back by cleanup.
    QString m_previousDir;
};

void TestSafeFile::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    // A link in the temporary folder's own path would make every case a
    // refusal, so the cases work below its resolved path.
    m_root = QDir(m_work->path()).canonicalPath();
    m_previousDir = QDir::currentPath();
    // Relative rows and the fixture calls below resolve from here.
    QVERIFY(QDir::setCurrent(m_root));

    QVERIFY(QDir().mkpath(QStringLiteral("drive/real/sub")));
    QVERIFY(writeFile(QStringLiteral("drive/real/file.exe"), "MZ"));
    QVERIFY(writeFile(QStringLiteral("drive/real/sub/deep.exe"), "MZ deep"));
    // linked is a relative link to the real folder beside it, rootlink points at /, link.exe at a
    // file and dangling.exe at nothing, and pipe.exe is a FIFO, so each kind of entry that the
    // cases refuse is present.
    QVERIFY(QFile::link(QStringLiteral("real"), QStringLiteral("drive/linked")));
    QVERIFY(QFile::link(QStringLiteral("/"), QStringLiteral("drive/rootlink")));
    QVERIFY(QFile::link(QStringLiteral("file.exe"), QStringLiteral("drive/real/link.exe")));
    QVERIFY(QFile::link(QStringLiteral("nowhere"), QStringLiteral("drive/real/dangling.exe")));
    QCOMPARE(::mkfifo("drive/real/pipe.exe", 0600), 0);
}

void TestSafeFile::cleanup()
{
    // Leaves the folder before it is removed, so the current directory no longer points into it.
    QDir::setCurrent(m_previousDir);
    m_work.reset();
}

void TestSafeFile::folderResolutionRefusesLinks_data()
{
    QTest::addColumn<FolderResolution>("how");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("sameAs");
    QTest::addColumn<int>("error");

    const struct
    {
        const char* name;
        QString path;
        QString sameAs;
        int error;
    } cases[] = {
        {"plain folder", QStringLiteral("drive/real"), QStringLiteral("drive/real"), 0},
        {"plain nested folder", QStringLiteral("drive/real/sub"), QStringLiteral("drive/real/sub"),
         0},
        {"dot-dot through real folders", QStringLiteral("drive/real/sub/../sub"),
         QStringLiteral("drive/real/sub"), 0},
        {"link as last component", QStringLiteral("drive/linked"), QString(), ELOOP},
        {"link in the middle", QStringLiteral("drive/linked/sub"), QString(), ELOOP},
        {"link to the root", QStringLiteral("drive/rootlink/tmp"), QString(), ELOOP},
        {"missing folder", QStringLiteral("drive/missing"), QString(), ENOENT},
        {"file, not a folder", QStringLiteral("drive/real/file.exe"), QString(), ENOTDIR},
    };
    // Each case runs absolute and relative under both resolutions: 8 cases × 2 × 2 = 32 rows.
    // %root% is replaced when the row runs, with the m_root that init sets.
    for (const auto& r : Resolutions) {
        for (const auto& c : cases) {
            QTest::addRow("%s, absolute, %s", r.name, c.name)
                << r.how << QStringLiteral("%root%/") + c.path << c.sameAs << c.error;
            QTest::addRow("%s, relative, %s", r.name, c.name)
                << r.how << c.path << c.sameAs << c.error;
        }
    }
}

void TestSafeFile::folderResolutionRefusesLinks()
{
    QFETCH(FolderResolution, how);
    QFETCH(QString, path);
    QFETCH(QString, sameAs);
    QFETCH(int, error);
    path.replace(QStringLiteral("%root%"), m_root);

    // Cleared so that a failure which leaves errno alone is not matched against a leftover value.
    errno = 0;
    const platform::Descriptor fd(platform::openFolderNoSymlinks(native(path), how));
    const int openError = errno;
    if (!fd.valid()) {
        QCOMPARE(openError, error);
        return;
    }
    // A row that expected a refusal fails here if the open succeeded.
    QCOMPARE(error, 0);
    struct stat opened;
    struct stat expected;
    QCOMPARE(::fstat(fd.get(), &opened), 0);
    QCOMPARE(::stat(native(sameAs).constData(), &expected), 0);
    // The same inode and device mean the descriptor reaches the very folder that sameAs names,
    // also through sub/../sub.
    QCOMPARE(opened.st_ino, expected.st_ino);
    QCOMPARE(opened.st_dev, expected.st_dev);
}

void TestSafeFile::opensOnlyRegularFilesWithoutLinks_data()
{
    QTest::addColumn<FolderResolution>("how");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("notRegular");
    QTest::addColumn<QString>("why");

    const QString notRegular = QStringLiteral("it is not a regular file");
    const QString linkOnPath = QStringLiteral("a folder on its path is a symbolic link");
    const QString namesNoFile = QStringLiteral("the path does not name a file");
    // A link as the last component is not followed: it is reported as a file that is not regular,
    // with error 0. A link in the folder part is refused with ELOOP. A missing file and a file
    // used as a folder carry the system's message, and paths whose last part names no file give
    // EINVAL.
    const struct
    {
        const char* name;
        QString path;
        int error;
        bool notRegular;
        QString why;
    } cases[] = {
        {"regular file", QStringLiteral("drive/real/file.exe"), 0, false, QString()},
        {"regular file two folders down", QStringLiteral("drive/real/sub/deep.exe"), 0, false,
         QString()},
        {"through dot-dot", QStringLiteral("drive/real/sub/../file.exe"), 0, false, QString()},
        {"link to a file", QStringLiteral("drive/real/link.exe"), 0, true, notRegular},
        {"dangling link", QStringLiteral("drive/real/dangling.exe"), 0, true, notRegular},
        {"behind a linked folder", QStringLiteral("drive/linked/file.exe"), ELOOP, false,
         linkOnPath},
        {"behind a link to the root", QStringLiteral("drive/rootlink/etc/hostname"), ELOOP, false,
         linkOnPath},
        {"fifo", QStringLiteral("drive/real/pipe.exe"), 0, true, notRegular},
        {"folder", QStringLiteral("drive/real/sub"), 0, true, notRegular},
        {"device", QStringLiteral("/dev/null"), 0, true, notRegular},
        {"missing", QStringLiteral("drive/real/missing.exe"), ENOENT, false,
         QStringLiteral("No such file or directory")},
        {"file as a folder", QStringLiteral("drive/real/file.exe/x"), ENOTDIR, false,
         QStringLiteral("Not a directory")},
        {"closing slash", QStringLiteral("drive/real/"), EINVAL, false, namesNoFile},
        {"dot-dot as name", QStringLiteral("drive/real/sub/.."), EINVAL, false, namesNoFile},
        {"empty", QString(), EINVAL, false, namesNoFile},
    };
    for (const auto& r : Resolutions) {
        for (const auto& c : cases) {
            QTest::addRow("%s, %s", r.name, c.name)
                << r.how << c.path << c.error << c.notRegular << c.why;
            // The empty path and paths that are already absolute get no %root% row, since a prefix
            // would change what they name.
            if (!c.path.isEmpty() && !c.path.startsWith(QLatin1Char('/'))) {
                QTest::addRow("%s, absolute, %s", r.name, c.name)
                    << r.how << QStringLiteral("%root%/") + c.path << c.error << c.notRegular
                    << c.why;
            }
        }
    }
}

void TestSafeFile::opensOnlyRegularFilesWithoutLinks()
{
    QFETCH(FolderResolution, how);
    QFETCH(QString, path);
    QFETCH(int, error);
    QFETCH(bool, notRegular);
    QFETCH(QString, why);
    path.replace(QStringLiteral("%root%"), m_root);

    const platform::OpenedFile file = platform::openRegularFile(native(path), how);

    QCOMPARE(file.why, why);
    QCOMPARE(file.error, error);
    QCOMPARE(file.notRegular, notRegular);
    // A file counts as open exactly when no reason is given.
    QCOMPARE(file.isOpen(), why.isEmpty());
    if (file.isOpen()) {
        struct stat st;
        QCOMPARE(::stat(native(path).constData(), &st), 0);
        // The identity must match stat() of the same path, and the descriptor must be read-only.
        QCOMPARE(file.identity, platform::identityOf(st));
        QCOMPARE(::fcntl(file.fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    }
}

void TestSafeFile::openedFileIsReadable()
{
    // Unlike an O_PATH descriptor, the one given reads the content.
    const QByteArray content = QByteArray("MZ") + QByteArray(100000, 'q');
    QVERIFY(writeFile(QStringLiteral("drive/real/big.exe"), content));
    for (const auto& r : Resolutions) {
        const platform::OpenedFile file = platform::openRegularFile("drive/real/big.exe", r.how);
        QVERIFY2(file.isOpen(), qPrintable(file.why));
        // One byte longer than the content, so any extra data from the descriptor would show in
        // the comparison.
        QByteArray read(content.size() + 1, '\0');
        qsizetype total = 0;
        ssize_t got = 0;
        // Reads until read() returns 0 at end of file or -1, each call going on from total.
        while ((got = ::read(file.fd.get(), read.data() + total, size_t(read.size() - total))) > 0)
            total += got;
        read.truncate(total);
        QVERIFY(read == content);
    }
}

// A status taken beside the folder of the last path is the status lstat()
// gives, whether the next path stays in that folder or not, goes through a
// linked folder, names a link, or names nothing.
void TestSafeFile::listingStatusIsThatOfLstat()
{
    // One ListingStatus serves every path, so its answer must not depend on the previous path's
    // folder; the extra rows add a link, the root and an absolute folder.
    const QStringList paths = listingPaths() + QStringList{
                                                   QStringLiteral("drive/linked"),
                                                   QStringLiteral("/"),
                                                   QStringLiteral("/tmp"),
                                               };
    platform::ListingStatus status;
    for (const QString& shown : paths) {
        const QByteArray path = shown.startsWith(QLatin1Char('/'))
                                    ? QFile::encodeName(shown)
                                    : QFile::encodeName(m_root + QLatin1Char('/') + shown);
        struct stat expected;
        struct stat got;
        // Where lstat() fails, status.lstat must fail too, and that row ends there.
        const bool exists = ::lstat(path.constData(), &expected) == 0;
        QCOMPARE(status.lstat(path, &got), exists);
        if (!exists)
            continue;
        QVERIFY2(got.st_ino == expected.st_ino && got.st_dev == expected.st_dev &&
                     got.st_mode == expected.st_mode,
                 qPrintable(shown));
    }
}

// In the order of a listing, folder changes included: the same file, or the
// same refusal and reason, as a fresh openRegularFile() of the whole path.
void TestSafeFile::listingOpenerOpensWhatOpenRegularFileOpens()
{
    const QStringList paths =
        listingPaths() + QStringList{QStringLiteral("drive/linked/sub/deep.exe"),
                                     QStringLiteral("drive/real/"),
                                     QStringLiteral("drive/real/..")};
    // One opener for every path, checked each time against openRegularFile of the same absolute
    // path with its default resolution.
    platform::ListingOpener opener;
    for (const QString& shown : paths) {
        const QByteArray path = QFile::encodeName(m_root + QLatin1Char('/') + shown);
        const platform::OpenedFile expected = platform::openRegularFile(path);
        const platform::OpenedFile got = opener.open(path);
        // Both must agree on being open, on errno, on the not-regular flag and on the reason text,
        // and an open file must also have the same identity.
        QVERIFY2(got.isOpen() == expected.isOpen() && got.error == expected.error &&
                     got.notRegular == expected.notRegular && got.why == expected.why,
                 qPrintable(shown + QStringLiteral(": ") + got.why));
        if (expected.isOpen())
            QVERIFY2(got.identity == expected.identity, qPrintable(shown));
    }
}

// Once a folder is open its files are opened there: a link put in its place
// afterwards leads nowhere, whatever it points at.
void TestSafeFile::listingOpenerNeverFollowsAFolderSwappedForALink()
{
    QVERIFY(QDir().mkpath(QStringLiteral("outside")));
    QVERIFY(writeFile(QStringLiteral("outside/secret.exe"), "secret"));
    const QByteArray folder = QFile::encodeName(m_root + QStringLiteral("/drive/real"));
    platform::ListingOpener opener;
    // Opening a file here makes the opener hold drive/real.
    QVERIFY(opener.open(folder + "/file.exe").isOpen());

    // The folder moves to drive/moved, and a link named drive/real that points to outside takes
    // its path.
    QVERIFY(QDir(m_root).rename(QStringLiteral("drive/real"), QStringLiteral("drive/moved")));
    QVERIFY(QFile::link(m_root + QStringLiteral("/outside"), QStringLiteral("drive/real")));
    const platform::OpenedFile secret = opener.open(folder + "/secret.exe");
    QVERIFY(!secret.isOpen());
    // ENOENT rather than the secret: the lookup is made in the folder held from before the swap,
    // and that folder has no secret.exe.
    QCOMPARE(secret.error, ENOENT);
    // What the folder reached holds is still what is read there; a folder
    // reached afresh through the link is refused.
    QVERIFY(opener.open(folder + "/file.exe").isOpen());
    QCOMPARE(opener.open(folder + "/sub/deep.exe").error, ELOOP);
}

// The descriptor that reaches a folder without links (O_PATH) cannot be
// synced itself; the folder's entries are flushed all the same.
void TestSafeFile::folderSyncedThroughItsPathDescriptor()
{
    const platform::Descriptor folder(
        platform::openFolderNoSymlinks(native(m_root), FolderResolution::Kernel));
    QVERIFY(folder.valid());
    QCOMPARE(::fsync(folder.get()), -1); // what a plain sync of it gives
    QCOMPARE(errno, EBADF);
    // syncFolder must flush the O_PATH folder all the same and succeed on an ordinary read-only
    // folder descriptor, but fail on -1.
    QVERIFY(platform::syncFolder(folder.get()));
    const platform::Descriptor readable(
        ::open(native(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(platform::syncFolder(readable.get()));
    QVERIFY(!platform::syncFolder(-1));
}

QTEST_GUILESS_MAIN(TestSafeFile)
#include "tst_safefile.moc"
