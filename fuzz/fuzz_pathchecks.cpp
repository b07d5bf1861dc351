// installation.db comes from the reputation server and offensive.dat is a
// file anyone with the suite folder can edit; both are matched against
// every path of the drive, and a path is chosen by whoever names a file.

#include "fuzz/fuzzsupport.h"
#include "platform/textfile.h"
#include "scanner/checks/pathchecks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// The first byte splits the input: the list, then a current line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray list;
    QByteArray currentLine;
    if (!fuzzsupport::splitInput(data, size, 8, &list, &currentLine))
        return 0;

    for (const scanner::InstallPathEntry& entry : scanner::parseInstallPaths(list)) {
        // A line as read, with its TAB, and its second field.
        FUZZ_CHECK(entry.line.contains('\t'));
        FUZZ_CHECK(!entry.line.contains('\n') && !entry.line.contains('\r'));
        FUZZ_CHECK(list.contains(entry.line));
        FUZZ_CHECK(entry.line.split('\t').value(1) == entry.pathText);
        const bool matches = scanner::installPathMatches(entry.pathText, currentLine);
        FUZZ_CHECK(matches ==
                   (!entry.pathText.isEmpty() && currentLine.indexOf(entry.pathText) > 0));
    }

    // offensive.dat is read as lines.
    const QList<QByteArray> words = platform::splitLines(list);
    const QList<QByteArray> found = scanner::parentalMatches(words, currentLine);
    FUZZ_CHECK(found.size() <= words.size());
    const QByteArray upper = currentLine.toUpper();
    for (const QByteArray& word : found)
        FUZZ_CHECK(!word.isEmpty() && words.contains(word) && upper.contains(word));
    return 0;
}
