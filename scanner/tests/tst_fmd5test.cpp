// The scanner's main window on the offscreen platform: its controls, the scan
// spine against a real server and the real command interpreter, Cancel and
// the reset timer.

#include "platform/messagebox.h"
#include "scanner/basmd5.h"
#include "scanner/fmd5test.h"
#include "platform/modmisc.h"
#include "scanner/tests/testserver.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QRadioButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <unistd.h>

Q_DECLARE_METATYPE(platform::MessageAnswer)

namespace {

// The server path part of a digest: its first character, "/", characters 2 to 5.
QByteArray bucketOf(const QByteArray& digest)
{
    return digest.left(1) + '/' + digest.mid(1, 4);
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

} // namespace

class TestFMD5Test : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void startupDeletesWorkingFiles();

    void inventoryWritesDigestList();
    void pluginCommandLines();
    void unreachableServerStopsTheScan_data();
    void unreachableServerStopsTheScan();
    void missingExtensionFileStopsTheScan();
    void serverSetting_data();
    void serverSetting();
    void cancelAndTimer();
    void cancelWhileIdleThenScan();
    void clickDuringScanIsIgnored();

    void lookups_data();
    void lookups();
    void actions_data();
    void actions();
    void serverFailureDuringWalk();
    void cancelDuringWhitelistWait();
    void headlessScan();
    void fileChangedAfterInventory();
    void trayEvents_data();
    void trayEvents();
    void trayMenu();
    void logAndAbout();
    void listingFailureStopsTheScan();
    void exitDuringScan_data();
    void exitDuringScan();

private:
    QString workFile(const QString& name) const { return m_work->filePath(name); }
    void writeSettings(const QString& baseUrl);
    std::unique_ptr<FMD5Test> makeWindow();

    QString m_startDir;
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<QTemporaryDir> m_drive;
    std::unique_ptr<TestServer> m_server;
    QList<platform::MessageRequest> m_messages;
};

void TestFMD5Test::initTestCase()
{
    m_startDir = QDir::currentPath();
    QVERIFY(!qEnvironmentVariableIsEmpty("OVREL_SUITE_DIR"));
}

void TestFMD5Test::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    m_drive = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<TestServer>();
    m_messages.clear();
    platform::setMessageBoxHandler([this](const platform::MessageRequest& r) {
        m_messages.append(r);
        return platform::MessageAnswer::Ok;
    });
    const QString suite = qEnvironmentVariable("OVREL_SUITE_DIR");
    QVERIFY(QFile::link(suite + QStringLiteral("/batchrun"), workFile(QStringLiteral("batchrun"))));
    QDir(m_work->path()).mkpath(QStringLiteral("images"));
    QVERIFY(QFile::copy(suite + QStringLiteral("/images/interface.bmp"),
                        workFile(QStringLiteral("images/interface.bmp"))));
    QDir(m_work->path()).mkpath(QStringLiteral("quarantine"));
    writeFile(workFile(QStringLiteral("EXTSARC.DAT")), ".exe.com.dll\r\n");
    writeSettings(m_server->baseUrl());
    QVERIFY(QDir::setCurrent(m_work->path()));
    m_server->setBody("blacklist/0/0000", "\n");
}

void TestFMD5Test::cleanup()
{
    QDir::setCurrent(m_startDir);
    platform::setMessageBoxHandler({});
    m_server.reset();
}

void TestFMD5Test::writeSettings(const QString& baseUrl)
{
    QSettings s(workFile(QStringLiteral("settings.ini")), QSettings::IniFormat);
    s.setValue(QStringLiteral("ServerBaseUrl"), baseUrl);
    s.setValue(QStringLiteral("FetchTimeoutMs"), 3000);
    s.setValue(QStringLiteral("Drives/t"), m_drive->path());
}

std::unique_ptr<FMD5Test> TestFMD5Test::makeWindow()
{
    auto window = std::make_unique<FMD5Test>();
    QString error;
    if (!window->load(&error))
        qWarning("load failed: %s", qPrintable(error));
    window->selectDrive(QStringLiteral("t:"));
    return window;
}

void TestFMD5Test::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("Label1") << "Label1"
                            << "" << QRect(8, 80, 481, 17);
    QTest::newRow("Label2") << "Label2"
                            << "" << QRect(8, 96, 481, 57);
    QTest::newRow("Frame1") << "Frame1"
                            << "Scanning Options" << QRect(16, 200, 393, 137);
    QTest::newRow("IW_Mode") << "IW_Mode"
                             << "Ignore Whitelist" << QRect(8, 24, 161, 17);
    QTest::newRow("PCS_Mode") << "PCS_Mode"
                              << "Parental Control Scanning" << QRect(176, 24, 201, 17);
    QTest::newRow("API_Mode") << "API_Mode"
                              << "API Heuristics" << QRect(8, 48, 145, 17);
    QTest::newRow("DEP_Mode") << "DEP_Mode"
                              << "Detect Executable Packers" << QRect(176, 48, 201, 17);
    QTest::newRow("PS_Mode") << "PS_Mode"
                             << "Legacy Port Scan" << QRect(8, 72, 145, 17);
    QTest::newRow("SCIP_Mode") << "SCIP_Mode"
                               << "Scan Common Install Paths" << QRect(176, 72, 209, 17);
    QTest::newRow("Label3") << "Label3"
                            << "When Malware Is Detected" << QRect(8, 96, 377, 17);
    QTest::newRow("MA_Copy") << "MA_Copy"
                             << "Copy To Quarantine" << QRect(8, 112, 153, 17);
    QTest::newRow("MA_Move") << "MA_Move"
                             << "Move To Quarantine" << QRect(160, 112, 153, 17);
    QTest::newRow("MA_Del") << "MA_Del"
                            << "Delete" << QRect(312, 112, 73, 17);
    QTest::newRow("RTB1") << "RTB1"
                          << "" << QRect(8, 360, 481, 153);
    QTest::newRow("ProgressBar1") << "ProgressBar1"
                                  << "" << QRect(8, 520, 481, 17);
    QTest::newRow("Command1") << "Command1"
                              << "Scan" << QRect(424, 193, 65, 17);
    QTest::newRow("Command2") << "Command2"
                              << "Cancel" << QRect(424, 220, 65, 17);
    QTest::newRow("Command4") << "Command4"
                              << "Log" << QRect(424, 247, 65, 17);
    QTest::newRow("Label5") << "Label5"
                            << "Plugins" << QRect(424, 274, 65, 17);
    QTest::newRow("Label6") << "Label6"
                            << "About" << QRect(424, 301, 65, 17);
    QTest::newRow("Command3") << "Command3"
                              << "Exit" << QRect(424, 328, 65, 17);
}

void TestFMD5Test::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QRect, geometry);
    auto window = makeWindow();
    QWidget* w = window->findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(w->font().family(), QStringLiteral("Courier New"));
    if (auto* label = qobject_cast<QLabel*>(w))
        QCOMPARE(label->text(), caption);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        QCOMPARE(button->text(), caption);
    else if (auto* box = qobject_cast<QGroupBox*>(w))
        QCOMPARE(box->title(), caption);
    if (auto* check = qobject_cast<QCheckBox*>(w))
        QVERIFY(!check->isChecked());
    if (auto* option = qobject_cast<QRadioButton*>(w))
        QCOMPARE(option->isChecked(), name == QLatin1String("MA_Copy"));
    if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
    }

    QCOMPARE(window->size(), QSize(495, 544));
    QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(window->isVisible());
    QVERIFY(!window->findChild<QWidget*>(QStringLiteral("Text1"))->isVisible());
    auto* drive = window->findChild<QComboBox*>(QStringLiteral("Drive1"));
    QCOMPARE(drive->currentText().left(2), QStringLiteral("t:"));
}

void TestFMD5Test::startupDeletesWorkingFiles()
{
    for (const char* name : {"map.bat", "map2.bat", "drivelist.map", "c_drive.fin", "keep.txt"})
        writeFile(workFile(QLatin1String(name)), "x");
    auto window = makeWindow();
    for (const char* name : {"map.bat", "map2.bat", "drivelist.map", "c_drive.fin"})
        QVERIFY2(!QFile::exists(workFile(QLatin1String(name))), name);
    QVERIFY(QFile::exists(workFile(QStringLiteral("keep.txt"))));
}

void TestFMD5Test::inventoryWritesDigestList()
{
    const QString d = m_drive->path();
    writeFile(d + QStringLiteral("/a.exe"), "alpha");
    writeFile(d + QStringLiteral("/sub/b.dll"), "beta");
    writeFile(d + QStringLiteral("/sub/.hidden.com"), "hidden");
    writeFile(d + QStringLiteral("/empty.exe"), "");
    writeFile(d + QStringLiteral("/c.EXE"), "upper");
    writeFile(d + QStringLiteral("/notes.txt"), "text");
    QDir(d).mkpath(QStringLiteral("folder.exe"));
    writeFile(workFile(QStringLiteral("md5hash.map")), "stale line\r\n");

    auto window = makeWindow();
    QStringList statuses;
    connect(window.get(), &FMD5Test::statusShown, this, [&](const QString& s) { statuses << s; });
    window->runScan();

    QCOMPARE(window->scanError(), QString());
    QCOMPARE(readAll(workFile(QStringLiteral("map.bat"))),
             QByteArray("dir t:\\*.* /b /a /s >drivelist.map\r\n"));

    // Listing order is the interpreter's; the digest list keeps it.
    QList<QByteArray> expected;
    const QList<QByteArray> listing =
        readAll(workFile(QStringLiteral("drivelist.map"))).split('\n');
    for (QByteArray line : listing) {
        line = line.trimmed();
        const QByteArray content = readAll(QFile::decodeName(line));
        if (line.endsWith("a.exe") || line.endsWith("b.dll") || line.endsWith(".hidden.com"))
            expected << HashMD5(content) + line + "\r\n";
    }
    QCOMPARE(expected.size(), 3);
    QCOMPARE(readAll(workFile(QStringLiteral("md5hash.map"))), expected.join());

    QVERIFY(statuses.size() >= 4);
    QCOMPARE(statuses.first(), QStringLiteral("Initializing..."));
    QCOMPARE(statuses.at(1), QStringLiteral("Connecting To Server..."));
    QVERIFY(statuses.contains(QStringLiteral("Initializing... % 100")));
    QVERIFY(statuses.contains(QStringLiteral("Scanning... % 100")));
    QCOMPARE(m_server->paths().first(), QByteArray("/blacklist/0/0000"));
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().text, QStringLiteral("Scan complete"));
    QCOMPARE(m_messages.first().title, QStringLiteral("Ovrel Sentry Ver. 1072"));
}

void TestFMD5Test::pluginCommandLines()
{
    // A recorder program that writes its arguments, one per line.
    const QString recorder = workFile(QStringLiteral("recorder"));
    writeFile(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\n");
    QFile::setPermissions(recorder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("OUT", workFile(QStringLiteral("args.txt")).toLocal8Bit());
    writeFile(workFile(QStringLiteral("plugins/commandline.dat")),
              recorder.toLocal8Bit() +
                  " /path=[path] \"/log=[path]log file.txt\" [PATH] a;touch pwned1 "
                  "$(touch pwned2) | touch pwned3\r\n\r\n/no/such/program [path]\r\n");

    auto window = makeWindow();
    window->runScan();
    QTRY_VERIFY(QFile::exists(workFile(QStringLiteral("args.txt"))));
    QTRY_VERIFY(readAll(workFile(QStringLiteral("args.txt"))).endsWith("pwned3\n"));
    const QByteArray root = QFile::encodeName(m_drive->path()) + "/";
    const QByteArray args = readAll(workFile(QStringLiteral("args.txt")));
    QCOMPARE(args, "/path=" + root + "\n/log=" + root +
                       "log file.txt\n[PATH]\na;touch\npwned1\n$(touch\n"
                       "pwned2)\n|\ntouch\npwned3\n");
    for (const char* f : {"pwned1", "pwned2", "pwned3"})
        QVERIFY(!QFile::exists(workFile(QLatin1String(f))));

    const QString pane = window->findChild<QTextEdit*>(QStringLiteral("RTB1"))->toPlainText();
    QVERIFY2(pane.contains(QStringLiteral("Plug-in command line 2 was not started")),
             qPrintable(pane));
    QVERIFY2(pane.contains(QStringLiteral("Plug-in command line 3 was not started")),
             qPrintable(pane));
    QVERIFY(pane.contains(QStringLiteral("/no/such/program")));
}

void TestFMD5Test::unreachableServerStopsTheScan_data()
{
    QTest::addColumn<int>("status");     // what the server answers; 0: nothing listens
    QTest::addColumn<QString>("reason"); // part of the message
    QTest::newRow("status 503") << 503 << "503";
    QTest::newRow("status 500") << 500 << "500";
    QTest::newRow("connection refused") << 0 << "refused";
}

void TestFMD5Test::unreachableServerStopsTheScan()
{
    QFETCH(int, status);
    QFETCH(QString, reason);
    QString base = m_server->baseUrl();
    if (status == 0) {
        m_server.reset(); // the port is closed now
        writeSettings(base);
    } else {
        m_server->failWith(status);
    }
    writeFile(m_drive->path() + QStringLiteral("/a.exe"), "alpha");
    auto window = makeWindow();
    window->runScan();
    QCOMPARE(m_messages.size(), 1);
    QVERIFY2(m_messages.first().text.contains(base), qPrintable(m_messages.first().text));
    QVERIFY2(m_messages.first().text.contains(reason), qPrintable(m_messages.first().text));
    QVERIFY(!window->scanError().isEmpty());
    QVERIFY(!QFile::exists(workFile(QStringLiteral("md5hash.map"))));
    QVERIFY(QFile::exists(m_drive->path() + QStringLiteral("/a.exe")));
}

void TestFMD5Test::serverSetting_data()
{
    QTest::addColumn<QString>("value"); // BASE stands for the test server's address
    QTest::addColumn<QString>("message");
    QTest::newRow("missing")
        << ""
        << "The setting ServerBaseUrl is missing from settings.ini ([General] group).";
    QTest::newRow("without closing slash") << "BASE"
                                           << "Scan complete";
    QTest::newRow("with closing slash") << "BASE/"
                                        << "Scan complete";
}

void TestFMD5Test::serverSetting()
{
    QFETCH(QString, value);
    QFETCH(QString, message);
    QString base = m_server->baseUrl();
    base.chop(1);
    writeSettings(value.replace(QStringLiteral("BASE"), base));
    writeFile(m_drive->path() + QStringLiteral("/a.exe"), "alpha");
    auto window = makeWindow();
    window->runScan();
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().text, message);
}

void TestFMD5Test::missingExtensionFileStopsTheScan()
{
    QFile::remove(workFile(QStringLiteral("EXTSARC.DAT")));
    auto window = makeWindow();
    window->runScan();
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(m_messages.first().text.contains(QStringLiteral("EXTSARC.DAT")));
}

void TestFMD5Test::cancelAndTimer()
{
    auto window = makeWindow();
    auto* label1 = window->findChild<QLabel*>(QStringLiteral("Label1"));
    auto* label2 = window->findChild<QLabel*>(QStringLiteral("Label2"));
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("ProgressBar1"));
    label1->setText(QStringLiteral("status"));
    label2->setText(QStringLiteral("file"));
    bar->setValue(40);
    QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Command2")), Qt::LeftButton);
    QCOMPARE(window->cancelFlag(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(window->cancelFlag(), 0, 3000);
    QCOMPARE(label1->text(), QString());
    QCOMPARE(label2->text(), QString());
    QCOMPARE(bar->value(), 0);
    // The timer keeps firing for the rest of the run.
    label1->setText(QStringLiteral("again"));
    QTRY_COMPARE_WITH_TIMEOUT(label1->text(), QString(), 3000);
}

void TestFMD5Test::cancelWhileIdleThenScan()
{
    writeFile(m_drive->path() + QStringLiteral("/a.exe"), "alpha");
    auto window = makeWindow();
    QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Command2")), Qt::LeftButton);
    window->runScan();
    // The preparation ran, the flag stopped the scan silently after it.
    QVERIFY(QFile::exists(workFile(QStringLiteral("map.bat"))));
    QVERIFY(m_messages.isEmpty());
    QVERIFY(!QFile::exists(workFile(QStringLiteral("md5hash.map"))));
}

void TestFMD5Test::clickDuringScanIsIgnored()
{
    writeFile(m_drive->path() + QStringLiteral("/a.exe"), "alpha");
    auto window = makeWindow();
    int nested = 0;
    connect(window.get(), &FMD5Test::statusShown, this, [&](const QString& s) {
        if (s == QStringLiteral("Connecting To Server...")) {
            QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Command1")),
                              Qt::LeftButton);
            ++nested;
        }
    });
    window->runScan();
    QCOMPARE(nested, 1);
    QCOMPARE(m_messages.size(), 1);
}

// Two files whose digests share nothing; the server's lists are set per case.
void TestFMD5Test::lookups_data()
{
    QTest::addColumn<bool>("ignoreWhitelist");
    QTest::addColumn<QByteArray>("whitelist"); // body of the bucket, TAIL = the file's tail
    QTest::addColumn<QByteArray>("blacklist");
    QTest::addColumn<QList<QByteArray>>("paths"); // asked after the probe
    QTest::addColumn<QString>("pane");            // DIGESTPATH = the current line

    const QList<QByteArray> both = {"/whitelist/B", "/blacklist/B"};
    QTest::newRow("miss on both leaves no trace")
        << false << QByteArray("<!DOCTYPE html>") << QByteArray("<!DOCTYPE html>") << both << "";
    QTest::newRow("blacklisted, name and line feed")
        << false << QByteArray("") << QByteArray("0THERXXXXXXXXXXXXXXXXXXXXXXBad\nTAILWorm.Demo\n")
        << both << "DIGESTPATH is infected with Worm.Demo\n\n";
    QTest::newRow("name without line feed")
        << false << QByteArray("") << QByteArray("TAILWorm.Demo") << both
        << "DIGESTPATH is infected with \n";
    QTest::newRow("whitelist hit asks no blacklist")
        << false << QByteArray("xxTAILxx\n") << QByteArray("TAILWorm\n")
        << QList<QByteArray>{"/whitelist/B"} << "";
    QTest::newRow("ignore whitelist asks no whitelist")
        << true << QByteArray("TAIL\n") << QByteArray("TAILWorm\n")
        << QList<QByteArray>{"/blacklist/B"} << "DIGESTPATH is infected with Worm\n\n";
}

void TestFMD5Test::lookups()
{
    QFETCH(bool, ignoreWhitelist);
    QFETCH(QByteArray, whitelist);
    QFETCH(QByteArray, blacklist);
    QFETCH(QList<QByteArray>, paths);
    QFETCH(QString, pane);

    const QByteArray content = "lookup case content";
    writeFile(m_drive->path() + QStringLiteral("/x.exe"), content);
    const QByteArray digest = HashMD5(content);
    const QByteArray bucket = bucketOf(digest);
    const QByteArray tail = digest.mid(5);
    m_server->setBody("whitelist/" + bucket, whitelist.replace("TAIL", tail));
    m_server->setBody("blacklist/" + bucket, blacklist.replace("TAIL", tail));

    auto window = makeWindow();
    window->findChild<QCheckBox*>(QStringLiteral("IW_Mode"))->setChecked(ignoreWhitelist);
    m_server->clearPaths();
    window->runScan();
    QCOMPARE(window->scanError(), QString());

    QList<QByteArray> asked = m_server->paths();
    asked.removeAll("/blacklist/0/0000");
    for (QByteArray& p : paths)
        p.replace("/B", "/" + bucket);
    QCOMPARE(asked, paths);
    const QString line = QString::fromLatin1(digest) + m_drive->path() + QStringLiteral("/x.exe");
    QCOMPARE(window->findChild<QTextEdit*>(QStringLiteral("RTB1"))->toPlainText(),
             QString(pane).replace(QStringLiteral("DIGESTPATH"), line));
    QCOMPARE(m_messages.last().text, QStringLiteral("Scan complete"));
}

void TestFMD5Test::actions_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("quarantined");
    QTest::addColumn<bool>("kept");
    QTest::newRow("copy") << "MA_Copy" << true << true;
    QTest::newRow("move") << "MA_Move" << true << false;
    QTest::newRow("delete") << "MA_Del" << false << false;
}

void TestFMD5Test::actions()
{
    QFETCH(QString, action);
    QFETCH(bool, quarantined);
    QFETCH(bool, kept);

    const QByteArray content = "pretend malware";
    const QByteArray digest = HashMD5(content);
    // Two detected files with the same content leave one quarantine file.
    writeFile(m_drive->path() + QStringLiteral("/a/one.exe"), content);
    writeFile(m_drive->path() + QStringLiteral("/b/two.exe"), content);
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Bad\n");

    auto window = makeWindow();
    window->findChild<QRadioButton*>(action)->setChecked(true);
    window->runScan();
    QCOMPARE(window->findings(), 2);
    const QStringList stored =
        QDir(workFile(QStringLiteral("quarantine"))).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(stored, quarantined ? QStringList{QString::fromLatin1(digest)} : QStringList{});
    if (quarantined)
        QCOMPARE(readAll(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(digest)),
                 content);
    QCOMPARE(QFile::exists(m_drive->path() + QStringLiteral("/a/one.exe")), kept);
    QCOMPARE(QFile::exists(m_drive->path() + QStringLiteral("/b/two.exe")), kept);
}

void TestFMD5Test::serverFailureDuringWalk()
{
    const QByteArray bad = "first file, listed";
    const QByteArray digest = HashMD5(bad);
    writeFile(m_drive->path() + QStringLiteral("/a.exe"), bad);
    writeFile(m_drive->path() + QStringLiteral("/b.exe"), "second file");
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Bad\n");
    auto window = makeWindow();
    window->findChild<QRadioButton*>(QStringLiteral("MA_Copy"))->setChecked(true);
    // The server goes away after the first finding.
    connect(window.get(), &FMD5Test::statusShown, this, [&](const QString&) {
        if (window->findings() == 1)
            m_server->failWith(500);
    });
    window->runScan();
    QVERIFY(!window->scanError().isEmpty());
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(m_messages.first().text.contains(m_server->baseUrl()));
    QVERIFY(m_messages.first().text.contains(QStringLiteral("500")));
    QVERIFY(window->findChild<QTextEdit*>(QStringLiteral("RTB1"))
                ->toPlainText()
                .contains(QStringLiteral("Demo.Bad")));
}

void TestFMD5Test::cancelDuringWhitelistWait()
{
    const QByteArray bad = "found before the cancel";
    const QByteArray digest = HashMD5(bad);
    const QByteArray slow = "the slow one";
    const QByteArray slowDigest = HashMD5(slow);
    writeFile(m_drive->path() + QStringLiteral("/1.exe"), bad);
    writeFile(m_drive->path() + QStringLiteral("/2.exe"), slow);
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Bad\n");
    m_server->setDelay("whitelist/" + bucketOf(slowDigest), 1500);

    auto window = makeWindow();
    auto* label2 = window->findChild<QLabel*>(QStringLiteral("Label2"));
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        if (label2->text().endsWith(QStringLiteral("2.exe")) && window->cancelFlag() == 0)
            QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Command2")),
                              Qt::LeftButton);
    });
    poll.start(20);
    QElapsedTimer clock;
    clock.start();
    window->runScan();
    poll.stop();
    QVERIFY(clock.elapsed() < 1500); // the wait ended on the flag, not on the answer
    QVERIFY(m_messages.isEmpty());   // no "Scan complete"
    QVERIFY(window->findChild<QTextEdit*>(QStringLiteral("RTB1"))
                ->toPlainText()
                .contains(QStringLiteral("Demo.Bad")));
}

void TestFMD5Test::headlessScan()
{
    const QByteArray bad = "headless finding";
    const QByteArray digest = HashMD5(bad);
    writeFile(m_drive->path() + QStringLiteral("/sub/bad.exe"), bad);
    writeFile(m_drive->path() + QStringLiteral("/good.exe"), "clean");
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Headless\n");

    struct Run
    {
        QStringList args;
        int exitCode;
        bool quarantined;
        bool kept;
    };
    const QString folder = m_drive->path();
    const QList<Run> runs = {
        {{QStringLiteral("--scan"), folder, QStringLiteral("--copy")}, 1, true, true},
        {{QStringLiteral("--scan"), QStringLiteral("t:"), QStringLiteral("--delete")},
         1,
         true,
         false},
        {{QStringLiteral("--scan"), folder}, 0, true, false},
        {{QStringLiteral("--scan"), m_drive->filePath(QStringLiteral("missing"))}, 2, true, false},
    };
    for (const Run& run : runs) {
        QProcess scanner;
        scanner.setWorkingDirectory(m_work->path());
        scanner.start(qEnvironmentVariable("OVREL_SUITE_DIR") + QStringLiteral("/scanner"),
                      run.args);
        QVERIFY(scanner.waitForFinished(60000));
        const QByteArray out = scanner.readAllStandardOutput();
        QCOMPARE(scanner.exitCode(), run.exitCode);
        if (run.exitCode == 1)
            QVERIFY2(out.contains("sub/bad.exe is infected with Demo.Headless"), out.constData());
        if (run.exitCode == 2)
            QVERIFY(!scanner.readAllStandardError().isEmpty());
        QCOMPARE(
            QFile::exists(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(digest)),
            run.quarantined);
        QCOMPARE(QFile::exists(m_drive->path() + QStringLiteral("/sub/bad.exe")), run.kept);
    }
}

// The walk looks up what the file holds now: a file rewritten between the
// inventory and its lookup is digested again.
void TestFMD5Test::fileChangedAfterInventory()
{
    const QByteArray bad = "written after the inventory";
    const QByteArray digest = HashMD5(bad);
    const QString path = m_drive->path() + QStringLiteral("/late.exe");
    writeFile(path, "harmless at first");
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Late\n");
    auto window = makeWindow();
    bool rewritten = false;
    connect(window.get(), &FMD5Test::statusShown, this, [&](const QString& s) {
        if (!rewritten && s.startsWith(QStringLiteral("Scanning"))) {
            rewritten = true;
            writeFile(path, bad);
        }
    });
    window->runScan();
    QVERIFY(rewritten);
    QCOMPARE(window->findings(), 1);
    QCOMPARE(readAll(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(digest)), bad);
}

void TestFMD5Test::trayEvents_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<int>("code");
    QTest::newRow("double-click") << 515.0 << 1;
    QTest::newRow("right press") << 516.0 << 2;
    QTest::newRow("rounded to right press") << 515.6 << 2;
    QTest::newRow("right release") << 517.0 << 0;
    QTest::newRow("left press") << 513.0 << 0;
    QTest::newRow("plain move") << 10.0 << 0;
}

void TestFMD5Test::trayEvents()
{
    QFETCH(double, x);
    QFETCH(int, code);
    QCOMPARE(modMisc::Tray_Event(x), code);
}

void TestFMD5Test::trayMenu()
{
    auto window = makeWindow();
    QVERIFY(modMisc::trayPresent());
    QCOMPARE(modMisc::trayTip(), QStringLiteral("Ovrel Sentry Ver. 1072"));
    auto* menu = window->findChild<QMenu*>(QStringLiteral("MnuTray"));
    QVERIFY(!menu);
    QMenu* tray = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("Form5"))
            tray = w->findChild<QMenu*>(QStringLiteral("MnuTray"));
    QVERIFY(tray);
    QVERIFY(!tray->isVisible());

    // A right-button press on the icon opens the menu; a double-click does not.
    auto* icon = qApp->findChild<QSystemTrayIcon*>();
    QVERIFY(icon);
    Q_EMIT icon->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(!tray->isVisible());
    Q_EMIT icon->activated(QSystemTrayIcon::Context);
    QTRY_VERIFY(tray->isVisible());
    tray->hide();

    auto action = [&](const char* name) { return tray->findChild<QAction*>(QLatin1String(name)); };
    action("mnuTrayHide")->trigger();
    QVERIFY(!window->isVisible());
    QVERIFY(modMisc::trayPresent());
    action("mnuTrayShow")->trigger();
    QVERIFY(window->isVisible());

    // Exit from the tray asks first; No keeps the program and its icon.
    platform::setMessageBoxHandler([this](const platform::MessageRequest& r) {
        m_messages.append(r);
        return platform::MessageAnswer::No;
    });
    action("mnuTrayExit")->trigger();
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().text, QStringLiteral("Are you sure you want to exit?"));
    QCOMPARE(m_messages.first().title, QStringLiteral("Ovrel Sentry Ver.1072"));
    QCOMPARE(m_messages.first().buttons, platform::MessageButtons::YesNo);
    QCOMPARE(m_messages.first().icon, platform::MessageIcon::Question);
    QVERIFY(window->isVisible());
    QVERIFY(modMisc::trayPresent());

    // Tips longer than the record holds are cut.
    modMisc::Tray_Add(QIcon(), QString(70, QLatin1Char('x')), nullptr);
    QCOMPARE(modMisc::trayTip().size(), 63);
    modMisc::Tray_Delete();
    QVERIFY(!modMisc::trayPresent());
}

void TestFMD5Test::logAndAbout()
{
    auto window = makeWindow();
    QSettings(workFile(QStringLiteral("settings.ini")), QSettings::IniFormat)
        .setValue(QStringLiteral("VendorWebAddress"), QStringLiteral("https://ovrel.example/"));
    QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Label6")), Qt::LeftButton);
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().title, QStringLiteral("Ovrel Sentry+"));
    QCOMPARE(m_messages.first().text,
             QStringLiteral(
                 "Ovrel Sentry+ is developed and maintained by Harrowgate Labs.  Please visit "
                 "our website for more information: https://ovrel.example/"));

    // Without the folder "logs": no file and no message.
    QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Command4")), Qt::LeftButton);
    QCOMPARE(m_messages.size(), 1);
    QDir(m_work->path()).mkdir(QStringLiteral("logs"));
    QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Command4")), Qt::LeftButton);
    QCOMPARE(m_messages.size(), 2);
    const QStringList logs = QDir(workFile(QStringLiteral("logs"))).entryList(QDir::Files);
    QCOMPARE(logs.size(), 1);
    QCOMPARE(m_messages.last().text, logs.first() + QStringLiteral(" successfully saved."));
    QCOMPARE(readAll(workFile(QStringLiteral("logs/")) + logs.first()), QByteArray("\r\n"));
}

void TestFMD5Test::listingFailureStopsTheScan()
{
    QSettings(workFile(QStringLiteral("settings.ini")), QSettings::IniFormat)
        .setValue(QStringLiteral("Drives/u"), m_drive->filePath(QStringLiteral("gone")));
    auto window = makeWindow();
    QVERIFY(window->selectDrive(QStringLiteral("u:")));
    window->runScan();
    QCOMPARE(m_messages.size(), 1);
    QVERIFY2(m_messages.first().text.startsWith(QStringLiteral("The drive u: could not be listed")),
             qPrintable(m_messages.first().text));
    QVERIFY(!QFile::exists(workFile(QStringLiteral("md5hash.map"))));
}

void TestFMD5Test::exitDuringScan_data()
{
    QTest::addColumn<platform::MessageAnswer>("answer");
    QTest::addColumn<bool>("completes");
    QTest::newRow("yes abandons the scan") << platform::MessageAnswer::Yes << false;
    QTest::newRow("no lets it finish") << platform::MessageAnswer::No << true;
}

// The tray's Exit during the walk: answered No, the scan goes on to its end;
// answered Yes, it is abandoned without "Scan complete".
void TestFMD5Test::exitDuringScan()
{
    QFETCH(platform::MessageAnswer, answer);
    QFETCH(bool, completes);
    for (int i = 0; i < 20; ++i)
        writeFile(m_drive->path() + QStringLiteral("/f%1.exe").arg(i), QByteArray::number(i));
    platform::setMessageBoxHandler([&](const platform::MessageRequest& r) {
        m_messages.append(r);
        return r.buttons == platform::MessageButtons::YesNo ? answer : platform::MessageAnswer::Ok;
    });
    auto window = makeWindow();
    bool asked = false;
    connect(window.get(), &FMD5Test::statusShown, this, [&](const QString& s) {
        if (!asked && s.startsWith(QStringLiteral("Scanning"))) {
            asked = true;
            modMisc::Exit_Confirm();
        }
    });
    window->runScan();
    QVERIFY(asked);
    QCOMPARE(m_messages.first().text, QStringLiteral("Are you sure you want to exit?"));
    QCOMPARE(m_messages.last().text == QStringLiteral("Scan complete"), completes);
    // The request to end the program is pending for the event loop; drop it.
    QCoreApplication::processEvents();
}

QTEST_MAIN(TestFMD5Test)
#include "tst_fmd5test.moc"
