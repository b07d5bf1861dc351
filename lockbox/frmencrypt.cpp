#include "lockbox/frmencrypt.h"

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

namespace {

const QString AllFiles = QStringLiteral("All Files (*.*)|*.*|");
const QString SaveTitle = QStringLiteral("Choose location and filename to save...");

} // namespace

frmEncrypt::frmEncrypt(QWidget* mainWindow)
    : PictureWindow(nullptr, lockbox::workingWindowFlags()), m_mainWindow(mainWindow),
      EncryptBlowfish(new clsBlowfish(this))
{
    setObjectName(QStringLiteral("frmEncrypt"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(lockbox::ProgramTitle);
    setFixedSize(lockbox::twipsSize(5820, 2835));
    setPicture(lockbox::loadPicture(QStringLiteral("encbg.bmp")));

    lblEn1 = placed(new QLabel(QStringLiteral("Encrypt File..."), this), "lblEn1",
                    twips(120, 120, 0, 0));
    lblEn1->setFont(lockbox::sansSerif(false));
    lblEn1->adjustSize();
    txtEnSrc = placed(new QLineEdit(this), "txtEnSrc", twips(120, 390, 4455, 285));
    cmdEnBrowSrc = placed(new CommandLabel(QStringLiteral(" ..."), this), "cmdEnBrowSrc",
                          twips(4920, 360, 375, 330));
    cmdEnBrowSrc->setFont(lockbox::sansSerif(true));
    lblEn2 = placed(new QLabel(QStringLiteral("Encryption Location..."), this), "lblEn2",
                    twips(120, 720, 0, 0));
    lblEn2->setFont(lockbox::sansSerif(false));
    lblEn2->adjustSize();
    txtEnDest = placed(new QLineEdit(this), "txtEnDest", twips(130, 1010, 4455, 285));
    cmdEnBrowDest = placed(new CommandLabel(QStringLiteral(" ..."), this), "cmdEnBrowDest",
                           twips(4920, 960, 375, 330));
    cmdEnBrowDest->setFont(lockbox::sansSerif(true));
    chkEnOver = fitCaption(placed(new QCheckBox(QStringLiteral("Overwrite existing file"), this),
                                  "chkEnOver", twips(240, 1560, 1815, 255)));
    chkEnOver->setChecked(true);
    optEnLeave =
        fitCaption(placed(new QRadioButton(QStringLiteral("Do not delete original file"), this),
                          "optEnLeave", twips(240, 1800, 2055, 225)));
    optEnLeave->setChecked(true);
    optEnDel = fitCaption(placed(new QRadioButton(QStringLiteral("Delete original file"), this),
                                 "optEnDel", twips(240, 2010, 1575, 225)));
    cmdEnEncrypt = placed(new CommandLabel(QStringLiteral("Encrypt"), this), "cmdEnEncrypt",
                          twips(4080, 1515, 1095, 330));
    cmdEnEncrypt->setFont(lockbox::sansSerif(true));
    cmdEnCancel = placed(new CommandLabel(QStringLiteral("Cancel"), this), "cmdEnCancel",
                         twips(4080, 1875, 1095, 330));
    cmdEnCancel->setFont(lockbox::sansSerif(true));
    lblEnStatus = placed(new QLabel(this), "lblEnStatus", twips(120, 2400, 5535, 315));
    lblEnStatus->setFont(lockbox::sansSerif(false));

    connect(cmdEnBrowSrc, &CommandLabel::clicked, this, &frmEncrypt::cmdEnBrowSrc_Click);
    connect(cmdEnBrowDest, &CommandLabel::clicked, this, &frmEncrypt::cmdEnBrowDest_Click);
    connect(cmdEnEncrypt, &CommandLabel::clicked, this, &frmEncrypt::cmdEnEncrypt_Click);
    connect(cmdEnCancel, &CommandLabel::clicked, this, &frmEncrypt::cmdEnCancel_Click);
    connect(EncryptBlowfish, &clsBlowfish::Progress, this, &frmEncrypt::EncryptBlowfish_Progress);

    lockbox::centreOnScreen(this);
}

void frmEncrypt::cmdEnBrowSrc_Click()
{
    if (lockbox::commandRunning())
        return;
    CmDlg.kind = platform::FileDialogRequest::Kind::Open;
    CmDlg.title = QStringLiteral("Choose file to encrypt...");
    CmDlg.filter = AllFiles;
    CmDlg.confirmOverwrite = false;
    const QString chosen = platform::fileDialog(CmDlg, this);
    // A cancelled dialog leaves both boxes as they were.
    if (chosen.isEmpty())
        return;
    CmDlg.fileName = chosen;
    txtEnSrc->setText(chosen);
    txtEnDest->setText(chosen + QStringLiteral(".lmc"));
}

void frmEncrypt::cmdEnBrowDest_Click()
{
    if (lockbox::commandRunning())
        return;
    CmDlg.kind = platform::FileDialogRequest::Kind::Save;
    CmDlg.title = SaveTitle;
    CmDlg.filter = AllFiles;
    CmDlg.confirmOverwrite = true;
    const QString chosen = platform::fileDialog(CmDlg, this);
    if (chosen.isEmpty())
        return;
    CmDlg.fileName = chosen;
    txtEnDest->setText(chosen + QStringLiteral(".lmc"));
}

void frmEncrypt::cmdEnEncrypt_Click()
{
    if (lockbox::commandRunning())
        return;
    const lockbox::RunningCommand running;
    const lockbox::FileCommand command{txtEnSrc->text(), txtEnDest->text(), chkEnOver->isChecked(),
                                       optEnDel->isChecked()};
    const QString refused = lockbox::checkPaths(command, lockbox::Direction::Encrypt);
    if (!refused.isEmpty()) {
        platform::showMessage(refused, lockbox::ProgramTitle, this);
        return;
    }
    frmPhrase::ask(this);
    const lockbox::CommandOutcome outcome =
        lockbox::runEncryption(*EncryptBlowfish, command, General::AcceptedPhrase, &m_key);
    if (!outcome.warning.isEmpty())
        platform::showMessage(outcome.warning, lockbox::ProgramTitle, this);
    platform::showMessage(outcome.text, outcome.title, this);
    if (outcome.done) {
        lblEnStatus->clear();
        txtEnSrc->clear();
        txtEnDest->clear();
    }
}

void frmEncrypt::cmdEnCancel_Click()
{
    if (lockbox::commandRunning())
        return;
    hide();
}

void frmEncrypt::EncryptBlowfish_Progress(int Percent)
{
    lblEnStatus->setText(lockbox::progressLine(QFileInfo(txtEnSrc->text()).size(), Percent));
    QCoreApplication::processEvents();
}

void frmEncrypt::closeEvent(QCloseEvent* event)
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
