#pragma once

// The version the scanner shows in its titles, message boxes and tray icon.

#include <QString>

namespace scanner {

/// "Ovrel Sentry Ver. " and the version digits.
QString versionText();
/// The major, minor and revision numbers run together: "1072".
QString versionDigits();

} // namespace scanner
