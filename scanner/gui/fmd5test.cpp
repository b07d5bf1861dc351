/*
 * The scanner's main window: it builds its controls from a named layout, paints a background
 * picture behind them and hands each scan to an engine member. Scan and plugin setup both build a
 * request from the drive list, the option check boxes and the action radio buttons. The engine's
 * status, current file, progress and pane text come back through small methods that update the two
 * labels, the progress bar and the read-only pane. Cancel sets a flag that a 2000 ms timer later
 * clears, together with the status display. Ending the program abandons any running scan first:
 * quitProgram does this for Exit and window close, and the steps registered with modMisc do it for
 * the tray's Exit.
 */
#include "scanner/gui/fmd5test.h"

#include "formats/exchange.h"
#include "layout/scannerlayout.h"
#include "platform/clicklabel.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/messagebox.h"
#include "platform/modmisc.h"
#include "platform/picturewindow.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/suitefolder.h"
#include "platform/textfile.h"
#include "platform/windowstyle.h"
#include "scanner/version.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QTextEdit>

namespace {

// A relative path, so it is resolved against the working directory; load fails when the picture is
// not found there.
const QString PictureFile = QStringLiteral("images/interface.bmp");

} // namespace

namespace scanner {

// Form5 is created without a parent, so it is a separate top-level widget and FMD5Test's
// destructor deletes it. Hide and Show act directly on the main window.
Form5::Form5(QWidget* mainWindow) : QWidget(nullptr)
{
    setObjectName(QStringLiteral("Form5"));
    m_menu = new QMenu(QStringLiteral("Menu"), this);
    m_menu->setObjectName(QStringLiteral("MnuTray"));
    QAction* hide = m_menu->addAction(QStringLiteral("Hide"));
    hide->setObjectName(QStringLiteral("mnuTrayHide"));
    QAction* show = m_menu->addAction(QStringLiteral("Show"));
    show->setObjectName(QStringLiteral("mnuTrayShow"));
    QAction* exit = m_menu->addAction(QStringLiteral("Exit"));
    exit->setObjectName(QStringLiteral("mnuTrayExit"));
    connect(hide, &QAction::triggered, mainWindow, &QWidget::hide);
    connect(show, &QAction::triggered, mainWindow, &QWidget::show);
    // Exit goes through the confirmation, which uses the title and exit steps registered in
    // FMD5Test's constructor.
    connect(exit, &QAction::triggered, this, [] { modMisc::Exit_Confirm(); });
}

// A frameless tool window has no title bar, so the mouse handlers drag it and load centres it.
FMD5Test::FMD5Test(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::Tool), m_engine(*this)
{
    setObjectName(QStringLiteral("FMD5Test"));
    setWindowTitle(QStringLiteral("Ovrel Sentry"));
    // The size comes from the same layout that places the controls, so the picture painted at 0,0
    // and the controls line up.
    setFixedSize(layout::scanner::FMD5TestLayout.pixelSize());
    QFont font(QStringLiteral("Courier New"));
    font.setPointSizeF(8.25);
    setFont(font);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    buildControls();
    m_form5 = new Form5(this);

    // Tray events are routed back to trayCallback, which decides whether to pop up Form5's menu.
    modMisc::setTrayEventHandler([this](double x) { trayCallback(x); });
    modMisc::setExitConfirmTitle(QStringLiteral("Ovrel Sentry Ver.") + scanner::versionDigits());
    // The first step abandons any running scan and the second closes both windows, so the scan is
    // stopped before the windows go.
    modMisc::setExitSteps([this] { m_engine.abandon(); },
                          [this] {
                              m_form5->close();
                              close();
                          });
}

FMD5Test::~FMD5Test()
{
    delete m_form5;
}

void FMD5Test::buildControls()
{
    // The geometry is looked up by name, so each name passed here must match an entry in
    // FMD5TestLayout.
    const auto place = [](QWidget* w, const char* name) {
        platform::placed(w, layout::scanner::FMD5TestLayout, name);
    };
    // This grey palette is applied only to the options frame.
    QPalette grey = palette();
    grey.setColor(QPalette::Window, QColor(0xE0, 0xE0, 0xE0));
    grey.setColor(QPalette::Button, QColor(0xE0, 0xE0, 0xE0));

    Label1 = new QLabel(this);
    place(Label1, "Label1");
    Label1->setFrameStyle(QFrame::Box | QFrame::Plain);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setAutoFillBackground(true);
    Label1->setBackgroundRole(QPalette::Base);
    Label1->setForegroundRole(QPalette::Text);

    Label2 = new QLabel(this);
    place(Label2, "Label2");
    Label2->setFrameStyle(QFrame::Box | QFrame::Plain);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label2->setWordWrap(true);
    Label2->setTextFormat(Qt::PlainText);
    Label2->setAutoFillBackground(true);
    Label2->setBackgroundRole(QPalette::Base);
    Label2->setForegroundRole(QPalette::Text);

    Drive1 = new QComboBox(this);
    place(Drive1, "Drive1");
    const QList<platform::Drive> drives = platform::driveTable();
    for (const platform::Drive& d : drives)
        Drive1->addItem(platform::driveListEntry(d));
    // Preselects the drive that holds the current directory; a negative result leaves the combo
    // box on its default entry.
    const int current = platform::currentDriveIndex(drives, QDir::currentPath().toLocal8Bit());
    if (current >= 0)
        Drive1->setCurrentIndex(current);

    Frame1 = new QGroupBox(QStringLiteral("Scanning Options"), this);
    place(Frame1, "Frame1");
    Frame1->setPalette(grey);
    Frame1->setAutoFillBackground(true);

    // The check boxes are children of Frame1, so they are drawn on its grey background.
    auto check = [&](const char* name, const char* caption) {
        auto* box = new QCheckBox(QLatin1String(caption), Frame1);
        place(box, name);
        return box;
    };
    IW_Mode = check("IW_Mode", "Ignore Whitelist");
    PCS_Mode = check("PCS_Mode", "Parental Control Scanning");
    API_Mode = check("API_Mode", "API Heuristics");
    DEP_Mode = check("DEP_Mode", "Detect Executable Packers");
    PS_Mode = check("PS_Mode", "Legacy Port Scan");
    SCIP_Mode = check("SCIP_Mode", "Scan Common Install Paths");

    auto* label3 = new QLabel(QStringLiteral("When Malware Is Detected"), Frame1);
    place(label3, "Label3");
    label3->setAlignment(Qt::AlignCenter);

    auto option = [&](const char* name, const char* caption) {
        auto* button = new QRadioButton(QLatin1String(caption), Frame1);
        place(button, name);
        return button;
    };
    MA_Copy = option("MA_Copy", "Copy To Quarantine");
    MA_Move = option("MA_Move", "Move To Quarantine");
    MA_Del = option("MA_Del", "Delete");
    // Copy is the default here, and scanRequest also falls back to Copy when neither Move nor
    // Delete is checked.
    MA_Copy->setChecked(true);

    RTB1 = new QTextEdit(this);
    place(RTB1, "RTB1");
    RTB1->setAcceptRichText(false);
    RTB1->setReadOnly(true);
    RTB1->setLineWrapMode(QTextEdit::WidgetWidth);
    RTB1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);

    Text1 = new QTextEdit(this);
    place(Text1, "Text1");
    Text1->setAcceptRichText(false);
    Text1->hide();

    ProgressBar1 = new QProgressBar(this);
    place(ProgressBar1, "ProgressBar1");
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setValue(0);

    // The 2000 ms interval is the delay before a cancel is cleared; only cancelClicked starts this
    // timer.
    Timer1 = new platform::IntervalTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(2000);
    connect(Timer1, &platform::IntervalTimer::timeout, this, &FMD5Test::timer1Fired);

    // The commands are translucent labels, so the background picture shows through as their button
    // faces.
    auto command = [&](const char* name, const char* caption) {
        auto* label = new platform::ClickLabel(QLatin1String(caption), this);
        place(label, name);
        label->setAlignment(Qt::AlignCenter);
        label->setAttribute(Qt::WA_TranslucentBackground);
        return label;
    };
    connect(command("Command1", "Scan"), &platform::ClickLabel::clicked, this, &FMD5Test::runScan);
    connect(command("Command2", "Cancel"), &platform::ClickLabel::clicked, this,
            &FMD5Test::cancelClicked);
    connect(command("Command4", "Log"), &platform::ClickLabel::clicked, this,
            &FMD5Test::logClicked);
    connect(command("Label5", "Plugins"), &platform::ClickLabel::clicked, this,
            &FMD5Test::pluginsClicked);
    connect(command("Label6", "About"), &platform::ClickLabel::clicked, this,
            &FMD5Test::aboutClicked);
    connect(command("Command3", "Exit"), &platform::ClickLabel::clicked, this,
            &FMD5Test::exitClicked);
}

bool FMD5Test::load(QString* error)
{
    // Working files are deleted first, even when the picture then fails to load.
    scanner::deleteWorkingFiles();
    if (!m_picture.load(PictureFile)) {
        if (error)
            *error = QStringLiteral("The picture %1 could not be loaded.").arg(PictureFile);
        return false;
    }
    ProgressBar1->setRange(0, 100);
    QIcon icon(QStringLiteral("images/ovrel.png"));
    // Without the icon file, the top-left 64 by 64 pixels of the background picture become the
    // icon.
    if (icon.isNull())
        icon = QIcon(m_picture.copy(0, 0, 64, 64));
    setWindowIcon(icon);
    modMisc::Tray_Add(icon, scanner::versionText(), this);
    show();
    // Centred on the screen, as a borderless window gets no placement of its own.
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
    Label2->clear();
    return true;
}

void FMD5Test::paintEvent(QPaintEvent* event)
{
    // The picture is drawn after the base paint, so it covers the white fill; child controls are
    // painted over it afterwards.
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_picture);
}

void FMD5Test::mousePressEvent(QMouseEvent* event)
{
    modMisc::Form_Drag(this, event);
}

void FMD5Test::mouseMoveEvent(QMouseEvent* event)
{
    modMisc::Form_Drag(this, event);
    // The x position goes to Tray_Event, and the menu pops up only when that call returns
    // TrayMenu.
    trayCallback(event->position().x());
}

void FMD5Test::trayCallback(double x)
{
    if (modMisc::Tray_Event(x) == modMisc::TrayMenu)
        m_form5->MnuTray()->popup(QCursor::pos());
}

// ---- Cancel mechanism -------------------------------------------------------

void FMD5Test::cancelClicked()
{
    // The flag stays 1 until timer1Fired resets it to 0.
    m_cancelFlag = 1;
    // A running timer keeps its interval: the flag is cleared at most 2000 ms
    // after the first of several clicks.
    if (!Timer1->isActive())
        Timer1->start();
}

// Besides resetting the flag, this clears the status and file labels and empties the progress bar.
void FMD5Test::timer1Fired()
{
    Label1->clear();
    Label2->clear();
    ProgressBar1->setValue(0);
    m_cancelFlag = 0;
}

// ---- The scan ---------------------------------------------------------------

bool FMD5Test::scanRequest(scanner::ScanRequest* request, QString* error) const
{
    // Only the first two characters of the entry are used, such as "c:", and they are looked up
    // among the system drives and the drives added through addDrive.
    const QString driveText = Drive1->currentText().left(2);
    const auto drive = platform::findDrive(platform::driveTable() + m_addedDrives, driveText);
    if (!drive) {
        *error = QStringLiteral("The drive %1 is not in the drive table.").arg(driveText);
        return false;
    }
    request->drive = *drive;
    request->options.ignoreWhitelist = IW_Mode->isChecked();
    request->options.parentalControl = PCS_Mode->isChecked();
    request->options.apiHeuristics = API_Mode->isChecked();
    request->options.detectPackers = DEP_Mode->isChecked();
    request->options.portScan = PS_Mode->isChecked();
    request->options.installPaths = SCIP_Mode->isChecked();
    // The settings are applied after the check boxes have been copied into the request.
    scanner::applyScanSettings(request);
    // Move is checked first, then Delete, and Copy applies when neither is checked.
    request->action = MA_Move->isChecked()  ? scanner::MalwareAction::Move
                      : MA_Del->isChecked() ? scanner::MalwareAction::Delete
                                            : scanner::MalwareAction::Copy;
    request->confirmPorts = true;
    return true;
}

void FMD5Test::runScan()
{
    // A click during a running scan is ignored.
    if (m_engine.running())
        return;
    scanner::ScanRequest request;
    QString error;
    if (!scanRequest(&request, &error)) {
        // A request that cannot be built is still recorded as a Failed result carrying the error,
        // and a warning is shown.
        m_lastScan = {};
        m_lastScan.result = scanner::ScanResult::Failed;
        m_lastScan.error = error;
        failure(error);
        return;
    }
    m_lastScan = m_engine.run(request);
    // Only a Complete result shows a message here; other results show nothing from this method.
    if (m_lastScan.result == scanner::ScanResult::Complete)
        platform::showMessage(QStringLiteral("Scan complete"), scanner::versionText(), this);
}

void FMD5Test::failure(const QString& reason)
{
    platform::messageBox({reason, scanner::versionText(), platform::MessageButtons::Ok,
                          platform::MessageIcon::Warning},
                         this);
}

void FMD5Test::statusText(const QString& text)
{
    // Unchanged text is neither set again nor signalled, so statusShown fires only when the text
    // changes.
    if (Label1->text() == text)
        return;
    Label1->setText(text);
    Q_EMIT statusShown(text);
}

void FMD5Test::currentFile(const QByteArray& path)
{
    Label2->setText(QString::fromLocal8Bit(path));
}

void FMD5Test::progress(int percent)
{
    ProgressBar1->setValue(percent);
}

void FMD5Test::paneCleared()
{
    RTB1->clear();
}

// Inserting at the end through a cursor adds the text as it is; QTextEdit::append would start a
// new paragraph for each call.
void FMD5Test::paneText(const QByteArray& text)
{
    QTextCursor cursor(RTB1->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromLocal8Bit(text));
}

bool FMD5Test::selectDrive(const QString& text)
{
    for (int i = 0; i < Drive1->count(); ++i) {
        // The first two characters are compared case-insensitively, so "C:" matches "c:", and the
        // first matching entry wins.
        if (Drive1->itemText(i).left(2).compare(text, Qt::CaseInsensitive) == 0) {
            Drive1->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}

void FMD5Test::addDrive(const platform::Drive& drive)
{
    // The added drive is kept so that scanRequest can find it, and its new entry becomes the
    // selection.
    m_addedDrives.append(drive);
    Drive1->addItem(platform::driveListEntry(drive));
    Drive1->setCurrentIndex(Drive1->count() - 1);
}

// ---- Other commands -------------------------------------------------------------

void FMD5Test::exitClicked()
{
    // The quarantine folder name is decoded from its 8-bit form with QFile's file-name encoding.
    QDir quarantine(QFile::decodeName(platform::quarantineFolder()));
    // Installed for a home user, where no upload server may be set, Uplift
    // would only open to say so.
    const bool uploadPossible =
        !platform::flagSetting(platform::Setting::UploadOnlyWhenConfigured) ||
        !platform::textSetting(platform::Setting::FtpServerUrl).isEmpty();
    // The uploader starts detached, so it keeps running after this program quits, and only when
    // the quarantine holds at least one file.
    if (uploadPossible && quarantine.exists() && !quarantine.entryList(QDir::Files).isEmpty())
        platform::startDetached({platform::suiteProgram(QStringLiteral("Uplift")), {}},
                                platform::WindowStyle::MinimizedActive);
    quitProgram();
    // QCoreApplication::exit only tells the event loop to stop, so close still runs afterwards.
    close();
}

void FMD5Test::closeEvent(QCloseEvent* event)
{
    // Hiding is the tray's Hide; many desktops show no tray at all, and a
    // program run on hidden there would have nothing left to end it from.
    // It ends as the Exit command does, less the upload, which only Exit
    // starts.
    quitProgram();
    event->accept();
}

void FMD5Test::quitProgram()
{
    // The scan is abandoned before the tray icon is removed and the event loop is told to exit.
    m_engine.abandon();
    modMisc::Tray_Delete();
    m_form5->close();
    QCoreApplication::exit(0);
}

void FMD5Test::pluginsClicked()
{
    // A second click while plugin setup runs is ignored; the flag is set only around the
    // runPluginSetup call.
    if (m_settingUpPlugins)
        return;
    scanner::ScanRequest scan;
    QString error;
    // The request is built only to obtain the selected drive; the option and action values are not
    // passed on.
    if (!scanRequest(&scan, &error)) {
        failure(error);
        return;
    }
    m_settingUpPlugins = true;
    const scanner::PluginSetupOutcome outcome = scanner::runPluginSetup({scan.drive}, *this);
    m_settingUpPlugins = false;
    if (!outcome.ok) {
        failure(outcome.error);
        return;
    }
    platform::showMessage(QStringLiteral("Plugin Module Configuration Complete"),
                          QStringLiteral("Ovrel Sentry+"), this);
}

void FMD5Test::notice(const QString& text)
{
    Label2->setText(text);
}

void FMD5Test::aboutClicked()
{
    platform::showMessage(
        QStringLiteral("Ovrel Sentry+ is developed and maintained by Harrowgate Labs.  Please "
                       "visit our website for more information: ") +
            platform::textSetting(platform::Setting::VendorWebAddress),
        QStringLiteral("Ovrel Sentry+"), this);
}

void FMD5Test::logClicked()
{
    const QDateTime now = platform::now();
    // The stamp is month-day-year, a dash, then hour.minute.second, so the name has no colons or
    // slashes.
    const QString stamp = now.toString(QStringLiteral("MM-dd-yyyy")) + QLatin1Char('-') +
                          now.toString(QStringLiteral("HH.mm.ss"));
    QFile file(QStringLiteral("logs/") + stamp + QStringLiteral(".log"));
    // A file that cannot be opened, written or flushed ends the command silently, with no message.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, platform::PrivateFile))
        return;
    QByteArray text = RTB1->toPlainText().toLocal8Bit();
    // Lines are saved with CRLF endings, and platform::LineEnd is appended after the last line.
    text.replace('\n', "\r\n");
    if (file.write(text + platform::LineEnd) < 0 || !file.flush())
        return;
    file.close();
    platform::showMessage(stamp + QStringLiteral(".log successfully saved."),
                          scanner::versionText(), this);
}

} // namespace scanner
