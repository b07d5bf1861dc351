#include "platform/childprocess.h"

#include "platform/process.h"
#include "platform/textfile.h"

#include <QElapsedTimer>
#include <QProcess>

namespace platform {

namespace {

// How long one pass of a wait blocks before the window gets its turn again:
// short enough for a click to feel immediate, long enough not to spin a core.
constexpr int WaitSliceMs = 5;

} // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess()
{
    kill();
}

void ChildProcess::start(const QString& program, const QStringList& arguments, Channels channels)
{
    kill();
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(program);
    m_process->setArguments(arguments);
    if (channels == Channels::Terminal) {
        m_process->setProcessChannelMode(QProcess::ForwardedChannels);
        m_process->setInputChannelMode(QProcess::ForwardedInputChannel);
    } else {
        m_process->setStandardInputFile(QProcess::nullDevice());
        m_process->setStandardOutputFile(QProcess::nullDevice());
    }
    m_process->start();
    // A failed start is known at once; waiting here makes it so before the
    // first question rather than at some later turn of the event loop.
    m_process->waitForStarted(-1);
}

bool ChildProcess::running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

ChildProcess::Wait ChildProcess::wait(const std::function<bool()>& stop, qint64 limitMs)
{
    QElapsedTimer waited;
    waited.start();
    while (running()) {
        if (stop && stop())
            return Wait::Stopped;
        if (limitMs > 0 && waited.elapsed() >= limitMs)
            return Wait::TimedOut;
        yield();
        m_process->waitForFinished(WaitSliceMs);
    }
    return Wait::Ended;
}

void ChildProcess::kill()
{
    if (!running())
        return;
    m_process->kill();
    // A child stuck in the kernel may take a moment to go; the program does
    // not hang on it.
    m_process->waitForFinished(2000);
}

bool ChildProcess::startFailed() const
{
    return m_process && m_process->error() == QProcess::FailedToStart;
}

QString ChildProcess::startError() const
{
    return startFailed() ? m_process->errorString() : QString();
}

bool ChildProcess::succeeded() const
{
    return m_process && !running() && !startFailed() &&
           m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

bool ChildProcess::failed() const
{
    return m_process && !running() && !succeeded();
}

QByteArray ChildProcess::endText(const QByteArray& who) const
{
    if (!failed())
        return {};
    if (startFailed())
        return who + " could not be started: " + startError().toLocal8Bit();
    if (m_process->exitStatus() != QProcess::NormalExit)
        return who + " crashed";
    return who + " ended with code " + QByteArray::number(m_process->exitCode());
}

QByteArray ChildProcess::failureText(const QByteArray& who)
{
    QByteArray text = endText(who);
    if (text.isEmpty() || startFailed())
        return text;
    const QList<QByteArray> said = splitLines(takeStandardError());
    if (!said.isEmpty())
        text += ": " + said.first();
    return text;
}

QByteArray ChildProcess::takeStandardError()
{
    if (!m_process || m_process->processChannelMode() != QProcess::SeparateChannels)
        return {};
    return m_process->readAllStandardError();
}

} // namespace platform
