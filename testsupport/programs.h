#pragma once

// Running the suite's programs as a test's child processes.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace testsupport {

/// This process's environment without any display, so a program started
/// with it runs as it does on a server or over ssh.
inline QProcessEnvironment environmentWithoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    return env;
}

/// What a program run to its end gave.
struct ProgramRun
{
    int status = -1; // the exit code; -1 when it crashed or did not end
    QByteArray out;
    QByteArray err;
};

/// Runs `program` in `folder` and waits for its end (killed after
/// `limitMs`, which `err` then says).
inline ProgramRun
runProgram(const QString& program, const QStringList& arguments, const QString& folder,
           const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
           int limitMs = 120000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    ProgramRun result;
    if (!process.waitForFinished(limitMs)) {
        process.kill();
        process.waitForFinished();
        result.err = "did not end: " + program.toLocal8Bit();
        return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace testsupport
