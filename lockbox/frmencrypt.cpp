/*
 * Encrypt window: the shared working window built from this window's description, plus two browse
 * commands. They fill the source and destination boxes from file dialogs and give the destination
 * the .lmc extension.
 */
#include "lockbox/frmencrypt.h"

#include "layout/lockboxlayout.h"
#include "platform/clicklabel.h"

#include <QLineEdit>

namespace lockbox {

namespace {

const QString AllFiles = QStringLiteral("All Files (*.*)|*.*|");

// Differs from the decrypt window's description in its widget names, its captions and the three
// trailing flags.
const lockbox::WorkingWindowDescription EncryptWindow{
    lockbox::Direction::Encrypt,
    &layout::lockbox::frmEncryptLayout,
    {"lblEn1", "Encrypt File..."},
    {"txtEnSrc", ""},
    {"cmdEnBrowSrc", " ..."},
    {"lblEn2", "Encryption Location..."},
    {"txtEnDest", ""},
    {"cmdEnBrowDest", " ..."},
    {"chkEnOver", "Overwrite existing file"},
    {"optEnLeave", "Do not delete original file"},
    {"optEnDel", "Delete original file"},
    {"cmdEnEncrypt", "Encrypt"},
    {"cmdEnCancel", "Cancel"},
    {"lblEnStatus", ""},
    /*overwriteChecked=*/true,
    /*centredStatus=*/false,
    /*clearPathsWhenDone=*/true,
};

} // namespace

frmEncrypt::frmEncrypt(QWidget* mainWindow) : WorkingWindow(mainWindow, EncryptWindow)
{
    connect(browseSourceCommand(), &platform::ClickLabel::clicked, this,
            &frmEncrypt::cmdEnBrowSrc_Click);
    connect(browseDestinationCommand(), &platform::ClickLabel::clicked, this,
            &frmEncrypt::cmdEnBrowDest_Click);
}

void frmEncrypt::cmdEnBrowSrc_Click()
{
    const QString chosen = chooseFile(platform::FileDialogRequest::Kind::Open,
                                      QStringLiteral("Choose file to encrypt..."), AllFiles);
    // A cancelled dialog leaves both boxes as they were.
    if (chosen.isEmpty())
        return;
    sourceBox()->setText(chosen);
    // Proposes the encrypted file beside the source, so /tmp/notes.txt gives /tmp/notes.txt.lmc.
    destinationBox()->setText(chosen + QStringLiteral(".lmc"));
}

void frmEncrypt::cmdEnBrowDest_Click()
{
    const QString chosen = chooseFile(platform::FileDialogRequest::Kind::Save, SaveTitle, AllFiles);
    if (chosen.isEmpty())
        return;
    // The extension is appended to whatever the dialog returns, so choosing out.bin gives
    // out.bin.lmc.
    destinationBox()->setText(chosen + QStringLiteral(".lmc"));
}

} // namespace lockbox
