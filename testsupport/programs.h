#pragma once

// Running the suite's programs as a test's child processes.

#include <QProcessEnvironment>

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

} // namespace testsupport
