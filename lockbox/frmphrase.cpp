/*
 * Modal passphrase dialog drawn over a background picture. The confirmation box turns white and
 * usable once the first box holds text, and OK is enabled only while both boxes match. Accepting
 * copies the confirmed text into General::AcceptedPhrase, while Cancel or the close button leaves
 * it unchanged. ask builds the dialog on the stack, so each call starts with empty boxes.
 */
#include "lockbox/frmphrase.h"

#include "layout/lockboxlayout.h"
#include "lockbox/commands.h"
#include "lockbox/general.h"
#include "platform/clicklabel.h"
#include "platform/picturewindow.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>

using layout::lockbox::frmPhraseLayout;
using platform::ClickLabel;
using platform::placed;

namespace lockbox {

frmPhrase::frmPhrase(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_picture(platform::loadPicture(QStringLiteral("phrasebg.bmp")))
{
    setObjectName(QStringLiteral("frmPhrase"));
    setWindowTitle(QStringLiteral("Password - ") + lockbox::ProgramTitle);
    setFixedSize(frmPhraseLayout.pixelSize());
    setModal(true);

    Label1 = placed(new QLabel(QStringLiteral("Please Enter Encryption Password"), this),
                    frmPhraseLayout, "Label1");
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    txtPhrase = placed(new QLineEdit(this), frmPhraseLayout, "txtPhrase");
    txtPhrase->setEchoMode(QLineEdit::Password);

    Label2 = placed(new QLabel(QStringLiteral("&Pass"), this), frmPhraseLayout, "Label2");
    Label2->setFont(platform::sansSerif(false));
    // The ampersand in the caption makes Alt+P move focus to the buddy box.
    Label2->setBuddy(txtPhrase);
    Label2->adjustSize();

    txtConfirm = placed(new QLineEdit(this), frmPhraseLayout, "txtConfirm");
    txtConfirm->setEchoMode(QLineEdit::Password);

    Label3 = placed(new QLabel(QStringLiteral("&Confirm"), this), frmPhraseLayout, "Label3");
    Label3->setFont(platform::sansSerif(false));
    Label3->setBuddy(txtConfirm);
    Label3->adjustSize();

    cmdOk = placed(new ClickLabel(QStringLiteral("OK"), this), frmPhraseLayout, "cmdOk");
    cmdOk->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    cmdCancel =
        placed(new ClickLabel(QStringLiteral("Cancel"), this), frmPhraseLayout, "cmdCancel");
    cmdCancel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    // The confirmation box starts enabled but in the button-face colour.
    QPalette palette = txtConfirm->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Button));
    txtConfirm->setPalette(palette);

    // Qt runs slots in connection order, so the confirmation box is updated before the OK state is
    // recomputed.
    connect(txtPhrase, &QLineEdit::textChanged, this, &frmPhrase::txtPhrase_Change);
    connect(txtPhrase, &QLineEdit::textChanged, this, &frmPhrase::boxes_Change);
    connect(txtConfirm, &QLineEdit::textChanged, this, &frmPhrase::boxes_Change);
    // Return in the confirmation box goes through the same handler as a click on the OK label.
    connect(txtConfirm, &QLineEdit::returnPressed, this, &frmPhrase::cmdOk_Click);
    connect(cmdOk, &ClickLabel::clicked, this, &frmPhrase::cmdOk_Click);
    connect(cmdCancel, &ClickLabel::clicked, this, &QDialog::reject);

    platform::centreOnScreen(this);
}

void frmPhrase::ask(QWidget* parent)
{
    frmPhrase dialog(parent);
    dialog.exec();
}

void frmPhrase::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    // The picture is drawn at the origin after the default painting, so it covers the background;
    // without a picture the dialog keeps its plain look.
    if (!m_picture.isNull())
        QPainter(this).drawPixmap(0, 0, m_picture);
}

void frmPhrase::txtPhrase_Change()
{
    const bool filled = !txtPhrase->text().isEmpty();
    txtConfirm->setEnabled(filled);
    QPalette palette = txtConfirm->palette();
    // Emptying the first box disables the confirmation box and gives it the button colour, but
    // keeps its text.
    palette.setColor(QPalette::Base, filled ? QColor(Qt::white) : palette.color(QPalette::Button));
    txtConfirm->setPalette(palette);
}

void frmPhrase::boxes_Change()
{
    // Two empty boxes compare equal and so enable OK.
    cmdOk->setEnabled(txtPhrase->text() == txtConfirm->text());
}

void frmPhrase::cmdOk_Click()
{
    // Return in the confirmation box arrives here even while the OK label is disabled, so the
    // match is checked again.
    if (!cmdOk->isEnabled())
        return;
    General::AcceptedPhrase = txtConfirm->text();
    accept();
}

} // namespace lockbox
