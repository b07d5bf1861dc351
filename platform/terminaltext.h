#pragma once

// Text that came from outside (file names above all) on its way to a
// terminal, where a control character would move the cursor, rewrite or hide
// a line, or start an escape sequence.

#include <QByteArray>

namespace platform {

enum class LineFeeds
{
    /// Lines of output: a line feed ends the line as usual.
    Kept,
    /// One name or field that must stay on its line: "\x0a" like the rest.
    Escaped
};

/// Text as it may reach a terminal: the line feed as lineFeeds says; the other C0
/// controls and DEL, the C1 controls written in UTF-8 (0xC2 0x80 to 0xC2
/// 0x9F) and the bytes 0x80 to 0x9F that stand alone outside any UTF-8
/// character (an 8-bit terminal takes them as C1 controls, CSI among them)
/// shown as "\xNN"; a backslash doubled so the form stays unambiguous.
/// Every other byte, well-formed UTF-8 or not, is kept.
QByteArray escapedForTerminal(const QByteArray& text, LineFeeds lineFeeds = LineFeeds::Kept);

} // namespace platform
