#pragma once

// The module shared by the scanner and the encryption utility: the tray icon,
// the dragging of a borderless main window, and the scanner's exit with
// confirmation. Both programs link it from the shared window library.

#include <QString>
#include <functional>

class QIcon;
class QMouseEvent;
class QWidget;

namespace modMisc {

/// Tray event codes, as computed by Tray_Event.
constexpr int TrayNothing = 0;
constexpr int TrayDoubleClick = 1; // left-button double-click on the icon
constexpr int TrayMenu = 2;        // right-button press (context request) on the icon

/// The longest tip the tray record holds; longer tips are cut.
constexpr int TrayTipMax = 63;

/// Adds the tray icon with the given tip and hides the window. Tray events are
/// delivered to the handler given to setTrayEventHandler as horizontal
/// coordinates, which Tray_Event turns into a code.
void Tray_Add(const QIcon& icon, const QString& tip, QWidget* window);
/// Removes the tray icon added last (does nothing when there is none).
void Tray_Delete();
/// Turns the horizontal coordinate of a tray callback (in pixels) into a tray
/// event code: 515 gives 1, 516 gives 2, anything else 0.
int Tray_Event(double x);
/// The tip of the tray icon as it stands, empty when there is none.
QString trayTip();
/// True while a tray icon is installed.
bool trayPresent();

/// Receives every tray callback as the coordinate its window would see.
void setTrayEventHandler(std::function<void(double x)> handler);

/// The drag step of a borderless main window: call it from the window's
/// mouse press and mouse move handlers. With exactly the left button held the
/// window follows the mouse, moved by the window manager where one runs.
void Form_Drag(QWidget* window, QMouseEvent* event);

/// The tray menu's exit: asks "Are you sure you want to exit?" and on Yes runs
/// the scanner's exit steps set by setExitSteps (abandoning a running scan,
/// removing the tray icon and ending the program).
void Exit_Confirm();
/// The title of the confirmation box: "Ovrel Sentry Ver." and the version digits.
void setExitConfirmTitle(const QString& title);
void setExitSteps(std::function<void()> closeScanFiles, std::function<void()> unloadWindows);

} // namespace modMisc
