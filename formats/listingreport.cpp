/*
 * Escapes paths so each fits on one report line, and reverses the escapes escapedPath writes.
 */
#include "formats/listingreport.h"

#include "formats/hex.h"

namespace formats {

namespace {

// The interpreter writes lower-case digits only.
int hexDigit(char c)
{
    // Upper-case digits are refused, so "\x1F" fails while "\x1f" is read.
    return c >= 'A' && c <= 'F' ? -1 : hexDigitValue(c);
}

} // namespace

std::string escapedPath(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += LowerHexDigits[u >> 4];
            out += LowerHexDigits[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<QByteArray> unescapedPath(const QByteArray& s)
{
    QByteArray path;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            path += s[i];
            continue;
        }
        // A backslash at the very end yields NUL, which matches no escape and makes the path fail
        // below.
        const char kind = i + 1 < s.size() ? s[i + 1] : '\0';
        if (kind == '\\' || kind == 'n' || kind == 'r') {
            path += kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\\';
            ++i;
            continue;
        }
        // Digits are read only when both lie inside s, so a cut "\x1" at the end fails; in
        // "a\x1fb" the digits at 3 and 4 give 0x1f and i moves to 4.
        const int high = i + 3 < s.size() ? hexDigit(s[i + 2]) : -1;
        const int low = i + 3 < s.size() ? hexDigit(s[i + 3]) : -1;
        if (kind != 'x' || high < 0 || low < 0)
            return std::nullopt;
        path += char(high * 16 + low);
        i += 3;
    }
    // Only an empty input reaches here with no bytes; it is refused.
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

} // namespace formats
