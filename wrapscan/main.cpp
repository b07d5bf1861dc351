/*
 * Checks the arguments and then runs the scan. A single help or version option prints to standard
 * output and exits successfully. Any other argument is a usage error. With no arguments, the
 * program enters the suite folder and runs analyzeFileList. A failure is printed to standard error
 * after the command name and gives the failure status.
 */
#include "platform/commandline.h"
#include "platform/suitefolder.h"
#include "wrapscan/analyzer.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

namespace {

void print(FILE* stream, const QString& text)
{
    // A newline is added, and the stream is flushed so the text is out before the program exits.
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString usage()
{
    return QStringLiteral(
               "Usage: %1\n"
               "       %1 --help | --version\n"
               "Run in the suite folder, it checks every file listed in files.map for the\n"
               "packer signatures of packer.db and appends each hit to the day's log in\n"
               "WrapscanResults/. Errors go to standard error, with exit status 1;\n"
               "wrong arguments give exit status 2.")
        .arg(platform::commandName(QStringLiteral("Wrapscan")));
}

} // namespace

int main(int argc, char** argv)
{
    // No window and no display: the scanner starts it hidden, and there is
    // nothing to show.
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() == 1 && platform::isHelpOption(arguments.first())) {
        print(stdout, usage());
        return platform::ExitSuccess;
    }
    if (arguments.size() == 1 && platform::isVersionOption(arguments.first())) {
        print(stdout, platform::versionLine(QStringLiteral("Wrapscan")));
        return platform::ExitSuccess;
    }
    // Only the first argument shapes the message. "-x" gives "unknown option -x", and "foo" gives
    // "takes no arguments". "--help extra" gives "unknown option --help", since help is accepted
    // only alone.
    if (!arguments.isEmpty()) {
        const QString& first = arguments.first();
        return platform::reportUsageError(QStringLiteral("Wrapscan"),
                                          first.startsWith(QLatin1Char('-'))
                                              ? QStringLiteral("unknown option ") + first
                                              : QStringLiteral("takes no arguments"));
    }
    QString error;
    // Installed, files.map and the logs are in the user's own suite folder.
    if (!platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(platform::commandName(QStringLiteral("Wrapscan")),
                                                  error);
    if (!wrapscan::analyzeFileList(&error)) {
        print(stderr,
              platform::commandName(QStringLiteral("Wrapscan")) + QStringLiteral(": ") + error);
        return platform::ExitFailure;
    }
    return platform::ExitSuccess;
}
