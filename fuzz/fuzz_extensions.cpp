// The extension list (first line of EXTSARC.DAT) and the listed paths decide
// which files are digested; the digest list then carries digest and path on
// one line of the scanner's working file.

#include "fuzz/fuzzsupport.h"
#include "scanner/digestlist.h"
#include "scanner/engine/inventory.h"

#include <cstddef>
#include <cstdint>

// The input is the extension list, a line feed, and the listed path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype lf = input.indexOf('\n');
    const QByteArray list = lf < 0 ? input : input.left(lf);
    const QByteArray path = lf < 0 ? QByteArray() : input.mid(lf + 1);

    const bool qualifies = scanner::extensionQualifies(path, list);
    // Whatever follows the last "." is looked for with a "." in front.
    FUZZ_CHECK(!qualifies || list.contains('.'));
    FUZZ_CHECK(scanner::extensionQualifies(path, list + path.mid(path.lastIndexOf('.'))) ||
               !path.contains('.'));

    // A line of the digest list gives back the digest and the path it was
    // made of, whatever bytes the path holds.
    const QByteArray digest = QByteArrayLiteral("0123456789ABCDEF0123456789ABCDEF");
    const QByteArray line = scanner::digestListLine(digest, path);
    FUZZ_CHECK(scanner::digestOfLine(line) == digest);
    FUZZ_CHECK(scanner::pathOfLine(line) == path);
    FUZZ_CHECK(scanner::digestListLine(scanner::digestOfLine(input), scanner::pathOfLine(input)) ==
               input);
    return 0;
}
