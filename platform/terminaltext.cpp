#include "platform/terminaltext.h"

#include "formats/hex.h"

namespace platform {

namespace {

bool inRange(unsigned char c, unsigned char low, unsigned char high)
{
    return c >= low && c <= high;
}

// The length of the well-formed UTF-8 character at text[i], or 0 when the
// byte there starts none (a stray continuation byte, an overlong form, a
// surrogate, a character cut short).
qsizetype utf8Length(const QByteArray& text, qsizetype i)
{
    const auto at = [&text](qsizetype k) {
        return k < text.size() ? static_cast<unsigned char>(text.at(k)) : 0;
    };
    const unsigned char c = at(i);
    const unsigned char second = at(i + 1);
    // The second byte's range depends on the first (Unicode's table of
    // well-formed byte sequences); the bytes after it are 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    qsizetype length = 0;
    if (inRange(c, 0xC2, 0xDF)) {
        length = 2;
    } else if (inRange(c, 0xE0, 0xEF)) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (inRange(c, 0xF0, 0xF4)) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (!inRange(second, low, high))
        return 0;
    for (qsizetype k = 2; k < length; ++k) {
        if (!inRange(at(i + k), 0x80, 0xBF))
            return 0;
    }
    return length;
}

} // namespace

QByteArray escapedForTerminal(const QByteArray& text, LineFeeds lineFeeds)
{
    QByteArray out;
    out.reserve(text.size());
    const auto hex = [&out](unsigned char c) {
        out += "\\x";
        formats::appendHexByte(out, c, formats::HexCase::Lower);
    };
    for (qsizetype i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text.at(i));
        if (c == '\n' && lineFeeds == LineFeeds::Kept) {
            out += '\n';
        } else if (c < 0x20 || c == 0x7F) {
            hex(c);
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x80) {
            const qsizetype length = utf8Length(text, i);
            if (length == 0) {
                if (c <= 0x9F)
                    hex(c);
                else
                    out += char(c);
            } else if (c == 0xC2 && static_cast<unsigned char>(text.at(i + 1)) <= 0x9F) {
                // The C1 controls in UTF-8 act like ESC sequences.
                hex(c);
                hex(static_cast<unsigned char>(text.at(i + 1)));
            } else {
                out += text.mid(i, length);
            }
            i += length > 0 ? length : 1;
            continue;
        } else {
            out += char(c);
        }
        ++i;
    }
    return out;
}

} // namespace platform
