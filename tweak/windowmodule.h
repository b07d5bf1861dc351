#pragma once

// The window of tweak (Qt Widgets, Qt Gui and everything they bring) lives in
// a module of its own beside the program, loaded only when a window is to
// open: a run on a terminal or with --accept-all, as the scanner starts it,
// then starts with Qt Core alone.

namespace tweak {

/// The module's file name. The program loads it from its own folder only,
/// never from a search path or the working folder.
inline constexpr char WindowModuleFile[] = "tweak-window.so";

/// The name of the module's entry point, a WindowMain.
inline constexpr char WindowMainSymbol[] = "tweak_window_main";

/// Makes the application, runs the detection in the never-shown window and
/// returns the exit status. `argc` and `argv` are main()'s own, which the
/// application keeps for as long as it lives.
using WindowMain = int (*)(int* argc, char** argv);

} // namespace tweak
