/*
 * Finds, for each text of a list, whether and where it first occurs in a byte stream fed in
 * chunks, using an Aho-Corasick automaton built once in the constructor. The texts are
 * deduplicated and sorted, laid into a trie along shared prefixes, then given failure and output
 * links breadth first. When states times byte classes fit the given budget, every transition is
 * precomputed into one table; otherwise the trie is walked with failure links at each byte. feed()
 * keeps state, position and a pending CR between calls, so a text split across chunks is still
 * found; reset() starts a new stream.
 */
#include "scanner/checks/textmatcher.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>

namespace scanner {

namespace {

// Stands for no child, no output link and the end of a sibling list.
constexpr std::uint32_t NoState = std::numeric_limits<std::uint32_t>::max();
// In the dense table, an entry carries this bit when its state ends a text.
constexpr std::uint32_t OutputFlag = 0x80000000u;

// The non-empty texts, each once, in byte order: a text shares its trie path
// with the text before it up to their common prefix.
std::vector<QByteArray> sortedDistinct(const QList<QByteArray>& texts)
{
    std::vector<QByteArray> distinct;
    distinct.reserve(std::size_t(texts.size()));
    for (const QByteArray& t : texts) {
        if (!t.isEmpty())
            distinct.push_back(t);
    }
    // Sorting makes texts with a shared prefix neighbours and puts duplicates side by side for
    // unique(); empty texts get no pattern at all.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    return distinct;
}

std::size_t commonPrefix(const QByteArray& a, const QByteArray& b)
{
    // For example "abc" and "abd" share 2 bytes.
    const std::size_t limit = std::size_t(std::min(a.size(), b.size()));
    std::size_t common = 0;
    while (common < limit && a.at(qsizetype(common)) == b.at(qsizetype(common)))
        ++common;
    return common;
}

} // namespace

// The per-state vectors serve both layouts; the trie and fail vectors are kept only when dense is
// false.
struct SearchTextMatcher::Automaton
{
    // Per state.
    std::vector<std::int32_t> pattern;  // the text ending here, or -1
    // Following outLink from a state visits every shorter text that ends at the same byte.
    std::vector<std::uint32_t> outLink; // nearest shorter suffix state ending a text
    std::vector<std::uint8_t> hasOutput;

    bool dense = false;
    // Dense: one row per state and byte class; an entry is the next state's
    // row start, with OutputFlag when that state ends a text.
    std::uint32_t classes = 1;
    // A byte used by no text keeps class 0, one column whose entries lead back to the root.
    std::array<std::uint32_t, 256> byteClass{};
    std::vector<std::uint32_t> table;

    // Failure links: the trie as first-child and next-sibling lists.
    std::array<std::uint32_t, 256> rootNext{};
    std::vector<std::uint32_t> firstChild;
    std::vector<std::uint32_t> nextSibling;
    std::vector<std::uint8_t> byteIn;
    std::vector<std::uint32_t> fail;

    std::uint32_t child(std::uint32_t s, std::uint8_t b) const
    {
        // The root's children are read directly from rootNext; any other node walks its sibling
        // list, so a lookup costs up to its child count.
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

    // The trie is built in one pass over the sorted texts.
    const std::vector<QByteArray> distinct = sortedDistinct(texts);
    // Each index of the given list maps to its distinct pattern by binary search: {"b","a","b",""}
    // gives distinct {"a","b"} and map {1,0,1,-1}.
    m_textToPattern.reserve(std::size_t(texts.size()));
    for (const QByteArray& t : texts) {
        const auto it = std::lower_bound(distinct.begin(), distinct.end(), t);
        m_textToPattern.push_back(t.isEmpty() ? -1 : int(it - distinct.begin()));
    }
    m_patternLen.reserve(distinct.size());
    for (const QByteArray& t : distinct)
        m_patternLen.push_back(std::uint32_t(t.size()));

    // State 0 is the root.
    a.rootNext.fill(NoState);
    a.firstChild.push_back(NoState);
    a.nextSibling.push_back(NoState);
    a.byteIn.push_back(0);
    a.pattern.push_back(-1);
    std::vector<std::uint32_t> path{0};
    std::array<bool, 256> byteUsed{};
    const QByteArray* previous = nullptr;
    for (std::size_t p = 0; p < distinct.size(); ++p) {
        const QByteArray& t = distinct[p];
        const std::size_t common = previous ? commonPrefix(*previous, t) : 0;
        // path keeps the root and the nodes of the prefix shared with the previous text; only the
        // rest of t gets new nodes, so after "ab" the text "ac" adds one.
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
                // A new child is put at the front of its parent's list.
                a.nextSibling.push_back(a.firstChild[parent]);
                a.firstChild[parent] = node;
            }
            path.push_back(node);
        }
        // In sorted distinct order t is never a prefix of the text before it, so its last node is
        // always one just added.
        a.pattern[path.back()] = std::int32_t(p);
        previous = &t;
    }
    // Root's children as a sibling list as well, for the walk below.
    for (int b = 255; b >= 0; --b) {
        // Prepending from byte 255 down leaves the root's list in ascending byte order.
        if (a.rootNext[b] != NoState) {
            a.nextSibling[a.rootNext[b]] = a.firstChild[0];
            a.firstChild[0] = a.rootNext[b];
        }
    }

    const std::size_t states = a.pattern.size();
    // Classes are numbered from 1 over the used bytes: "ab" and "ac" give classes 0 to 3.
    for (int b = 0; b < 256; ++b) {
        if (byteUsed[b])
            a.byteClass[b] = a.classes++;
    }
    // For "ab" and "ac", 4 states times 4 classes is 16 entries, 64 bytes. The second bound keeps
    // every row start below OutputFlag, so the flag bit never alters an index.
    a.dense = std::size_t(states) * a.classes * sizeof(std::uint32_t) <= denseBudget &&
              std::size_t(states) * a.classes < OutputFlag;

    a.outLink.assign(states, NoState);
    a.hasOutput.assign(states, 0);
    a.fail.assign(states, 0);
    if (a.dense)
        a.table.assign(states * a.classes, 0);

    // Breadth first, so a state's failure target is complete before it.
    std::deque<std::uint32_t> queue;
    const auto settle = [&](std::uint32_t t, std::uint32_t failTo) {
        a.fail[t] = failTo;
        // A state's outputs are its failure target if that ends a text, otherwise whatever the
        // target itself links to.
        a.outLink[t] = a.pattern[failTo] >= 0 ? failTo : a.outLink[failTo];
        a.hasOutput[t] = a.pattern[t] >= 0 || a.outLink[t] != NoState;
        queue.push_back(t);
    };
    const auto entry = [&](std::uint32_t t) {
        // A state's entry is its row start, so the table lookup in feed() needs no multiplication.
        return t * a.classes | (a.hasOutput[t] ? OutputFlag : 0);
    };
    for (std::uint32_t c = a.firstChild[0]; c != NoState; c = a.nextSibling[c]) {
        settle(c, 0);
        // Root-row entries for bytes without a root child stay 0, the root.
        if (a.dense)
            a.table[a.byteClass[a.byteIn[c]]] = entry(c);
    }
    while (!queue.empty()) {
        const std::uint32_t s = queue.front();
        queue.pop_front();
        if (a.dense) {
            // The failure state is shallower and its row is therefore finished; copying it gives
            // each byte that leads to no child of s its failure transition.
            const std::uint32_t* failRow = &a.table[std::size_t(a.fail[s]) * a.classes];
            std::uint32_t* row = &a.table[std::size_t(s) * a.classes];
            std::copy(failRow, failRow + a.classes, row);
            for (std::uint32_t c = a.firstChild[s]; c != NoState; c = a.nextSibling[c]) {
                const std::uint32_t cls = a.byteClass[a.byteIn[c]];
                // For texts "ab" and "b": the state "a" fails to the root, whose row maps 'b' to
                // state "b", so "ab" fails to "b" and gets it as its output link.
                settle(c, (failRow[cls] & ~OutputFlag) / a.classes);
                row[cls] = entry(c);
            }
        } else {
            // Sparse mode resolves each child's failure target by walking failure links from the
            // parent's target.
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
    m_found.assign(distinct.size(), Occurrence::None);
    reset();
}

SearchTextMatcher::~SearchTextMatcher() = default;

std::size_t SearchTextMatcher::stateCount(const QList<QByteArray>& texts)
{
    const std::vector<QByteArray> distinct = sortedDistinct(texts);
    // The same prefix arithmetic without building anything: "ab" and "ac" give 1 + 2 + 1 = 4
    // states.
    std::size_t states = 1;
    for (std::size_t i = 0; i < distinct.size(); ++i)
        states += std::size_t(distinct[i].size()) -
                  (i > 0 ? commonPrefix(distinct[i - 1], distinct[i]) : 0);
    return states;
}

bool SearchTextMatcher::usesFailureLinks() const
{
    return !m_automaton->dense;
}

void SearchTextMatcher::reset()
{
    std::fill(m_found.begin(), m_found.end(), Occurrence::None);
    // Counts distinct texts not yet found; feed() stops early when it reaches 0.
    m_unsettled = int(m_found.size());
    m_position = 0;
    m_state = 0;
    m_afterCr = false;
}

SearchTextMatcher::Occurrence SearchTextMatcher::occurrence(int index) const
{
    const int p = m_textToPattern.at(std::size_t(index));
    return p < 0 ? Occurrence::None : m_found[std::size_t(p)];
}

void SearchTextMatcher::report(std::uint32_t state)
{
    const Automaton& a = *m_automaton;
    // Starts at the state itself if a text ends there, else at its nearest output.
    std::uint32_t s = a.pattern[state] >= 0 ? state : a.outLink[state];
    for (; s != NoState; s = a.outLink[s]) {
        const auto p = std::size_t(a.pattern[s]);
        // Only the first occurrence of each text is recorded.
        if (m_found[p] != Occurrence::None)
            continue;
        // Equal texts give one length, so the first one seen is the first
        // occurrence.
        const std::int64_t start = m_position - std::int64_t(m_patternLen[p]) + 1;
        m_found[p] = start == 0 ? Occurrence::AtStart : Occurrence::AfterStart;
        --m_unsettled;
    }
}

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
            // Every CR is skipped and not counted, and so is an LF right after one; after "\r\nab"
            // the text "ab" is still AtStart. A lone LF is matched and counted.
            if (b == '\r') {
                afterCr = true;
                continue;
            }
            if (b == '\n' && afterCr) {
                afterCr = false;
                continue;
            }
            afterCr = false;
            // state holds the current row start, so adding the class gives the entry.
            const std::uint32_t e = table[state + byteClass[b]];
            state = e & ~OutputFlag;
            if (e & OutputFlag) {
                // report() reads the position from the member, so the register copy is stored
                // first.
                m_position = position;
                // The row start divided by the class count is the state number.
                report(state / classes);
                // Every distinct text is found, so the rest of the chunk is not read.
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

} // namespace scanner
