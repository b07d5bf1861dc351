// The user's suite folder of an installed suite: where it is (and the
// settings and cache folders beside it), how it is made from the delivered
// files without touching what the user changed, how the settings of an
// earlier version move out of it, when a system settings file is trusted,
// and how paths on a command line keep their meaning when a program moves
// into it.

#include "platform/suitefolder.h"
#include "testsupport/testfiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::readAll;
using testsupport::setModeAndOwner;
using testsupport::writeFile;

class TestSuiteFolder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void userSuiteFolderFollowsXdg_data();
    void userSuiteFolderFollowsXdg();
    void newFolderGetsEverything();
    void userChangesStay();
    void killedCopyLeftoversGo();
    void somethingInTheWayIsReported();
    void upgradeReplacesWhatTheUserKept();
    void upgradeKnowsEarlierDeliveries();
    void settingsGoToTheirOwnFolder();
    void oldSettingsMoveOnce();
    void oldSettingsMoveAcrossFileSystems();
    void untrustedSystemFileIsNotRead_data();
    void untrustedSystemFileIsNotRead();
    void untrustedSuiteFolderIsRefused_data();
    void untrustedSuiteFolderIsRefused();
    void pathsKeepTheirMeaning_data();
    void pathsKeepTheirMeaning();

private:
    QString data() const { return m_tmp->filePath(QStringLiteral("share/ovrel-sentry")); }
    QString suite() const { return m_tmp->filePath(QStringLiteral("home/suite")); }
    QString config() const { return m_tmp->filePath(QStringLiteral("home/config")); }

    std::unique_ptr<QTemporaryDir> m_tmp;
};

void TestSuiteFolder::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    // The delivered files, as an install lays them out.
    QVERIFY(writeFile(data() + QStringLiteral("/EXTSARC.DAT"), ".exe.com"));
    QVERIFY(writeFile(data() + QStringLiteral("/packer.db"), "UPX0\n"));
    QVERIFY(writeFile(data() + QStringLiteral("/settings.ini"), ";ServerBaseUrl=\n"));
    QVERIFY(writeFile(data() + QStringLiteral("/images/interface.bmp"), "BM picture"));
}

// The suite folder, the settings folder and the cache folder, each from its
// own variable.
void TestSuiteFolder::userSuiteFolderFollowsXdg_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected");
    const struct
    {
        const char* variable;
        const char* underHome;
    } places[] = {{"XDG_DATA_HOME", "/.local/share"},
                  {"XDG_CONFIG_HOME", "/.config"},
                  {"XDG_CACHE_HOME", "/.cache"}};
    for (const auto& place : places) {
        const QByteArray variable(place.variable);
        const QString inHome = QStringLiteral("/home/u") + QLatin1String(place.underHome) +
                               QStringLiteral("/ovrel-sentry");
        QTest::addRow("%s", place.variable)
            << variable << QByteArray("/data") << QByteArray("/home/u")
            << QStringLiteral("/data/ovrel-sentry");
        QTest::addRow("%s unset", place.variable)
            << variable << QByteArray() << QByteArray("/home/u") << inHome;
        // A relative one is invalid and is ignored, as the XDG rules say.
        QTest::addRow("%s relative", place.variable)
            << variable << QByteArray("data") << QByteArray("/home/u") << inHome;
        QTest::addRow("%s and no home", place.variable)
            << variable << QByteArray() << QByteArray() << QString();
    }
}

void TestSuiteFolder::userSuiteFolderFollowsXdg()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);
    const QByteArray oldValue = qgetenv(variable.constData());
    const QByteArray oldHome = qgetenv("HOME");
    value.isNull() ? qunsetenv(variable.constData()) : qputenv(variable.constData(), value);
    home.isNull() ? qunsetenv("HOME") : qputenv("HOME", home);
    const QString folder = variable == "XDG_DATA_HOME"     ? platform::userSuiteFolder()
                           : variable == "XDG_CONFIG_HOME" ? platform::userConfigFolder()
                                                           : platform::userCacheFolder();
    qputenv(variable.constData(), oldValue);
    qputenv("HOME", oldHome);
    QCOMPARE(folder, expected);
}

void TestSuiteFolder::newFolderGetsEverything()
{
    QString error;
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error), qPrintable(error));
    for (const char* file : {"EXTSARC.DAT", "packer.db", "settings.ini", "images/interface.bmp"}) {
        const QString name = QString::fromLatin1(file);
        QCOMPARE(readAll(QDir(suite()).filePath(name)), readAll(QDir(data()).filePath(name)));
        QCOMPARE(QFileInfo(QDir(suite()).filePath(name)).permissions() & 0x0077,
                 QFileDevice::Permissions());
    }
    for (const QString& folder : platform::workingFolders())
        QVERIFY2(QFileInfo(QDir(suite()).filePath(folder)).isDir(), qPrintable(folder));
    QCOMPARE(QFileInfo(suite()).permissions() & 0x0077, QFileDevice::Permissions());
    QVERIFY(platform::isSuiteFolder(suite()));
    // No temporary copy is left behind.
    QCOMPARE(QDir(suite()).entryList({QStringLiteral(".part-*")}, QDir::Files | QDir::Hidden),
             QStringList());
}

// A start killed while it copied a file left its temporary copy: the next
// start removes it, but not one that a start under way is writing.
void TestSuiteFolder::killedCopyLeftoversGo()
{
    QString error;
    QVERIFY(platform::prepareSuiteFolder(suite(), data(), &error));
    const QDir dir(suite());
    const QString old = dir.filePath(QStringLiteral(".part-Ab12Cd"));
    const QString fresh = dir.filePath(QStringLiteral(".part-Ef34Gh"));
    QVERIFY(writeFile(old, "half"));
    QVERIFY(writeFile(fresh, "half"));
    QFile file(old);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                             QFileDevice::FileModificationTime));
    file.close();
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(old));
    QVERIFY(QFileInfo::exists(fresh));
}

void TestSuiteFolder::userChangesStay()
{
    QString error;
    QVERIFY(platform::prepareSuiteFolder(suite(), data(), &error));
    const QDir dir(suite());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("settings.ini")), "ServerBaseUrl=https://x/\n"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("EXTSARC.DAT")), ".exe.com.scr"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("Exclusions")), "/proc\n"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("quarantine/44D8")), "held"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("logs/scan.log")), "found"));
    QVERIFY(QFile::remove(dir.filePath(QStringLiteral("packer.db"))));
    QVERIFY(QDir(dir.filePath(QStringLiteral("images"))).removeRecursively());

    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error), qPrintable(error));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("settings.ini"))),
             QByteArray("ServerBaseUrl=https://x/\n"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("EXTSARC.DAT"))), QByteArray(".exe.com.scr"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("Exclusions"))), QByteArray("/proc\n"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("quarantine/44D8"))), QByteArray("held"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("logs/scan.log"))), QByteArray("found"));
    // What went missing comes back.
    QCOMPARE(readAll(dir.filePath(QStringLiteral("packer.db"))), QByteArray("UPX0\n"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("images/interface.bmp"))),
             QByteArray("BM picture"));
}

void TestSuiteFolder::somethingInTheWayIsReported()
{
    // A file where the suite folder or a working folder belongs.
    QVERIFY(writeFile(suite(), "not a folder"));
    QString error;
    QVERIFY(!platform::prepareSuiteFolder(suite(), data(), &error));
    QVERIFY2(error.contains(suite()), qPrintable(error));

    QVERIFY(QFile::remove(suite()));
    QVERIFY(writeFile(suite() + QStringLiteral("/quarantine"), "not a folder"));
    error.clear();
    QVERIFY(!platform::prepareSuiteFolder(suite(), data(), &error));
    QVERIFY2(error.contains(QStringLiteral("quarantine")), qPrintable(error));
}

// A newer delivery reaches every copy the user left as it was delivered; a
// copy the user changed stays, and the user is told once per delivery.
void TestSuiteFolder::upgradeReplacesWhatTheUserKept()
{
    QString error;
    QStringList notes;
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error, &notes), qPrintable(error));
    QCOMPARE(notes, QStringList());
    const QDir dir(suite());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("EXTSARC.DAT")), ".exe.com.scr"));
    // A file of a suite folder made before copies were listed: whether the
    // user changed it cannot be told.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("old.dat")), "old"));

    // The next version delivers a new packer rule, a new extension list and
    // a file that an older version had copied already.
    QVERIFY(writeFile(data() + QStringLiteral("/packer.db"), "UPX0\nMPRESS\n"));
    QVERIFY(writeFile(data() + QStringLiteral("/EXTSARC.DAT"), ".exe.com.dll"));
    QVERIFY(writeFile(data() + QStringLiteral("/images/interface.bmp"), "BM new picture"));
    QVERIFY(writeFile(data() + QStringLiteral("/old.dat"), "new"));
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error, &notes), qPrintable(error));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("packer.db"))), QByteArray("UPX0\nMPRESS\n"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("images/interface.bmp"))),
             QByteArray("BM new picture"));
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("packer.db"))).permissions() & 0x0077,
             QFileDevice::Permissions());
    QCOMPARE(readAll(dir.filePath(QStringLiteral("EXTSARC.DAT"))), QByteArray(".exe.com.scr"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("old.dat"))), QByteArray("old"));
    QCOMPARE(notes.size(), 2);
    QVERIFY2(notes.at(0).contains(dir.filePath(QStringLiteral("EXTSARC.DAT"))) &&
                 notes.at(0).contains(data() + QStringLiteral("/EXTSARC.DAT")),
             qPrintable(notes.at(0)));
    QVERIFY2(notes.at(1).contains(dir.filePath(QStringLiteral("old.dat"))),
             qPrintable(notes.at(1)));
    QCOMPARE(QDir(suite()).entryList({QStringLiteral(".part-*")}, QDir::Files | QDir::Hidden),
             QStringList());

    // Said once: the next start is quiet while the delivery stays the same.
    notes.clear();
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error, &notes), qPrintable(error));
    QCOMPARE(notes, QStringList());
    QCOMPARE(readAll(dir.filePath(QStringLiteral("EXTSARC.DAT"))), QByteArray(".exe.com.scr"));

    // Set back to what was delivered, it follows the deliveries again.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("EXTSARC.DAT")), ".exe.com.dll"));
    QVERIFY(platform::prepareSuiteFolder(suite(), data(), &error, &notes));
    QVERIFY(writeFile(data() + QStringLiteral("/EXTSARC.DAT"), ".exe"));
    QVERIFY(platform::prepareSuiteFolder(suite(), data(), &error, &notes));
    QCOMPARE(notes, QStringList());
    QCOMPARE(readAll(dir.filePath(QStringLiteral("EXTSARC.DAT"))), QByteArray(".exe"));
}

// A suite folder from before copies were listed: a file still as an
// earlier version delivered it holds nothing of the user's and follows the
// upgrade; one like no delivery stays.
void TestSuiteFolder::upgradeKnowsEarlierDeliveries()
{
    const QString earlier = QFINDTESTDATA("data/AVSupport-earlier.dat");
    QVERIFY(!earlier.isEmpty());
    const QDir dir(suite());
    QVERIFY(QDir().mkpath(suite()));
    QVERIFY(QFile::copy(earlier, dir.filePath(QStringLiteral("AVSupport.dat"))));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("packer.db")), "UPX0\nMINE\n"));
    QVERIFY(
        writeFile(data() + QStringLiteral("/AVSupport.dat"), "Product|product --scan [path]\r\n"));

    QString error;
    QStringList notes;
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error, &notes), qPrintable(error));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("AVSupport.dat"))),
             QByteArray("Product|product --scan [path]\r\n"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("packer.db"))), QByteArray("UPX0\nMINE\n"));
    QCOMPARE(notes.size(), 1);
    QVERIFY2(notes.at(0).contains(dir.filePath(QStringLiteral("packer.db"))),
             qPrintable(notes.at(0)));
}

// Installed, the delivered settings.ini goes to the settings folder and is
// brought up to date there as in the suite folder.
void TestSuiteFolder::settingsGoToTheirOwnFolder()
{
    QString error;
    QStringList notes;
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error, &notes, config()),
             qPrintable(error));
    const QString settings = config() + QStringLiteral("/settings.ini");
    QCOMPARE(readAll(settings), QByteArray(";ServerBaseUrl=\n"));
    QVERIFY(!QFileInfo::exists(suite() + QStringLiteral("/settings.ini")));
    QVERIFY(platform::isSuiteFolder(suite()));
    QCOMPARE(QFileInfo(config()).permissions() & 0x0077, QFileDevice::Permissions());
    QCOMPARE(QFileInfo(settings).permissions() & 0x0077, QFileDevice::Permissions());

    // Left as delivered, it follows a newer delivery.
    QVERIFY(writeFile(data() + QStringLiteral("/settings.ini"), ";ServerBaseUrl=\n;CaFile=\n"));
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error, &notes, config()),
             qPrintable(error));
    QCOMPARE(readAll(settings), QByteArray(";ServerBaseUrl=\n;CaFile=\n"));
    QCOMPARE(notes, QStringList());

    // Changed by the user, it stays, and the note names where it is.
    QVERIFY(writeFile(settings, "[General]\nServerBaseUrl=https://mine/\n"));
    QVERIFY(writeFile(data() + QStringLiteral("/settings.ini"), ";ServerBaseUrl=\n;AllFiles=1\n"));
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error, &notes, config()),
             qPrintable(error));
    QCOMPARE(readAll(settings), QByteArray("[General]\nServerBaseUrl=https://mine/\n"));
    QCOMPARE(notes.size(), 1);
    QVERIFY2(notes.at(0).startsWith(settings + QLatin1Char(' ')), qPrintable(notes.at(0)));
    QVERIFY(!QFileInfo::exists(suite() + QStringLiteral("/settings.ini")));
}

// The settings.ini of an earlier version, in the suite folder, moves to the
// settings folder once, with a line; from then on the start is quiet. One
// left beside a newer one is not read, and the user is told.
void TestSuiteFolder::oldSettingsMoveOnce()
{
    QString error;
    QVERIFY(platform::prepareSuiteFolder(suite(), data(), &error));
    const QString old = suite() + QStringLiteral("/settings.ini");
    const QString moved = config() + QStringLiteral("/settings.ini");
    QVERIFY(writeFile(old, "[General]\nServerBaseUrl=https://mine/\n"));
    QVERIFY(QDir().mkpath(config()));

    QStringList notes;
    QVERIFY2(platform::moveOldSettingsFile(suite(), config(), &notes, &error), qPrintable(error));
    QCOMPARE(notes, QStringList{QStringLiteral("Moved %1 to %2.").arg(old, moved)});
    QCOMPARE(readAll(moved), QByteArray("[General]\nServerBaseUrl=https://mine/\n"));
    QVERIFY(!QFileInfo::exists(old));
    // The changed file stays what the user made it, and no delivered one is
    // put in the suite folder again.
    notes.clear();
    QVERIFY(platform::moveOldSettingsFile(suite(), config(), &notes, &error));
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error, &notes, config()),
             qPrintable(error));
    QCOMPARE(readAll(moved), QByteArray("[General]\nServerBaseUrl=https://mine/\n"));
    QVERIFY(!QFileInfo::exists(old));
    // Changed since the delivery it came from: nothing new to say.
    QCOMPARE(notes, QStringList());

    notes.clear();
    QVERIFY(writeFile(old, "[General]\nServerBaseUrl=https://older/\n"));
    QVERIFY(platform::moveOldSettingsFile(suite(), config(), &notes, &error));
    QCOMPARE(notes.size(), 1);
    QVERIFY2(notes.at(0).startsWith(old + QStringLiteral(" is no longer read")) &&
                 notes.at(0).contains(moved),
             qPrintable(notes.at(0)));
    QCOMPARE(readAll(moved), QByteArray("[General]\nServerBaseUrl=https://mine/\n"));
    QCOMPARE(readAll(old), QByteArray("[General]\nServerBaseUrl=https://older/\n"));

    // A link the user made moves as a link.
    QVERIFY(QFile::remove(old) && QFile::remove(moved));
    const QString own = m_tmp->filePath(QStringLiteral("dotfiles/sentry.ini"));
    QVERIFY(writeFile(own, "[General]\nAllFiles=1\n"));
    QVERIFY(QFile::link(own, old));
    QVERIFY(platform::moveOldSettingsFile(suite(), config(), &notes, &error));
    QCOMPARE(QFileInfo(moved).symLinkTarget(), own);
}

// With the settings folder on another file system, the file is copied,
// synced and put in place, then the old one goes.
void TestSuiteFolder::oldSettingsMoveAcrossFileSystems()
{
    // The build tree and the shared memory folder, which is memory (tmpfs)
    // wherever systemd mounts it.
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/settings-XXXXXX"));
    if (!elsewhere.isValid())
        QSKIP("/dev/shm cannot be written here");
    m_tmp = std::make_unique<QTemporaryDir>(
        testsupport::diskTemporaryTemplate(QStringLiteral("suite")));
    QVERIFY(m_tmp->isValid());
    QVERIFY(writeFile(data() + QStringLiteral("/EXTSARC.DAT"), ".exe.com"));
    QVERIFY(writeFile(data() + QStringLiteral("/settings.ini"), ";ServerBaseUrl=\n"));
    struct stat a;
    struct stat b;
    QCOMPARE(::stat(QFile::encodeName(m_tmp->path()).constData(), &a), 0);
    QCOMPARE(::stat(QFile::encodeName(elsewhere.path()).constData(), &b), 0);
    if (a.st_dev == b.st_dev)
        QSKIP("the build tree and /dev/shm are on one file system");
    QString error;
    QVERIFY(platform::prepareSuiteFolder(suite(), data(), &error));
    const QString old = suite() + QStringLiteral("/settings.ini");
    QVERIFY(writeFile(old, "[General]\nServerBaseUrl=https://mine/\n"));
    QStringList notes;
    QVERIFY2(platform::moveOldSettingsFile(suite(), elsewhere.path(), &notes, &error),
             qPrintable(error));
    const QString moved = elsewhere.filePath(QStringLiteral("settings.ini"));
    QCOMPARE(notes, QStringList{QStringLiteral("Moved %1 to %2.").arg(old, moved)});
    QCOMPARE(readAll(moved), QByteArray("[General]\nServerBaseUrl=https://mine/\n"));
    QCOMPARE(QFileInfo(moved).permissions() & 0x0077, QFileDevice::Permissions());
    QVERIFY(!QFileInfo::exists(old));
    QCOMPARE(
        QDir(elsewhere.path()).entryList({QStringLiteral(".part-*")}, QDir::Files | QDir::Hidden),
        QStringList());
}

// The system settings file is read only when root (or the user running the
// program) owns it and its folder and nobody else may change either.
void TestSuiteFolder::untrustedSystemFileIsNotRead_data()
{
    QTest::addColumn<QString>("entry"); // "folder", "file" or "link" (the file is a link)
    QTest::addColumn<int>("mode");      // -1: as made
    QTest::addColumn<int>("owner");     // -1: the user's own
    QTest::addColumn<QString>("problem");
    QTest::newRow("as made") << QStringLiteral("file") << -1 << -1 << QString();
    QTest::newRow("read by all") << QStringLiteral("file") << 0644 << -1 << QString();
    QTest::newRow("file writable by its group")
        << QStringLiteral("file") << 0664 << -1 << QStringLiteral("chmod go-w");
    QTest::newRow("folder writable by others")
        << QStringLiteral("folder") << 0757 << -1 << QStringLiteral("chmod go-w");
    QTest::newRow("file of another user")
        << QStringLiteral("file") << -1 << 65534 << QStringLiteral("belongs to user 65534");
    QTest::newRow("folder of another user")
        << QStringLiteral("folder") << -1 << 65534 << QStringLiteral("belongs to user 65534");
    QTest::newRow("a link to a file writable by others")
        << QStringLiteral("link") << 0666 << -1 << QStringLiteral("chmod go-w");
    QTest::newRow("a link to a file of another user")
        << QStringLiteral("link") << -1 << 65534 << QStringLiteral("belongs to user 65534");
    QTest::newRow("a link to a good file") << QStringLiteral("link") << 0644 << -1 << QString();
    QTest::newRow("a FIFO") << QStringLiteral("fifo") << -1 << -1
                            << QStringLiteral("is no regular file");
}

void TestSuiteFolder::untrustedSystemFileIsNotRead()
{
    QFETCH(QString, entry);
    QFETCH(int, mode);
    QFETCH(int, owner);
    QFETCH(QString, problem);
    if (owner >= 0 && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    const QString folder = m_tmp->filePath(QStringLiteral("etc/ovrel-sentry"));
    const QString file = folder + QStringLiteral("/settings.ini");
    const QString target = m_tmp->filePath(QStringLiteral("elsewhere/settings.ini"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(setModeAndOwner(folder, 0755, -1));
    if (entry == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0644), 0);
    } else if (entry == QLatin1String("link")) {
        QVERIFY(writeFile(target, "[General]\n"));
        QVERIFY(QFile::link(target, file));
    } else {
        QVERIFY(writeFile(file, "[General]\n"));
    }
    const QString changed = entry == QLatin1String("folder") ? folder
                            : entry == QLatin1String("link") ? target
                                                             : file;
    QVERIFY(setModeAndOwner(changed, mode, owner));

    const std::optional<QString> found = platform::untrustedSystemFileProblem(file);
    if (problem.isEmpty()) {
        QVERIFY2(!found, qPrintable(found.value_or(QString())));
        return;
    }
    QVERIFY(found);
    QVERIFY2(found->contains(problem), qPrintable(*found));
    QVERIFY2(found->startsWith(changed == target ? file : changed), qPrintable(*found));
}

void TestSuiteFolder::untrustedSuiteFolderIsRefused_data()
{
    QTest::addColumn<QString>("entry"); // in the suite folder; empty: the folder itself
    QTest::addColumn<int>("mode");      // -1: as made
    QTest::addColumn<int>("owner");     // -1: the user's own
    QTest::addColumn<QString>("problem");
    QTest::newRow("as prepared") << QString() << -1 << -1 << QString();
    QTest::newRow("read by all") << QStringLiteral("settings.ini") << 0644 << -1 << QString();
    QTest::newRow("settings.ini writable by its group")
        << QStringLiteral("settings.ini") << 0664 << -1 << QStringLiteral("chmod go-w");
    QTest::newRow("plugins writable by others")
        << QStringLiteral("plugins") << 0757 << -1 << QStringLiteral("chmod go-w");
    QTest::newRow("command lines writable by others")
        << QStringLiteral("plugins/commandline.dat") << 0646 << -1 << QStringLiteral("chmod go-w");
    QTest::newRow("quarantine writable by its group")
        << QStringLiteral("quarantine") << 0770 << -1 << QStringLiteral("chmod go-w");
    QTest::newRow("records writable by others")
        << QStringLiteral("quarantine/.records") << 0602 << -1 << QStringLiteral("chmod go-w");
    QTest::newRow("suite folder writable by its group")
        << QString() << 0770 << -1 << QStringLiteral("chmod go-w");
    QTest::newRow("suite folder of another user")
        << QString() << -1 << 65534 << QStringLiteral("belongs to user 65534");
    QTest::newRow("records of another user") << QStringLiteral("quarantine/.records") << -1 << 65534
                                             << QStringLiteral("belongs to user 65534");
}

void TestSuiteFolder::untrustedSuiteFolderIsRefused()
{
    QFETCH(QString, entry);
    QFETCH(int, mode);
    QFETCH(int, owner);
    QFETCH(QString, problem);
    if (owner >= 0 && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    QString error;
    QVERIFY2(platform::prepareSuiteFolder(suite(), data(), &error), qPrintable(error));
    const QDir dir(suite());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("plugins/commandline.dat")), "/bin/true\n"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("quarantine/.records")), ""));
    const QString path = entry.isEmpty() ? suite() : dir.filePath(entry);
    QVERIFY(setModeAndOwner(path, mode, owner));

    const std::optional<QString> found = platform::suiteFolderTrustProblem(suite());
    if (problem.isEmpty()) {
        QVERIFY2(!found, qPrintable(found.value_or(QString())));
        return;
    }
    QVERIFY(found);
    QVERIFY2(found->startsWith(path + QLatin1Char(' ')), qPrintable(*found));
    QVERIFY2(found->contains(problem), qPrintable(*found));
    // What to fix names the path.
    QVERIFY2(found->endsWith(QLatin1Char(' ') + path), qPrintable(*found));
}

void TestSuiteFolder::pathsKeepTheirMeaning_data()
{
    // Arguments are separated by "|"; the paths options are --scan and --log.
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<bool>("plainValuesArePaths");
    QTest::addColumn<QString>("expected");
    QTest::newRow("option and value")
        << QStringLiteral("scanner|--scan|Downloads|--log|../scan.log") << false
        << QStringLiteral("scanner|--scan|/start/Downloads|--log|/scan.log");
    QTest::newRow("option=value") << QStringLiteral("scanner|--scan=./a b|--log=/var/x") << false
                                  << QStringLiteral("scanner|--scan=/start/a b|--log=/var/x");
    QTest::newRow("drive text and other options stay")
        << QStringLiteral("scanner|--scan|c:|--exclude-dir|build|--move") << false
        << QStringLiteral("scanner|--scan|c:|--exclude-dir|build|--move");
    QTest::newRow("plain values") << QStringLiteral("target") << true
                                  << QStringLiteral("/start/target");
    QTest::newRow("after --") << QStringLiteral("--|-odd") << true
                              << QStringLiteral("--|/start/-odd");
    QTest::newRow("plain values left alone")
        << QStringLiteral("scanner|target") << false << QStringLiteral("scanner|target");
}

void TestSuiteFolder::pathsKeepTheirMeaning()
{
    QFETCH(QString, arguments);
    QFETCH(bool, plainValuesArePaths);
    QFETCH(QString, expected);
    QCOMPARE(platform::absolutePathArguments(arguments.split(QLatin1Char('|')),
                                             {QStringLiteral("scan"), QStringLiteral("log")},
                                             plainValuesArePaths, QStringLiteral("/start")),
             expected.split(QLatin1Char('|')));
}

QTEST_GUILESS_MAIN(TestSuiteFolder)
#include "tst_suitefolder.moc"
