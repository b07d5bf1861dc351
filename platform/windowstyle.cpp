#include "platform/windowstyle.h"

#include <QApplication>
#include <QProcess>
#include <QWidget>

namespace platform {

namespace {

constexpr char MinimizedValue[] = "minimized";

} // namespace

bool startDetached(const CommandLine& command, WindowStyle style, QString* error)
{
    if (style == WindowStyle::Normal)
        return startDetached(command, error);
    // The plain start of process.h, with the style in the child's
    // environment only: changing this program's own would race its threads.
    QProcess process;
    process.setProgram(command.program);
    process.setArguments(command.arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(WindowStyleVariable), QLatin1String(MinimizedValue));
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (process.startDetached())
        return true;
    if (error)
        *error = process.errorString();
    return false;
}

WindowStyle takeWindowStyle()
{
    const QByteArray value = qgetenv(WindowStyleVariable);
    qunsetenv(WindowStyleVariable);
    return value == MinimizedValue ? WindowStyle::MinimizedActive : WindowStyle::Normal;
}

void showWindow(QWidget* window, WindowStyle style)
{
    if (style == WindowStyle::Normal) {
        window->show();
        return;
    }
    window->showMinimized();
    // Where the window manager lets a minimised window take the focus it
    // does so; elsewhere the request waits until the window is restored, and
    // the task bar entry asks for the user's attention meanwhile.
    window->activateWindow();
    QApplication::alert(window);
}

} // namespace platform
