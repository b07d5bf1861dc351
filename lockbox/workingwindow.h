#pragma once

#include "lockbox/commands.h"
#include "platform/filedialog.h"
#include "platform/picturewindow.h"

#include <QPointer>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class clsBlowfish;

namespace platform {
class ClickLabel;
}

namespace lockbox {

/// What sets the encrypt window and the decrypt window apart: the command
/// they run, their table, and the object name and caption of each control.
struct WorkingWindowDescription
{
    struct Control
    {
        const char* name;
        const char* caption;
    };

    Direction direction;
    const layout::WindowLayout* layout;
    Control heading;
    Control source;
    Control browseSource;
    Control destinationHeading;
    Control destination;
    Control browseDestination;
    Control overwrite;
    Control leaveOriginal;
    Control deleteOriginal;
    Control run;
    Control cancel;
    Control status;
    bool overwriteChecked;
    /// The decrypt window's status line is centred and keeps the default face.
    bool centredStatus;
    /// The encrypt window empties its path boxes once a command is done.
    bool clearPathsWhenDone;
};

/// What the two working windows share: a source and a destination with their
/// browse commands, the overwrite and delete choices, the command that runs
/// and the one that hides the window. Each window owns the cipher object its
/// commands run on.
class WorkingWindow : public platform::PictureWindow
{
    Q_OBJECT

public:
    /// The cipher key of the last command.
    const QString& cipherKey() const { return m_key; }

protected:
    /// mainWindow is shown again when the window is closed by its title bar.
    WorkingWindow(QWidget* mainWindow, const WorkingWindowDescription& description);

    void closeEvent(QCloseEvent* event) override;

    /// Asks for a file through the window's dialog request; a given filter
    /// replaces the one the request holds. Gives the chosen name, which the
    /// request offers next time, or an empty text when the dialog was
    /// cancelled or a command is running.
    QString chooseFile(platform::FileDialogRequest::Kind kind, const QString& title,
                       const std::optional<QString>& filter);
    /// The title of both windows' save dialogs.
    inline static const QString SaveTitle =
        QStringLiteral("Choose location and filename to save...");

    QLineEdit* sourceBox() const { return m_source; }
    QLineEdit* destinationBox() const { return m_destination; }
    platform::ClickLabel* browseSourceCommand() const { return m_browseSource; }
    platform::ClickLabel* browseDestinationCommand() const { return m_browseDestination; }

    /// The window's dialog request: file name and filter carry over from one
    /// dialog to the next.
    platform::FileDialogRequest CmDlg;

private:
    void runClicked();
    void cancelClicked();
    void cipherProgress(int Percent);

    const WorkingWindowDescription& m_description;
    QPointer<QWidget> m_mainWindow;
    clsBlowfish* m_cipher;
    QString m_key;

    QLineEdit* m_source;
    platform::ClickLabel* m_browseSource;
    QLineEdit* m_destination;
    platform::ClickLabel* m_browseDestination;
    QCheckBox* m_overwrite;
    QRadioButton* m_deleteOriginal;
    QLabel* m_status;
};

} // namespace lockbox
