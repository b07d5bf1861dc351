// The listing batch is read by batchrun, which must refuse every line that is
// not a plain "dir" line rather than guess at it.

#include "batchrun/batchline.h"
#include "fuzz/fuzzsupport.h"
#include "platform/textfile.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

namespace {

bool holdsInterpreterSyntax(const QByteArray& line)
{
    for (const char c : QByteArrayLiteral("&|<^\"%!()")) {
        if (line.contains(c))
            return true;
    }
    return false;
}

bool isPlainName(const QByteArray& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains('\\') && !name.contains(':');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QList<QByteArray> lines = batchrun::splitBatchLines(text);
    // Both readers promise the same line ends; a batch and a data file split
    // differently would make one line mean two things.
    FUZZ_CHECK(lines == platform::splitLines(text));

    for (const QByteArray& line : lines) {
        FUZZ_CHECK(!line.contains('\r') && !line.contains('\n'));
        batchrun::isBlankLine(line);
        QByteArray error;
        const std::optional<batchrun::DirCommand> command = batchrun::parseBatchLine(line, &error);
        if (!command) {
            FUZZ_CHECK(!error.isEmpty());
            continue;
        }
        FUZZ_CHECK(!holdsInterpreterSyntax(line));
        FUZZ_CHECK(command->driveText.size() == 2 && command->driveText.at(1) == ':');
        FUZZ_CHECK(!command->pattern.isEmpty());
        FUZZ_CHECK(!command->pattern.contains('\\') && !command->pattern.contains('/'));
        FUZZ_CHECK(command->outputFile.isEmpty() || isPlainName(command->outputFile));
        FUZZ_CHECK(!command->append || !command->outputFile.isEmpty());
    }
    return 0;
}
