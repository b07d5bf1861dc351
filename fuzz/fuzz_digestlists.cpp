// repbuild reads hash lists gathered from anywhere and writes the bucket
// bodies the scanner searches; whatever the lists hold, the tree it writes
// must be one the scanner can read.

#include "formats/bucket.h"
#include "fuzz/fuzzsupport.h"
#include "reputation/lists/digestlists.h"

#include <QRegularExpression>
#include <cstddef>
#include <cstdint>

// The first byte says which lists the rest is read as, and in what order:
// both (known good first, or known bad first), or one of them alone. Read
// as both, a digest lands on both lists, as it can when users' lists meet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray text(reinterpret_cast<const char*>(data + 1),
                          static_cast<qsizetype>(size - 1));
    const int order = data[0] % 4;
    const QString source = QStringLiteral("fuzz.txt");

    reputation::ReputationLists lists;
    QStringList warnings;
    if (order == 0 || order == 2)
        lists.addKnownGood(text, source, &warnings);
    if (order != 2)
        lists.addKnownBad(text, source, &warnings);
    if (order == 1)
        lists.addKnownGood(text, source, &warnings);
    FUZZ_CHECK(warnings.size() <= 2 * (reputation::MaxWarningsPerList + 1));

    static const QRegularExpression bucketPath(
        QStringLiteral("^(white|black)list/[0-9A-F]/[0-9A-F]{4}$"));
    const QMap<QString, QByteArray> files = lists.bucketFiles();
    FUZZ_CHECK(!files.value(QStringLiteral("blacklist/0/0000")).isEmpty());
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        FUZZ_CHECK(bucketPath.match(it.key()).hasMatch());
        FUZZ_CHECK(formats::isBucketBody(it.value()));
        FUZZ_CHECK(it.value().endsWith('\n'));
    }
    return 0;
}
