#pragma once

// The suite's icon on every window of a program: the title bar, the task
// bar and the message boxes show it, as the desktop entries do.

namespace platform {

/// Gives every window of the running QApplication the suite's icon: the
/// picture images/ovrel.png of the suite folder, or the icon theme's
/// "ovrel-sentry" when the picture is missing. A window that sets an icon
/// of its own keeps it.
void applySuiteIcon();

} // namespace platform
