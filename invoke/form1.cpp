/*
 * A frameless tool window of fixed size stands centred on the screen while invoke::run starts the
 * plug-in commands. Form_Load shows the window and yields so it gets drawn, then runs. A failed
 * run is shown in a critical message box. The window then closes, and the run's result becomes the
 * exit status.
 */
#include "invoke/form1.h"

#include "invoke/launcher.h"
#include "layout/invokelayout.h"
#include "platform/commandline.h"
#include "platform/messagebox.h"
#include "platform/picturewindow.h"
#include "platform/process.h"

namespace invoke {

Form1::Form1(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
{
    setObjectName(QString::fromLatin1(layout::invoke::Form1Layout.name));
    setFixedSize(layout::invoke::Form1Layout.pixelSize());
}

int Form1::Form_Load(const QString& target, QStringList* notes)
{
    platform::centreOnScreen(this);
    show();
    // Let the square be drawn before the commands are started.
    platform::yield();
    QString error;
    const bool done = invoke::run(target, &error, notes);
    if (!done) {
        platform::messageBox({error, QStringLiteral("invoke"), platform::MessageButtons::Ok,
                              platform::MessageIcon::Critical},
                             this);
    }
    close();
    return done ? platform::ExitSuccess : platform::ExitFailure;
}

} // namespace invoke
