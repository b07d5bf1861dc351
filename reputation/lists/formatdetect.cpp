/*
 * Tells a list's format from its first bytes, going through them line by line. The SQLite magic
 * decides at once; otherwise the first line that is not blank settles it, except that a comment
 * line without a CSV header is skipped. A head of no such line falls back by role.
 */
#include "reputation/lists/formatdetect.h"

#include "reputation/lists/csvreader.h"
#include "reputation/lists/listtext.h"

namespace reputation {

ListFormat detectFormat(const QByteArray& head, ListRole role)
{
    if (head.startsWith(QByteArrayView("SQLite format 3\0", 16)))
        return ListFormat::Sqlite;
    qsizetype from = 0;
    while (from < head.size()) {
        qsizetype end = from;
        while (end < head.size() && head.at(end) != '\n' && head.at(end) != '\r')
            ++end;
        const QByteArrayView line = trimmedBlanks(QByteArrayView(head).sliced(from, end - from));
        // One byte past the line end is skipped, so a CR LF leaves an empty line next, which the
        // blank test passes over.
        from = end + 1;
        if (line.isEmpty())
            continue;
        // Tried before the comment test, so a header written as "# ..." is still found;
        // splitHeaderLine() reads its fields without the "#", as CsvReader does.
        if (line.contains(',')) {
            if (findColumn(splitHeaderLine(line.toByteArray()), DigestColumns) >= 0)
                return ListFormat::Csv;
        }
        if (line.startsWith('#'))
            continue;
        if (role != ListRole::KnownBad)
            return ListFormat::Plain;
        // A known-bad list whose first line is a bare digest lists no names.
        return normaliseDigest(line) ? ListFormat::Plain : ListFormat::HashSig;
    }
    return role == ListRole::KnownBad ? ListFormat::HashSig : ListFormat::Plain;
}

} // namespace reputation
