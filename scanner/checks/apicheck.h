#pragma once

// The API heuristics check (API_Process): an executable's content is scored
// against the weighted search texts of main.db, and a score that is not 0 is
// asked about on the reputation server as "API/" and its code.
//
// main.db is an exchange file: its search texts are single-byte (Windows-1252)
// text, so its bytes are the bytes looked for. The executable's bytes are
// searched as they are (NUL and every other byte included), with the CR rule
// of the joined text: every CR, and every LF that directly follows a CR, is
// left out.

#include "scanner/checks/checkcontext.h"
#include "scanner/checks/textmatcher.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace scanner {

/// The number at the start of a weight field. Blanks and line feeds are
/// ignored anywhere in it; then an optional sign, digits with an optional
/// "." and fraction digits and an optional exponent (E, an optional sign,
/// digits) are read up to the first character that cannot continue the
/// number. "&H" and hexadecimal digits, or "&O" and octal digits, are read in
/// that base. A field with no number at its start weighs 0; one too large
/// for a double is an infinity.
double weightValue(const QByteArray& field);

/// The score as the check uses it: limited to the signed 32-bit range (the
/// code is a 32-bit number); a score that is no number at all (infinities of
/// both signs added up) counts as 0.
double clampScore(double score);

/// The code asked for: the score rounded to the nearest whole number, a half
/// to the even neighbour, in upper-case hexadecimal without leading zeros; a
/// negative one as the 8 digits of its 32-bit two's complement. 26 gives
/// "1A", 2.5 gives "2", -1 gives "FFFFFFFF".
QByteArray apiCode(double score);

/// The score in the message: plain decimal digits, "-" when negative, "." as
/// decimal point with no 0 before it below 1 (0.5 gives ".5"), at most 15
/// significant digits.
QByteArray scoreText(double score);

/// The line the check adds to the pane for a listed code.
QByteArray apiFindingLine(const QByteArray& currentLine, double score);

/// True when the current line names an executable: its last three
/// characters are "EXE" in any case of ASCII letters.
bool namesExecutable(const QByteArray& currentLine);

/// One line of main.db: a search text and its weight.
struct WeightedText
{
    QByteArray text;
    double weight = 0;
};

/// The lines of main.db in order. Empty lines and lines without a TAB are
/// skipped; a line is split at TAB, field 0 is the search text and field 1
/// the weight, further fields are ignored.
QList<WeightedText> parseWeightedList(const QByteArray& bytes);

/// What a main.db may cost at most. A real list weighs a few thousand system
/// function names (tens of kilobytes, well under 100,000 automaton states);
/// a list beyond these bounds is refused rather than let stall the scan:
/// 16 MB of random 60-letter texts would take about 16 million states,
/// 440 MB and a minute or more to build before the first file is looked at.
inline constexpr qint64 MaxWeightedListBytes = 4 * 1024 * 1024;
/// At this bound the list costs about 30 MB and half a second to build.
inline constexpr std::size_t MaxSearchStates = std::size_t(1) << 20;

/// Bytes read from an executable at a time.
inline constexpr std::size_t ApiReadChunk = 256 * 1024;

/// Scores files against one main.db.
class ApiScorer
{
public:
    explicit ApiScorer(QList<WeightedText> list,
                       std::size_t denseBudget = SearchTextMatcher::DefaultDenseBudget);

    /// The sum, in list order, of the weights of the lines whose search text
    /// first occurs in the file's joined text after its first byte. The file
    /// is reached without following links and read in pieces. Nothing, with
    /// the reason, when it cannot be read; nothing and an empty reason when
    /// `stop` said true (it is asked between pieces, after `pause`).
    std::optional<double> scoreFile(const QByteArray& path, QString* why,
                                    const std::function<void()>& pause = {},
                                    const std::function<bool()>& stop = {});

    const SearchTextMatcher& matcher() const { return m_matcher; }

private:
    QList<WeightedText> m_list;
    SearchTextMatcher m_matcher;
    std::vector<char> m_buffer;
};

/// The scorer for the bytes of a main.db; nothing, with the reason, when its
/// search texts need more than `maxStates` automaton states.
std::unique_ptr<ApiScorer> apiScorerFor(const QByteArray& listBytes, QString* why,
                                        std::size_t maxStates = MaxSearchStates);

/// API_Process for one scan. Created at the start of the walk; main.db is
/// fetched (when absent) and read at the first line, and its automaton built
/// once for the scan. A list over MaxWeightedListBytes or MaxSearchStates is
/// refused: the pane says so, the check does not run, and the file is
/// removed, so the next scan fetches the list again.
class ApiCheck
{
public:
    explicit ApiCheck(CheckContext& ctx);
    ~ApiCheck();
    ApiCheck(const ApiCheck&) = delete;
    ApiCheck& operator=(const ApiCheck&) = delete;

    /// Checks one digest-list line; gives the number of findings it added to
    /// the pane (0 or 1). A failed code request calls stop() and is no
    /// finding; an executable that cannot be read is named in the pane as not
    /// checked.
    int process(const QByteArray& currentLine);

private:
    enum class ListStatus
    {
        NotLoaded,
        Ready,
        Off // no usable list this scan; the pane has said why
    };
    bool loadList();

    CheckContext& m_ctx;
    ListStatus m_status = ListStatus::NotLoaded;
    std::unique_ptr<ApiScorer> m_scorer;
};

} // namespace scanner
