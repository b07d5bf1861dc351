/*
 * Writes and reads the tree's "generation" file and its change lists. newGenerationLine draws a
 * fresh 16-digit line, nextGeneration raises the number by one, and generationBody and
 * parseGeneration write and read "LINE NUMBER". changeListBody sorts the paths, drops repeats and
 * ends the body with the line closingLine computes. parseChangeList computes that line again from
 * the paths it read and refuses a body whose closing line differs, so a cut or altered list counts
 * as missing. Both readers split through linesOf, which accepts any line end and passes over blank
 * lines.
 */
#include "formats/generation.h"

#include "formats/hex.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <algorithm>

namespace formats {

namespace {

bool isLineText(QByteArrayView text)
{
    return text.size() == GenerationLineLength && isUpperHexText(text);
}

// The lines of a body, ended by LF, CR LF or CR; empty ones dropped.
QList<QByteArrayView> linesOf(const QByteArray& body)
{
    QList<QByteArrayView> lines;
    qsizetype from = 0;
    // The loop runs up to body.size() itself, so a last line with no line end is still cut off
    // there: for "AB\r\nCD" the CR at 2 adds "AB", the LF at 3 adds nothing since i equals from,
    // and the end at 6 adds "CD".
    for (qsizetype i = 0; i <= body.size(); ++i) {
        if (i < body.size() && body.at(i) != '\n' && body.at(i) != '\r')
            continue;
        if (i > from)
            lines.append(QByteArrayView(body).sliced(from, i - from));
        from = i + 1;
    }
    return lines;
}

constexpr char ClosingWord[] = "end ";

// The closing line of a change list that names `paths`, without its line
// feed.
QByteArray closingLine(const QList<QByteArray>& paths)
{
    QCryptographicHash sum(QCryptographicHash::Sha256);
    for (const QByteArray& path : paths) {
        sum.addData(path);
        sum.addData(QByteArrayView("\n"));
    }
    // Two paths give "end 2 " and the 64 upper-case digits of the SHA-256 of "p1\np2\n"; hashing a
    // line feed after each path keeps differently split paths from summing alike.
    return ClosingWord + QByteArray::number(paths.size()) + ' ' + sum.result().toHex().toUpper();
}

} // namespace

TreeGeneration newGenerationLine()
{
    const quint64 value = QRandomGenerator::system()->generate64();
    // Values below 2^60 have fewer than 16 digits, so they are padded with zeros: 0xABC becomes
    // "0000000000000ABC", which isLineText accepts.
    return {QByteArray::number(value, 16).toUpper().rightJustified(GenerationLineLength, '0'), 1};
}

TreeGeneration nextGeneration(const TreeGeneration& generation)
{
    return {generation.line, generation.number + 1};
}

QByteArray generationBody(const TreeGeneration& generation)
{
    return generation.line + ' ' + QByteArray::number(generation.number) + '\n';
}

std::optional<TreeGeneration> parseGeneration(const QByteArray& body)
{
    const QList<QByteArrayView> lines = linesOf(body);
    if (lines.size() != 1)
        return std::nullopt;
    const QByteArrayView line = lines.constFirst();
    const qsizetype blank = line.indexOf(' ');
    if (blank < 0 || !isLineText(line.first(blank)))
        return std::nullopt;
    const QByteArrayView digits = line.sliced(blank + 1);
    // At most 19 digits keeps the value below 10^19, inside quint64, so toULongLong cannot
    // overflow; a leading zero is refused, which rules out 0 and gives each number one spelling.
    if (digits.isEmpty() || digits.size() > 19 || digits.at(0) == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return TreeGeneration{line.first(blank).toByteArray(), digits.toULongLong()};
}

QByteArray changeListBody(QList<QByteArray> bucketPaths)
{
    std::sort(bucketPaths.begin(), bucketPaths.end());
    // std::unique removes only adjacent repeats, so it relies on the sort above.
    bucketPaths.erase(std::unique(bucketPaths.begin(), bucketPaths.end()), bucketPaths.end());
    QByteArray body;
    for (const QByteArray& path : std::as_const(bucketPaths))
        body += path + '\n';
    return body + closingLine(bucketPaths) + '\n';
}

std::optional<QList<QByteArray>> parseChangeList(const QByteArray& body)
{
    QList<QByteArrayView> lines = linesOf(body);
    // The closing line must be the last non-blank line; a body cut before it fails here.
    if (lines.isEmpty() || !lines.constLast().startsWith(ClosingWord))
        return std::nullopt;
    const QByteArrayView closing = lines.takeLast();
    QList<QByteArray> paths;
    paths.reserve(lines.size());
    for (QByteArrayView line : std::as_const(lines)) {
        if (!parseBucketPath(line))
            return std::nullopt;
        paths.append(line.toByteArray());
    }
    // A list that lost or gained a path, or whose count was changed, no longer matches its closing
    // line.
    if (closing != closingLine(paths))
        return std::nullopt;
    return paths;
}

} // namespace formats
