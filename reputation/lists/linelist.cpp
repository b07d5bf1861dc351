/*
 * Reads plain and hash-signature lists line by line and sends each accepted digest to the intake.
 * readLineList pulls lines from a ListReader, counts each one with lineRead, and hands it to
 * takeLine. takeLine skips over-long, blank and comment lines, splits the rest into digest and
 * name with splitLine or splitHashSignature, checks the digest with acceptDigest, and then calls
 * take. Each skipped line is counted through ListState::passOver. Only a read failure or a failed
 * take stops the loop.
 */
#include "reputation/lists/linelist.h"

#include "reputation/lists/linereader.h"
#include "reputation/lists/listtext.h"

#include <algorithm>

namespace reputation {

namespace {

// What a line gives: its digest, and its name when the list names one.
struct LineParts
{
    QByteArrayView digest;
    QByteArrayView name;
    bool named = false;
};

bool isSize(QByteArrayView size)
{
    // "*" stands for any size in hash-signature files.
    return size == "*" || (!size.isEmpty() && std::all_of(size.begin(), size.end(), [](char c) {
               // Only ASCII digits count, so a signed or spaced size such as "-1" or "1 024" is
               // refused.
               return c >= '0' && c <= '9';
           }));
}

// "DIGEST:size:name", the colon after the digest at `colon`; false when the
// line is passed over.
bool splitHashSignature(QByteArrayView line, qsizetype colon, ListState& state, qint64 number,
                        LineParts* parts)
{
    const qsizetype secondColon = line.indexOf(':', colon + 1);
    parts->digest = line.first(colon);
    // A digest of another hash is passed over before its size is looked at, and without a warning.
    if (isOtherDigest(parts->digest)) {
        state.passOver(number, passed::OtherDigest);
        return false;
    }
    if (secondColon < 0) {
        state.passOver(number, passed::NoName, QStringLiteral("expected DIGEST:size:name"));
        return false;
    }
    // For "DIGEST:1024:name", with colon at 32 and secondColon at 37, size is the 37 - 32 - 1 = 4
    // bytes starting at 33, which is "1024".
    const QByteArrayView size = line.sliced(colon + 1, secondColon - colon - 1);
    if (!isSize(size)) {
        state.passOver(number, passed::BadSize,
                       QStringLiteral("the size \"%1\" is not a number")
                           .arg(QString::fromLatin1(leftPart(size, 40))));
        return false;
    }
    // Everything after the second colon is the name, colons included. An empty name is caught
    // later, in takeLine, for known-bad lists.
    parts->name = trimmedBlanks(line.sliced(secondColon + 1));
    parts->named = true;
    return true;
}

// The digest and name of a line that is no comment; false when the line is
// passed over.
bool splitLine(QByteArrayView line, ListFormat format, ListState& state, qint64 number,
               LineParts* parts)
{
    const qsizetype blank = firstBlank(line);
    const qsizetype colon = format == ListFormat::HashSig ? line.indexOf(':') : -1;
    // The colon form is chosen only when a colon comes before the first blank. In "DIGEST
    // name:with:colons" the blank comes first, so the line takes the blank form and the name keeps
    // its colons.
    if (colon >= 0 && (blank < 0 || colon < blank))
        return splitHashSignature(line, colon, state, number, parts);
    // A plain line keeps only the text before the first blank. A HashSig line with no blank gets
    // an empty name, and named stays false.
    parts->digest = line.first(blank < 0 ? line.size() : blank);
    if (blank >= 0 && format == ListFormat::HashSig) {
        parts->name = trimmedBlanks(line.sliced(blank));
        parts->named = true;
    }
    return true;
}

// One line read; false only when its digest could not be spooled.
bool takeLine(ListReader::Next next, const QByteArray& text, qint64 number, ListFormat format,
              ListState& state, Intake& intake, QString* error)
{
    if (next == ListReader::Next::TooLong) {
        state.passOver(number, passed::TooLong,
                       QStringLiteral("the line is longer than %1 bytes").arg(MaxListLineLength));
        // A too-long line is not an error: it is passed over and reading goes on.
        return true;
    }
    const QByteArrayView line = trimmedBlanks(text);
    if (line.isEmpty() || line.startsWith('#')) {
        state.passOver(number, passed::BlankOrComment);
        return true;
    }
    LineParts parts;
    if (!splitLine(line, format, state, number, &parts) ||
        !state.acceptDigest(number, parts.digest))
        return true;
    // Only HashSig known-bad lines must carry a name. A plain known-bad line is taken without one,
    // and take then gives it the default name without counting a replacement.
    if (intake.knownBad() && format == ListFormat::HashSig && parts.name.isEmpty()) {
        state.passOver(number, passed::NoName, QStringLiteral("no malware name after the digest"));
        return true;
    }
    return intake.take(parts.digest, parts.name, parts.named, number, error);
}

} // namespace

bool readLineList(QIODevice& list, ListFormat format, ListState& state, Intake& intake,
                  QString* error)
{
    ListReader reader(list);
    QByteArray text;
    for (;;) {
        const ListReader::Next next = reader.next(&text);
        if (next == ListReader::Next::End)
            return true;
        if (next == ListReader::Next::Failed) {
            *error = cannotRead(state.summary.source, reader.errorString());
            return false;
        }
        // Each line is counted before it is examined, so linesRead includes the lines that are
        // later passed over.
        intake.lineRead();
        if (!takeLine(next, text, reader.lineNumber(), format, state, intake, error))
            return false;
    }
}

} // namespace reputation
