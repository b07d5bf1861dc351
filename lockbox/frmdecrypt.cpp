#include "lockbox/frmdecrypt.h"

#include "layout/lockboxlayout.h"
#include "platform/clicklabel.h"

#include <QLineEdit>

namespace lockbox {

namespace {

const lockbox::WorkingWindowDescription DecryptWindow{
    lockbox::Direction::Decrypt,
    &layout::lockbox::frmDecryptLayout,
    {"Label1", "Decrypt File..."},
    {"txtDeSrc", ""},
    {"cmdDeBrowSrc", "  ..."},
    {"Label2", "Decryption Location"},
    {"txtDeDest", ""},
    {"cmdDeBrowDest", "  ..."},
    {"chkDeOver", "Overwrite Existing File"},
    {"optDeLeave", "Do not delete original file"},
    {"optDeDel", "Delete original file"},
    {"cmdDeDecrypt", "Decrypt"},
    {"cmdDeCancel", "Cancel"},
    {"lblDeStatus", ""},
    /*overwriteChecked=*/false,
    /*centredStatus=*/true,
    /*clearPathsWhenDone=*/false,
};

} // namespace

frmDecrypt::frmDecrypt(QWidget* mainWindow) : WorkingWindow(mainWindow, DecryptWindow)
{
    connect(browseSourceCommand(), &platform::ClickLabel::clicked, this,
            &frmDecrypt::cmdDeBrowSrc_Click);
    connect(browseDestinationCommand(), &platform::ClickLabel::clicked, this,
            &frmDecrypt::cmdDeBrowDest_Click);
}

void frmDecrypt::cmdDeBrowSrc_Click()
{
    const QString chosen = chooseFile(
        platform::FileDialogRequest::Kind::Open, QStringLiteral("Choose filename to decrypt..."),
        QStringLiteral("Lumacore encrypted file(*.lmc)|*.lmc|All Files(*.*)|*.*|"));
    // A cancelled dialog leaves both boxes as they were.
    if (chosen.isEmpty())
        return;
    sourceBox()->setText(chosen);
    // The proposal drops the last four characters whatever they are; a
    // shorter name leaves the destination box and the dialog as they were.
    if (chosen.size() >= 4) {
        const QString shortened = chosen.left(chosen.size() - 4);
        destinationBox()->setText(shortened);
        CmDlg.fileName = shortened;
    }
}

void frmDecrypt::cmdDeBrowDest_Click()
{
    // The save dialog keeps the filter it was last given in this window.
    const QString chosen =
        chooseFile(platform::FileDialogRequest::Kind::Save, SaveTitle, std::nullopt);
    if (chosen.isEmpty())
        return;
    destinationBox()->setText(chosen);
}

} // namespace lockbox
