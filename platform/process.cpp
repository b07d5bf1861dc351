#include "platform/process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace platform {

void yield()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

bool hasDisplay()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM").split(':').constFirst();
    if (platform == "offscreen" || platform == "minimal")
        return false;
    if (!platform.isEmpty() && platform != "xcb" && platform != "wayland")
        return true;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

std::optional<CommandLine> parseCommandLine(const QString& line, const QString& marker,
                                            const QString& replacement)
{
    QStringList parts = QProcess::splitCommand(line);
    if (parts.isEmpty() || parts.first().isEmpty())
        return std::nullopt;
    if (!marker.isEmpty()) {
        for (QString& part : parts)
            part.replace(marker, replacement, Qt::CaseSensitive);
    }
    CommandLine command;
    command.program = parts.takeFirst();
    command.arguments = parts;
    return command;
}

bool startDetached(const CommandLine& command, QString* error)
{
    QProcess process;
    process.setProgram(command.program);
    process.setArguments(command.arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (process.startDetached())
        return true;
    if (error) {
        const QString found = QStandardPaths::findExecutable(command.program);
        *error = process.errorString();
        if (found.isEmpty() && !QFileInfo::exists(command.program))
            *error = QStringLiteral("program not found");
    }
    return false;
}

QString suiteProgram(const QString& name)
{
    const QFileInfo inWorkDir(QDir::current().filePath(name));
    if (inWorkDir.isFile() && inWorkDir.isExecutable())
        return inWorkDir.absoluteFilePath();
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

} // namespace platform
