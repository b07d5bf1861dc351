#pragma once

#include "scanner/app/pluginsetup.h"
#include "scanner/engine/scan.h"

#include <QPixmap>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QRadioButton;
class QTextEdit;

namespace platform {
class IntervalTimer;
}

namespace scanner {

/// The hidden form that carries only the tray's pop-up menu.
class Form5 : public QWidget
{
    Q_OBJECT
public:
    explicit Form5(QWidget* mainWindow);
    QMenu* MnuTray() const { return m_menu; }

private:
    QMenu* m_menu;
};

/// The scanner's main window: drive, options, actions, the cancel flag and
/// the commands. The scan itself is the engine's; the window shows what it
/// reports.
class FMD5Test : public QWidget, private scanner::ScanEvents, private scanner::PluginSetupEvents
{
    Q_OBJECT
public:
    explicit FMD5Test(QWidget* parent = nullptr);
    ~FMD5Test() override;

    /// The start-up steps. False, with the reason, when the window cannot be
    /// made (its background picture is missing).
    bool load(QString* error);

    /// The scan behind "Scan"; a click while a scan runs is ignored.
    void runScan();

    int cancelFlag() const { return m_cancelFlag; }
    /// Findings reported by the last scan.
    int findings() const { return m_lastScan.findings; }
    /// The reason the last scan stopped on an error; empty when it did not.
    QString scanError() const { return m_lastScan.error; }
    /// Selects the drive whose text ("c:") begins the entry; false when none.
    bool selectDrive(const QString& driveText);
    /// Adds a drive the drive table lacks (a folder named on the command
    /// line) to the list for as long as the window lives, and selects it.
    void addDrive(const platform::Drive& drive);

Q_SIGNALS:
    /// The status line took a new text.
    void statusShown(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    /// Closed by the window manager (a close button, the desktop's close
    /// request), the program ends.
    void closeEvent(QCloseEvent* event) override;

private:
    // What the scan shows.
    void statusText(const QString& text) override;
    void currentFile(const QByteArray& path) override;
    void progress(int percent) override;
    void paneCleared() override;
    void paneText(const QByteArray& text) override;
    void failure(const QString& reason) override;
    bool cancelRequested() override { return m_cancelFlag == 1; }
    // What the plug-in set-up shows.
    void notice(const QString& text) override;

    void buildControls();
    /// The scan as the controls set it; false, with the reason, when the
    /// selected drive is not in the drive table any more.
    bool scanRequest(scanner::ScanRequest* request, QString* error) const;
    void trayCallback(double x);
    void cancelClicked();
    void timer1Fired();
    void exitClicked();
    /// What every way out does: the scan is abandoned, the tray icon and
    /// the tray's form go, and the event loop ends.
    void quitProgram();
    void pluginsClicked();
    void aboutClicked();
    void logClicked();

    QPixmap m_picture;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QComboBox* Drive1 = nullptr;
    QGroupBox* Frame1 = nullptr;
    QCheckBox* IW_Mode = nullptr;
    QCheckBox* PCS_Mode = nullptr;
    QCheckBox* API_Mode = nullptr;
    QCheckBox* DEP_Mode = nullptr;
    QCheckBox* PS_Mode = nullptr;
    QCheckBox* SCIP_Mode = nullptr;
    QRadioButton* MA_Copy = nullptr;
    QRadioButton* MA_Move = nullptr;
    QRadioButton* MA_Del = nullptr;
    QTextEdit* RTB1 = nullptr;
    QTextEdit* Text1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    platform::IntervalTimer* Timer1 = nullptr;
    Form5* m_form5 = nullptr;

    int m_cancelFlag = 0;
    scanner::ScanEngine m_engine;
    scanner::ScanOutcome m_lastScan;
    /// The drives added by addDrive().
    QList<platform::Drive> m_addedDrives;
    bool m_settingUpPlugins = false;
};

} // namespace scanner
