// The scanner's main window on the offscreen platform: its controls, how they
// reach the scan and show what it reports (against a real server and the real
// command interpreter), Cancel and the reset timer, the tray and the commands.

#include "platform/clock.h"
#include "platform/messagebox.h"
#include "platform/modmisc.h"
#include "scanner/gui/fmd5test.h"
#include "testsupport/httptestserver.h"
#include "testsupport/testfiles.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QRadioButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <unistd.h>

using testsupport::bucketOf;
using testsupport::md5;
using testsupport::readAll;
using testsupport::writeFile;
using testsupport::writeScript;

// Registers MessageAnswer with the meta-type system so it can serve as a QTest data column and be
// read back with QFETCH in exitDuringScan.
Q_DECLARE_METATYPE(platform::MessageAnswer)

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

    void cancelAndTimer();
    void cancelWhileIdleThenScan();
    void clickDuringScanIsIgnored();
    void controlsReachTheScan_data();
    void controlsReachTheScan();
    void failureShowsMessage();

    void trayEvents_data();
    void trayEvents();
    void trayMenu();
    void logAndAbout();
    void pluginsCommand();
    void exitStartsUpliftForQuarantinedFiles_data();
    void exitStartsUpliftForQuarantinedFiles();
    void closeEndsTheProgram_data();
    void closeEndsTheProgram();
    void exitDuringScan_data();
    void exitDuringScan();

private:
    // Resolves a name inside the working folder of the current test. Because init also makes that
    // folder the current directory, relative names the window uses land in the same place.
    QString workFile(const QString& name) const { return m_work->filePath(name); }
    void writeSettings(const QString& baseUrl);
    std::unique_ptr<scanner::FMD5Test> makeWindow();

    // The directory the run started in. Each test's cleanup returns to it because init switches
    // into the temporary working folder.
    QString m_startDir;
    // The working folder is recreated for every test and holds settings.ini, images, quarantine
    // and the link to batchrun. Replacing the pointer in the next init deletes the previous
    // folder.
    std::unique_ptr<QTemporaryDir> m_work;
    // The folder that the Drives/t setting maps to drive "t:". Every file a test wants scanned is
    // written here.
    std::unique_ptr<QTemporaryDir> m_drive;
    // A local HTTP server whose base URL goes into ServerBaseUrl. Tests give it a body per path
    // and read paths() afterwards to learn which lookups the scan made.
    std::unique_ptr<testsupport::HttpTestServer> m_server;
    // Every message-box request, in the order made. The handler from init answers Ok, and some
    // tests swap in a handler with other answers.
    QList<platform::MessageRequest> m_messages;
};

// Runs once before all tests. It fails the whole run at once if OVREL_SUITE_DIR is empty, since
// init needs that folder for the batchrun program and the interface image.
void TestFMD5Test::initTestCase()
{
    m_startDir = QDir::currentPath();
    QVERIFY(!qEnvironmentVariableIsEmpty("OVREL_SUITE_DIR"));
}

void TestFMD5Test::init()
{
    // Assigning new temporary folders destroys the previous test's folders and their contents.
    m_work = std::make_unique<QTemporaryDir>();
    m_drive = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<testsupport::HttpTestServer>();
    m_messages.clear();
    // Replaces the real message boxes with a recorder that answers Ok, so no dialog ever blocks a
    // test and every text, title, icon and button set can be checked.
    platform::setMessageBoxHandler([this](const platform::MessageRequest& r) {
        m_messages.append(r);
        return platform::MessageAnswer::Ok;
    });
    const QString suite = qEnvironmentVariable("OVREL_SUITE_DIR");
    // The suite's batchrun is linked rather than copied. QFile::link fails when the name already
    // exists, which a fresh temporary folder rules out.
    QVERIFY(QFile::link(suite + QStringLiteral("/batchrun"), workFile(QStringLiteral("batchrun"))));
    QDir(m_work->path()).mkpath(QStringLiteral("images"));
    QVERIFY(QFile::copy(suite + QStringLiteral("/images/interface.bmp"),
                        workFile(QStringLiteral("images/interface.bmp"))));
    QDir(m_work->path()).mkpath(QStringLiteral("quarantine"));
    // The file holds one CRLF-ended line with the three extensions run together. The test drives
    // only ever hold .exe files.
    writeFile(workFile(QStringLiteral("EXTSARC.DAT")), ".exe.com.dll\r\n");
    writeSettings(m_server->baseUrl());
    // The window reads its files by relative name from here. The expected message in
    // failureShowsMessage is built from QDir::current() for the same reason.
    QVERIFY(QDir::setCurrent(m_work->path()));
    // Every test starts with this blacklist path answering a single newline. controlsReachTheScan
    // adds the bucket of its own digest on top.
    m_server->setBody("blacklist/0/0000", "\n");
}

void TestFMD5Test::cleanup()
{
    // Each test's TestClock lives on that test's stack. Clearing the pointer keeps the next test
    // from reaching a destroyed clock.
    platform::setTestClock(nullptr);
    // Returns to the start directory before the next init replaces, and so deletes, the current
    // working folder.
    QDir::setCurrent(m_startDir);
    platform::setMessageBoxHandler({});
    // Stops the server after every test. The temporary folders stay until the next init.
    m_server.reset();
}

// Keys without a group go to the [General] section of the INI file, the group named in the failure
// message. An empty baseUrl is written as an empty value, which the window reports as a missing
// setting. The file is written when this QSettings is destroyed at the end of the function.
void TestFMD5Test::writeSettings(const QString& baseUrl)
{
    QSettings s(workFile(QStringLiteral("settings.ini")), QSettings::IniFormat);
    s.setValue(QStringLiteral("ServerBaseUrl"), baseUrl);
    s.setValue(QStringLiteral("FetchTimeoutMs"), 3000);
    s.setValue(QStringLiteral("Drives/t"), m_drive->path());
}

// A failed load is only logged, so a test still gets its window and checks what it shows
// afterwards. Selecting "t:" points the scan at m_drive through the Drives/t setting.
std::unique_ptr<scanner::FMD5Test> TestFMD5Test::makeWindow()
{
    auto window = std::make_unique<scanner::FMD5Test>();
    QString error;
    if (!window->load(&error))
        qWarning("load failed: %s", qPrintable(error));
    window->selectDrive(QStringLiteral("t:"));
    return window;
}

// One row per named child of the window. QWidget::geometry is relative to the parent, so a control
// placed inside a group box is given in that box's coordinates. An empty caption is the expected
// text of a control that starts blank.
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
    // A null result fails the row with the control's name rather than crashing on the checks
    // below.
    QWidget* w = window->findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(w->font().family(), QStringLiteral("Courier New"));
    // The caption check depends on the kind of widget: a label's text, a button's text or a group
    // box's title. Any other kind is checked only for geometry and font.
    if (auto* label = qobject_cast<QLabel*>(w))
        QCOMPARE(label->text(), caption);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        QCOMPARE(button->text(), caption);
    else if (auto* box = qobject_cast<QGroupBox*>(w))
        QCOMPARE(box->title(), caption);
    if (auto* check = qobject_cast<QCheckBox*>(w))
        QVERIFY(!check->isChecked());
    // Of the three action options, only MA_Copy starts checked.
    if (auto* option = qobject_cast<QRadioButton*>(w))
        QCOMPARE(option->isChecked(), name == QLatin1String("MA_Copy"));
    if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
    }

    // These checks of the whole window repeat on every row, whichever control the row names.
    QCOMPARE(window->size(), QSize(495, 544));
    QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(window->isVisible());
    // Text1 must exist, because its pointer is used without a check, yet it must stay hidden.
    QVERIFY(!window->findChild<QWidget*>(QStringLiteral("Text1"))->isVisible());
    auto* drive = window->findChild<QComboBox*>(QStringLiteral("Drive1"));
    // Only the first two characters are compared, since the entry can carry more text after the
    // drive letter.
    QCOMPARE(drive->currentText().left(2), QStringLiteral("t:"));
}

// Loading deletes exactly the four named leftovers. keep.txt shows that other files in the folder
// survive.
void TestFMD5Test::startupDeletesWorkingFiles()
{
    for (const char* name : {"map.bat", "map2.bat", "drivelist.map", "c_drive.fin", "keep.txt"})
        writeFile(workFile(QLatin1String(name)), "x");
    auto window = makeWindow();
    for (const char* name : {"map.bat", "map2.bat", "drivelist.map", "c_drive.fin"})
        QVERIFY2(!QFile::exists(workFile(QLatin1String(name))), name);
    QVERIFY(QFile::exists(workFile(QStringLiteral("keep.txt"))));
}

void TestFMD5Test::cancelAndTimer()
{
    // The fake clock drives the window's timer. Each advance() fires any due tick at once, so the
    // checks below need no waiting and no event loop.
    platform::TestClock clock;
    platform::setTestClock(&clock);
    auto window = makeWindow();
    auto* label1 = window->findChild<QLabel*>(QStringLiteral("Label1"));
    auto* label2 = window->findChild<QLabel*>(QStringLiteral("Label2"));
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("ProgressBar1"));
    auto* cancel = window->findChild<QWidget*>(QStringLiteral("Command2"));
    label1->setText(QStringLiteral("status"));
    label2->setText(QStringLiteral("file"));
    bar->setValue(40);
    QTest::mouseClick(cancel, Qt::LeftButton);
    // A click sets the flag immediately; only the timer lowers it again.
    QCOMPARE(window->cancelFlag(), 1);
    // A second click does not restart the interval: the flag falls 2000 ms
    // after the first one.
    clock.advance(1500);
    QTest::mouseClick(cancel, Qt::LeftButton);
    clock.advance(499);
    QCOMPARE(window->cancelFlag(), 1);
    QCOMPARE(label1->text(), QStringLiteral("status"));
    // This reaches 2000 ms after the first click (1500 + 499 + 1), so the tick clears the flag,
    // both labels and the bar together.
    clock.advance(1);
    QCOMPARE(window->cancelFlag(), 0);
    QCOMPARE(label1->text(), QString());
    QCOMPARE(label2->text(), QString());
    QCOMPARE(bar->value(), 0);
    // The timer keeps firing for the rest of the run.
    label1->setText(QStringLiteral("again"));
    clock.advance(2000);
    QCOMPARE(label1->text(), QString());
}

// Cancel is clicked and runScan called at once, well within the 2000 ms before the flag falls. The
// scan then stops after its preparation step, which is why map.bat exists but md5hash.map does
// not.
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

// runScan is synchronous and emits statusShown from inside the scan. A Scan click made in the
// handler therefore arrives while a scan is under way. It must not start a second scan: the click
// happens once, and only one message (the first scan's) appears.
void TestFMD5Test::clickDuringScanIsIgnored()
{
    writeFile(m_drive->path() + QStringLiteral("/a.exe"), "alpha");
    auto window = makeWindow();
    int nested = 0;
    connect(window.get(), &scanner::FMD5Test::statusShown, this, [&](const QString& s) {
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

// The options and actions as the window hands them to the scan, and what the
// scan reports as the window shows it.
void TestFMD5Test::controlsReachTheScan_data()
{
    QTest::addColumn<QString>("control"); // ticked before the scan; empty: defaults
    QTest::addColumn<bool>("whitelistAsked");
    QTest::addColumn<bool>("quarantined");
    QTest::addColumn<bool>("kept");
    // In the defaults (Copy, whitelist consulted), the file is quarantined and kept. IW_Mode skips
    // the whitelist request. MA_Move quarantines and removes the file. MA_Del removes it without
    // quarantining.
    QTest::newRow("defaults") << "" << true << true << true;
    QTest::newRow("IW_Mode") << "IW_Mode" << false << true << true;
    QTest::newRow("MA_Move") << "MA_Move" << true << true << false;
    QTest::newRow("MA_Del") << "MA_Del" << true << false << false;
}

void TestFMD5Test::controlsReachTheScan()
{
    QFETCH(QString, control);
    QFETCH(bool, whitelistAsked);
    QFETCH(bool, quarantined);
    QFETCH(bool, kept);

    // md5() returns the digest as text, which is later used directly as the quarantine file name
    // and in the report line.
    const QByteArray bad = "pretend malware";
    const QByteArray digest = md5(bad);
    const QString path = m_drive->path() + QStringLiteral("/bad.exe");
    writeFile(path, bad);
    // The digest's bucket answers with the digest minus its first five characters, followed by the
    // name, so exactly this file is found.
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Bad\n");

    auto window = makeWindow();
    if (!control.isEmpty())
        window->findChild<QAbstractButton*>(control)->setChecked(true);
    QStringList statuses;
    connect(window.get(), &scanner::FMD5Test::statusShown, this,
            [&](const QString& s) { statuses << s; });
    // The scan runs to its end inside the click, so every check below sees the finished state.
    QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Command1")), Qt::LeftButton);

    QCOMPARE(window->findings(), 1);
    QCOMPARE(m_server->paths().contains("/whitelist/" + bucketOf(digest)), whitelistAsked);
    QCOMPARE(QFile::exists(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(digest)),
             quarantined);
    QCOMPARE(QFile::exists(path), kept);
    // One report entry is the digest, then the path, then the verdict with the name, then a blank
    // line.
    QCOMPARE(window->findChild<QTextEdit*>(QStringLiteral("RTB1"))->toPlainText(),
             QString::fromLatin1(digest) + path + QStringLiteral(" is infected with Demo.Bad\n\n"));
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("Label2"))->text(), path);
    // The first status is "Initializing...". The label keeps the last one, the 100 % progress
    // line.
    QCOMPARE(statuses.first(), QStringLiteral("Initializing..."));
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("Label1"))->text(),
             QStringLiteral("Scanning... % 100"));
    QCOMPARE(window->findChild<QProgressBar*>(QStringLiteral("ProgressBar1"))->value(), 100);
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().text, QStringLiteral("Scan complete"));
    QCOMPARE(m_messages.first().title, QStringLiteral("Ovrel Sentry Ver. 1072"));
}

void TestFMD5Test::failureShowsMessage()
{
    // Rewrites ServerBaseUrl as empty, which the scan reports with the absolute path of
    // settings.ini and the group name.
    writeSettings(QString());
    auto window = makeWindow();
    window->runScan();
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().text,
             QStringLiteral("The setting ServerBaseUrl is missing from %1 ([General] group).")
                 .arg(QDir::current().absoluteFilePath(QStringLiteral("settings.ini"))));
    QCOMPARE(m_messages.first().title, QStringLiteral("Ovrel Sentry Ver. 1072"));
    QCOMPARE(m_messages.first().icon, platform::MessageIcon::Warning);
    // The window keeps the same text as its scan error, so it can be read without the message box.
    QCOMPARE(window->scanError(), m_messages.first().text);
}

// Tray_Event turns an x value into a code. 515 gives 1 and 516 gives 2, and 515.6 also gives 2, so
// fractions are rounded before the comparison. All other rows give 0.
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
    // The tray menu does not belong to the main window. It hangs under a separate top-level widget
    // named Form5.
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
    // QTRY waits because the menu is shown after the activation rather than inside the emit.
    Q_EMIT icon->activated(QSystemTrayIcon::Context);
    QTRY_VERIFY(tray->isVisible());
    tray->hide();

    auto action = [&](const char* name) { return tray->findChild<QAction*>(QLatin1String(name)); };
    // Hiding the window through the menu leaves the tray icon in place; Show brings the window
    // back.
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
    // The fixed clock time becomes the log file name: month-day-year, then hours.minutes.seconds.
    platform::TestClock clock(QDateTime(QDate(2024, 1, 15), QTime(21, 5, 9)));
    platform::setTestClock(&clock);
    auto window = makeWindow();
    // VendorWebAddress is written after the window has loaded, yet About shows it, so About reads
    // the setting at the moment of the click.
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
    // Once the folder exists, one log file is written and one message reports its name. With
    // nothing scanned, the file holds only a CRLF.
    QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Command4")), Qt::LeftButton);
    QCOMPARE(m_messages.size(), 2);
    const QStringList logs = QDir(workFile(QStringLiteral("logs"))).entryList(QDir::Files);
    QCOMPARE(logs, QStringList{QStringLiteral("01-15-2024-21.05.09.log")});
    QCOMPARE(m_messages.last().text, logs.first() + QStringLiteral(" successfully saved."));
    QCOMPARE(readAll(workFile(QStringLiteral("logs/")) + logs.first()), QByteArray("\r\n"));
}

// "Plugins", twice in a row: each lists the selected drive, starts the
// detector without waiting for it and says the set-up is complete.
void TestFMD5Test::pluginsCommand()
{
    QVERIFY(writeScript(workFile(QStringLiteral("tweak")),
                        "[ -f c_drive.fin ] && echo started >> tweak.txt\n"));
    auto window = makeWindow();
    auto* label2 = window->findChild<QLabel*>(QStringLiteral("Label2"));
    for (int run = 1; run <= 2; ++run) {
        QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Label5")), Qt::LeftButton);
        QCOMPARE(m_messages.size(), run);
        QCOMPARE(m_messages.last().text, QStringLiteral("Plugin Module Configuration Complete"));
        QCOMPARE(m_messages.last().title, QStringLiteral("Ovrel Sentry+"));
        QCOMPARE(label2->text(), QString());
        // QTRY polls because the detector is started without waiting. Run n must leave exactly n
        // lines, so every click starts it once.
        QTRY_COMPARE(readAll(workFile(QStringLiteral("tweak.txt"))).count('\n'), run);
    }
    // map2.bat lists the selected drive recursively into c_drive.map and then writes c_drive.fin,
    // each line ended with CRLF.
    QCOMPARE(readAll(workFile(QStringLiteral("map2.bat"))),
             QByteArray("dir t:\\*.* /b /a /s >c_drive.map\r\ndir t:\\*.asdfgh >c_drive.fin\r\n"));
}

void TestFMD5Test::exitStartsUpliftForQuarantinedFiles_data()
{
    QTest::addColumn<QStringList>("entries"); // in quarantine/; a closing "/" makes a folder
    QTest::addColumn<QString>("how");         // "Exit", "tray" or "close" (the window manager)
    QTest::addColumn<QString>("onlyWhenConfigured"); // UploadOnlyWhenConfigured; empty: not set
    QTest::addColumn<QString>("ftpServer");          // FtpServerUrl; empty: not set
    QTest::addColumn<int>("starts");
    // One ordinary quarantine file whose name is a digest in hex text.
    const QStringList file{QStringLiteral("44D88612FEA8A8F36DE82E1278ABB02F")};
    const QString exit = QStringLiteral("Exit");
    const QString server = QStringLiteral("ftp://127.0.0.1/in/");
    // Uplift starts once, and only for Exit with at least one ordinary file. Hidden files, folders
    // and .records do not count. With UploadOnlyWhenConfigured=1 it starts only when FtpServerUrl
    // is set; a 0 or no value at all lets it start.
    QTest::newRow("one file") << file << exit << QString() << QString() << 1;
    QTest::newRow("empty") << QStringList{} << exit << QString() << QString() << 0;
    QTest::newRow("only a hidden file and a folder")
        << QStringList{QStringLiteral(".partial"), QStringLiteral("sub/")} << exit << QString()
        << QString() << 0;
    QTest::newRow("only the record of the actions")
        << QStringList{QStringLiteral(".records")} << exit << QString() << QString() << 0;
    QTest::newRow("tray exit never")
        << file << QStringLiteral("tray") << QString() << QString() << 0;
    QTest::newRow("closed by the window manager never")
        << file << QStringLiteral("close") << QString() << QString() << 0;
    QTest::newRow("UploadOnlyWhenConfigured=0 without a server")
        << file << exit << QStringLiteral("0") << QString() << 1;
    QTest::newRow("UploadOnlyWhenConfigured=1 without a server")
        << file << exit << QStringLiteral("1") << QString() << 0;
    QTest::newRow("UploadOnlyWhenConfigured=1 with a server")
        << file << exit << QStringLiteral("1") << server << 1;
}

void TestFMD5Test::exitStartsUpliftForQuarantinedFiles()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, how);
    QFETCH(QString, onlyWhenConfigured);
    QFETCH(QString, ftpServer);
    QFETCH(int, starts);
    // An entry ending in "/" becomes a folder, any other entry a one-byte file.
    for (const QString& entry : entries) {
        if (entry.endsWith(QLatin1Char('/')))
            QDir(workFile(QStringLiteral("quarantine"))).mkpath(entry);
        else
            writeFile(workFile(QStringLiteral("quarantine/")) + entry, "x");
    }
    {
        // The QSettings is scoped so the keys are written to disk when it is destroyed, before
        // makeWindow loads them.
        QSettings settings(workFile(QStringLiteral("settings.ini")), QSettings::IniFormat);
        if (!onlyWhenConfigured.isEmpty())
            settings.setValue(QStringLiteral("UploadOnlyWhenConfigured"), onlyWhenConfigured);
        if (!ftpServer.isEmpty())
            settings.setValue(QStringLiteral("FtpServerUrl"), ftpServer);
    }
    // Records the window style it was asked for and how many arguments it got.
    QVERIFY(writeScript(workFile(QStringLiteral("Uplift")),
                        "echo \"started $OVREL_WINDOW_STYLE $#\" >> uplift.txt\n"));
    // Yes lets any exit question go through, so each way of leaving actually ends the window.
    platform::setMessageBoxHandler([this](const platform::MessageRequest& r) {
        m_messages.append(r);
        return platform::MessageAnswer::Yes;
    });
    auto window = makeWindow();
    if (how == u"tray")
        modMisc::Exit_Confirm();
    else if (how == u"close")
        window->windowHandle()->close();
    else
        QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("Command3")), Qt::LeftButton);
    QVERIFY(!window->isVisible());
    const auto started = [&] {
        return readAll(workFile(QStringLiteral("uplift.txt"))).count('\n');
    };
    if (starts > 0) {
        // Uplift runs on its own, so the test polls for its line.
        QTRY_COMPARE(started(), starts);
    } else {
        // That nothing starts has no moment to wait for: a started program
        // writes its line at once, well within this time.
        QTest::qWait(300);
        QCOMPARE(started(), 0);
    }
    // The script recorded the "minimized" window style and no arguments.
    if (starts > 0)
        QCOMPARE(readAll(workFile(QStringLiteral("uplift.txt"))),
                 QByteArray("started minimized 0\n"));
    // Handles events the exit left queued before the window is destroyed.
    QCoreApplication::processEvents();
}

// Closed through the window manager (the close request a title bar's button
// sends), the program ends: the event loop returns, the tray icon is gone,
// and a scan under way is abandoned.
void TestFMD5Test::closeEndsTheProgram_data()
{
    QTest::addColumn<bool>("duringScan");
    QTest::newRow("idle") << false;
    QTest::newRow("during a scan") << true;
}

void TestFMD5Test::closeEndsTheProgram()
{
    QFETCH(bool, duringScan);
    // Twenty files make the walk last through several "Scanning" statuses.
    for (int i = 0; i < 20; ++i)
        writeFile(m_drive->path() + QStringLiteral("/f%1.exe").arg(i), QByteArray::number(i));
    auto window = makeWindow();
    QVERIFY(window->isVisible());
    QVERIFY(modMisc::trayPresent());
    bool closed = false;
    // statusShown repeats during the walk, and the flag makes sure the window is closed only once.
    const auto closeWindow = [&] {
        if (!closed) {
            closed = true;
            window->windowHandle()->close();
        }
    };
    if (duringScan) {
        connect(window.get(), &scanner::FMD5Test::statusShown, this, [&](const QString& s) {
            if (s.startsWith(QStringLiteral("Scanning")))
                closeWindow();
        });
        // Both the scan and the idle close are queued, so they start inside exec() below.
        QTimer::singleShot(0, window.get(), [&] { window->runScan(); });
    } else {
        QTimer::singleShot(0, window.get(), closeWindow);
    }
    // The program's own main loop, as the window program runs it; a limit
    // against a hang only.
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, this, [] { QCoreApplication::exit(99); });
    limit.start(60000);
    // A limit timeout would exit with 99, so 0 proves the program ended its own loop.
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(closed);
    QVERIFY(!window->isVisible());
    QVERIFY(!modMisc::trayPresent());
    // The scan ended with the window: abandoned, never "Scan complete".
    for (const platform::MessageRequest& message : std::as_const(m_messages))
        QVERIFY2(message.text != QStringLiteral("Scan complete"), qPrintable(message.text));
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
    // Only the yes/no exit question gets the row's answer; every other message gets Ok.
    platform::setMessageBoxHandler([&](const platform::MessageRequest& r) {
        m_messages.append(r);
        return r.buttons == platform::MessageButtons::YesNo ? answer : platform::MessageAnswer::Ok;
    });
    auto window = makeWindow();
    bool asked = false;
    // Exit_Confirm is called from inside the scan at its first "Scanning" status. The flag keeps
    // later statuses from asking again.
    connect(window.get(), &scanner::FMD5Test::statusShown, this, [&](const QString& s) {
        if (!asked && s.startsWith(QStringLiteral("Scanning"))) {
            asked = true;
            modMisc::Exit_Confirm();
        }
    });
    window->runScan();
    QVERIFY(asked);
    // The exit question is always the first message. "Scan complete" comes last only when the scan
    // was allowed to finish.
    QCOMPARE(m_messages.first().text, QStringLiteral("Are you sure you want to exit?"));
    QCOMPARE(m_messages.last().text == QStringLiteral("Scan complete"), completes);
    // The request to end the program is pending for the event loop; drop it.
    QCoreApplication::processEvents();
}

QTEST_MAIN(TestFMD5Test)
#include "tst_fmd5test.moc"
