#include "connmap/cli.h"
#include "connmap/form1.h"
#include "platform/process.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    // With arguments (--no-confirm, --help, --version) or without a display
    // nobody can confirm a box: only a QCoreApplication exists, since a
    // QApplication would abort where no display is.
    if (argc > 1 || !platform::hasDisplay()) {
        QCoreApplication app(argc, argv);
        return connmap::runCommandLine(QCoreApplication::arguments().mid(1), stdout, stderr);
    }
    QApplication app(argc, argv);
    connmap::Form1 form;
    return form.Form_Load();
}
