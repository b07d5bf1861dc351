/*
 * Scores executables named in the scanned lines by the weighted texts of a downloaded list, then
 * asks the server whether that score is listed. ApiCheck fetches and parses the list at the first
 * line. For each line naming an executable, ApiScorer streams the file through a
 * SearchTextMatcher, an automaton built once over all list texts, and sums the weights of the
 * texts first found past the file's first byte. The clamped, rounded score becomes an upper-case
 * hexadecimal resource name under "API/". An Ok answer that is not an error page is written to the
 * pane as a finding. The matcher keeps its state between feed() calls, so one reset() is followed
 * by feeding the file chunk by chunk.
 */
#include "scanner/apicheck.h"

#include "formats/bucket.h"
#include "platform/process.h"
#include "platform/safefile.h"
#include "platform/textfile.h"
#include "scanner/inventory.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>

namespace scanner {

namespace {

// The local name of the list; WeightedListResource is the path it is fetched from on the server.
const QString WeightedListFile = QStringLiteral("main.db");
const QByteArray WeightedListResource = "API/main.db";
const QString CheckName = QStringLiteral("API check");

// Between two yields of a long executable's scoring: long enough that the
// yield costs nothing, short enough that the window stays responsive.
constexpr int ChunksPerPause = 64;

// Only ASCII letters change; every other byte, high bytes included, is returned as it is.
char asciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// Gives 0 to 15 for a decimal or hexadecimal digit in either case, and -1 for any other byte.
int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = asciiUpper(c);
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// Reads a list weight leniently. Spaces, tabs and line feeds anywhere in the field are dropped.
// "&H" and "&O" prefixes give hexadecimal and octal; anything else is a signed decimal with
// optional fraction and exponent. Parsing stops at the first byte that does not fit and keeps what
// was read, so "12abc" gives 12 and "1e" gives 1. A field with no digit, or with an unknown "&"
// prefix, gives 0.
double weightValue(const QByteArray& field)
{
    std::string s;
    s.reserve(std::size_t(field.size()));
    for (const char c : field) {
        if (c != ' ' && c != '\t' && c != '\n')
            s += c;
    }
    const std::size_t n = s.size();

    // "&h1F" gives 31 and "&O17" gives 15. Digits stop at the first one not valid in the base, so
    // "&O19" gives 1.
    if (n >= 2 && s[0] == '&') {
        const char kind = asciiUpper(s[1]);
        const int base = kind == 'H' ? 16 : kind == 'O' ? 8 : 0;
        if (base == 0)
            return 0;
        double value = 0;
        for (std::size_t i = 2; i < n; ++i) {
            const int d = digitValue(s[i]);
            if (d < 0 || d >= base)
                break;
            value = value * base + d;
        }
        return value;
    }

    std::size_t i = 0;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    const std::size_t begin = i;
    std::size_t intDigits = 0;  // significant digits before the point
    std::size_t zerosAfter = 0; // zeros right after the point, before any other digit
    bool anyDigit = false;
    bool nonZeroSeen = false;
    while (i < n && isDigit(s[i])) {
        if (s[i] != '0' || nonZeroSeen) {
            nonZeroSeen = true;
            ++intDigits;
        }
        anyDigit = true;
        ++i;
    }
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && isDigit(s[i])) {
            if (s[i] != '0')
                nonZeroSeen = true;
            else if (!nonZeroSeen)
                ++zerosAfter;
            anyDigit = true;
            ++i;
        }
    }
    if (!anyDigit)
        return 0;
    long exponent = 0;
    // The exponent is only taken when a digit follows the E and its optional sign. Its value is
    // capped at 1000000, so the running value cannot overflow a long.
    if (i < n && (s[i] == 'E' || s[i] == 'e')) {
        std::size_t j = i + 1;
        bool expNegative = false;
        if (j < n && (s[j] == '+' || s[j] == '-')) {
            expNegative = s[j] == '-';
            ++j;
        }
        if (j < n && isDigit(s[j])) {
            while (j < n && isDigit(s[j])) {
                exponent = std::min(exponent * 10 + (s[j] - '0'), 1000000L);
                ++j;
            }
            if (expNegative)
                exponent = -exponent;
            i = j;
        }
    }

    double value = 0;
    // from_chars is given only the text after the sign, since it does not accept a leading "+";
    // the sign is applied at the end.
    const auto [end, ec] = std::from_chars(s.data() + begin, s.data() + i, value);
    if (ec == std::errc::result_out_of_range) {
        // Beyond what a double holds: too large becomes an infinity, too
        // small becomes 0.
        const long magnitude = (intDigits > 0 ? long(intDigits) : -long(zerosAfter)) + exponent;
        // The order of magnitude decides. It is the digits before the point plus the exponent, or,
        // when there are none, minus the zeros leading the fraction. "250e400" gives 3 + 400, an
        // infinity; "0.005e-400" gives -2 - 400, so 0.
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != s.data() + i) {
        return 0;
    }
    return negative ? -value : value;
}

// NaN becomes 0, and anything else, infinities included, is held to the range of a 32-bit signed
// integer, so every score fits an API code.
double clampScore(double score)
{
    if (std::isnan(score))
        return 0;
    constexpr double Low = std::numeric_limits<std::int32_t>::min();
    constexpr double High = std::numeric_limits<std::int32_t>::max();
    return std::clamp(score, Low, High);
}

// Rounds half to even after clamping, then writes hexadecimal: 2.5 gives "2", 3.5 gives "4" and
// 26.4 gives "1A".
QByteArray apiCode(double score)
{
    const double s = clampScore(score);
    const double low = std::floor(s);
    const double part = s - low;
    double rounded = low;
    // The floor is taken first, so for -2.5 low is -3, which is odd, and the result rounds up to
    // the even -2.
    if (part > 0.5 || (part == 0.5 && std::fmod(low, 2.0) != 0))
        rounded = low + 1;
    const auto whole = static_cast<std::int64_t>(rounded);
    if (whole >= 0)
        return QByteArray::number(whole, 16).toUpper();
    // A negative score is written as its 32-bit two's complement, so -1 gives "FFFFFFFF".
    return QByteArray::number(static_cast<std::uint32_t>(static_cast<std::int32_t>(whole)), 16)
        .toUpper();
}

QByteArray scoreText(double score)
{
    if (score == 0 || std::isnan(score))
        return "0";
    if (std::isinf(score))
        return score < 0 ? "-inf" : "inf";
    // 15 significant digits, the most a double always gives back unchanged:
    // 0.1 + 0.2 shows as .3.
    char buf[64];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(score), std::chars_format::scientific, 14);
    const std::string sci(buf, res.ptr);
    const std::size_t e = sci.find('e');
    // The mantissa without its point: "3.00000000000000e-01" gives the digits "300000000000000"
    // and the exponent -1, before the trailing zeros go.
    std::string digits = sci.substr(0, 1) + sci.substr(2, e - 2);
    const int exponent = std::stoi(sci.substr(e + 1));
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    std::string out = score < 0 ? "-" : "";
    // A non-negative exponent puts exponent + 1 digits before the point, padded with zeros when
    // the digits run out.
    if (exponent >= 0) {
        const std::size_t intLen = std::size_t(exponent) + 1;
        if (digits.size() <= intLen) {
            out += digits + std::string(intLen - digits.size(), '0');
        } else {
            out += digits.substr(0, intLen) + '.' + digits.substr(intLen);
        }
    } else {
        // A negative exponent puts -exponent - 1 zeros between the point and the digits: 1.5e-3
        // gives ".0015".
        out += '.' + std::string(std::size_t(-exponent - 1), '0') + digits;
    }
    return QByteArray::fromStdString(out);
}

QByteArray apiFindingLine(const QByteArray& currentLine, double score)
{
    return currentLine + " has failed the API check. The code returned was API_" +
           scoreText(score) + "\r\n";
}

// Only the last three bytes are compared, ignoring case. No dot is required, so a line ending in
// "fooexe" is taken as well as one ending in "FOO.EXE".
bool namesExecutable(const QByteArray& currentLine)
{
    if (currentLine.size() < 3)
        return false;
    const QByteArray last = currentLine.right(3);
    return asciiUpper(last[0]) == 'E' && asciiUpper(last[1]) == 'X' && asciiUpper(last[2]) == 'E';
}

// Skips empty lines and lines checks::splitListLine does not split. Duplicates are kept, and a
// text listed twice adds its weight twice when scored.
QList<WeightedText> parseWeightedList(const QByteArray& bytes)
{
    QList<WeightedText> list;
    for (const QByteArray& line : platform::splitLines(bytes)) {
        QByteArray text;
        QByteArray weight;
        if (line.isEmpty() || !checks::splitListLine(line, &text, &weight))
            continue;
        list.append({text, weightValue(weight)});
    }
    return list;
}

// ---- The automaton ------------------------------------------------------------

namespace {

// Marks an absent child, sibling, root transition or output link.
constexpr std::uint32_t NoState = std::numeric_limits<std::uint32_t>::max();
// In the dense table, an entry carries this bit when its state ends a text.
constexpr std::uint32_t OutputFlag = 0x80000000u;

} // namespace

// An Aho-Corasick automaton over the distinct texts, with state 0 as the root. In dense mode the
// scan state is a row start in table; otherwise it is a state number stepped with next().
struct SearchTextMatcher::Automaton
{
    // Per state.
    std::vector<std::int32_t> pattern;  // the text ending here, or -1
    std::vector<std::uint32_t> outLink; // nearest shorter suffix state ending a text
    // Set when a state ends a text itself or has an outLink; feed() calls report() only on these
    // states.
    std::vector<std::uint8_t> hasOutput;

    bool dense = false;
    // Dense: one row per state and byte class; an entry is the next state's
    // row start, with OutputFlag when that state ends a text.
    std::uint32_t classes = 1;
    // Bytes that occur in no text share class 0. Its column in every row leads back to the root,
    // since such a byte cannot continue any match. Each used byte gets its own class, numbered
    // from 1.
    std::array<std::uint32_t, 256> byteClass{};
    std::vector<std::uint32_t> table;

    // Failure links: the trie as first-child and next-sibling lists.
    std::array<std::uint32_t, 256> rootNext{};
    // Used only while building, and freed once a dense table exists. rootNext gives the root's
    // children directly; firstChild and nextSibling give those of the other states.
    std::vector<std::uint32_t> firstChild;
    std::vector<std::uint32_t> nextSibling;
    std::vector<std::uint8_t> byteIn;
    std::vector<std::uint32_t> fail;

    // Scans the children of s one by one, except at the root, which uses rootNext.
    std::uint32_t child(std::uint32_t s, std::uint8_t b) const
    {
        if (s == 0)
            return rootNext[b];
        for (std::uint32_t c = firstChild[s]; c != NoState; c = nextSibling[c]) {
            if (byteIn[c] == b)
                return c;
        }
        return NoState;
    }

    /// The state after s on byte b, following failure links.
    std::uint32_t next(std::uint32_t s, std::uint8_t b) const
    {
        for (;;) {
            const std::uint32_t c = child(s, b);
            if (c != NoState)
                return c;
            if (s == 0)
                return 0;
            s = fail[s];
        }
    }
};

SearchTextMatcher::SearchTextMatcher(const QList<QByteArray>& texts, std::size_t denseBudget)
    : m_automaton(std::make_unique<Automaton>())
{
    Automaton& a = *m_automaton;

    // Distinct texts in byte order: a text shares its trie path with the
    // text before it up to their common prefix, so the trie is built in one
    // pass over the sorted list.
    std::vector<QByteArray> distinct;
    for (const QByteArray& t : texts) {
        if (!t.isEmpty())
            distinct.push_back(t);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // Each input text maps to the index of its distinct copy, or to -1 when it is empty, so equal
    // texts share one pattern and one result.
    m_textToPattern.reserve(std::size_t(texts.size()));
    for (const QByteArray& t : texts) {
        const auto it = std::lower_bound(distinct.begin(), distinct.end(), t);
        m_textToPattern.push_back(t.isEmpty() ? -1 : int(it - distinct.begin()));
    }
    m_patternLen.reserve(distinct.size());
    for (const QByteArray& t : distinct)
        m_patternLen.push_back(std::uint32_t(t.size()));

    a.rootNext.fill(NoState);
    a.firstChild.push_back(NoState);
    a.nextSibling.push_back(NoState);
    a.byteIn.push_back(0);
    a.pattern.push_back(-1);
    // path holds the trie node at each depth of the text inserted last. State 0, the root, is the
    // node made just above.
    std::vector<std::uint32_t> path{0};
    std::array<bool, 256> byteUsed{};
    const QByteArray* previous = nullptr;
    for (std::size_t p = 0; p < distinct.size(); ++p) {
        const QByteArray& t = distinct[p];
        std::size_t common = 0;
        if (previous) {
            const std::size_t limit = std::size_t(std::min(previous->size(), t.size()));
            while (common < limit && previous->at(qsizetype(common)) == t.at(qsizetype(common)))
                ++common;
        }
        // In sorted order the previous text's path is still on the stack up to the common prefix.
        // Inserting "abe" after "abd" keeps the nodes for "a" and "ab" and adds one node for "e".
        path.resize(common + 1);
        for (std::size_t i = common; i < std::size_t(t.size()); ++i) {
            const auto b = static_cast<std::uint8_t>(t.at(qsizetype(i)));
            byteUsed[b] = true;
            const auto node = std::uint32_t(a.pattern.size());
            const std::uint32_t parent = path.back();
            a.firstChild.push_back(NoState);
            a.byteIn.push_back(b);
            a.pattern.push_back(-1);
            if (parent == 0) {
                a.rootNext[b] = node;
                a.nextSibling.push_back(NoState);
            } else {
                // A new child goes to the head of its parent's sibling list.
                a.nextSibling.push_back(a.firstChild[parent]);
                a.firstChild[parent] = node;
            }
            path.push_back(node);
        }
        a.pattern[path.back()] = std::int32_t(p);
        previous = &t;
    }
    // Root's children as a sibling list as well, for the walk below.
    for (int b = 255; b >= 0; --b) {
        // Walking bytes downward and prepending leaves the root's children in ascending byte
        // order.
        if (a.rootNext[b] != NoState) {
            a.nextSibling[a.rootNext[b]] = a.firstChild[0];
            a.firstChild[0] = a.rootNext[b];
        }
    }

    const std::size_t states = a.pattern.size();
    // Classes are numbered in byte order, so classes ends one above the count of used bytes.
    for (int b = 0; b < 256; ++b) {
        if (byteUsed[b])
            a.byteClass[b] = a.classes++;
    }
    // The table is used only when it fits the byte budget and every row start stays below
    // OutputFlag, so the flag bit never overlaps a state's offset.
    a.dense = std::size_t(states) * a.classes * sizeof(std::uint32_t) <= denseBudget &&
              std::size_t(states) * a.classes < OutputFlag;

    a.outLink.assign(states, NoState);
    a.hasOutput.assign(states, 0);
    a.fail.assign(states, 0);
    if (a.dense)
        a.table.assign(states * a.classes, 0);

    // Breadth first, so a state's failure target is complete before it.
    std::deque<std::uint32_t> queue;
    // Gives t its failure target and, through it, its output link. The link is the target itself
    // when the target ends a text, otherwise the target's own link. t is then queued.
    const auto settle = [&](std::uint32_t t, std::uint32_t failTo) {
        a.fail[t] = failTo;
        a.outLink[t] = a.pattern[failTo] >= 0 ? failTo : a.outLink[failTo];
        a.hasOutput[t] = a.pattern[t] >= 0 || a.outLink[t] != NoState;
        queue.push_back(t);
    };
    const auto entry = [&](std::uint32_t t) {
        return t * a.classes | (a.hasOutput[t] ? OutputFlag : 0);
    };
    // The root's children fail to the root and fill the root row. Every other root entry stays 0,
    // which leads back to the root.
    for (std::uint32_t c = a.firstChild[0]; c != NoState; c = a.nextSibling[c]) {
        settle(c, 0);
        if (a.dense)
            a.table[a.byteClass[a.byteIn[c]]] = entry(c);
    }
    while (!queue.empty()) {
        const std::uint32_t s = queue.front();
        queue.pop_front();
        if (a.dense) {
            // The failure state is shallower, so its row is already complete. Copying it gives s
            // every transition it has no child for, and each child then overwrites its own class.
            const std::uint32_t* failRow = &a.table[std::size_t(a.fail[s]) * a.classes];
            std::uint32_t* row = &a.table[std::size_t(s) * a.classes];
            std::copy(failRow, failRow + a.classes, row);
            for (std::uint32_t c = a.firstChild[s]; c != NoState; c = a.nextSibling[c]) {
                const std::uint32_t cls = a.byteClass[a.byteIn[c]];
                // A child's failure target is where the failure state goes on the child's byte,
                // read from the failure state's own row.
                settle(c, (failRow[cls] & ~OutputFlag) / a.classes);
                row[cls] = entry(c);
            }
        } else {
            // Without a table, next() walks failure links from the parent's failure state.
            for (std::uint32_t c = a.firstChild[s]; c != NoState; c = a.nextSibling[c])
                settle(c, a.next(a.fail[s], a.byteIn[c]));
        }
    }
    if (a.dense) {
        // The table holds every transition; the trie is no longer needed.
        std::vector<std::uint32_t>().swap(a.firstChild);
        std::vector<std::uint32_t>().swap(a.nextSibling);
        std::vector<std::uint8_t>().swap(a.byteIn);
        std::vector<std::uint32_t>().swap(a.fail);
    }
    // One result per distinct text; occurrence() reaches it through m_textToPattern.
    m_found.assign(distinct.size(), Occurrence::None);
    reset();
}

SearchTextMatcher::~SearchTextMatcher() = default;

bool SearchTextMatcher::usesFailureLinks() const
{
    return !m_automaton->dense;
}

// Needed before each new input. It marks every text unfound and puts the scan at the root, whose
// row start is also 0, at position 0.
void SearchTextMatcher::reset()
{
    std::fill(m_found.begin(), m_found.end(), Occurrence::None);
    m_unsettled = int(m_found.size());
    m_position = 0;
    m_state = 0;
    m_afterCr = false;
}

// index is a position in the texts given to the constructor; an empty text always gives None.
SearchTextMatcher::Occurrence SearchTextMatcher::occurrence(int index) const
{
    const int p = m_textToPattern.at(std::size_t(index));
    return p < 0 ? Occurrence::None : m_found[std::size_t(p)];
}

// Walks the output chain from state, so every text ending at the current byte is seen, shorter
// ones ending inside a longer match included. Only a text's first end is recorded.
void SearchTextMatcher::report(std::uint32_t state)
{
    const Automaton& a = *m_automaton;
    std::uint32_t s = a.pattern[state] >= 0 ? state : a.outLink[state];
    for (; s != NoState; s = a.outLink[s]) {
        const auto p = std::size_t(a.pattern[s]);
        if (m_found[p] != Occurrence::None)
            continue;
        // Equal texts give one length, so the first one seen is the first
        // occurrence.
        const std::int64_t start = m_position - std::int64_t(m_patternLen[p]) + 1;
        // With m_position 4 and a text of length 5, start is 0, so the text is AtStart; any later
        // start gives AfterStart.
        m_found[p] = start == 0 ? Occurrence::AtStart : Occurrence::AfterStart;
        --m_unsettled;
    }
}

// Positions count only the bytes the automaton sees. Every carriage return is dropped, and so is a
// line feed right after one, so "a\r\nb" is matched as "ab" and a text holding a carriage return
// never matches. afterCr carries over between calls, so a pair split across two chunks is handled
// the same way.
void SearchTextMatcher::feed(const char* data, std::size_t size)
{
    const Automaton& a = *m_automaton;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::uint32_t state = m_state;
    bool afterCr = m_afterCr;
    // Kept in a register; report() reads it from m_position.
    std::int64_t position = m_position;
    if (a.dense) {
        const std::uint32_t* table = a.table.data();
        const std::uint32_t* byteClass = a.byteClass.data();
        const std::uint32_t classes = a.classes;
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char b = bytes[i];
            if (b == '\r') {
                afterCr = true;
                continue;
            }
            if (b == '\n' && afterCr) {
                afterCr = false;
                continue;
            }
            afterCr = false;
            // state is a row start, so adding the byte's class reaches the entry directly.
            // report() takes a state number, hence the division by classes.
            const std::uint32_t e = table[state + byteClass[b]];
            state = e & ~OutputFlag;
            if (e & OutputFlag) {
                m_position = position;
                report(state / classes);
                // Once every text is found, the rest of the chunk is skipped, and position stays
                // at the last byte seen.
                if (m_unsettled == 0)
                    break;
            }
            ++position;
        }
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char b = bytes[i];
            if (b == '\r') {
                afterCr = true;
                continue;
            }
            if (b == '\n' && afterCr) {
                afterCr = false;
                continue;
            }
            afterCr = false;
            state = a.next(state, b);
            if (a.hasOutput[state]) {
                m_position = position;
                report(state);
                if (m_unsettled == 0)
                    break;
            }
            ++position;
        }
    }
    m_state = state;
    m_afterCr = afterCr;
    m_position = position;
}

// ---- Scoring ------------------------------------------------------------------

namespace {

QList<QByteArray> textsOf(const QList<WeightedText>& list)
{
    QList<QByteArray> texts;
    texts.reserve(list.size());
    for (const WeightedText& w : list)
        texts.append(w.text);
    return texts;
}

} // namespace

// Builds the matcher once from the list's texts in list order, so occurrence(i) belongs to
// m_list[i]. Reads go through m_buffer, sized by ApiReadChunk.
ApiScorer::ApiScorer(QList<WeightedText> list, std::size_t denseBudget)
    : m_list(std::move(list)), m_matcher(textsOf(m_list), denseBudget), m_buffer(ApiReadChunk)
{}

// No result with an empty why means the scan was stopped; a non-empty why says why the file could
// not be opened or read. Reading ends early once the matcher is settled.
std::optional<double> ApiScorer::scoreFile(const QByteArray& path, QString* why,
                                           const std::function<void()>& pause,
                                           const std::function<bool()>& stop)
{
    platform::OpenedFile file = platform::openRegularFile(path);
    if (!file.isOpen()) {
        *why = file.why;
        return std::nullopt;
    }
    ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    m_matcher.reset();
    int chunks = 0;
    while (!m_matcher.settled()) {
        const ssize_t got = ::read(file.fd.get(), m_buffer.data(), m_buffer.size());
        // An interrupted read is retried and not counted as a chunk.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *why = qt_error_string(errno);
            return std::nullopt;
        }
        if (got == 0)
            break;
        m_matcher.feed(m_buffer.data(), std::size_t(got));
        // Every 64 chunks pause() runs and then stop() is asked. A stop clears why, so the caller
        // reports nothing.
        if (++chunks % ChunksPerPause == 0) {
            if (pause)
                pause();
            if (stop && stop()) {
                why->clear();
                return std::nullopt;
            }
        }
    }
    // Only texts whose first occurrence begins after byte 0 count. A text first seen at the very
    // start adds nothing, even if it occurs again later. Each list entry adds its own weight.
    double score = 0;
    for (int i = 0; i < m_list.size(); ++i) {
        if (m_matcher.occurrence(i) == SearchTextMatcher::Occurrence::AfterStart)
            score += m_list[i].weight;
    }
    return score;
}

// ---- The check ----------------------------------------------------------------

ApiCheck::ApiCheck(CheckContext& ctx) : m_ctx(ctx) {}

ApiCheck::~ApiCheck() = default;

// Any failure other than a cancelled download, whether getting or reading the list, sets Off, so
// later lines skip the check without asking again.
bool ApiCheck::loadList()
{
    bool cancelled = false;
    if (checks::ensureList(m_ctx, CheckName, WeightedListResource, WeightedListFile, &cancelled) !=
        checks::ListState::Present) {
        // A cancelled download is tried again at the next line.
        if (!cancelled)
            m_status = ListStatus::Off;
        return false;
    }
    QByteArray bytes;
    QString error;
    if (!platform::readDataFile(WeightedListFile, &bytes, &error)) {
        m_ctx.pane(QStringLiteral("The %1 could not read its list %2: %3.\n")
                       .arg(CheckName, WeightedListFile, error)
                       .toLocal8Bit());
        m_status = ListStatus::Off;
        return false;
    }
    // The scorer, and with it the automaton, is built once and reused for every file.
    m_scorer = std::make_unique<ApiScorer>(parseWeightedList(bytes));
    m_status = ListStatus::Ready;
    return true;
}

// Returns 1 when a finding is written to the pane, otherwise 0.
int ApiCheck::process(const QByteArray& currentLine)
{
    // The list is fetched at the first line, whatever its extension.
    if (m_status == ListStatus::NotLoaded && !loadList())
        return 0;
    if (m_status != ListStatus::Ready || !namesExecutable(currentLine))
        return 0;

    const QByteArray path = pathOfLine(currentLine);
    QString why;
    const std::optional<double> scored = m_scorer->scoreFile(
        path, &why, [] { platform::yield(); }, [this] { return m_ctx.cancelled(); });
    // A stopped scan has an empty why and is passed over without a message.
    if (!scored) {
        if (!why.isEmpty())
            m_ctx.pane(path + " was not checked for API heuristics: " + why.toLocal8Bit() + '\n');
        return 0;
    }
    // The clamped score is both the resource name and the value shown. A zero score sends no
    // request to the server.
    const double score = clampScore(*scored);
    if (score == 0)
        return 0;

    // A score of 26 asks for "API/1A".
    const platform::FetchResult answer = m_ctx.fetch("API/" + apiCode(score));
    switch (answer.status) {
    case platform::FetchStatus::Failed:
        // Unknown is no verdict: reporting it would name every scored
        // executable whenever the server falters.
        m_ctx.stop(answer);
        return 0;
    case platform::FetchStatus::Cancelled:
    case platform::FetchStatus::NotListed:
        return 0;
    case platform::FetchStatus::Ok:
        break;
    }
    // An Ok answer whose body is an error page counts as no verdict.
    if (formats::isErrorPage(answer.body))
        return 0;
    m_ctx.pane(apiFindingLine(currentLine, score));
    return 1;
}

} // namespace scanner
