#pragma once

// A program of the suite (or a batch's interpreter) run as a child process and
// supervised from the window thread: started directly, never through a shell,
// waited for while the event loop keeps its turn, stopped by the caller's
// cancel test or a time limit, and described in one text when it failed.
//
// Its standard input is the null device; its standard output is thrown away
// (the suite's programs hand their results over in files); its standard error
// is kept, because a program of the suite says there why it failed. A
// terminal child instead shares the terminal, for a program that asks its
// questions there.
//
// A child still running when its ChildProcess goes is killed and reaped.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QProcess;

namespace platform {

class ChildProcess
{
public:
    enum class Channels
    {
        Quiet,   // no input, output thrown away, standard error kept
        Terminal // input, output and standard error shared with this program
    };

    /// How a wait ended.
    enum class Wait
    {
        Ended,   // the child has ended (or never started)
        Stopped, // the stop test said true; the child still runs
        TimedOut // the time limit passed; the child still runs
    };

    ChildProcess();
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Starts the program; a child that cannot be started counts as ended,
    /// with startFailed() true. A child already running is killed first.
    void start(const QString& program, const QStringList& arguments = {},
               Channels channels = Channels::Quiet);

    /// True from start() until the child has ended.
    bool running() const;

    /// Waits for the child to end, letting pending window events run between
    /// short waits. `stop`, when given, is asked at every turn; `limitMs`
    /// greater than 0 bounds the wait. The child is left running when the
    /// wait ends early: the caller decides whether to kill it.
    Wait wait(const std::function<bool()>& stop = {}, qint64 limitMs = 0);

    /// Ends a running child at once and reaps it.
    void kill();

    /// True when the program could not be started at all.
    bool startFailed() const;
    /// Why it could not be started (the system's reason).
    QString startError() const;
    /// True when the child has ended normally with exit code 0.
    bool succeeded() const;
    /// True when it was started and has ended without success (or could not
    /// be started).
    bool failed() const;

    /// How a child that has ended without success ended, after `who`:
    /// "<who> could not be started: <reason>", "<who> crashed" (killed by a
    /// signal) or "<who> ended with code N". Empty for a child that
    /// succeeded or still runs.
    QByteArray endText(const QByteArray& who) const;
    /// endText() followed, for a child that ran, by ": " and the first line
    /// it wrote on its standard error, when it wrote one (that text is then
    /// taken, as by takeStandardError()).
    QByteArray failureText(const QByteArray& who);

    /// What it has written on its standard error since the last call. Empty
    /// for a terminal child.
    QByteArray takeStandardError();

private:
    std::unique_ptr<QProcess> m_process;
};

} // namespace platform
