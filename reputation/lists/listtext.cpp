/*
 * Helpers shared by the list readers: tests for blanks and hexadecimal text, trimming and cutting
 * of byte views, the wording of line locations and read errors, and recognition of non-MD5 digests
 * and of placeholder names. The helpers hold no state. The reason strings are QString constants
 * defined once here, so every reader counts its passed-over lines under the same keys.
 */
#include "reputation/lists/listtext.h"

#include "formats/hex.h"

#include <algorithm>
#include <iterator>

namespace reputation {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isHexText(QByteArrayView text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return formats::hexDigitValue(c) >= 0; });
}

QByteArrayView trimmedBlanks(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Trims spaces and tabs only, from both ends: " \tab " gives "ab", and an all-blank text gives
    // an empty view.
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.sliced(begin, end - begin);
}

qsizetype firstBlank(QByteArrayView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isBlank(text.at(i)))
            return i;
    }
    // Returned both for an empty text and for a text without blanks.
    return -1;
}

QByteArrayView leftPart(QByteArrayView text, qsizetype n)
{
    // An n beyond the size gives the whole text.
    return text.first(std::min(n, text.size()));
}

QString where(const QString& source, qint64 line)
{
    return source + u':' + QString::number(line);
}

QString cannotRead(const QString& source, const QString& why)
{
    return QStringLiteral("cannot read %1: %2").arg(source, why);
}

QString digestProblem(QByteArrayView text)
{
    // Quotes at most 40 bytes of the bad text. Latin-1 maps every byte to a character, so no byte
    // of the line is lost in the quote.
    return QStringLiteral("\"%1\" is not a digest of 32 hexadecimal digits")
        .arg(QString::fromLatin1(leftPart(text, 40)));
}

bool isOtherDigest(QByteArrayView text)
{
    // Only the three lengths named in the header count, and only when every byte is a hexadecimal
    // digit. A 32-digit MD5 text never matches.
    return (text.size() == 40 || text.size() == 64 || text.size() == 128) && isHexText(text);
}

bool isPlaceholderName(QByteArrayView name)
{
    static constexpr const char* Placeholders[] = {"n/a", "none", "null", "-", "unknown"};
    const QByteArrayView trimmed = trimmedBlanks(name);
    // A name of nothing but blanks counts as a placeholder, the same as an empty one.
    if (trimmed.isEmpty())
        return true;
    return std::any_of(
        std::begin(Placeholders), std::end(Placeholders), [trimmed](const char* placeholder) {
            // The trimmed name must equal a placeholder as a whole: " N/A " matches, but "n/a x"
            // does not.
            return trimmed.compare(QByteArrayView(placeholder), Qt::CaseInsensitive) == 0;
        });
}

namespace passed {
const QString OtherDigest = QStringLiteral("digests other than MD5");
const QString BlankOrComment = QStringLiteral("blank lines and comments");
const QString NotADigest = QStringLiteral("no digest of 32 hexadecimal digits");
const QString TooLong = QStringLiteral("longer than 64 KiB");
const QString NoName = QStringLiteral("no malware name");
const QString BadSize = QStringLiteral("a size that is no number");
const QString ShortRow = QStringLiteral("rows without the MD5 column");
const QString BadQuoting = QStringLiteral("rows with wrong quoting");
const QString NoDigest = QStringLiteral("no MD5 value");
const QString Header = QStringLiteral("header");
} // namespace passed

namespace warned {
const QString RenamedDuplicate = QStringLiteral("digests listed again under another name");
const QString BothSides = QStringLiteral("digests both known good and known bad");
} // namespace warned

} // namespace reputation
