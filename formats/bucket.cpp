/*
 * Works on hexadecimal digest text and on bucket bodies built from it. A digest splits into a
 * bucket path from its first five characters and a tail after them, and digestBytes and digestText
 * convert between hex text and raw bytes. A bucket body is LF-separated lines, each starting with
 * TailLength hex digits; the helpers check that form, upper-case those leading digits, and find
 * the text after a given tail.
 */
#include "formats/bucket.h"

#include <QByteArrayView>
#include <algorithm>

namespace formats {

// For a digest starting "01234…" this gives "0/1234".
QByteArray digestBucket(const QByteArray& digest)
{
    return digest.left(1) + '/' + digest.mid(1, 4);
}

QByteArray digestTail(const QByteArray& digest)
{
    return digest.mid(5, TailLength);
}

// Each pair of hex digits becomes one byte, high digit first: "a5" gives 0xA5. Any non-hex digit
// or a wrong length returns false.
bool digestBytes(QByteArrayView text, unsigned char* bytes)
{
    if (text.size() != DigestLength)
        return false;
    for (int i = 0; i < 16; ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

QByteArray digestText(const unsigned char* bytes)
{
    return hexText(bytes, DigestLength / 2);
}

bool isErrorPage(const QByteArray& body)
{
    return body.startsWith("<!");
}

// A trailing CR is ignored and empty lines pass, so an empty body is accepted.
bool isBucketBody(const QByteArray& body)
{
    qsizetype from = 0;
    while (from < body.size()) {
        qsizetype end = body.indexOf('\n', from);
        if (end < 0)
            end = body.size();
        QByteArrayView line(body.constData() + from, end - from);
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty()) {
            if (line.size() < TailLength)
                return false;
            for (qsizetype i = 0; i < TailLength; ++i) {
                if (hexDigitValue(line[i]) < 0)
                    return false;
            }
        }
        from = end + 1;
    }
    return true;
}

// Only the first TailLength characters of each line change; the rest of the line stays as it is.
QByteArray withUpperCaseTails(QByteArray body)
{
    qsizetype from = 0;
    while (from < body.size()) {
        qsizetype end = body.indexOf('\n', from);
        if (end < 0)
            end = body.size();
        for (qsizetype i = from; i < std::min(end, from + TailLength); ++i) {
            const char c = body.at(i);
            if (c >= 'a' && c <= 'f')
                body[i] = char(c - 'a' + 'A');
        }
        from = end + 1;
    }
    return body;
}

// Takes the text after the first occurrence of tail, up to and including the next LF, searching
// only before the next occurrence of tail. For the body "ABC Foo\nABC Bar\n" with tail "ABC" this
// gives " Foo\n". A missing or empty tail, or no LF in that stretch, gives an empty result.
QByteArray malwareName(const QByteArray& body, const QByteArray& tail)
{
    const qsizetype at = body.indexOf(tail);
    if (tail.isEmpty() || at < 0)
        return {};
    const qsizetype from = at + tail.size();
    const qsizetype next = body.indexOf(tail, from);
    const QByteArray rest = next < 0 ? body.mid(from) : body.mid(from, next - from);
    const qsizetype lf = rest.indexOf('\n');
    return lf < 0 ? QByteArray() : rest.left(lf + 1);
}

} // namespace formats
