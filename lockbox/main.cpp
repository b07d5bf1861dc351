#include "lockbox/cli.h"
#include "lockbox/form1.h"
#include "platform/commandline.h"
#include "platform/fonts.h"
#include "platform/suitefolder.h"
#include "platform/windowicon.h"

#include <QApplication>
#include <QCoreApplication>

int main(int argc, char** argv)
{
    // With arguments (a command, --help or --version) the utility works for
    // scripts and must run where no display is: a QApplication would abort
    // there, so only a QCoreApplication exists. Without, it opens its windows,
    // which need a display.
    if (argc > 1) {
        QCoreApplication app(argc, argv);
        return lockbox::runCommandLine(app.arguments().mid(1));
    }
    if (!platform::canOpenWindow())
        return platform::reportDisplayMissing(QStringLiteral("lockbox"));
    // The windows draw their pictures from the suite folder: installed, the
    // user's own. The commands above work on the files they name, wherever.
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(platform::commandName(QStringLiteral("lockbox")),
                                                  error);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    platform::applySuiteFonts();
    platform::applySuiteIcon();
    lockbox::Form1 form;
    form.show();
    return QApplication::exec();
}
