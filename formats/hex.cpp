/*
 * Turns single hexadecimal digits into values and bytes into two-digit text, reading either case
 * and checking for the upper case of digest texts.
 */
#include "formats/hex.h"

#include <algorithm>

namespace formats {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isUpperHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isUpperHexText(QByteArrayView text)
{
    return std::all_of(text.begin(), text.end(), isUpperHexDigit);
}

void appendHexByte(QByteArray& out, unsigned char byte, HexCase letters)
{
    const char* digits = letters == HexCase::Upper ? UpperHexDigits : LowerHexDigits;
    // The high nibble goes first: 0xA7 appends 'A' then '7', or 'a' then '7' in lower case.
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

QByteArray hexText(const unsigned char* bytes, qsizetype size, HexCase letters)
{
    QByteArray out;
    out.reserve(2 * size);
    for (qsizetype i = 0; i < size; ++i)
        appendHexByte(out, bytes[i], letters);
    return out;
}

} // namespace formats
