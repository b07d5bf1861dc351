#pragma once

// Running the suite's programs as a test's child processes: runScanner() for
// the staged scanner, runProgram() for any program, RunningProgram for a test
// that acts while the program runs (a signal, a window it waits for).

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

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

/// The staged suite's program `name`, in the folder the test runner names in
/// OVREL_SUITE_DIR.
inline QString suiteProgram(const QString& name)
{
    return QDir(qEnvironmentVariable("OVREL_SUITE_DIR")).filePath(name);
}

/// How a program is started.
struct ProgramStart
{
    /// The working folder: for the scanner, the suite folder it works in.
    QString folder;
    QProcessEnvironment env = environmentWithoutDisplay();
    /// Written to standard input, which is closed after it, so a program
    /// that reads it gets an end instead of waiting for a user; without
    /// it, standard input stays open and empty.
    std::optional<QByteArray> input;
    /// A limit against a hang only: the program is killed after it.
    int limitMs = 60000;
    /// Run in the child before the program replaces it (to give up rights,
    /// say); empty: nothing.
    std::function<void()> childModifier;
};

/// What a program run to its end gave.
struct ProgramRun
{
    int status = -1; // the exit code; -1 when it crashed or did not end
    QByteArray out;
    QByteArray err;
    qint64 pid = 0; // the process it ran as; 0 when it did not start
};

/// A program started and not yet waited for. Killed, if it still runs, when
/// the test function that started it returns.
class RunningProgram
{
public:
    RunningProgram(const QString& program, const QStringList& arguments, const ProgramStart& how)
        : m_program(program), m_limitMs(how.limitMs)
    {
        m_process.setProcessEnvironment(how.env);
        m_process.setWorkingDirectory(how.folder);
        if (how.childModifier)
            m_process.setChildProcessModifier(how.childModifier);
        m_process.start(program, arguments);
        if (!m_process.waitForStarted())
            return;
        m_pid = m_process.processId();
        if (how.input) {
            m_process.write(*how.input);
            m_process.closeWriteChannel();
        }
    }
    ~RunningProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    /// 0 when the program could not be started.
    qint64 pid() const { return m_pid; }
    bool isRunning() const { return m_process.state() == QProcess::Running; }

    /// Waits for the end (killed after the limit, which `err` then says).
    ProgramRun finish()
    {
        ProgramRun result;
        result.pid = m_pid;
        if (m_pid == 0) {
            result.err = "could not start " + m_program.toLocal8Bit() + ": " +
                         m_process.errorString().toLocal8Bit();
            return result;
        }
        if (!m_process.waitForFinished(m_limitMs)) {
            m_process.kill();
            m_process.waitForFinished();
            result.err = "did not end: " + m_program.toLocal8Bit();
            return result;
        }
        return collect(result);
    }

    /// Kills it at once, for a program that would run until it is ended;
    /// what it wrote up to then.
    ProgramRun kill()
    {
        ProgramRun result;
        result.pid = m_pid;
        m_process.kill();
        m_process.waitForFinished();
        return collect(result);
    }

private:
    ProgramRun& collect(ProgramRun& result)
    {
        result.status = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        result.out = m_process.readAllStandardOutput();
        result.err = m_process.readAllStandardError();
        return result;
    }

    QProcess m_process;
    QString m_program;
    int m_limitMs;
    qint64 m_pid = 0;
};

/// Runs `program` as `how` says and waits for its end.
inline ProgramRun runProgram(const QString& program, const QStringList& arguments,
                             const ProgramStart& how)
{
    return RunningProgram(program, arguments, how).finish();
}

/// Runs `program` in `folder` and waits for its end (killed after
/// `limitMs`, which `err` then says).
inline ProgramRun
runProgram(const QString& program, const QStringList& arguments, const QString& folder,
           const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
           int limitMs = 120000)
{
    ProgramStart how;
    how.folder = folder;
    how.env = env;
    how.limitMs = limitMs;
    return runProgram(program, arguments, how);
}

/// Runs the staged scanner as `how` says and waits for its end.
inline ProgramRun runScanner(const QStringList& arguments, const ProgramStart& how)
{
    return runProgram(suiteProgram(QStringLiteral("scanner")), arguments, how);
}

/// Runs the scanner at `scanner` (a copy or a link in a suite folder of the
/// test's own) as `how` says and waits for its end.
inline ProgramRun runScanner(const QString& scanner, const QStringList& arguments,
                             const ProgramStart& how)
{
    return runProgram(scanner, arguments, how);
}

/// ProgramStart for the scanner in the suite folder `folder`, without a
/// display: as the headless tests start it.
inline ProgramStart inSuiteFolder(const QString& folder, int limitMs = 60000)
{
    ProgramStart how;
    how.folder = folder;
    how.limitMs = limitMs;
    return how;
}

} // namespace testsupport
