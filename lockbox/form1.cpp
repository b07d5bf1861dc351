/*
 * Main window of the utility: a frameless picture window whose three click labels open the encrypt
 * window, open the decrypt window or close the program. The working windows are created on first
 * use and held in guarded pointers, so a window deleted elsewhere reads as null and is rebuilt on
 * the next click. Closing is refused while a command runs. Otherwise both working windows are
 * deleted and the event loop is ended explicitly.
 */
#include "lockbox/form1.h"

#include "layout/lockboxlayout.h"
#include "lockbox/commands.h"
#include "lockbox/frmdecrypt.h"
#include "lockbox/frmencrypt.h"
#include "platform/clicklabel.h"
#include "platform/modmisc.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMouseEvent>

using platform::ClickLabel;
using platform::placed;

namespace lockbox {

Form1::Form1(QWidget* parent)
    : PictureWindow(parent, Qt::Window | Qt::FramelessWindowHint | Qt::Tool)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(lockbox::ProgramTitle);
    setFixedSize(layout::lockbox::Form1Layout.pixelSize());
    // A tool window would not end the program when it closes.
    setAttribute(Qt::WA_QuitOnClose, true);
    setPicture(platform::loadPicture(QStringLiteral("bfencinterface.bmp")));

    // Each label takes its geometry from the layout entry of the same name, and its caption stays
    // empty because the picture shows it.
    Command1 = placed(new ClickLabel(QString(), this), layout::lockbox::Form1Layout, "Command1");
    Command2 = placed(new ClickLabel(QString(), this), layout::lockbox::Form1Layout, "Command2");
    Command3 = placed(new ClickLabel(QString(), this), layout::lockbox::Form1Layout, "Command3");
    for (ClickLabel* command : {Command1, Command2, Command3})
        command->setAlignment(Qt::AlignCenter);
    // Without its picture the window would offer three invisible commands.
    if (picture().isNull()) {
        Command1->setText(QStringLiteral("Encrypt"));
        Command2->setText(QStringLiteral("Decrypt"));
        Command3->setText(QStringLiteral("Exit"));
    }

    connect(Command1, &ClickLabel::clicked, this, &Form1::Command1_Click);
    connect(Command2, &ClickLabel::clicked, this, &Form1::Command2_Click);
    connect(Command3, &ClickLabel::clicked, this, &Form1::Command3_Click);

    platform::centreOnScreen(this);
}

Form1::~Form1()
{
    // Deleting a null guarded pointer does nothing, so unloading again after closeEvent has
    // already done so has no effect.
    unloadWorkingWindows();
}

frmEncrypt* Form1::encryptWindow() const
{
    return m_frmEncrypt;
}

frmDecrypt* Form1::decryptWindow() const
{
    return m_frmDecrypt;
}

void Form1::Command1_Click()
{
    // A loaded window is reused, so a second click brings the same window forward with whatever
    // its boxes hold.
    if (!m_frmEncrypt)
        m_frmEncrypt = new frmEncrypt(this);
    m_frmEncrypt->show();
    m_frmEncrypt->raise();
    m_frmEncrypt->activateWindow();
}

void Form1::Command2_Click()
{
    if (!m_frmDecrypt)
        m_frmDecrypt = new frmDecrypt(this);
    m_frmDecrypt->show();
    m_frmDecrypt->raise();
    m_frmDecrypt->activateWindow();
}

void Form1::Command3_Click()
{
    close();
}

void Form1::closeEvent(QCloseEvent* event)
{
    // A running command holds a working window's cipher object; the program
    // ends once it has returned.
    if (lockbox::commandRunning()) {
        event->ignore();
        return;
    }
    // Ending the utility ends it whole, hidden working windows included.
    unloadWorkingWindows();
    event->accept();
    // main turns off quitting when the last window closes, so this call is what ends the event
    // loop.
    QCoreApplication::quit();
}

void Form1::unloadWorkingWindows()
{
    delete m_frmEncrypt;
    delete m_frmDecrypt;
}

void Form1::mousePressEvent(QMouseEvent* event)
{
    // Press and move both go to Form_Drag, which is how the borderless window is dragged by its
    // surface.
    modMisc::Form_Drag(this, event);
}

void Form1::mouseMoveEvent(QMouseEvent* event)
{
    modMisc::Form_Drag(this, event);
}

} // namespace lockbox
