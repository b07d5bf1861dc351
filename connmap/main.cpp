#include "connmap/cli.h"
#include "connmap/form1.h"
#include "platform/commandline.h"
#include "platform/process.h"
#include "platform/suitefolder.h"
#include "platform/windowicon.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    // Installed, it writes ports.map in the user's own suite folder.
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(platform::commandName(QStringLiteral("ConnMap")),
                                                  error);
    // With arguments (--no-confirm, --help, --version) or without a display
    // nobody can confirm a box: only a QCoreApplication exists, since a
    // QApplication would abort where no display is.
    if (argc > 1 || !platform::hasDisplay()) {
        QCoreApplication app(argc, argv);
        return connmap::runCommandLine(QCoreApplication::arguments().mid(1), stdout, stderr);
    }
    QApplication app(argc, argv);
    platform::applySuiteIcon();
    connmap::Form1 form;
    return form.Form_Load();
}
