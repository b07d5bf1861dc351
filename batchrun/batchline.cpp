/*
 * Turns the bytes of a listing batch into checked "dir" commands. splitBatchLines cuts the text
 * into lines, and isBlankLine lets the caller skip the empty ones. parseBatchLine accepts a line
 * only when every byte, word and switch fits the single listing form, and gives back a DirCommand
 * or the reason it refused. All tests work on raw bytes with ASCII-only case folding, and nothing
 * here touches the file system.
 */
#include "batchrun/batchline.h"

#include <QList>

namespace batchrun {

namespace {

// Only space and tab separate words; every other control byte is refused by isSyntaxChar.
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Characters the system's interpreter treats as syntax (command chaining,
// pipes, quoting, variables, grouping, escapes) or as argument separators, and
// those a POSIX shell would; none of them occurs in a listing batch, so a line
// holding one is not ours to guess at.
bool isSyntaxChar(char c)
{
    // The loop also visits the array's terminating NUL, which the s != '\0' test skips. The last
    // test refuses every control byte, including tab, CR, LF and 0x7f, so a caller that allows tab
    // must exempt it.
    static constexpr char Syntax[] = "&|<^\"%!()`$;,=\'~#{}[]";
    for (const char s : Syntax) {
        if (s != '\0' && s == c)
            return true;
    }
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// Folds only A to Z on its own copy, so "DIR" and "/B" compare equal to "dir" and "/b", and bytes
// above 0x7f stay as they are.
QByteArray lower(QByteArray text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool isPlainFileName(const QByteArray& name)
{
    // "." and ".." would name the working directory or its parent rather than a file in it.
    if (name.isEmpty() || name == "." || name == "..")
        return false;
    for (const char c : name) {
        // Slashes and a colon would reach another folder or a drive, and "*" and "?" are
        // wildcards.
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?')
            return false;
    }
    return true;
}

} // namespace

bool isBlankLine(const QByteArray& line)
{
    for (const char c : line) {
        if (!isBlank(c))
            return false;
    }
    return true;
}

QList<QByteArray> splitBatchLines(const QByteArray& text)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        // A CR directly followed by LF ends only one line, because the LF is stepped over below.
        if (c != '\r' && c != '\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n')
            ++i;
        start = i + 1;
    }
    // A text that ends in a line break adds no empty last line: "a\r\nb" gives "a" and "b", while
    // "\r\n\r\n" gives two empty lines.
    if (start < text.size())
        lines.append(text.mid(start));
    return lines;
}

std::optional<DirCommand> parseBatchLine(const QByteArray& line, QByteArray* error)
{
    // error may be null; the empty result alone then tells of the refusal.
    const auto refuse = [error](const char* reason) -> std::optional<DirCommand> {
        if (error)
            *error = reason;
        return std::nullopt;
    };

    for (const char c : line) {
        // Tab separates words but counts as a control byte in isSyntaxChar, so it is exempted
        // here.
        if (c != '\t' && isSyntaxChar(c))
            return refuse("holds command-interpreter syntax");
    }

    // Words, with ">" and ">>" as words of their own even where no blank
    // stands around them ("...\*.* /b>out").
    QList<QByteArray> words;
    for (qsizetype i = 0; i < line.size();) {
        if (isBlank(line.at(i))) {
            ++i;
            continue;
        }
        // "/b>>out" gives the words "/b", ">>" and "out", while ">>>out" gives ">>", ">" and
        // "out", which the name check refuses.
        if (line.at(i) == '>') {
            const bool twice = i + 1 < line.size() && line.at(i + 1) == '>';
            words.append(twice ? QByteArrayLiteral(">>") : QByteArrayLiteral(">"));
            i += twice ? 2 : 1;
            continue;
        }
        const qsizetype start = i;
        while (i < line.size() && !isBlank(line.at(i)) && line.at(i) != '>')
            ++i;
        words.append(line.mid(start, i - start));
    }

    // The word list is empty only for a line of blanks. The command word is compared without
    // regard to case.
    if (words.isEmpty() || lower(words.first()) != "dir")
        return refuse("not a command this interpreter runs (only \"dir\")");

    DirCommand command;
    bool haveTarget = false;
    // Switches may come before or after the target, in any order, and may repeat.
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QByteArray& word = words.at(i);
        if (word == ">" || word == ">>") {
            if (i + 1 >= words.size())
                return refuse("redirection without a file name");
            const QByteArray& name = words.at(i + 1);
            if (name == ">" || name == ">>")
                return refuse("redirection without a file name");
            if (!isPlainFileName(name))
                return refuse("output must be a plain file name in the working directory");
            // The name must be the last word, so ">out x" and ">out >x" are refused.
            if (i + 2 != words.size())
                return refuse("redirection must end the line");
            command.outputFile = name;
            command.append = word == ">>";
            break;
        }
        // Any word that starts with a slash is a switch, so "/etc" is refused as unknown rather
        // than taken as a path, and so is "/a:h".
        if (word.startsWith('/')) {
            const QByteArray sw = lower(word);
            if (sw == "/b")
                command.bare = true;
            else if (sw == "/a")
                command.allEntries = true;
            else if (sw == "/s")
                command.recursive = true;
            else
                return refuse("unknown switch (only /b, /a and /s)");
            continue;
        }
        if (haveTarget)
            return refuse("more than one thing to list");
        // "t:\*.*" passes with a letter, a colon and a backslash; "t:*.*" lacks the backslash and
        // is refused.
        const bool drive =
            word.size() >= 3 && word.at(1) == ':' && word.at(2) == '\\' &&
            ((word.at(0) >= 'a' && word.at(0) <= 'z') || (word.at(0) >= 'A' && word.at(0) <= 'Z'));
        if (!drive)
            return refuse("the target must be a drive root such as c:\\*.*");
        // All that follows "x:\" is the pattern: "sub\*.*", "..\*.*" and "../x" hold a separator
        // and are refused.
        const QByteArray pattern = word.mid(3);
        if (pattern.contains('\\') || pattern.contains('/') || pattern.contains(':'))
            return refuse("only the root folder of a drive can be listed");
        command.driveText = word.left(2);
        // A bare "t:\" lists every name.
        command.pattern = pattern.isEmpty() ? QByteArrayLiteral("*") : pattern;
        haveTarget = true;
    }
    if (!haveTarget)
        return refuse("no drive to list");
    return command;
}

} // namespace batchrun
