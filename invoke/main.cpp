#include "invoke/form1.h"
#include "invoke/launcher.h"
#include "platform/commandline.h"
#include "platform/process.h"
#include "platform/suitefolder.h"
#include "platform/windowicon.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>

namespace {

void printLines(FILE* stream, const QStringList& lines)
{
    for (const QString& line : lines)
        std::fprintf(stream, "%s\n", line.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char** argv)
{
    // The window is only a sign that something happens: without a display
    // the launcher starts the same commands without it, and --help and
    // --version never need one. A QApplication would abort there.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Installed, it runs in the user's own suite folder, where the plug-ins
    // are; a relative target still means what it meant where it was started.
    arguments = platform::argumentsForSuiteFolder(arguments, {}, true);
    const invoke::Options options = invoke::parseArguments(arguments);
    if (!options.usageError.isEmpty())
        return platform::reportUsageError(QStringLiteral("invoke"), options.usageError);
    if (options.help) {
        std::fputs(invoke::usageText().toLocal8Bit().constData(), stdout);
        return platform::ExitSuccess;
    }
    if (options.version) {
        printLines(stdout, {invoke::versionLine()});
        return platform::ExitSuccess;
    }
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(platform::commandName(QStringLiteral("invoke")),
                                                  error);
    QStringList notes;
    if (!platform::hasDisplay()) {
        QCoreApplication app(argc, argv);
        QString error;
        if (!invoke::run(options.target, &error, &notes)) {
            printLines(stderr, {error});
            return platform::ExitFailure;
        }
        printLines(stderr, notes);
        return platform::ExitSuccess;
    }
    QApplication app(argc, argv);
    platform::applySuiteIcon();
    invoke::Form1 form;
    const int status = form.Form_Load(options.target, &notes);
    printLines(stderr, notes);
    return status;
}
