// The scanner's windows (scanner/startup.h): the main window, and the
// quarantine's window. The scanner starts this program in its place, with its
// own arguments, when one of them is to open.

#include "platform/commandline.h"
#include "platform/drives.h"
#include "platform/fonts.h"
#include "platform/messagebox.h"
#include "platform/suitefolder.h"
#include "scanner/app/headless.h"
#include "scanner/app/startup.h"
#include "scanner/gui/fmd5test.h"
#include "scanner/gui/quarantinewindow.h"
#include "scanner/version.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char* argv[])
{
    // Started by hand, it answers as the scanner does where no window can
    // open, and leaves everything but the windows to the scanner.
    const scanner::StartMode mode = scanner::startModeOf(argc, argv);
    if (mode == scanner::StartMode::Console) {
        return platform::reportUsageError(
            QStringLiteral("scanner"),
            QStringLiteral("%1 opens the windows only; start scanner for everything else")
                .arg(QLatin1String(scanner::WindowProgram)));
    }
    if (!platform::canOpenWindow())
        return platform::reportDisplayMissing(QStringLiteral("scanner"));
    QApplication app(argc, argv);
    QCommandLineParser args;
    if (const auto status = scanner::startUp(args))
        return *status;
    if (const auto outside = platform::outsideSuiteFolderText(QStringLiteral("The scanner"))) {
        platform::messageBox({*outside, scanner::versionText(), platform::MessageButtons::Ok,
                              platform::MessageIcon::Critical});
        return platform::ExitUsage;
    }

    platform::applySuiteFonts();
    if (mode == scanner::StartMode::QuarantineWindow) {
        scanner::QuarantineWindow window;
        window.show();
        return QApplication::exec();
    }
    // Checked before the window opens, so a mistyped folder is said where
    // it was typed.
    std::optional<scanner::DriveChoice> drive;
    if (scanner::isSet(args, scanner::Option::Drive)) {
        QString error;
        drive = scanner::chooseWindowDrive(scanner::value(args, scanner::Option::Drive),
                                           platform::driveTable(), &error);
        if (!drive) {
            if (error.endsWith(QLatin1Char('.')))
                error.chop(1);
            return platform::reportUsageError(QStringLiteral("scanner"),
                                              QStringLiteral("--drive: ") + error);
        }
    }
    QApplication::setQuitOnLastWindowClosed(false);
    scanner::FMD5Test mainWindow;
    QString error;
    if (!mainWindow.load(&error)) {
        platform::messageBox({error, scanner::versionText(), platform::MessageButtons::Ok,
                              platform::MessageIcon::Critical});
        return platform::ExitUsage;
    }
    if (drive && drive->added)
        mainWindow.addDrive(drive->drive);
    else if (drive)
        mainWindow.selectDrive(drive->drive.letter);
    return QApplication::exec();
}
