/*
 * Builds the controls shared by the encrypt and decrypt windows from a description and a layout
 * table, then runs the chosen command on the window's own cipher object. The constructor creates
 * each control through small helpers that set its name, caption, font and place from the table,
 * and it wires the run and cancel commands and the cipher's progress signal to private handlers.
 * runClicked checks the paths, asks for the phrase, runs encryption or decryption and reports the
 * outcome. cipherProgress calls processEvents, so clicks and close requests can arrive during a
 * command; each handler first checks commandRunning() and then does nothing.
 */
#include "lockbox/workingwindow.h"

#include "lockbox/clsblowfish.h"
#include "lockbox/frmphrase.h"
#include "lockbox/general.h"
#include "platform/clicklabel.h"
#include "platform/messagebox.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

namespace lockbox {

namespace {

template <typename T>
T* control(QWidget* window, const layout::WindowLayout& table,
           const WorkingWindowDescription::Control& description)
{
    // The caption is read as Latin-1, and the geometry comes from the table entry found by the
    // control's object name.
    return platform::placed(new T(QString::fromLatin1(description.caption), window), table,
                            description.name);
}

QLabel* heading(QWidget* window, const layout::WindowLayout& table,
                const WorkingWindowDescription::Control& description)
{
    auto* label = control<QLabel>(window, table, description);
    label->setFont(platform::sansSerif(false));
    // Resized after the font is set, so the label fits its text in that face.
    label->adjustSize();
    return label;
}

platform::ClickLabel* command(QWidget* window, const layout::WindowLayout& table,
                              const WorkingWindowDescription::Control& description)
{
    auto* label = control<platform::ClickLabel>(window, table, description);
    label->setFont(platform::sansSerif(true));
    return label;
}

QLineEdit* pathBox(QWidget* window, const layout::WindowLayout& table,
                   const WorkingWindowDescription::Control& description)
{
    // Path boxes start empty, so only the name is taken from the description.
    return platform::placed(new QLineEdit(window), table, description.name);
}

} // namespace

WorkingWindow::WorkingWindow(QWidget* mainWindow, const WorkingWindowDescription& description)
    : PictureWindow(nullptr, platform::workingWindowFlags()), m_description(description),
      m_mainWindow(mainWindow), m_cipher(new clsBlowfish(this))
{
    const layout::WindowLayout& table = *description.layout;
    setObjectName(QString::fromLatin1(table.name.data(), qsizetype(table.name.size())));
    // The window is deleted when closed; cancel only hides it, so it survives cancel.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(ProgramTitle);
    setFixedSize(table.pixelSize());
    setPicture(platform::loadPicture(QStringLiteral("encbg.bmp")));

    // Made in the order of the form, which is also the order of the Tab key.
    heading(this, table, description.heading);
    m_source = pathBox(this, table, description.source);
    m_browseSource = command(this, table, description.browseSource);
    heading(this, table, description.destinationHeading);
    m_destination = pathBox(this, table, description.destination);
    m_browseDestination = command(this, table, description.browseDestination);
    m_overwrite = platform::fitCaption(control<QCheckBox>(this, table, description.overwrite));
    m_overwrite->setChecked(description.overwriteChecked);
    auto* leaveOriginal =
        platform::fitCaption(control<QRadioButton>(this, table, description.leaveOriginal));
    // Leave original is the default. The two option buttons share a parent and exclude each other,
    // so only the delete button is kept and read.
    leaveOriginal->setChecked(true);
    m_deleteOriginal =
        platform::fitCaption(control<QRadioButton>(this, table, description.deleteOriginal));
    auto* run = command(this, table, description.run);
    auto* cancel = command(this, table, description.cancel);
    m_status = control<QLabel>(this, table, description.status);
    if (description.centredStatus)
        m_status->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    else
        m_status->setFont(platform::sansSerif(false));

    connect(run, &platform::ClickLabel::clicked, this, &WorkingWindow::runClicked);
    connect(cancel, &platform::ClickLabel::clicked, this, &WorkingWindow::cancelClicked);
    connect(m_cipher, &clsBlowfish::Progress, this, &WorkingWindow::cipherProgress);

    platform::centreOnScreen(this);
}

QString WorkingWindow::chooseFile(platform::FileDialogRequest::Kind kind, const QString& title,
                                  const std::optional<QString>& filter)
{
    // A running command gives the same empty text as a cancelled dialog.
    if (commandRunning())
        return {};
    CmDlg.kind = kind;
    CmDlg.title = title;
    if (filter)
        CmDlg.filter = *filter;
    // Only save dialogs ask before replacing a file; without a filter, the previous one stays.
    CmDlg.confirmOverwrite = kind == platform::FileDialogRequest::Kind::Save;
    const QString chosen = platform::fileDialog(CmDlg, this);
    // A cancelled dialog keeps the last chosen name, so the next dialog offers it again.
    if (!chosen.isEmpty())
        CmDlg.fileName = chosen;
    return chosen;
}

void WorkingWindow::runClicked()
{
    if (commandRunning())
        return;
    const RunningCommand running;
    const FileCommand command{m_source->text(), m_destination->text(), m_overwrite->isChecked(),
                              m_deleteOriginal->isChecked()};
    // An empty text means the paths pass; otherwise the reason is shown and nothing runs.
    const QString refused = checkPaths(command, m_description.direction);
    if (!refused.isEmpty()) {
        platform::showMessage(refused, ProgramTitle, this);
        return;
    }
    // The command below reads the phrase from General::AcceptedPhrase after this dialog.
    frmPhrase::ask(this);
    const CommandOutcome outcome =
        m_description.direction == Direction::Encrypt
            ? runEncryption(*m_cipher, command, General::AcceptedPhrase, &m_key)
            : runDecryption(*m_cipher, command, General::AcceptedPhrase, &m_key);
    // A warning comes before the outcome's own message, in a separate box.
    if (!outcome.warning.isEmpty())
        platform::showMessage(outcome.warning, ProgramTitle, this);
    platform::showMessage(outcome.text, outcome.title, this);
    if (outcome.done) {
        m_status->clear();
        // Only windows whose description sets clearPathsWhenDone empty the path boxes.
        if (m_description.clearPathsWhenDone) {
            m_source->clear();
            m_destination->clear();
        }
    }
}

void WorkingWindow::cancelClicked()
{
    if (commandRunning())
        return;
    // Hiding sends no close event, so the main window is not shown again here.
    hide();
}

void WorkingWindow::cipherProgress(int Percent)
{
    // The source file's size is read again on each update, and processEvents repaints the status
    // line during a long run.
    m_status->setText(progressLine(QFileInfo(m_source->text()).size(), Percent));
    QCoreApplication::processEvents();
}

void WorkingWindow::closeEvent(QCloseEvent* event)
{
    // The cipher object belongs to this window and is busy until the
    // command returns.
    if (commandRunning()) {
        // An ignored event keeps the window open.
        event->ignore();
        return;
    }
    // m_mainWindow is a QPointer, so it is null once the main window is gone.
    if (m_mainWindow) {
        m_mainWindow->show();
        m_mainWindow->raise();
    }
    event->accept();
}

} // namespace lockbox
