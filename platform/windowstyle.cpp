#include "platform/windowstyle.h"

#include <QApplication>
#include <QWidget>

namespace platform {

namespace {

constexpr char MinimizedValue[] = "minimized";

} // namespace

bool startDetached(const CommandLine& command, WindowStyle style, QString* error)
{
    CommandLine styled = command;
    if (style == WindowStyle::MinimizedActive)
        styled.environment << QByteArray(WindowStyleVariable) + '=' + MinimizedValue;
    return startDetached(styled, error);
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
