/*
 * Converts between text and a single-byte code page: bytes below 0x80 and from 0xA0 up stand for
 * the same code point, and 0x80 to 0x9F go through a 32-entry table. Encoding searches that table
 * through byteToChar, so both directions agree byte for byte.
 */
#include "platform/codepage.h"

#include <array>

namespace platform {

namespace {

// Code points of the bytes 0x80 to 0x9F; zero marks the five unassigned bytes,
// which map to the C1 control of the same number as Windows itself does.
constexpr std::array<char16_t, 32> HighControls = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char16_t byteToChar(unsigned char b)
{
    if (b >= 0x80 && b <= 0x9F) {
        const char16_t c = HighControls[b - 0x80];
        return c ? c : char16_t(b);
    }
    return char16_t(b);
}

bool charToByte(char16_t c, unsigned char* out)
{
    // A character from 0x80 to 0x9F is not taken directly: it encodes only if some byte maps back
    // to it, which holds for the table's zero slots.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        *out = static_cast<unsigned char>(c);
        return true;
    }
    for (int i = 0; i < 32; ++i) {
        if (byteToChar(static_cast<unsigned char>(0x80 + i)) == c) {
            *out = static_cast<unsigned char>(0x80 + i);
            return true;
        }
    }
    return false;
}

} // namespace

QByteArray toSingleByte(const QString& text, bool* ok)
{
    QByteArray out;
    out.reserve(text.size());
    bool all = true;
    for (const QChar ch : text) {
        unsigned char b = 0;
        if (!charToByte(ch.unicode(), &b)) {
            // An unmappable character still takes one byte, so the output always has as many bytes
            // as the text has UTF-16 units.
            b = '?';
            all = false;
        }
        out.append(static_cast<char>(b));
    }
    if (ok)
        *ok = all;
    return out;
}

QString fromSingleByte(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (const char b : bytes)
        out.append(QChar(byteToChar(static_cast<unsigned char>(b))));
    return out;
}

bool isSingleByteText(const QString& text)
{
    bool ok = true;
    toSingleByte(text, &ok);
    return ok;
}

} // namespace platform
