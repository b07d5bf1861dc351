#pragma once

// The window of tweak (Qt Widgets, Qt Gui and everything they bring) is a
// program of its own beside tweak, which tweak becomes only when a window is
// to open (platform/windowprogram.h): a run on a terminal or with
// --accept-all, as the scanner starts it, thus starts with Qt Core alone.

namespace tweak {

/// The window program's file name. tweak starts it from its own folder
/// only, never through the PATH or from the working folder.
inline constexpr char WindowProgram[] = "tweak-window";

} // namespace tweak
