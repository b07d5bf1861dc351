#pragma once

// Finding many search texts in one pass over a byte stream, for the API
// heuristics check: an Aho–Corasick automaton over the check's joined text,
// in which every CR, and every LF that directly follows a CR, is left out.

#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace scanner {

/// Finds where each of a set of search texts first occurs in the joined text
/// of a byte stream, all texts in one pass (an Aho–Corasick automaton), with
/// memory that depends on the texts only, never on the stream.
class SearchTextMatcher
{
public:
    enum class Occurrence : std::uint8_t
    {
        None,      // not seen
        AtStart,   // the first occurrence begins at the first byte
        AfterStart // the first occurrence begins later
    };

    /// Largest transition table kept as one dense table; longer lists are
    /// searched with the automaton's failure links instead.
    static constexpr std::size_t DefaultDenseBudget = 32u * 1024 * 1024;

    /// Empty texts are never found. Equal texts share one answer.
    explicit SearchTextMatcher(const QList<QByteArray>& texts,
                               std::size_t denseBudget = DefaultDenseBudget);
    ~SearchTextMatcher();
    SearchTextMatcher(const SearchTextMatcher&) = delete;
    SearchTextMatcher& operator=(const SearchTextMatcher&) = delete;

    /// The states of the automaton of these texts: the start, and one for
    /// each distinct prefix of a non-empty text. Its memory and the time to
    /// build it grow with this number, whatever the stream.
    static std::size_t stateCount(const QList<QByteArray>& texts);

    /// True when the texts were too many or too long for one dense table.
    bool usesFailureLinks() const;

    /// Starts a new stream: nothing seen yet.
    void reset();
    /// Takes the next raw bytes of the stream; the joined text leaves out
    /// every CR and every LF that directly follows a CR, also when the CR
    /// ended the previous piece.
    void feed(const char* data, std::size_t size);
    /// True once every text that can be found has its first occurrence: the
    /// rest of the stream cannot change an answer.
    bool settled() const { return m_unsettled == 0; }

    /// The answer for texts[index] of the constructor.
    Occurrence occurrence(int index) const;

private:
    struct Automaton;
    void report(std::uint32_t state);

    std::unique_ptr<Automaton> m_automaton;
    std::vector<int> m_textToPattern;        // per constructor text: its pattern or -1
    std::vector<Occurrence> m_found;         // per distinct non-empty text
    std::vector<std::uint32_t> m_patternLen; // per distinct non-empty text
    std::int64_t m_position = 0;             // joined bytes consumed so far
    std::uint32_t m_state = 0;
    bool m_afterCr = false;
    int m_unsettled = 0;
};

} // namespace scanner
