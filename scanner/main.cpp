#include "platform/drives.h"
#include "platform/fonts.h"
#include "platform/messagebox.h"
#include "scanner/fmd5test.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextEdit>
#include <cstdio>

namespace {

const QString ExtraDrivesVariable = QStringLiteral("OVREL_EXTRA_DRIVES");

bool isDriveText(const QString& text)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:$"));
    return drive.match(text).hasMatch();
}

/// Makes a folder scannable as a drive of its own for this run: the letter
/// reaches the listing interpreter through the environment it inherits.
QString driveForFolder(const QString& folder, QString* error)
{
    const QFileInfo info(folder);
    if (!info.isDir()) {
        *error =
            QStringLiteral("%1 is neither a drive text (such as c:) nor a folder.").arg(folder);
        return {};
    }
    const QList<platform::Drive> table = platform::driveTable();
    for (char letter = 'z'; letter >= 'd'; --letter) {
        const QString text = QLatin1Char(letter) + QStringLiteral(":");
        if (platform::findDrive(table, text))
            continue;
        QByteArray extra = qgetenv(ExtraDrivesVariable.toLatin1().constData());
        if (!extra.isEmpty())
            extra += ';';
        extra += letter + QByteArray("=") + QFile::encodeName(info.canonicalFilePath());
        qputenv(ExtraDrivesVariable.toLatin1().constData(), extra);
        return text;
    }
    *error = QStringLiteral("No free drive letter is left for %1.").arg(folder);
    return {};
}

void check(FMD5Test& window, const char* name, bool on)
{
    if (auto* button = window.findChild<QAbstractButton*>(QLatin1String(name)))
        button->setChecked(on);
}

int runHeadless(QApplication& app, const QCommandLineParser& args, const QString& drive)
{
    Q_UNUSED(app);
    platform::setMessageBoxHandler(
        [](const platform::MessageRequest&) { return platform::MessageAnswer::Ok; });
    FMD5Test window;
    QString error;
    if (!window.load(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    if (!window.selectDrive(drive)) {
        std::fprintf(stderr, "The drive %s is not in the drive table.\n", qPrintable(drive));
        return 2;
    }
    check(window, "IW_Mode", args.isSet(QStringLiteral("ignore-whitelist")));
    if (args.isSet(QStringLiteral("move")))
        check(window, "MA_Move", true);
    else if (args.isSet(QStringLiteral("delete")))
        check(window, "MA_Del", true);
    else
        check(window, "MA_Copy", true);

    window.runScan();
    const QString pane = window.findChild<QTextEdit*>(QStringLiteral("RTB1"))->toPlainText();
    std::fputs(pane.toLocal8Bit().constData(), stdout);
    if (!pane.isEmpty() && !pane.endsWith(QLatin1Char('\n')))
        std::fputc('\n', stdout);
    std::fflush(stdout);
    if (!window.scanError().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(window.scanError()));
        return 2;
    }
    return window.findings() > 0 ? 1 : 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // A headless scan needs no display; decide before the application exists.
    bool headless = false;
    for (int i = 1; i < argc; ++i)
        headless = headless || qstrcmp(argv[i], "--scan") == 0;
    if (headless && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ovrel Sentry"));
    QApplication::setQuitOnLastWindowClosed(false);
    platform::applySuiteFonts();

    QCommandLineParser args;
    args.setApplicationDescription(QStringLiteral(
        "Without options: the scanner's window. With --scan: one scan without a window; "
        "the findings go to standard output; exit code 0 nothing found, 1 found, 2 error."));
    args.addHelpOption();
    args.addOption({QStringLiteral("scan"),
                    QStringLiteral("Scan a drive (c:) or a folder without a window."),
                    QStringLiteral("drive or folder")});
    args.addOption({QStringLiteral("drive"),
                    QStringLiteral("Select this drive (c:) in the window."),
                    QStringLiteral("drive")});
    args.addOption(
        {QStringLiteral("ignore-whitelist"), QStringLiteral("Skip the whitelist lookup.")});
    args.addOption(
        {QStringLiteral("copy"), QStringLiteral("Copy detected files to quarantine (default).")});
    args.addOption({QStringLiteral("move"), QStringLiteral("Move detected files to quarantine.")});
    args.addOption({QStringLiteral("delete"), QStringLiteral("Delete detected files.")});
    args.process(app);

    const int actions = int(args.isSet(QStringLiteral("copy"))) +
                        int(args.isSet(QStringLiteral("move"))) +
                        int(args.isSet(QStringLiteral("delete")));
    if (actions > 1) {
        std::fprintf(stderr, "Choose one of --copy, --move and --delete.\n");
        return 2;
    }

    if (args.isSet(QStringLiteral("scan"))) {
        QString drive = args.value(QStringLiteral("scan"));
        if (!isDriveText(drive)) {
            QString error;
            drive = driveForFolder(drive, &error);
            if (drive.isEmpty()) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return 2;
            }
        }
        return runHeadless(app, args, drive.toLower());
    }

    FMD5Test window;
    QString error;
    if (!window.load(&error)) {
        platform::messageBox({error, FMD5Test::versionText(), platform::MessageButtons::Ok,
                              platform::MessageIcon::Critical});
        return 2;
    }
    if (args.isSet(QStringLiteral("drive")))
        window.selectDrive(args.value(QStringLiteral("drive")));
    return app.exec();
}
