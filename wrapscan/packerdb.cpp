/*
 * Parses packer.db lines into name and signature bytes and decides whether a signature counts as
 * found in a file's header.
 */
#include "wrapscan/packerdb.h"

#include "formats/bucket.h"

namespace wrapscan {

namespace {

QString shown(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x7f and above are shown as "\x" and two hex digits too, so the message stays
    // printable.
    if (byte < 0x20 || byte >= 0x7f)
        return QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    return QString(QLatin1Char(c));
}

} // namespace

bool parseSignatureLine(const QByteArray& line, Signature* signature, QString* error)
{
    const qsizetype equals = line.indexOf('=');
    if (equals < 0) {
        *error = QStringLiteral("Invalid argument: the line holds no \"=\"");
        return false;
    }
    const QByteArray digits = line.mid(equals + 1);
    QByteArray bytes;
    bytes.reserve((digits.size() + 1) / 2);
    // Digits are taken in pairs. With "ABC", i=0 reads A and B and gives 0xAB. i=2 reads only C
    // and gives 0x0C.
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        int value = 0;
        for (qsizetype j = i; j < i + 2 && j < digits.size(); ++j) {
            const int digit = formats::hexDigitValue(digits.at(j));
            if (digit < 0) {
                *error = QStringLiteral("Type mismatch: \"%1\" is not a hexadecimal digit")
                             .arg(shown(digits.at(j)));
                return false;
            }
            value = value * 16 + digit;
        }
        bytes.append(static_cast<char>(value));
    }
    // The fields are set only after the whole line has parsed, so a failed line leaves signature
    // as it was.
    signature->name = line.left(equals);
    signature->bytes = bytes;
    return true;
}

bool isFound(const QByteArray& header, const QByteArray& signature)
{
    // indexOf gives -1 when absent and 0 for a match at the start, so both count as not found. An
    // empty signature matches at 0.
    return header.indexOf(signature) > 0;
}

} // namespace wrapscan
