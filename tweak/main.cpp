#include "platform/commandline.h"
#include "platform/process.h"
#include "platform/suitefolder.h"
#include "platform/windowprogram.h"
#include "tweak/cli.h"
#include "tweak/windowprogram.h"

#include <QStringList>
#include <clocale>
#include <cstdio>

int main(int argc, char** argv)
{
    // Everything but the questions in message boxes runs where no display is:
    // a QApplication would abort there, so the choice comes first.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const tweak::Options options = tweak::parseArguments(arguments);
    if (!options.usageError.isEmpty())
        return platform::reportUsageError(QStringLiteral("tweak"), options.usageError);
    if (options.help) {
        std::fputs(tweak::usageText().toLocal8Bit().constData(), stdout);
        return platform::ExitSuccess;
    }
    if (options.version) {
        std::printf("%s\n", tweak::versionLine().toLocal8Bit().constData());
        return platform::ExitSuccess;
    }
    // Installed, the drive listing and the plug-ins are in the user's own suite folder.
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(platform::commandName(QStringLiteral("tweak")),
                                                  error);
    if (options.acceptAll || !platform::hasDisplay()) {
        // No application object: of what it sets up, the terminal needs only
        // the user's locale for the system's error texts, their language and
        // their characters (the program formats nothing else by the locale).
        std::setlocale(LC_CTYPE, "");
        std::setlocale(LC_MESSAGES, "");
        return tweak::runOnTerminal(options.acceptAll, stdin, stdout, stderr);
    }
    return platform::startWindowProgram(platform::commandName(QStringLiteral("tweak")),
                                        tweak::WindowProgram, argv);
}
