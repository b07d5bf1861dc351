// The user's suite folder of an installed suite: where it is, how it is made
// from the delivered files without touching what the user changed, and how
// paths on a command line keep their meaning when a program moves into it.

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
    void untrustedSuiteFolderIsRefused_data();
    void untrustedSuiteFolderIsRefused();
    void pathsKeepTheirMeaning_data();
    void pathsKeepTheirMeaning();

private:
    QString data() const { return m_tmp->filePath(QStringLiteral("share/ovrel-sentry")); }
    QString suite() const { return m_tmp->filePath(QStringLiteral("home/suite")); }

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

void TestSuiteFolder::userSuiteFolderFollowsXdg_data()
{
    QTest::addColumn<QByteArray>("dataHome");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("XDG_DATA_HOME")
        << QByteArray("/data") << QByteArray("/home/u") << QStringLiteral("/data/ovrel-sentry");
    QTest::newRow("unset") << QByteArray() << QByteArray("/home/u")
                           << QStringLiteral("/home/u/.local/share/ovrel-sentry");
    // A relative XDG_DATA_HOME is invalid and is ignored, as the XDG rules say.
    QTest::newRow("relative") << QByteArray("data") << QByteArray("/home/u")
                              << QStringLiteral("/home/u/.local/share/ovrel-sentry");
    QTest::newRow("no home") << QByteArray() << QByteArray() << QString();
}

void TestSuiteFolder::userSuiteFolderFollowsXdg()
{
    QFETCH(QByteArray, dataHome);
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);
    const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
    const QByteArray oldHome = qgetenv("HOME");
    dataHome.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", dataHome);
    home.isNull() ? qunsetenv("HOME") : qputenv("HOME", home);
    const QString folder = platform::userSuiteFolder();
    qputenv("XDG_DATA_HOME", oldDataHome);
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
