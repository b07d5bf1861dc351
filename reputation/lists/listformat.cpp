/*
 * Converts list formats to and from their names, words the closing summary of a list, and checks
 * digest text and malware names. listFormatFromName compares the lower-cased name with
 * listFormatName of each format, so the two must agree on the spellings.
 */
#include "reputation/lists/listformat.h"

#include "formats/bucket.h"
#include "reputation/lists/listtext.h"

#include <QStringList>

namespace reputation {

std::optional<ListFormat> listFormatFromName(const QString& name)
{
    for (ListFormat format : {ListFormat::Auto, ListFormat::Plain, ListFormat::Csv,
                              ListFormat::HashSig, ListFormat::Sqlite}) {
        // Only the given name is lower-cased, so "CSV" and "Csv" both give Csv, while the names
        // listFormatName returns must already be lower case.
        if (listFormatName(format) == name.toLower())
            return format;
    }
    return std::nullopt;
}

QString listFormatName(ListFormat format)
{
    switch (format) {
    case ListFormat::Auto:
        return QStringLiteral("auto");
    case ListFormat::Plain:
        return QStringLiteral("plain");
    case ListFormat::Csv:
        return QStringLiteral("csv");
    case ListFormat::HashSig:
        return QStringLiteral("hashsig");
    case ListFormat::Sqlite:
        return QStringLiteral("sqlite");
    }
    // Reached only for a format outside the enumeration.
    return QString();
}

QString listUnitName(ListFormat format)
{
    // SQLite counts rows and CSV counts records; plain, hash-signature and Auto count lines.
    return format == ListFormat::Sqlite ? QStringLiteral("rows")
           : format == ListFormat::Csv  ? QStringLiteral("records")
                                        : QStringLiteral("lines");
}

QString ListSummary::text() const
{
    // For example: "bad.txt (plain): 10 lines read, 8 digests used, 1 duplicates". Remove lists
    // say "removed" in place of "used".
    QString line = QStringLiteral("%1 (%2): %3 %4 read, %5 digests %6, %7 duplicates")
                       .arg(source, listFormatName(format))
                       .arg(linesRead)
                       .arg(listUnitName(format))
                       .arg(digestsUsed)
                       .arg(role == ListRole::RemoveGood || role == ListRole::RemoveBad
                                ? QStringLiteral("removed")
                                : QStringLiteral("used"))
                       .arg(duplicates);
    if (!passedOver.isEmpty()) {
        QStringList parts;
        // QMap iterates in key order, so the reasons appear sorted, each given as its count
        // followed by the reason.
        for (auto it = passedOver.cbegin(); it != passedOver.cend(); ++it)
            parts.append(QStringLiteral("%1 %2").arg(it.value()).arg(it.key()));
        line += QStringLiteral("; passed over: ") + parts.join(QStringLiteral(", "));
    }
    if (namesReplaced > 0) {
        line += QStringLiteral("; %1 names replaced by %2")
                    .arg(namesReplaced)
                    .arg(QString::fromLatin1(DefaultMalwareName));
    }
    return line;
}

std::optional<QByteArray> normaliseDigest(QByteArrayView text)
{
    if (text.size() != formats::DigestLength || !isHexText(text))
        return std::nullopt;
    // Only the length and the hexadecimal digits are checked before upper-casing, so lower-case
    // and mixed-case text give the same digest.
    return text.toByteArray().toUpper();
}

bool isUsableName(QByteArrayView name)
{
    if (name.isEmpty())
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 names are kept. Only bytes below 0x20 (tab, LF, CR and
        // NUL among them) and DEL are refused.
        if (u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

} // namespace reputation
