#pragma once

// The report lines the command interpreter writes on its error stream while
// it lists a folder, and that the scanner reads back to name what it could
// not scan.

#include <QByteArray>
#include <optional>
#include <string>

namespace formats {

/// How every report line of the listing begins.
inline constexpr char ReportPrefix[] = "batchrun: ";
/// What follows ReportPrefix, then a blank, the folder's escaped path, ": "
/// and the reason, for a folder that could not be listed at all, and for
/// one whose entries could not all be read. The scanner reads these lines to
/// name such a folder as not scanned.
inline constexpr char FolderPassedOver[] = "passed over folder";
inline constexpr char FolderReadInPart[] = "could not read all of folder";

/// How a report line about an entry left out of a listing begins; the
/// entry's path follows in its escaped form, then a line feed. The scanner
/// reads these lines to name every such file as not scanned.
inline constexpr char LeftOutReport[] = "batchrun: left out, its path holds a line break: ";

/// A path as it can stand on one line of a report, and be read back exactly:
/// a backslash is doubled, LF and CR become a backslash and "n" or "r", every
/// other byte below 0x20 and 0x7f a backslash, "x" and two lower-case
/// hexadecimal digits; all other bytes stay as they are.
std::string escapedPath(const std::string& path);

/// The path an escaped report path stands for; nothing for an escape the
/// interpreter never writes, or for no path at all.
std::optional<QByteArray> unescapedPath(const QByteArray& s);

} // namespace formats
