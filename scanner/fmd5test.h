#pragma once

#include "platform/httpfetch.h"
#include "scanner/fileidentity.h"
#include "scanner/quarantine.h"

#include <QHash>
#include <QPixmap>
#include <QStringList>
#include <QWidget>
#include <memory>

class QCheckBox;
class QComboBox;
class QFile;
class QGroupBox;
class QLabel;
class QMenu;
class QProcess;
class QProgressBar;
class QRadioButton;
class QTextEdit;
class QTimer;

namespace platform {
class ClickLabel;
}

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

/// The scanner's main window: drive, options, actions, the scan sequence and
/// its cancel mechanism.
class FMD5Test : public QWidget
{
    Q_OBJECT
public:
    explicit FMD5Test(QWidget* parent = nullptr);
    ~FMD5Test() override;

    /// The start-up steps. False, with the reason, when the window cannot be
    /// made (its background picture is missing).
    bool load(QString* error);

    /// "Ovrel Sentry Ver. " and the version digits.
    static QString versionText();
    static QString versionDigits();

    // The scan steps.
    void Initialize_Data();
    void Begin_Process(const QString& Output_File, const QString& Input_File);
    void Process_MD5_Data();
    void Whitelist_Verify(const QByteArray& WhitelistMD5);
    void PS_Process() {}
    void PCS_Process() {}
    void API_Process() {}
    void SCIP_Process() {}

    /// The whole scan sequence behind "Scan"; a click while a scan runs is
    /// ignored.
    void runScan();
    bool scanning() const { return m_scanning; }

    int cancelFlag() const { return m_cancelFlag; }
    /// Findings reported by the last scan.
    int findings() const { return m_findings; }
    /// The reason the last scan stopped on an error; empty when it did not.
    QString scanError() const { return m_scanError; }
    /// Selects the drive whose text ("c:") begins the entry; false when none.
    bool selectDrive(const QString& driveText);

Q_SIGNALS:
    /// The status line took a new text.
    void statusShown(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void buildControls();
    void trayCallback(double x);
    void cancelClicked();
    void timer1Fired();
    void exitClicked();
    void aboutClicked();
    void logClicked();
    bool cancelled() const { return m_cancelFlag == 1; }
    bool stopped() const { return cancelled() || m_exiting || !m_scanError.isEmpty(); }
    /// True, with the reason, when the listing interpreter has ended on an error.
    bool listingFailed(QString* why);
    /// Abandons a running scan as the program ends.
    void abandonScan();
    void failScan(const QString& reason);
    void setStatus(const QString& text);
    void appendPane(const QString& text);
    void appendPaneBytes(const QByteArray& text);
    QString driveText() const;
    QByteArray driveRoot() const;
    bool listingRunning() const;
    bool probeServer();
    /// Fetches a server resource; false when the scan must stop (cancelled,
    /// or the server could not be reached after one more try).
    bool fetchServerText(const QByteArray& path, bool testCancel, QByteArray* body);
    void actOnFinding(const QByteArray& digest);

    QPixmap m_picture;
    QLabel* m_label1 = nullptr;
    QLabel* m_label2 = nullptr;
    QComboBox* m_drive1 = nullptr;
    QGroupBox* m_frame1 = nullptr;
    QCheckBox* m_iwMode = nullptr;
    QCheckBox* m_pcsMode = nullptr;
    QCheckBox* m_apiMode = nullptr;
    QCheckBox* m_depMode = nullptr;
    QCheckBox* m_psMode = nullptr;
    QCheckBox* m_scipMode = nullptr;
    QRadioButton* m_maCopy = nullptr;
    QRadioButton* m_maMove = nullptr;
    QRadioButton* m_maDel = nullptr;
    QTextEdit* m_rtb1 = nullptr;
    QTextEdit* m_text1 = nullptr;
    QProgressBar* m_progressBar1 = nullptr;
    QTimer* m_timer1 = nullptr;
    Form5* m_form5 = nullptr;

    platform::HttpClient m_inet1;
    std::unique_ptr<QProcess> m_listing;
    QFile* m_openList = nullptr;

    // Window-level state shared by the scan steps.
    int m_cancelFlag = 0;
    QByteArray m_currentLine;
    FileIdentity m_currentIdentity;
    qint64 m_byteCounter = 0;
    qint64 m_listLength = 0;
    QByteArray m_extensionList;
    // Identity of each file when the inventory digested it: the walk reuses
    // the listed digest of a file that has not changed since.
    QHash<QByteArray, FileIdentity> m_digestedFiles;

    bool m_scanning = false;
    bool m_exiting = false;
    int m_findings = 0;
    QString m_scanError;
    QString m_serverBaseUrl; // read from the settings once per scan
    QStringList m_preparationNotes;
};
