// main.db comes from the reputation server, which is outside the machine:
// its weights and search texts must be read, summed and searched for
// without harm, whatever the server sends.

#include "fuzz/fuzzsupport.h"
#include "scanner/checks/apicheck.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

// The joined text of a stream: every CR left out, and every LF right after one.
QByteArray joined(const QByteArray& stream)
{
    QByteArray out;
    bool afterCr = false;
    for (const char c : stream) {
        if (c == '\r') {
            afterCr = true;
            continue;
        }
        if (!(c == '\n' && afterCr))
            out += c;
        afterCr = false;
    }
    return out;
}

} // namespace

// The first byte splits the input: the list, then a stream to search.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray list;
    QByteArray stream;
    if (!fuzzsupport::splitInput(data, size, 16, &list, &stream))
        return 0;

    const QList<scanner::WeightedText> entries = scanner::parseWeightedList(list);
    double sum = 0;
    QList<QByteArray> texts;
    for (const scanner::WeightedText& entry : entries) {
        FUZZ_CHECK(!entry.text.contains('\t') && !entry.text.contains('\n') &&
                   !entry.text.contains('\r'));
        FUZZ_CHECK(!std::isnan(entry.weight));
        sum += entry.weight;
        texts << entry.text;
    }
    const double score = scanner::clampScore(sum);
    FUZZ_CHECK(!std::isnan(score));
    FUZZ_CHECK(score >= double(std::numeric_limits<std::int32_t>::min()) &&
               score <= double(std::numeric_limits<std::int32_t>::max()));
    const QByteArray code = scanner::apiCode(score);
    FUZZ_CHECK(!code.isEmpty() && code.size() <= 8);
    for (const char c : code)
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    FUZZ_CHECK(!scanner::scoreText(score).isEmpty());

    // The automaton, dense and with failure links, against a plain search of
    // the joined text, the stream fed in two pieces.
    const QByteArray text = joined(stream);
    const qsizetype cut = stream.size() / 2;
    for (const std::size_t budget :
         {scanner::SearchTextMatcher::DefaultDenseBudget, std::size_t(0)}) {
        scanner::SearchTextMatcher matcher(texts, budget);
        matcher.feed(stream.constData(), std::size_t(cut));
        matcher.feed(stream.constData() + cut, std::size_t(stream.size() - cut));
        for (int i = 0; i < texts.size(); ++i) {
            const qsizetype at = texts[i].isEmpty() ? -1 : text.indexOf(texts[i]);
            using Occurrence = scanner::SearchTextMatcher::Occurrence;
            const Occurrence expected = at < 0    ? Occurrence::None
                                        : at == 0 ? Occurrence::AtStart
                                                  : Occurrence::AfterStart;
            FUZZ_CHECK(matcher.occurrence(i) == expected);
        }
    }
    return 0;
}
