#pragma once

// Hexadecimal digits, read and written: digest texts, escaped bytes in
// records, listings and terminal lines. Only ASCII digits count, whatever
// the locale.

#include <QByteArray>
#include <QByteArrayView>

namespace formats {

/// The hexadecimal digits, by value.
inline constexpr char UpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char LowerHexDigits[] = "0123456789abcdef";

enum class HexCase
{
    Upper,
    Lower
};

/// The value of one hexadecimal digit, either case; -1 for any other byte.
int hexDigitValue(char c);

/// 0-9 and A-F: the digits a digest text is written in.
bool isUpperHexDigit(char c);

/// Whether `text` is all upper-case hexadecimal digits (true when empty).
bool isUpperHexText(QByteArrayView text);

/// Appends the two digits of `byte`, the high one first.
void appendHexByte(QByteArray& out, unsigned char byte, HexCase letters = HexCase::Upper);

/// The digits of `size` bytes, two a byte.
QByteArray hexText(const unsigned char* bytes, qsizetype size, HexCase letters = HexCase::Upper);

} // namespace formats
