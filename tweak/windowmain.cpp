// tweak's window (see windowprogram.h): tweak starts it in its place, with
// its own arguments, in the suite folder, when a window can open.

#include "platform/commandline.h"
#include "platform/fonts.h"
#include "platform/suitefolder.h"
#include "platform/windowicon.h"
#include "tweak/form1.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // Started by hand, it moves into the suite folder as tweak does.
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(platform::commandName(QStringLiteral("tweak")),
                                                  error);
    QApplication app(argc, argv);
    platform::applySuiteFonts();
    platform::applySuiteIcon();
    tweak::Form1 form;
    return form.Form_Load();
}
