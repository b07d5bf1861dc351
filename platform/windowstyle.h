#pragma once

// How a program of the suite shows its window when another one starts it.
// The starting program's wish ("minimised and activated") travels in one
// environment variable set for that child only, so the child's argument
// list stays empty and a program started by hand shows its usual window.

#include "platform/process.h"

class QWidget;

namespace platform {

enum class WindowStyle
{
    /// As the program shows it when started by hand.
    Normal,
    /// Opens minimised (iconic) and asks for the user's attention, the
    /// nearest a desktop here comes to a minimised window given the focus.
    MinimizedActive
};

/// The variable the starting program sets in the child's environment; its
/// only value is "minimized".
inline constexpr char WindowStyleVariable[] = "OVREL_WINDOW_STYLE";

/// Starts a program directly and detached, as startDetached does, with style
/// handed to it through WindowStyleVariable. Gives false and a reason when it
/// cannot be started.
bool startDetached(const CommandLine& command, WindowStyle style, QString* error = nullptr);

/// The style this program was started with, taken out of the environment so
/// programs it starts in turn do not inherit it. Call it once at the start of
/// main, before any thread runs: changing the environment is not thread-safe.
WindowStyle takeWindowStyle();

/// Shows window in style: shown normally, or minimised with a request for
/// activation and the user's attention.
void showWindow(QWidget* window, WindowStyle style);

} // namespace platform
