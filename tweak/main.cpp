#include "platform/commandline.h"
#include "platform/process.h"
#include "platform/suitefolder.h"
#include "tweak/cli.h"
#include "tweak/windowmodule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <dlfcn.h>

namespace {

/// The window module's entry point, loaded from the program's own folder
/// (links resolved) and nowhere else, so a module put in the working folder
/// or on a library path is never run in its place.
tweak::WindowMain loadWindow(QString* error)
{
    const QString folder = platform::programFolder();
    if (!QDir::isAbsolutePath(folder)) {
        *error = QStringLiteral("the program's own folder is not known");
        return nullptr;
    }
    const QString path = QDir(folder).filePath(QString::fromLatin1(tweak::WindowModuleFile));
    void* module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    void* entry = module ? ::dlsym(module, tweak::WindowMainSymbol) : nullptr;
    if (!entry) {
        *error = QString::fromLocal8Bit(::dlerror());
        return nullptr;
    }
    return reinterpret_cast<tweak::WindowMain>(entry);
}

} // namespace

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
        return tweak::ExitDone;
    }
    if (options.version) {
        std::printf("%s\n", tweak::versionLine().toLocal8Bit().constData());
        return tweak::ExitDone;
    }
    // Installed, the drive listing and the plug-ins are in the user's own suite folder.
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(QStringLiteral("tweak"), error);
    if (options.acceptAll || !platform::hasDisplay()) {
        QCoreApplication app(argc, argv);
        return tweak::runOnTerminal(options.acceptAll, stdin, stdout, stderr);
    }
    QString error;
    const tweak::WindowMain window = loadWindow(&error);
    if (!window) {
        std::fprintf(stderr, "tweak: the window could not be loaded: %s\n",
                     error.toLocal8Bit().constData());
        return tweak::ExitUsage;
    }
    return window(&argc, argv);
}
