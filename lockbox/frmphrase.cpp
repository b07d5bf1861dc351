#include "lockbox/frmphrase.h"

#include "lockbox/commands.h"
#include "lockbox/general.h"
#include "lockbox/widgets.h"

#include <QLineEdit>
#include <QPainter>

using lockbox::twips;

frmPhrase::frmPhrase(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_picture(lockbox::loadPicture(QStringLiteral("phrasebg.bmp")))
{
    setObjectName(QStringLiteral("frmPhrase"));
    setWindowTitle(QStringLiteral("Password - ") + lockbox::ProgramTitle);
    setFixedSize(lockbox::twipsSize(5745, 1650));
    setModal(true);

    Label1 = new QLabel(QStringLiteral("Please Enter Encryption Password"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(twips(120, 120, 5535, 255));
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    txtPhrase = new QLineEdit(this);
    txtPhrase->setObjectName(QStringLiteral("txtPhrase"));
    txtPhrase->setGeometry(twips(840, 480, 3015, 285));
    txtPhrase->setEchoMode(QLineEdit::Password);

    Label2 = new QLabel(QStringLiteral("&Pass"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(lockbox::sansSerif(false));
    Label2->move(twips(120, 480, 0, 0).topLeft());
    Label2->setBuddy(txtPhrase);
    Label2->adjustSize();

    txtConfirm = new QLineEdit(this);
    txtConfirm->setObjectName(QStringLiteral("txtConfirm"));
    txtConfirm->setGeometry(twips(840, 960, 3015, 285));
    txtConfirm->setEchoMode(QLineEdit::Password);

    Label3 = new QLabel(QStringLiteral("&Confirm"), this);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->setFont(lockbox::sansSerif(false));
    Label3->move(twips(120, 960, 0, 0).topLeft());
    Label3->setBuddy(txtConfirm);
    Label3->adjustSize();

    cmdOk = new lockbox::CommandLabel(QStringLiteral("OK"), this);
    cmdOk->setObjectName(QStringLiteral("cmdOk"));
    cmdOk->setGeometry(twips(4200, 480, 975, 255));
    cmdOk->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    cmdCancel = new lockbox::CommandLabel(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    cmdCancel->setGeometry(twips(4200, 960, 975, 255));
    cmdCancel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    // The confirmation box starts enabled but in the button-face colour.
    QPalette palette = txtConfirm->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Button));
    txtConfirm->setPalette(palette);

    connect(txtPhrase, &QLineEdit::textChanged, this, &frmPhrase::txtPhrase_Change);
    connect(txtPhrase, &QLineEdit::textChanged, this, &frmPhrase::boxes_Change);
    connect(txtConfirm, &QLineEdit::textChanged, this, &frmPhrase::boxes_Change);
    connect(txtConfirm, &QLineEdit::returnPressed, this, &frmPhrase::cmdOk_Click);
    connect(cmdOk, &lockbox::CommandLabel::clicked, this, &frmPhrase::cmdOk_Click);
    connect(cmdCancel, &lockbox::CommandLabel::clicked, this, &QDialog::reject);

    lockbox::centreOnScreen(this);
}

void frmPhrase::ask(QWidget* parent)
{
    frmPhrase dialog(parent);
    dialog.exec();
}

void frmPhrase::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    if (!m_picture.isNull())
        QPainter(this).drawPixmap(0, 0, m_picture);
}

void frmPhrase::txtPhrase_Change()
{
    const bool filled = !txtPhrase->text().isEmpty();
    txtConfirm->setEnabled(filled);
    QPalette palette = txtConfirm->palette();
    palette.setColor(QPalette::Base, filled ? QColor(Qt::white) : palette.color(QPalette::Button));
    txtConfirm->setPalette(palette);
}

void frmPhrase::boxes_Change()
{
    cmdOk->setEnabled(txtPhrase->text() == txtConfirm->text());
}

void frmPhrase::cmdOk_Click()
{
    if (!cmdOk->isEnabled())
        return;
    General::AcceptedPhrase = txtConfirm->text();
    accept();
}
