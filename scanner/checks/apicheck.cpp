/*
 * Scores executables named by digest-list lines against the weighted search texts of main.db, then
 * asks the reputation server about the resulting code. parseWeightedList reads the list and
 * weightValue reads each weight. apiScorerFor refuses a list whose automaton would be too large;
 * otherwise it builds one ApiScorer, whose matcher is reset and fed again for each file.
 * ApiCheck::process loads the list at its first call and scores only lines that end in EXE. A
 * nonzero clamped score becomes a request through apiCode and a finding text through scoreText.
 */
#include "scanner/checks/apicheck.h"

#include "formats/bucket.h"
#include "formats/hex.h"
#include "formats/servertree.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/safefile.h"
#include "platform/textfile.h"
#include "scanner/digestlist.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>

namespace scanner {

namespace {

const QString WeightedListFile = QStringLiteral("main.db");
const QString CheckName = QStringLiteral("API check");

// Between two yields of a long executable's scoring: long enough that the
// yield costs nothing, short enough that the window stays responsive.
constexpr int ChunksPerPause = 64;

// ASCII only, so the result never depends on the locale.
char asciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

double weightValue(const QByteArray& field)
{
    std::string s;
    s.reserve(std::size_t(field.size()));
    for (const char c : field) {
        // Tabs are dropped as well as blanks and line feeds, so "1 2" reads as 12.
        if (c != ' ' && c != '\t' && c != '\n')
            s += c;
    }
    const std::size_t n = s.size();

    // The &H or &O form: "&H1A" gives 1*16+10 = 26 and "&O17" gives 15. Any other letter after &
    // gives 0, and reading stops at the first digit outside the base, so "&O18" gives 1.
    if (n >= 2 && s[0] == '&') {
        const char kind = asciiUpper(s[1]);
        const int base = kind == 'H' ? 16 : kind == 'O' ? 8 : 0;
        if (base == 0)
            return 0;
        double value = 0;
        for (std::size_t i = 2; i < n; ++i) {
            const int d = formats::hexDigitValue(s[i]);
            if (d < 0 || d >= base)
                break;
            value = value * base + d;
        }
        return value;
    }

    std::size_t i = 0;
    bool negative = false;
    // The sign is taken here and applied at the end, since from_chars does not accept a leading +.
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    const std::size_t begin = i;
    // These two counts serve only to tell whether a value that from_chars reports out of range was
    // too large or too small.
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
    // An E belongs to the number only when a digit follows it, after an optional sign. For "5E" or
    // "5E+", i stays at the E and 5 is read.
    if (i < n && (s[i] == 'E' || s[i] == 'e')) {
        std::size_t j = i + 1;
        bool expNegative = false;
        if (j < n && (s[j] == '+' || s[j] == '-')) {
            expNegative = s[j] == '-';
            ++j;
        }
        if (j < n && isDigit(s[j])) {
            while (j < n && isDigit(s[j])) {
                // The cap of a million keeps the long from overflowing on a long run of digits;
                // such an exponent is out of a double's range anyway.
                exponent = std::min(exponent * 10 + (s[j] - '0'), 1000000L);
                ++j;
            }
            if (expNegative)
                exponent = -exponent;
            i = j;
        }
    }

    double value = 0;
    // from_chars reads exactly the span found above, sign excluded; if it stops short of that
    // span, the field counts as no number.
    const auto [end, ec] = std::from_chars(s.data() + begin, s.data() + i, value);
    if (ec == std::errc::result_out_of_range) {
        // Beyond what a double holds: too large becomes an infinity, too
        // small becomes 0.
        const long magnitude = (intDigits > 0 ? long(intDigits) : -long(zerosAfter)) + exponent;
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != s.data() + i) {
        return 0;
    }
    return negative ? -value : value;
}

double clampScore(double score)
{
    // A NaN comes from adding infinities of both signs; std::clamp would return it unchanged.
    if (std::isnan(score))
        return 0;
    constexpr double Low = std::numeric_limits<std::int32_t>::min();
    constexpr double High = std::numeric_limits<std::int32_t>::max();
    return std::clamp(score, Low, High);
}

QByteArray apiCode(double score)
{
    const double s = clampScore(score);
    const double low = std::floor(s);
    const double part = s - low;
    double rounded = low;
    // Half to even by hand. 2.5 has low 2, which is even, so it stays 2. 3.5 has low 3, which is
    // odd, so it becomes 4. -2.5 has low -3, which is odd, so it becomes -2.
    if (part > 0.5 || (part == 0.5 && std::fmod(low, 2.0) != 0))
        rounded = low + 1;
    // The clamp keeps the rounded value inside the int32 range, so the narrowing below cannot
    // overflow; -1 becomes 0xFFFFFFFF.
    const auto whole = static_cast<std::int64_t>(rounded);
    if (whole >= 0)
        return QByteArray::number(whole, 16).toUpper();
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
    // Precision 14 after the point gives 15 significant digits as d.dddddddddddddde±XX; the lines
    // below split this into a digit string and a power of ten.
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(score), std::chars_format::scientific, 14);
    const std::string sci(buf, res.ptr);
    const std::size_t e = sci.find('e');
    std::string digits = sci.substr(0, 1) + sci.substr(2, e - 2);
    const int exponent = std::stoi(sci.substr(e + 1));
    // Trailing zeros go: 0.1 + 0.2 prints as 3.00000000000000e-01, so digits becomes "3" and the
    // exponent is -1.
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    std::string out = score < 0 ? "-" : "";
    // The point goes after exponent + 1 digits. 1234.5 has digits 12345 and exponent 3, giving
    // "1234.5". 1e20 has digits "1" and exponent 20, so 20 zeros are appended.
    if (exponent >= 0) {
        const std::size_t intLen = std::size_t(exponent) + 1;
        if (digits.size() <= intLen) {
            out += digits + std::string(intLen - digits.size(), '0');
        } else {
            out += digits.substr(0, intLen) + '.' + digits.substr(intLen);
        }
    } else {
        // Below 1 the point comes first, then -exponent - 1 zeros: exponent -1 gives ".3", and
        // 0.005 (exponent -3) gives ".005".
        out += '.' + std::string(std::size_t(-exponent - 1), '0') + digits;
    }
    return QByteArray::fromStdString(out);
}

QByteArray apiFindingLine(const QByteArray& currentLine, double score)
{
    return currentLine + " has failed the API check. The code returned was API_" +
           scoreText(score) + "\r\n";
}

bool namesExecutable(const QByteArray& currentLine)
{
    if (currentLine.size() < 3)
        return false;
    const QByteArray last = currentLine.right(3);
    return asciiUpper(last[0]) == 'E' && asciiUpper(last[1]) == 'X' && asciiUpper(last[2]) == 'E';
}

QList<WeightedText> parseWeightedList(const QByteArray& bytes)
{
    QList<WeightedText> list;
    for (const QByteArray& line : platform::splitLines(bytes)) {
        QByteArray text;
        QByteArray weight;
        // Skipped lines leave no gap, so list indices follow the kept lines in file order; the
        // scorer relies on these matching the matcher's text indices.
        if (line.isEmpty() || !checks::splitListLine(line, &text, &weight))
            continue;
        list.append({text, weightValue(weight)});
    }
    return list;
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

// m_list is declared before m_matcher, so it already holds the moved list when the matcher is
// built from its texts. Swapping the members would build the matcher from an empty list.
ApiScorer::ApiScorer(QList<WeightedText> list, std::size_t denseBudget)
    : m_list(std::move(list)), m_matcher(textsOf(m_list), denseBudget), m_buffer(ApiReadChunk)
{}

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
    // One scorer serves every file of a scan, so the matcher state left by the previous file is
    // cleared first.
    m_matcher.reset();
    int chunks = 0;
    // Reading stops at end of file, or as soon as the matcher reports itself settled, so a large
    // file need not be read to its end.
    while (!m_matcher.settled()) {
        const ssize_t got = platform::readSome(file.fd.get(), m_buffer.data(), m_buffer.size());
        if (got < 0) {
            *why = qt_error_string(errno);
            return std::nullopt;
        }
        if (got == 0)
            break;
        m_matcher.feed(m_buffer.data(), std::size_t(got));
        // Every 64 chunks (16 MiB at 256 KiB each), the caller may yield and cancel. A cancel
        // leaves why empty, which process takes as nothing to report.
        if (++chunks % ChunksPerPause == 0) {
            if (pause)
                pause();
            if (stop && stop()) {
                why->clear();
                return std::nullopt;
            }
        }
    }
    double score = 0;
    for (int i = 0; i < m_list.size(); ++i) {
        // Only texts the matcher reports as occurring after the start count. Index i is valid in
        // the matcher because both were built from the same list in the same order.
        if (m_matcher.occurrence(i) == SearchTextMatcher::Occurrence::AfterStart)
            score += m_list[i].weight;
    }
    return score;
}

std::unique_ptr<ApiScorer> apiScorerFor(const QByteArray& listBytes, QString* why,
                                        std::size_t maxStates)
{
    QList<WeightedText> list = parseWeightedList(listBytes);
    // Counted before anything is built: the count costs a sort of the texts,
    // the automaton some 20 bytes a state and far more time.
    const std::size_t states = SearchTextMatcher::stateCount(textsOf(list));
    if (states > maxStates) {
        *why = QStringLiteral("its search texts need %1 automaton states, far more than any "
                              "real list (at most %2)")
                   .arg(states)
                   .arg(maxStates);
        return nullptr;
    }
    // Built with the default dense budget; maxStates bounds only the state count measured above.
    return std::make_unique<ApiScorer>(std::move(list));
}

// ---- The check ----------------------------------------------------------------

ApiCheck::ApiCheck(CheckContext& ctx) : m_ctx(ctx) {}

ApiCheck::~ApiCheck() = default;

bool ApiCheck::loadList()
{
    bool cancelled = false;
    if (checks::ensureList(m_ctx, CheckName, formats::ApiListPath, WeightedListFile,
                           MaxWeightedListBytes, &cancelled) != checks::ListState::Present) {
        // A cancelled download is tried again at the next line.
        if (!cancelled)
            m_status = ListStatus::Off;
        return false;
    }
    // Set to Off before the list is read, so every failing return below leaves the check off for
    // this scan; readList and refuseList have already told the pane why.
    m_status = ListStatus::Off;
    QByteArray bytes;
    if (!checks::readList(m_ctx, CheckName, WeightedListFile, MaxWeightedListBytes, &bytes))
        return false;
    QString why;
    m_scorer = apiScorerFor(bytes, &why);
    if (!m_scorer) {
        checks::refuseList(m_ctx, CheckName, WeightedListFile, why);
        return false;
    }
    m_status = ListStatus::Ready;
    return true;
}

int ApiCheck::process(const QByteArray& currentLine)
{
    // The list is fetched at the first line, whatever its extension.
    if (m_status == ListStatus::NotLoaded && !loadList())
        return 0;
    // While the status is Off, no line is checked; once Ready, lines not ending in EXE cost
    // nothing.
    if (m_status != ListStatus::Ready || !namesExecutable(currentLine))
        return 0;

    const QByteArray path = pathOfLine(currentLine);
    QString why;
    const std::optional<double> scored = m_scorer->scoreFile(
        path, &why, [] { platform::yield(); }, [this] { return m_ctx.cancelled(); });
    if (!scored) {
        // An empty reason means the scan was cancelled during scoring, which is not reported per
        // file.
        if (!why.isEmpty())
            m_ctx.pane(path + " was not checked for API heuristics: " + why.toLocal8Bit() + '\n');
        return 0;
    }
    // Clamped before the zero test, so a NaN sum asks nothing and the same value feeds both the
    // code and the message.
    const double score = clampScore(*scored);
    if (score == 0)
        return 0;

    const platform::FetchResult answer = m_ctx.fetch(formats::apiCodePath(apiCode(score)));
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
    // An OK answer that carries an error page is treated like an unlisted code.
    if (formats::isErrorPage(answer.body))
        return 0;
    m_ctx.found(PaneEntry::found(
        Finding::of(Check::Api, path, digestOfLine(currentLine), "API_" + scoreText(score)),
        apiFindingLine(currentLine, score)));
    return 1;
}

} // namespace scanner
