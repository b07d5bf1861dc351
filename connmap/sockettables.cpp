/*
 * Parses the kernel texts about sockets and capabilities straight from byte strings: rows of a
 * socket table become inode and local port pairs, a descriptor's link text becomes a socket inode,
 * and a status text's CapEff line becomes a 64-bit mask. Fields are handled as pointer ranges into
 * the buffer, and the shared digit checks reject empty, signed, non-digit and overflowing forms
 * instead of guessing.
 */
#include "connmap/sockettables.h"

#include "formats/hex.h"

#include <limits>

namespace connmap {

namespace {

// An empty range is rejected, so a bare colon never counts as hexadecimal digits.
bool allHex(const char* begin, const char* end)
{
    if (begin == end)
        return false;
    for (const char* p = begin; p != end; ++p) {
        if (formats::hexDigitValue(*p) < 0)
            return false;
    }
    return true;
}

// Decimal digits only, no sign, no blanks, and within 64 bits.
std::optional<std::uint64_t> decimal(const char* begin, const char* end)
{
    if (begin == end)
        return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t Max = std::numeric_limits<std::uint64_t>::max();
    for (const char* p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        const unsigned digit = unsigned(*p - '0');
        // value * 10 + digit fits exactly when value ≤ (Max − digit) / 10, which avoids wrapping.
        // For example, 18446744073709551616 fails on its last digit.
        if (value > (Max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A half-open range [begin, end) inside the parsed buffer.
struct Field
{
    const char* begin;
    const char* end;
};

// "0100007F:0277" (IPv4) or 32 digits, a colon and the port (IPv6).
std::optional<std::uint16_t> localPort(Field f)
{
    const qsizetype length = f.end - f.begin;
    // 8 or 32 hex digits, a colon and 4 port digits make 13 or 41 bytes. That puts the colon five
    // bytes from the end.
    if (length != 8 + 1 + 4 && length != 32 + 1 + 4)
        return std::nullopt;
    const char* colon = f.end - 5;
    if (*colon != ':' || !allHex(f.begin, colon) || !allHex(colon + 1, f.end))
        return std::nullopt;
    unsigned port = 0;
    // Four hex digits always fit 16 bits: "0277" gives 2·256 + 7·16 + 7 = 631.
    for (const char* p = colon + 1; p != f.end; ++p)
        port = port * 16 + unsigned(formats::hexDigitValue(*p));
    return std::uint16_t(port);
}

bool isSlot(Field f)
{
    // The first field must be decimal digits followed by a colon, like "0:". The heading's "sl"
    // fails this.
    return f.end - f.begin >= 2 && f.end[-1] == ':' && decimal(f.begin, f.end - 1).has_value();
}

} // namespace

QList<SocketEntry> parseSocketTable(const QByteArray& text)
{
    QList<SocketEntry> entries;
    const char* p = text.constData();
    const char* const end = p + text.size();
    // The inode is the tenth whitespace-separated field (index 9), counting the slot field.
    constexpr int InodeField = 9;
    while (p < end) {
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n')
            ++lineEnd;
        Field fields[InodeField + 1];
        int count = 0;
        const char* q = p;
        // At most ten fields are split off, and the rest of the line is ignored.
        while (count <= InodeField) {
            while (q < lineEnd && (*q == ' ' || *q == '\t' || *q == '\r'))
                ++q;
            if (q == lineEnd)
                break;
            const char* start = q;
            while (q < lineEnd && *q != ' ' && *q != '\t' && *q != '\r')
                ++q;
            fields[count++] = {start, q};
        }
        // A last line without a newline is still parsed, and p then moves past end, which ends the
        // loop.
        p = lineEnd + 1;
        // A row with fewer than ten fields, such as a truncated or garbage line, or whose first
        // field is not a slot, is skipped.
        if (count <= InodeField || !isSlot(fields[0]))
            continue;
        const std::optional<std::uint16_t> port = localPort(fields[1]);
        const std::optional<std::uint64_t> inode =
            decimal(fields[InodeField].begin, fields[InodeField].end);
        if (port && inode)
            entries.append({*inode, *port});
    }
    return entries;
}

std::optional<std::uint64_t> socketInode(const QByteArray& linkText)
{
    static constexpr char Prefix[] = "socket:[";
    constexpr qsizetype PrefixLength = sizeof Prefix - 1;
    if (!linkText.startsWith(Prefix) || !linkText.endsWith(']'))
        return std::nullopt;
    const char* begin = linkText.constData() + PrefixLength;
    const char* end = linkText.constData() + linkText.size() - 1;
    // "socket:[]" leaves an empty range and is rejected here rather than by decimal.
    if (begin >= end)
        return std::nullopt;
    return decimal(begin, end);
}

std::optional<std::uint64_t> effectiveCapabilities(const QByteArray& statusText)
{
    static constexpr char Key[] = "CapEff:";
    qsizetype at = 0;
    while (at < statusText.size()) {
        qsizetype lineEnd = statusText.indexOf('\n', at);
        if (lineEnd < 0)
            lineEnd = statusText.size();
        const QByteArray line = statusText.mid(at, lineEnd - at);
        at = lineEnd + 1;
        if (!line.startsWith(Key))
            continue;
        // The TAB after the key is trimmed. Up to 16 hex digits always fit in 64 bits.
        const QByteArray digits = line.mid(sizeof Key - 1).trimmed();
        if (digits.size() == 0 || digits.size() > 16 ||
            !allHex(digits.constData(), digits.constData() + digits.size()))
            return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : digits)
            value = value * 16 + std::uint64_t(formats::hexDigitValue(c));
        // The first CapEff line decides, even if a later one exists.
        return value;
    }
    return std::nullopt;
}

} // namespace connmap
