#include "platform/commandline.h"
#include "platform/fonts.h"
#include "platform/suitefolder.h"
#include "platform/windowicon.h"
#include "platform/windowstyle.h"
#include "uplift/form1.h"
#include "uplift/submission.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cstdio>
#include <memory>

int main(int argc, char* argv[])
{
    // Read before any thread runs: the scanner's Exit asks for a minimised,
    // activated window this way, leaving the argument list empty.
    const platform::WindowStyle style = platform::takeWindowStyle();
    // A window needs a display; without one the upload runs in the terminal.
    // Arguments (--help, --version, a mistake) are answered on the console,
    // so only a QCoreApplication may exist then: a QApplication would abort
    // where no display is.
    const bool windowed = argc <= 1 && platform::canOpenWindow();
    std::unique_ptr<QCoreApplication> app;
    if (windowed)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QLatin1String(uplift::ProgramTitle));
    QCoreApplication::setApplicationVersion(QStringLiteral(OVREL_VERSION));

    QCommandLineParser args;
    args.setApplicationDescription(QStringLiteral(
        "Sends every file of quarantine/ in the working directory to the FTP server that "
        "settings.ini names (FtpServerUrl, FtpUserName; the password comes from the desktop "
        "keyring or ~/.netrc). With a display it shows its window; without one it writes a "
        "line per file and the outcome, and exits 0 when every file was sent, 1 otherwise."));
    args.addHelpOption();
    args.addVersionOption();
    // It takes no arguments: a stray one is a mistake, not a go-ahead.
    if (const auto status = platform::parseArguments(args, QCoreApplication::arguments(), {}))
        return *status;
    // Installed, the quarantine and settings.ini are in the user's own suite folder.
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(
            platform::commandName(QLatin1String(uplift::ProgramTitle)), error);
    if (!windowed)
        return uplift::runInTerminal(stdout);

    platform::applySuiteFonts();
    platform::applySuiteIcon();
    uplift::Form1 form;
    QTimer::singleShot(0, &form, &uplift::Form1::Form_Load);
    platform::showWindow(&form, style);
    return QApplication::exec();
}
