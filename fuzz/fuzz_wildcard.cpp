// The wildcard test of batchrun decides which entries of a drive are listed,
// and so which files are scanned at all. It is compared with a plain table
// matcher that follows the rules of its header word for word.

#include "batchrun/dirlisting.h"
#include "fuzz/fuzzsupport.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

char fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// match[i][j]: the first i pattern bytes match the first j name bytes.
bool tableMatch(const char* p, std::size_t pn, const char* s, std::size_t sn)
{
    std::vector<std::vector<bool>> match(pn + 1, std::vector<bool>(sn + 1, false));
    match[0][0] = true;
    for (std::size_t i = 1; i <= pn; ++i) {
        for (std::size_t j = 0; j <= sn; ++j) {
            const char c = p[i - 1];
            if (c == '*')
                match[i][j] = match[i - 1][j] || (j > 0 && match[i][j - 1]);
            else if (j > 0)
                match[i][j] = match[i - 1][j - 1] && (c == '?' || fold(c) == fold(s[j - 1]));
        }
    }
    return match[pn][sn];
}

bool expected(const char* p, std::size_t pn, const char* s, std::size_t sn)
{
    if (tableMatch(p, pn, s, sn))
        return true;
    return pn >= 2 && p[pn - 2] == '.' && p[pn - 1] == '*' && tableMatch(p, pn - 2, s, sn);
}

} // namespace

// The first byte gives the length of the pattern; the rest of that many bytes
// is the pattern, and what follows is the entry name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 1024)
        return 0;
    const std::size_t rest = size - 1;
    const std::size_t patternSize = data[0] <= rest ? data[0] : rest;
    const char* pattern = reinterpret_cast<const char*>(data + 1);
    const char* name = pattern + patternSize;
    const std::size_t nameSize = rest - patternSize;

    const bool matches = batchrun::matchesPattern(pattern, patternSize, name, nameSize);
    FUZZ_CHECK(matches == expected(pattern, patternSize, name, nameSize));
    FUZZ_CHECK(batchrun::matchesPattern("*", 1, name, nameSize));
    FUZZ_CHECK(batchrun::matchesPattern("*.*", 3, name, nameSize));
    return 0;
}
