#include "lockbox/cli.h"
#include "lockbox/form1.h"
#include "platform/fonts.h"

#include <QApplication>
#include <QCoreApplication>

int main(int argc, char** argv)
{
    // With arguments the utility runs as a command for scripts and needs no
    // display; without, it opens its windows.
    if (argc > 1) {
        QCoreApplication app(argc, argv);
        return lockbox::runCommandLine(app.arguments().mid(1));
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    platform::applySuiteFonts();
    Form1 form;
    form.show();
    return QApplication::exec();
}
