/*
 * Builds the fixed-size borderless scanner window and runs a whole scan from its slots, keeping
 * the window responsive by yielding inside the loops. runScan calls three stages in order.
 * Initialize_Data writes the listing batch, starts the plug-in command lines and starts the
 * listing interpreter. Begin_Process waits for the drive listing, probes the reputation server and
 * digests each qualifying listed file into the digest list, remembering each file's identity.
 * Process_MD5_Data reads that list back, runs the ticked checks and looks each digest up on the
 * server, acting on blacklisted files; the stages share their state through members such as
 * m_currentLine, m_currentIdentity, m_openList and m_scanError.
 */
#include "scanner/fmd5test.h"

#include "platform/clicklabel.h"
#include "platform/drives.h"
#include "platform/messagebox.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/textfile.h"
#include "scanner/basmd5.h"
#include "scanner/inventory.h"
#include "platform/modmisc.h"
#include "scanner/reputation.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QThread>
#include <QTime>
#include <QTimer>

namespace {

// Layout figures below are in twips; at 15 twips per pixel, the window's 7425 twips of width
// become 495 pixels.
constexpr int TwipsPerPixel = 15;

// Each figure is rounded on its own, so twips(120, 1200, 7215, 255) gives a rectangle at 8, 80
// that is 481 by 17 pixels.
QRect twips(int left, int top, int width, int height)
{
    return QRect(qRound(left / double(TwipsPerPixel)), qRound(top / double(TwipsPerPixel)),
                 qRound(width / double(TwipsPerPixel)), qRound(height / double(TwipsPerPixel)));
}

// These names are relative, so they resolve against the current directory, the same one
// deleteWorkingFiles clears.
const QString PictureFile = QStringLiteral("images/interface.bmp");
const QString ListingBatch = QStringLiteral("map.bat");
const QString DigestList = QStringLiteral("md5hash.map");
const QString ExtensionFile = QStringLiteral("EXTSARC.DAT");
const QString PluginFile = QStringLiteral("plugins/commandline.dat");
const QString QuarantineFolder = QStringLiteral("quarantine");
const QString ServerSetting = QStringLiteral("ServerBaseUrl");

// How long a wait for another process's file sleeps between its yields, so
// the wait neither spins a core nor slows the window.
constexpr unsigned long WaitSliceMs = 5;

// Clears the working files by pattern: map*.bat, every .map file (the digest list and the drive
// listings among them) and .fin files. load and every scan start with this, so a listing left from
// before is not read as a new one.
void deleteWorkingFiles()
{
    const QString here = QDir::currentPath();
    platform::deleteMatching(here, QStringLiteral("map*.bat"));
    platform::deleteMatching(here, QStringLiteral("*.map"));
    platform::deleteMatching(here, QStringLiteral("*.fin"));
}

} // namespace

// Created without a parent, so FMD5Test deletes it itself; Hide and Show act on mainWindow
// directly, while Exit goes through the exit confirmation.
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
    connect(exit, &QAction::triggered, this, [] { modMisc::Exit_Confirm(); });
}

// m_inet1 takes its fetch limits from the settings once, here; every later fetch by this window
// uses them.
FMD5Test::FMD5Test(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::Tool),
      m_inet1(platform::fetchLimitsFromSettings())
{
    setObjectName(QStringLiteral("FMD5Test"));
    setWindowTitle(QStringLiteral("Ovrel Sentry"));
    setFixedSize(twips(0, 0, 7425, 8160).size());
    QFont font(QStringLiteral("Courier New"));
    font.setPointSizeF(8.25);
    setFont(font);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    buildControls();
    m_form5 = new Form5(this);

    // The exit confirmation is given two steps: one abandons a running scan, the other closes the
    // menu form and this window.
    modMisc::setTrayEventHandler([this](double x) { trayCallback(x); });
    modMisc::setExitConfirmTitle(QStringLiteral("Ovrel Sentry Ver.") + versionDigits());
    modMisc::setExitSteps([this] { abandonScan(); },
                          [this] {
                              m_form5->close();
                              close();
                          });
}

FMD5Test::~FMD5Test()
{
    // A listing interpreter still running is killed and given up to 2000 ms to end, so m_listing
    // is not destroyed with its child still running.
    if (m_listing && m_listing->state() != QProcess::NotRunning) {
        m_listing->kill();
        m_listing->waitForFinished(2000);
    }
    // m_form5 has no parent, so nothing else deletes it.
    delete m_form5;
}

QString FMD5Test::versionDigits()
{
    return QStringLiteral("1") + QStringLiteral("0") + QStringLiteral("72");
}

QString FMD5Test::versionText()
{
    return QStringLiteral("Ovrel Sentry Ver. ") + versionDigits();
}

void FMD5Test::buildControls()
{
    auto place = [](QWidget* w, const char* name, const QRect& r) {
        w->setObjectName(QLatin1String(name));
        w->setGeometry(r);
    };
    QPalette grey = palette();
    grey.setColor(QPalette::Window, QColor(0xE0, 0xE0, 0xE0));
    grey.setColor(QPalette::Button, QColor(0xE0, 0xE0, 0xE0));

    m_label1 = new QLabel(this);
    place(m_label1, "Label1", twips(120, 1200, 7215, 255));
    m_label1->setFrameStyle(QFrame::Box | QFrame::Plain);
    m_label1->setAlignment(Qt::AlignCenter);
    m_label1->setAutoFillBackground(true);
    m_label1->setBackgroundRole(QPalette::Base);
    m_label1->setForegroundRole(QPalette::Text);

    m_label2 = new QLabel(this);
    place(m_label2, "Label2", twips(120, 1440, 7215, 855));
    m_label2->setFrameStyle(QFrame::Box | QFrame::Plain);
    m_label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_label2->setWordWrap(true);
    m_label2->setTextFormat(Qt::PlainText);
    m_label2->setAutoFillBackground(true);
    m_label2->setBackgroundRole(QPalette::Base);
    m_label2->setForegroundRole(QPalette::Text);

    // Entries come from the drive table; the one holding the current directory is preselected, and
    // when none does the first entry stays selected.
    m_drive1 = new QComboBox(this);
    place(m_drive1, "Drive1", twips(120, 2400, 7215, 330));
    const QList<platform::Drive> drives = platform::driveTable();
    for (const platform::Drive& d : drives)
        m_drive1->addItem(platform::driveListEntry(d));
    const int current = platform::currentDriveIndex(drives, QDir::currentPath().toLocal8Bit());
    if (current >= 0)
        m_drive1->setCurrentIndex(current);

    m_frame1 = new QGroupBox(QStringLiteral("Scanning Options"), this);
    place(m_frame1, "Frame1", twips(240, 3000, 5895, 2055));
    m_frame1->setPalette(grey);
    m_frame1->setAutoFillBackground(true);

    auto check = [&](const char* name, const char* caption, const QRect& r) {
        auto* box = new QCheckBox(QLatin1String(caption), m_frame1);
        place(box, name, r);
        return box;
    };
    m_iwMode = check("IW_Mode", "Ignore Whitelist", twips(120, 360, 2415, 255));
    m_pcsMode = check("PCS_Mode", "Parental Control Scanning", twips(2640, 360, 3015, 255));
    m_apiMode = check("API_Mode", "API Heuristics", twips(120, 720, 2175, 255));
    m_depMode = check("DEP_Mode", "Detect Executable Packers", twips(2640, 720, 3015, 255));
    m_psMode = check("PS_Mode", "Legacy Port Scan", twips(120, 1080, 2175, 255));
    m_scipMode = check("SCIP_Mode", "Scan Common Install Paths", twips(2640, 1080, 3135, 255));

    auto* label3 = new QLabel(QStringLiteral("When Malware Is Detected"), m_frame1);
    place(label3, "Label3", twips(120, 1440, 5655, 255));
    label3->setAlignment(Qt::AlignCenter);

    auto option = [&](const char* name, const char* caption, const QRect& r) {
        auto* button = new QRadioButton(QLatin1String(caption), m_frame1);
        place(button, name, r);
        return button;
    };
    m_maCopy = option("MA_Copy", "Copy To Quarantine", twips(120, 1680, 2295, 255));
    m_maMove = option("MA_Move", "Move To Quarantine", twips(2400, 1680, 2295, 255));
    m_maDel = option("MA_Del", "Delete", twips(4680, 1680, 1095, 255));
    // Copy is the default; the three buttons share m_frame1, so checking one unchecks the others
    // and one is always checked.
    m_maCopy->setChecked(true);

    m_rtb1 = new QTextEdit(this);
    place(m_rtb1, "RTB1", twips(120, 5400, 7215, 2295));
    m_rtb1->setAcceptRichText(false);
    m_rtb1->setReadOnly(true);
    m_rtb1->setLineWrapMode(QTextEdit::WidgetWidth);
    m_rtb1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);

    // Text1 stays hidden; fetchServerText puts the start of each server answer in it.
    m_text1 = new QTextEdit(this);
    place(m_text1, "Text1", twips(1920, 6360, 2895, 375));
    m_text1->setAcceptRichText(false);
    m_text1->hide();

    m_progressBar1 = new QProgressBar(this);
    place(m_progressBar1, "ProgressBar1", twips(120, 7800, 7215, 255));
    m_progressBar1->setTextVisible(false);
    m_progressBar1->setValue(0);

    // Timer1 repeats every 2000 ms once started, since it is not made single-shot; cancelClicked
    // starts it.
    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setInterval(2000);
    connect(m_timer1, &QTimer::timeout, this, &FMD5Test::timer1Fired);

    // Commands are click labels laid over the painted background picture, hence the translucent
    // background; each is 975 by 255 twips in the right-hand column.
    auto command = [&](const char* name, const char* caption, int top) {
        auto* label = new platform::ClickLabel(QLatin1String(caption), this);
        place(label, name, twips(6360, top, 975, 255));
        label->setAlignment(Qt::AlignCenter);
        label->setAttribute(Qt::WA_TranslucentBackground);
        return label;
    };
    connect(command("Command1", "Scan", 2890), &platform::ClickLabel::clicked, this,
            &FMD5Test::runScan);
    connect(command("Command2", "Cancel", 3300), &platform::ClickLabel::clicked, this,
            &FMD5Test::cancelClicked);
    connect(command("Command4", "Log", 3710), &platform::ClickLabel::clicked, this,
            &FMD5Test::logClicked);
    command("Label5", "Plugins", 4105);
    connect(command("Label6", "About", 4510), &platform::ClickLabel::clicked, this,
            &FMD5Test::aboutClicked);
    connect(command("Command3", "Exit", 4920), &platform::ClickLabel::clicked, this,
            &FMD5Test::exitClicked);
}

// The background picture is the only thing whose loss makes load fail; the icon falls back to the
// picture's top-left 64 by 64 pixels when images/ovrel.png cannot be loaded.
bool FMD5Test::load(QString* error)
{
    deleteWorkingFiles();
    if (!m_picture.load(PictureFile)) {
        if (error)
            *error = QStringLiteral("The picture %1 could not be loaded.").arg(PictureFile);
        return false;
    }
    m_progressBar1->setRange(0, 100);
    QIcon icon(QStringLiteral("images/ovrel.png"));
    if (icon.isNull())
        icon = QIcon(m_picture.copy(0, 0, 64, 64));
    setWindowIcon(icon);
    modMisc::Tray_Add(icon, versionText(), this);
    show();
    // Centred on the screen, as a borderless window gets no placement of its own.
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
    m_label2->clear();
    return true;
}

// The picture is painted after the base paint, at the top left at its own size, over the white
// fill.
void FMD5Test::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_picture);
}

void FMD5Test::mousePressEvent(QMouseEvent* event)
{
    modMisc::Form_Drag(this, event);
}

// Every move also goes through trayCallback with the pointer's x, as tray events do.
void FMD5Test::mouseMoveEvent(QMouseEvent* event)
{
    modMisc::Form_Drag(this, event);
    trayCallback(event->position().x());
}

// Tray_Event interprets x; only when it answers TrayMenu does the tray menu pop up, at the cursor.
void FMD5Test::trayCallback(double x)
{
    if (modMisc::Tray_Event(x) == modMisc::TrayMenu)
        m_form5->MnuTray()->popup(QCursor::pos());
}

// ---- Cancel mechanism -------------------------------------------------------

void FMD5Test::cancelClicked()
{
    // The flag stays 1 until Timer1 fires, so every cancel test the scan makes in the meantime
    // sees it.
    m_cancelFlag = 1;
    // A running timer keeps its interval: the flag is cleared at most 2000 ms
    // after the first of several clicks.
    if (!m_timer1->isActive())
        m_timer1->start();
}

// Resets the status, current file and bar together with the flag, so after a cancel the window
// returns to its idle look.
void FMD5Test::timer1Fired()
{
    m_label1->clear();
    m_label2->clear();
    m_progressBar1->setValue(0);
    m_cancelFlag = 0;
}

// ---- Scan sequence ----------------------------------------------------------

void FMD5Test::runScan()
{
    // The scan yields to the event loop, so a second Scan click can arrive while one runs;
    // m_scanning makes it do nothing.
    if (m_scanning)
        return;
    m_scanning = true;
    m_scanError.clear();
    // The address is read from the settings at every scan, so a changed setting takes effect on
    // the next one.
    m_serverBaseUrl = platform::textSetting(ServerSetting);
    // Resource paths are appended to the address, which therefore ends in "/".
    if (!m_serverBaseUrl.isEmpty() && !m_serverBaseUrl.endsWith(QLatin1Char('/')))
        m_serverBaseUrl += QLatin1Char('/');
    // Findings, plug-in notes and remembered identities belong to one scan and start empty.
    m_findings = 0;
    m_preparationNotes.clear();
    m_digestedFiles.clear();

    // Each stage runs only while stopped() is still false after the one before it.
    Initialize_Data();
    if (!stopped())
        Begin_Process(QStringLiteral("files.map"), QStringLiteral("drivelist.map"));
    if (!stopped())
        Process_MD5_Data();
    // complete is judged before m_scanning is cleared; the identities are dropped either way, and
    // only an unstopped scan ends with the message.
    const bool complete = !stopped();
    m_scanning = false;
    m_digestedFiles.clear();
    if (complete)
        platform::showMessage(QStringLiteral("Scan complete"), versionText(), this);
}

// Only the first failure of a scan is kept and shown, so a broken server does not raise one box
// per file; a non-empty m_scanError is what the walk tests to stop.
void FMD5Test::failScan(const QString& reason)
{
    if (!m_scanError.isEmpty())
        return;
    m_scanError = reason;
    platform::messageBox(
        {reason, versionText(), platform::MessageButtons::Ok, platform::MessageIcon::Warning},
        this);
}

// Setting the same text again emits no statusShown, so the per-line percent updates signal only
// when the percent changes.
void FMD5Test::setStatus(const QString& text)
{
    if (m_label1->text() == text)
        return;
    m_label1->setText(text);
    Q_EMIT statusShown(text);
}

// Text is inserted at the end through a cursor rather than append(), which would start a new
// paragraph; the caller's own line ends are kept.
void FMD5Test::appendPane(const QString& text)
{
    QTextCursor cursor(m_rtb1->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
}

void FMD5Test::appendPaneBytes(const QByteArray& text)
{
    appendPane(QString::fromLocal8Bit(text));
}

// The drive is named by the first two characters of the selected entry; selectDrive matches on the
// same two, ignoring case.
QString FMD5Test::driveText() const
{
    return m_drive1->currentText().left(2);
}

// Empty when the drive table no longer holds that drive.
QByteArray FMD5Test::driveRoot() const
{
    const auto drive = platform::findDrive(platform::driveTable(), driveText());
    return drive ? platform::driveRootText(*drive) : QByteArray();
}

// False, with the selection left as it was, when no entry starts with text.
bool FMD5Test::selectDrive(const QString& text)
{
    for (int i = 0; i < m_drive1->count(); ++i) {
        if (m_drive1->itemText(i).left(2).compare(text, Qt::CaseInsensitive) == 0) {
            m_drive1->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}

// True only after the interpreter has ended by crashing or with a non-zero code; while it runs, or
// when none was started, there is nothing to report yet. The reason is its standard error, else a
// line naming the crash or the code.
bool FMD5Test::listingFailed(QString* why)
{
    if (!m_listing || listingRunning())
        return false;
    if (m_listing->exitStatus() == QProcess::NormalExit && m_listing->exitCode() == 0)
        return false;
    // The interpreter's own words, kept for the pane as well.
    const QByteArray said = m_listing->readAllStandardError();
    *why = QString::fromLocal8Bit(said).trimmed();
    if (why->isEmpty())
        *why = m_listing->exitStatus() == QProcess::CrashExit
                   ? QStringLiteral("the listing program crashed")
                   : QStringLiteral("the listing program ended with code %1")
                         .arg(m_listing->exitCode());
    return true;
}

bool FMD5Test::listingRunning() const
{
    return m_listing && m_listing->state() != QProcess::NotRunning;
}

// Writes the one-line listing batch for the chosen drive, starts the plug-ins and the listing
// interpreter without waiting; Begin_Process does the waiting.
void FMD5Test::Initialize_Data()
{
    setStatus(QStringLiteral("Initializing..."));
    deleteWorkingFiles();

    QString error;
    if (!platform::writeLines(ListingBatch, {listingBatchLine(driveText())}, &error)) {
        failScan(QStringLiteral("The listing batch %1 could not be written: %2")
                     .arg(ListingBatch, error));
        return;
    }

    // A plug-in file that cannot be opened is skipped without a note; each line that does not
    // parse or start becomes a note numbered from 1, shown once the server has answered.
    QFile plugins(PluginFile);
    if (plugins.open(QIODevice::ReadOnly)) {
        const QString root = QString::fromLocal8Bit(driveRoot());
        const QList<QByteArray> lines = platform::splitLines(plugins.readAll());
        plugins.close();
        for (int i = 0; i < lines.size(); ++i) {
            m_currentLine = lines.at(i);
            const auto command = platform::parseCommandLine(QString::fromLocal8Bit(m_currentLine),
                                                            QStringLiteral("[path]"), root);
            // The default reason covers a line that parses to nothing.
            QString why = QStringLiteral("the line is empty");
            if (command && platform::startDetached(*command, &why))
                continue;
            m_preparationNotes << QStringLiteral("Plug-in command line %1 was not started (%2): %3")
                                      .arg(i + 1)
                                      .arg(why, QString::fromLocal8Bit(m_currentLine));
        }
    }

    // A listing left running from an earlier scan is killed, with up to 2000 ms to end, before its
    // QProcess is replaced.
    if (m_listing && m_listing->state() != QProcess::NotRunning) {
        m_listing->kill();
        m_listing->waitForFinished(2000);
    }
    m_listing = std::make_unique<QProcess>();
    m_listing->setProgram(platform::suiteProgram(QStringLiteral("batchrun")));
    m_listing->setArguments({ListingBatch});
    // Only standard error is kept: it gives the failure reasons and the pane lines at the end of
    // Begin_Process.
    m_listing->setStandardInputFile(QProcess::nullDevice());
    m_listing->setStandardOutputFile(QProcess::nullDevice());
    m_listing->start();

    // The port scan runs here, while the listing is being written, not during the walk.
    if (m_psMode->isChecked())
        PS_Process();
}

void FMD5Test::Begin_Process(const QString& Output_File, const QString& Input_File)
{
    Q_UNUSED(Output_File);
    // The listing is complete when the interpreter has ended; until then a
    // missing or empty listing only means it has not been written yet.
    auto waitForListing = [&](auto ready) {
        while (!ready() && listingRunning()) {
            platform::yield();
            QThread::msleep(WaitSliceMs);
        }
        return ready();
    };
    // First the listing must appear; when it never does, a start failure of the interpreter gives
    // the reason ahead of its standard error.
    if (!waitForListing([&] { return QFileInfo::exists(Input_File); })) {
        QString why =
            QString::fromLocal8Bit(m_listing ? m_listing->readAllStandardError() : QByteArray())
                .trimmed();
        if (m_listing && m_listing->error() == QProcess::FailedToStart)
            why = m_listing->errorString();
        failScan(
            QStringLiteral("The drive %1 could not be listed: %2")
                .arg(driveText(), why.isEmpty() ? QStringLiteral("no listing was written") : why));
        return;
    }
    // An empty listing after the interpreter ended is not an error by itself; only the exit status
    // is judged next.
    waitForListing([&] { return QFileInfo(Input_File).size() > 0; });
    QString why;
    if (listingFailed(&why)) {
        failScan(QStringLiteral("The drive %1 could not be listed: %2").arg(driveText(), why));
        return;
    }

    // The server is probed before any file is digested, so an unreachable server fails the scan
    // before the long inventory.
    setStatus(QStringLiteral("Connecting To Server..."));
    if (!probeServer())
        return;

    QByteArray extensions;
    QString error;
    // Only the first line of the extension file is read; extensionQualifies tests every listed
    // path against it.
    if (!platform::readFirstLine(ExtensionFile, &extensions, &error)) {
        failScan(QStringLiteral("The extension list %1 could not be read: %2")
                     .arg(ExtensionFile, error));
        return;
    }
    // Removed and then opened for append, so the list starts empty for this scan.
    QFile::remove(DigestList);
    QFile digestList(DigestList);
    if (!digestList.open(QIODevice::WriteOnly | QIODevice::Append)) {
        failScan(QStringLiteral("The digest list %1 could not be created: %2")
                     .arg(DigestList, digestList.errorString()));
        return;
    }
    m_extensionList = extensions;

    m_byteCounter = 0;
    m_progressBar1->setValue(0);

    QFile input(Input_File);
    // Unbuffered, since the file may still be growing while it is read.
    if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        failScan(QStringLiteral("The drive listing %1 could not be read: %2")
                     .arg(Input_File, input.errorString()));
        return;
    }
    // m_openList lets abandonScan close this file from an event handled during a yield; the loop
    // then finds it closed and stops.
    m_openList = &input;
    platform::LineReader reader(input);
    QByteArray out;
    for (;;) {
        platform::yield();
        if (!input.isOpen())
            break;
        // Read up to the end of a listing that may still be growing: the
        // last line counts once the interpreter has ended.
        bool got = false;
        for (;;) {
            const bool complete = !listingRunning();
            if (reader.readLine(&m_currentLine, complete)) {
                got = true;
                break;
            }
            if (complete)
                break;
            QThread::msleep(WaitSliceMs);
            platform::yield();
        }
        if (!got)
            break;

        // Only a qualifying extension is digested; an unreadable file is noted in the pane and
        // left out of the list, and an empty file is left out silently, having nothing to look up.
        if (extensionQualifies(m_currentLine, m_extensionList)) {
            FileIdentity identity;
            const QByteArray digest = GetFileMD5(m_currentLine, &identity);
            if (digest.isEmpty()) {
                appendPane(QStringLiteral("%1 was not scanned: its content could not be read\n")
                               .arg(QString::fromLocal8Bit(m_currentLine)));
            } else if (digest != EmptyFileDigest) {
                // Lines gather in memory and are written in pieces of at least 64 KiB; whatever is
                // left is written after the loop.
                out += digestListLine(digest, m_currentLine) + platform::LineEnd;
                // The identity kept for each path lets the walk reuse this digest when the file
                // has not changed.
                m_digestedFiles.insert(m_currentLine, identity);
                if (out.size() >= 64 * 1024) {
                    digestList.write(out);
                    out.clear();
                }
            }
        }

        // The length is read again for each line since the listing may still be growing; each line
        // counts two more bytes for its end, so a 98-character line adds 100 to m_byteCounter.
        m_listLength = QFileInfo(Input_File).size();
        m_byteCounter += m_currentLine.size() + 2;
        const int percent = wholePercent(m_byteCounter, m_listLength);
        setStatus(percentText(QStringLiteral("Initializing... %"), percent));
        m_progressBar1->setValue(percent);
    }
    m_openList = nullptr;
    // A listing that ended badly fails the scan, but the digests gathered so far are still written
    // below.
    if (!m_exiting && listingFailed(&why))
        failScan(QStringLiteral("The drive %1 could not be listed completely: %2")
                     .arg(driveText(), why));
    digestList.write(out);
    if (!digestList.flush())
        failScan(QStringLiteral("The digest list %1 could not be written: %2")
                     .arg(DigestList, digestList.errorString()));
    digestList.close();
    input.close();

    if (m_listing) {
        // Standard error not already read for a failure reason goes to the pane, one line each.
        const QList<QByteArray> reported = platform::splitLines(m_listing->readAllStandardError());
        for (const QByteArray& line : reported)
            appendPane(QString::fromLocal8Bit(line) + QLatin1Char('\n'));
    }
    m_label1->clear();
    m_progressBar1->setValue(0);
}

// A missing address fails the scan here. On success the pane is emptied and the preparation notes
// are put back in it; on failure the scan fails with the fetch's error.
bool FMD5Test::probeServer()
{
    const QString& base = m_serverBaseUrl;
    if (base.isEmpty()) {
        failScan(platform::missingSettingText(ServerSetting));
        return false;
    }
    m_rtb1->clear();
    const platform::FetchResult result = m_inet1.fetch(probeUrl(base));
    if (result.status != platform::FetchStatus::Ok) {
        failScan(QStringLiteral("The reputation server %1 cannot be reached: %2")
                     .arg(base, result.error));
        return false;
    }
    m_rtb1->setPlainText(QString::fromLocal8Bit(result.body));
    m_rtb1->clear();
    // What the preparation could not do stays visible for this scan.
    for (const QString& note : std::as_const(m_preparationNotes))
        appendPane(note + QLatin1Char('\n'));
    return true;
}

// ---- The walk -----------------------------------------------------------------

void FMD5Test::Process_MD5_Data()
{
    // For each line the ticked checks run first, then the progress is shown and cancel and errors
    // are tested, and only then is the digest settled and looked up.
    m_byteCounter = 0;
    QFile list(DigestList);
    if (!list.open(QIODevice::ReadOnly)) {
        failScan(QStringLiteral("The digest list %1 could not be read: %2")
                     .arg(DigestList, list.errorString()));
        return;
    }
    // The list is complete here, so its length is taken once, unlike the growing listing.
    m_listLength = list.size();
    m_openList = &list;
    platform::LineReader reader(list);
    // isOpen() turns false when abandonScan closes the file through m_openList, ending the loop
    // before the next line.
    while (list.isOpen() && reader.readLine(&m_currentLine)) {
        // These checks run for every line before the lookup, even for a file that then turns out
        // unreadable.
        if (m_pcsMode->isChecked())
            PCS_Process();
        if (m_apiMode->isChecked())
            API_Process();
        if (m_scipMode->isChecked())
            SCIP_Process();

        m_byteCounter += m_currentLine.size() + 2;
        const int percent = wholePercent(m_byteCounter, m_listLength);
        setStatus(percentText(QStringLiteral("Scanning... %"), percent));
        m_progressBar1->setValue(percent);

        platform::yield();
        if (cancelled() || !m_scanError.isEmpty())
            break;

        const QByteArray path = pathOfLine(m_currentLine);
        m_label2->setText(QString::fromLocal8Bit(path));
        // A file unchanged since the inventory keeps its listed digest;
        // anything else is digested again.
        QByteArray digest;
        // Only a path digested in this scan's inventory has a remembered identity; one
        // identification decides, and any difference in device, inode, size or modification time,
        // or a file that cannot be identified, means a fresh digest.
        const auto digested = m_digestedFiles.constFind(path);
        const std::optional<FileIdentity> now =
            digested != m_digestedFiles.constEnd() ? identifyFile(path) : std::nullopt;
        if (now && *now == *digested) {
            digest = digestOfLine(m_currentLine);
            m_currentIdentity = *now;
        } else {
            // A fresh digest also refreshes m_currentIdentity, which actOnFinding passes on with
            // the path.
            digest = GetFileMD5(path, &m_currentIdentity);
        }
        // An unreadable file is noted and skipped; the walk goes on with the next line.
        if (digest.isEmpty()) {
            appendPane(QStringLiteral("%1 was not checked: its content could not be read\n")
                           .arg(QString::fromLocal8Bit(path)));
            continue;
        }
        Whitelist_Verify(digest);
        // A failure raised during the lookup ends the walk at once; a cancel is seen at the next
        // line's test.
        if (!m_scanError.isEmpty())
            break;
    }
    m_openList = nullptr;
    list.close();
}

// A missing address fails the scan. A cancelled fetch returns false without failing it; a fetch
// that fails twice fails it. With testCancel the fetch may stop once cancelled() turns true.
bool FMD5Test::fetchServerText(const QByteArray& path, bool testCancel, QByteArray* body)
{
    const QString& base = m_serverBaseUrl;
    if (base.isEmpty()) {
        failScan(platform::missingSettingText(ServerSetting));
        return false;
    }
    const QByteArray url = resourceUrl(base, path);
    std::function<bool()> cancel;
    if (testCancel)
        cancel = [this] { return cancelled(); };
    platform::FetchResult result;
    // Only an outright failure is retried: Failed then Ok gives Ok, while Cancelled on the first
    // try is not retried.
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = m_inet1.fetch(url, cancel);
        if (result.status != platform::FetchStatus::Failed)
            break;
    }
    if (result.status == platform::FetchStatus::Cancelled)
        return false;
    if (result.status == platform::FetchStatus::Failed) {
        failScan(QStringLiteral("The reputation server %1 cannot be reached: %2")
                     .arg(base, result.error));
        return false;
    }
    // The hidden Text1 keeps at most the first 4096 bytes, read as Latin-1; the caller gets the
    // whole body.
    m_text1->setPlainText(QString::fromLatin1(result.body.left(4096)));
    *body = result.body;
    return true;
}

void FMD5Test::Whitelist_Verify(const QByteArray& WhitelistMD5)
{
    // The bucket names the server resource and the tail is looked for in its text. Unless
    // whitelists are ignored, a tail found in the whitelist ends the check; otherwise a tail found
    // in the blacklist is a finding. A failed or cancelled fetch ends the check with no finding.
    const QByteArray bucket = digestBucket(WhitelistMD5);
    const QByteArray tail = digestTail(WhitelistMD5);
    QByteArray answer;
    if (!m_iwMode->isChecked()) {
        if (!fetchServerText("whitelist/" + bucket, true, &answer))
            return;
        if (answer.contains(tail))
            return;
    }
    if (!fetchServerText("blacklist/" + bucket, true, &answer))
        return;
    if (!answer.contains(tail))
        return;

    const QByteArray name = malwareName(answer, tail);
    // A finding's pane line ends in CR LF, other lines in LF; it is counted before the action, so
    // it counts even when the action fails.
    appendPaneBytes(m_currentLine + " is infected with " + name + "\r\n");
    ++m_findings;
    actOnFinding(WhitelistMD5);
}

void FMD5Test::actOnFinding(const QByteArray& digest)
{
    // Copy applies whenever neither Move nor Delete is checked; each problem the action reports
    // goes to the pane as its own line.
    MalwareAction action = MalwareAction::Copy;
    if (m_maMove->isChecked())
        action = MalwareAction::Move;
    else if (m_maDel->isChecked())
        action = MalwareAction::Delete;
    const ActionOutcome outcome = actOnDetectedFile(pathOfLine(m_currentLine), m_currentIdentity,
                                                    digest, action, QuarantineFolder.toLocal8Bit());
    for (const QString& problem : outcome.problems)
        appendPane(problem + QLatin1Char('\n'));
}

// ---- Other commands -------------------------------------------------------------

void FMD5Test::abandonScan()
{
    // Closing the open list makes the running read loop stop at its next test; m_exiting keeps
    // Begin_Process from judging the listing afterwards.
    m_exiting = true;
    if (m_openList)
        m_openList->close();
}

void FMD5Test::exitClicked()
{
    // When the quarantine folder holds files, the suite program Uplift is started detached before
    // the exit.
    QDir quarantine(QuarantineFolder);
    if (quarantine.exists() && !quarantine.entryList(QDir::Files).isEmpty())
        platform::startDetached({platform::suiteProgram(QStringLiteral("Uplift")), {}});
    abandonScan();
    modMisc::Tray_Delete();
    close();
    m_form5->close();
    // The scan has been told to stop through abandonScan before the event loop is asked to end.
    QCoreApplication::exit(0);
}

void FMD5Test::aboutClicked()
{
    // The web address comes from the VendorWebAddress setting.
    platform::showMessage(
        QStringLiteral("Ovrel Sentry+ is developed and maintained by Harrowgate Labs.  Please "
                       "visit our website for more information: ") +
            platform::textSetting(QStringLiteral("VendorWebAddress")),
        QStringLiteral("Ovrel Sentry+"), this);
}

void FMD5Test::logClicked()
{
    // The log is named MM-dd-yyyy-HH.mm.ss.log, so two saves in the same second share a name and
    // the later one replaces the earlier.
    const QDateTime now = QDateTime::currentDateTime();
    const QString stamp = now.toString(QStringLiteral("MM-dd-yyyy")) + QLatin1Char('-') +
                          now.toString(QStringLiteral("HH.mm.ss"));
    QFile file(QStringLiteral("logs/") + stamp + QStringLiteral(".log"));
    // QFile does not create the logs folder; a file that cannot be opened or written ends the save
    // with no message.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QByteArray text = m_rtb1->toPlainText().toLocal8Bit();
    // Each LF in the pane text becomes CR LF in the log.
    text.replace('\n', "\r\n");
    if (file.write(text + platform::LineEnd) < 0 || !file.flush())
        return;
    file.close();
    platform::showMessage(stamp + QStringLiteral(".log successfully saved."), versionText(), this);
}
