#include "lockbox/frmdecrypt.h"

#include "lockbox/clsblowfish.h"
#include "lockbox/commands.h"
#include "lockbox/frmphrase.h"
#include "lockbox/general.h"
#include "platform/messagebox.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QRadioButton>

using lockbox::CommandLabel;
using lockbox::fitCaption;
using lockbox::placed;
using lockbox::twips;

frmDecrypt::frmDecrypt(QWidget* mainWindow)
    : PictureWindow(nullptr, lockbox::workingWindowFlags()), m_mainWindow(mainWindow),
      DecryptBlowfish(new clsBlowfish(this))
{
    setObjectName(QStringLiteral("frmDecrypt"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(lockbox::ProgramTitle);
    setFixedSize(lockbox::twipsSize(5790, 2820));
    setPicture(lockbox::loadPicture(QStringLiteral("encbg.bmp")));

    Label1 = placed(new QLabel(QStringLiteral("Decrypt File..."), this), "Label1",
                    twips(120, 120, 0, 0));
    Label1->setFont(lockbox::sansSerif(false));
    Label1->adjustSize();
    txtDeSrc = placed(new QLineEdit(this), "txtDeSrc", twips(120, 385, 4455, 285));
    cmdDeBrowSrc = placed(new CommandLabel(QStringLiteral("  ..."), this), "cmdDeBrowSrc",
                          twips(4920, 360, 385, 335));
    cmdDeBrowSrc->setFont(lockbox::sansSerif(true));
    Label2 = placed(new QLabel(QStringLiteral("Decryption Location"), this), "Label2",
                    twips(120, 720, 0, 0));
    Label2->setFont(lockbox::sansSerif(false));
    Label2->adjustSize();
    txtDeDest = placed(new QLineEdit(this), "txtDeDest", twips(120, 1005, 4455, 285));
    cmdDeBrowDest = placed(new CommandLabel(QStringLiteral("  ..."), this), "cmdDeBrowDest",
                           twips(4920, 960, 390, 330));
    cmdDeBrowDest->setFont(lockbox::sansSerif(true));
    chkDeOver = fitCaption(placed(new QCheckBox(QStringLiteral("Overwrite Existing File"), this),
                                  "chkDeOver", twips(240, 1550, 1935, 240)));
    optDeLeave =
        fitCaption(placed(new QRadioButton(QStringLiteral("Do not delete original file"), this),
                          "optDeLeave", twips(240, 1780, 2055, 210)));
    optDeLeave->setChecked(true);
    optDeDel = fitCaption(placed(new QRadioButton(QStringLiteral("Delete original file"), this),
                                 "optDeDel", twips(240, 2010, 1575, 195)));
    cmdDeDecrypt = placed(new CommandLabel(QStringLiteral("Decrypt"), this), "cmdDeDecrypt",
                          twips(4080, 1530, 1095, 330));
    cmdDeDecrypt->setFont(lockbox::sansSerif(true));
    cmdDeCancel = placed(new CommandLabel(QStringLiteral("Cancel"), this), "cmdDeCancel",
                         twips(4080, 1890, 1095, 330));
    cmdDeCancel->setFont(lockbox::sansSerif(true));
    lblDeStatus = placed(new QLabel(this), "lblDeStatus", twips(120, 2400, 5535, 255));
    lblDeStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    connect(cmdDeBrowSrc, &CommandLabel::clicked, this, &frmDecrypt::cmdDeBrowSrc_Click);
    connect(cmdDeBrowDest, &CommandLabel::clicked, this, &frmDecrypt::cmdDeBrowDest_Click);
    connect(cmdDeDecrypt, &CommandLabel::clicked, this, &frmDecrypt::cmdDeDecrypt_Click);
    connect(cmdDeCancel, &CommandLabel::clicked, this, &frmDecrypt::cmdDeCancel_Click);
    connect(DecryptBlowfish, &clsBlowfish::Progress, this, &frmDecrypt::DecryptBlowfish_Progress);

    lockbox::centreOnScreen(this);
}

void frmDecrypt::cmdDeBrowSrc_Click()
{
    if (lockbox::commandRunning())
        return;
    CmDlg.kind = platform::FileDialogRequest::Kind::Open;
    CmDlg.title = QStringLiteral("Choose filename to decrypt...");
    CmDlg.filter = QStringLiteral("Lumacore encrypted file(*.lmc)|*.lmc|All Files(*.*)|*.*|");
    CmDlg.confirmOverwrite = false;
    const QString chosen = platform::fileDialog(CmDlg, this);
    // A cancelled dialog leaves both boxes as they were.
    if (chosen.isEmpty())
        return;
    CmDlg.fileName = chosen;
    txtDeSrc->setText(chosen);
    // The proposal drops the last four characters whatever they are; a
    // shorter name leaves the destination box and the dialog as they were.
    if (chosen.size() >= 4) {
        const QString shortened = chosen.left(chosen.size() - 4);
        txtDeDest->setText(shortened);
        CmDlg.fileName = shortened;
    }
}

void frmDecrypt::cmdDeBrowDest_Click()
{
    if (lockbox::commandRunning())
        return;
    // The save dialog keeps the filter it was last given in this window.
    CmDlg.kind = platform::FileDialogRequest::Kind::Save;
    CmDlg.title = QStringLiteral("Choose location and filename to save...");
    CmDlg.confirmOverwrite = true;
    const QString chosen = platform::fileDialog(CmDlg, this);
    if (chosen.isEmpty())
        return;
    CmDlg.fileName = chosen;
    txtDeDest->setText(chosen);
}

void frmDecrypt::cmdDeDecrypt_Click()
{
    if (lockbox::commandRunning())
        return;
    const lockbox::RunningCommand running;
    const lockbox::FileCommand command{txtDeSrc->text(), txtDeDest->text(), chkDeOver->isChecked(),
                                       optDeDel->isChecked()};
    const QString refused = lockbox::checkPaths(command, lockbox::Direction::Decrypt);
    if (!refused.isEmpty()) {
        platform::showMessage(refused, lockbox::ProgramTitle, this);
        return;
    }
    frmPhrase::ask(this);
    const lockbox::CommandOutcome outcome =
        lockbox::runDecryption(*DecryptBlowfish, command, General::AcceptedPhrase, &m_key);
    if (!outcome.warning.isEmpty())
        platform::showMessage(outcome.warning, lockbox::ProgramTitle, this);
    platform::showMessage(outcome.text, outcome.title, this);
    if (outcome.done)
        lblDeStatus->clear();
}

void frmDecrypt::cmdDeCancel_Click()
{
    if (lockbox::commandRunning())
        return;
    hide();
}

void frmDecrypt::DecryptBlowfish_Progress(int Percent)
{
    lblDeStatus->setText(lockbox::progressLine(QFileInfo(txtDeSrc->text()).size(), Percent));
    QCoreApplication::processEvents();
}

void frmDecrypt::closeEvent(QCloseEvent* event)
{
    // The cipher object belongs to this window and is busy until the
    // command returns.
    if (lockbox::commandRunning()) {
        event->ignore();
        return;
    }
    if (m_mainWindow) {
        m_mainWindow->show();
        m_mainWindow->raise();
    }
    event->accept();
}
