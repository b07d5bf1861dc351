#pragma once

#include "platform/credentials.h"
#include "uplift/submission.h"

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace uplift {

/// The submission tool's window: a status line and a progress bar. It
/// sends the quarantine folder as soon as it is loaded, says how that went,
/// and stays open until the user closes it.
class Form1 : public QWidget
{
    Q_OBJECT

public:
    /// lookup says where the password is looked for (the keyring, then
    /// ~/.netrc, by default).
    explicit Form1(const platform::PasswordLookupOptions& lookup = {}, QWidget* parent = nullptr);

    /// The load handler: shows the window, reads the settings, runs the
    /// upload routine and shows its outcome. Returns once that is done or the
    /// window was closed during it.
    void Form_Load();

    /// How the last run of the upload routine went.
    const uplift::UploadReport& lastReport() const { return m_report; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Command1_Click();

    QLabel* Label1;
    QProgressBar* ProgressBar1;
    QPushButton* Command1;
    platform::PasswordLookupOptions m_lookup;
    uplift::UploadSettings m_settings;
    uplift::UploadReport m_report;
    bool m_unloading = false;
};

} // namespace uplift
