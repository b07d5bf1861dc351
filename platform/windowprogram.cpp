/*
 * Turns this process into the window program kept in the running program's own folder. When that
 * cannot happen, it writes one line to standard error and gives the usage exit status.
 */
#include "platform/windowprogram.h"

#include "platform/commandline.h"
#include "platform/suitefolder.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace platform {

int startWindowProgram(const QString& program, const char* windowProgram, char** argv)
{
    const QString folder = programFolder();
    QString problem;
    // A folder that is not absolute counts as unknown, so execv is never handed a relative path.
    if (!QDir::isAbsolutePath(folder)) {
        problem = QStringLiteral("the program's own folder is not known");
    } else {
        const QByteArray path =
            QFile::encodeName(QDir(folder).filePath(QString::fromLatin1(windowProgram)));
        ::execv(path.constData(), argv);
        // errno is saved at once, since execv returns only on failure and the string building
        // below may change errno.
        const int why = errno;
        problem = QString::fromLocal8Bit(path) + QStringLiteral(": ") + qt_error_string(why);
    }
    const QByteArray line =
        (program + QStringLiteral(": the window could not be started: ") + problem).toLocal8Bit() +
        '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    return ExitUsage;
}

} // namespace platform
