// The search-text automaton of the API check on its own: where each text
// first occurs in the joined text of a stream, in both of its forms (one
// dense table, failure links), whole or fed in pieces, and against a plain
// search on random streams.

#include "scanner/checks/textmatcher.h"

#include <QRandomGenerator>
#include <QTest>

using scanner::SearchTextMatcher;
using Occurrence = SearchTextMatcher::Occurrence;

namespace {

// Small enough that any list of a few texts fails over to failure links.
constexpr std::size_t NoDenseTable = 0;

// What the check's joined text is: the stream without its CRs and without
// each LF that directly follows a CR.
QByteArray joined(const QByteArray& stream)
{
    QByteArray out;
    // Set by every CR and cleared by any other byte, so only an LF directly after a CR, or after a
    // run of CRs, is dropped; for example "xA\r\n\nB" keeps x and A, skips the CR, drops the first
    // LF, then keeps the second LF and B, giving "xA\nB".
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

// Reference answer for the matcher. An empty text is answered None before indexOf, which would
// otherwise report a match at 0. Any other text is looked up in the joined stream: a first index
// of 0 gives AtStart, and any later index gives AfterStart.
Occurrence plainSearch(const QByteArray& text, const QByteArray& stream)
{
    if (text.isEmpty())
        return Occurrence::None;
    const qsizetype at = joined(stream).indexOf(text);
    return at < 0 ? Occurrence::None : at == 0 ? Occurrence::AtStart : Occurrence::AfterStart;
}

// Asks for indices 0 to count-1, with count the number of texts given to the matcher, so repeated
// and empty texts each get their own slot and a whole row compares in one QCOMPARE.
QList<Occurrence> answers(SearchTextMatcher& matcher, qsizetype count)
{
    QList<Occurrence> out;
    for (int i = 0; i < count; ++i)
        out << matcher.occurrence(i);
    return out;
}

} // namespace

class TestTextMatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstOccurrence_data();
    void firstOccurrence();
    void randomStreamsAgreeWithAPlainSearch_data();
    void randomStreamsAgreeWithAPlainSearch();
    void stateCount_data();
    void stateCount();
    void settlesOnceEveryTextIsFound();
};

void TestTextMatcher::firstOccurrence_data()
{
    QTest::addColumn<QList<QByteArray>>("texts");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<Occurrence>>("expected");

    using T = QList<QByteArray>;
    using O = QList<Occurrence>;
    const Occurrence no = Occurrence::None;
    const Occurrence start = Occurrence::AtStart;
    const Occurrence later = Occurrence::AfterStart;

    // In "xabcde" the three texts overlap: finding "abc" must still let the automaton go on to
    // reach "bcd" and "cde".
    QTest::newRow("overlapping") << T{"abc", "bcd", "cde"} << QByteArray("xabcde")
                                 << O{later, later, later};
    QTest::newRow("prefixes of each other, at the start")
        << T{"a", "ab", "abc"} << QByteArray("abc") << O{start, start, start};
    QTest::newRow("prefixes of each other, later")
        << T{"a", "ab", "abc"} << QByteArray("xab") << O{later, later, no};
    // All three texts end on the same byte, but only "abc" starts at index 0.
    QTest::newRow("suffixes of each other")
        << T{"abc", "bc", "c"} << QByteArray("abc") << O{start, later, later};
    // In "ushers", "she" starts at 1 and "he" and "hers" at 2. "he" can only be reported through
    // the failure link out of the "she" state, and "his" never occurs.
    QTest::newRow("failure chain")
        << T{"he", "she", "his", "hers"} << QByteArray("ushers") << O{later, later, no, later};
    // After "abab" the d fails "ababc", so the automaton must fall back to the partial "bab" to
    // complete "babd" at index 2.
    QTest::newRow("mismatch after a long partial match")
        << T{"ababc", "babd"} << QByteArray("xababd") << O{no, later};
    QTest::newRow("at the start and again later: the first counts")
        << T{"ab"} << QByteArray("abab") << O{start};
    QTest::newRow("repeated texts share one answer")
        << T{"foo", "bar", "foo"} << QByteArray("xfoo") << O{later, no, later};
    QTest::newRow("empty text never found") << T{"", "x"} << QByteArray("x") << O{no, start};
    QTest::newRow("empty stream") << T{"a", "b"} << QByteArray() << O{no, no};
    QTest::newRow("no texts") << T{} << QByteArray("abc") << O{};
    QTest::newRow("binary bytes") << T{QByteArray("\x00\xff", 2), QByteArray("\xff\x00\x01", 3)}
                                  << QByteArray("\x00\x00\xff\x00\x01", 5) << O{later, later};
    // The joined stream is "xCreate", so "Create" is found at 1 across the dropped CR LF.
    QTest::newRow("CR LF left out inside a text")
        << T{"Create"} << QByteArray("xCre\r\nate") << O{later};
    QTest::newRow("CR LF left out before the start")
        << T{"Foo"} << QByteArray("\r\nFoo") << O{start};
    QTest::newRow("a lone LF stays") << T{"a\nb", "ab"} << QByteArray("-a\nb") << O{later, no};
    QTest::newRow("LF after CR LF stays") << T{"A\nB"} << QByteArray("xA\r\n\nB") << O{later};
    // Every CR leaves the joined text, so a text holding a CR can never match, while "xa\rb" joins
    // to "xab".
    QTest::newRow("a CR in a text is never found")
        << T{"a\rb", "ab"} << QByteArray("xa\rb") << O{no, later};
}

void TestTextMatcher::firstOccurrence()
{
    QFETCH(QList<QByteArray>, texts);
    QFETCH(QByteArray, stream);
    QFETCH(QList<Occurrence>, expected);

    for (const std::size_t budget : {SearchTextMatcher::DefaultDenseBudget, NoDenseTable}) {
        SearchTextMatcher matcher(texts, budget);
        QCOMPARE(matcher.usesFailureLinks(), budget == NoDenseTable);
        matcher.feed(stream.constData(), std::size_t(stream.size()));
        QCOMPARE(answers(matcher, texts.size()), expected);
        // Byte by byte, after a reset, the same.
        matcher.reset();
        for (const char& c : stream)
            matcher.feed(&c, 1);
        QCOMPARE(answers(matcher, texts.size()), expected);
    }
}

void TestTextMatcher::randomStreamsAgreeWithAPlainSearch_data()
{
    QTest::addColumn<QByteArray>("alphabet");
    // Few letters make texts that overlap, nest and repeat in every way.
    QTest::newRow("two letters") << QByteArray("ab");
    // CR and LF in the alphabet give the random streams CR LF pairs, lone CRs and lone LFs, so the
    // matcher's dropping of them is checked against joined().
    QTest::newRow("three letters, CR and LF") << QByteArray("ab\r\nc");
    QTest::newRow("bytes with NUL and 0xff") << QByteArray("\x00\xff\x01", 3);
}

void TestTextMatcher::randomStreamsAgreeWithAPlainSearch()
{
    QFETCH(QByteArray, alphabet);
    // A fixed seed makes every round repeatable. A failing round names the text and stream in hex.
    QRandomGenerator rng(42);
    const auto randomText = [&](int maxLength) {
        QByteArray t;
        // bounded(maxLength + 1) gives lengths from 0 to maxLength, so empty texts and empty
        // streams are drawn too.
        const int length = int(rng.bounded(maxLength + 1));
        for (int i = 0; i < length; ++i)
            t += alphabet.at(rng.bounded(int(alphabet.size())));
        return t;
    };
    for (int round = 0; round < 300; ++round) {
        QList<QByteArray> texts;
        const int count = 1 + int(rng.bounded(8));
        for (int i = 0; i < count; ++i)
            texts << randomText(5);
        const QByteArray stream = randomText(40);
        // The cut lies in [0, size), so a match or a CR LF pair can span the two feeds. An empty
        // stream is fed as two pieces of length zero.
        const qsizetype cut = stream.isEmpty() ? 0 : rng.bounded(int(stream.size()));
        for (const std::size_t budget : {SearchTextMatcher::DefaultDenseBudget, NoDenseTable}) {
            SearchTextMatcher matcher(texts, budget);
            matcher.feed(stream.constData(), std::size_t(cut));
            matcher.feed(stream.constData() + cut, std::size_t(stream.size() - cut));
            for (int i = 0; i < count; ++i) {
                QVERIFY2(matcher.occurrence(i) == plainSearch(texts[i], stream),
                         (texts[i].toHex() + " in " + stream.toHex()).constData());
            }
        }
    }
}

void TestTextMatcher::stateCount_data()
{
    QTest::addColumn<QList<QByteArray>>("texts");
    QTest::addColumn<int>("states");

    using T = QList<QByteArray>;
    // The expected count is one root plus one state per distinct non-empty prefix: "abd" and "abc"
    // give root, a, ab, abd and abc, so 5. Empty or repeated texts add no states.
    QTest::newRow("no texts") << T{} << 1;
    QTest::newRow("one text") << T{"abc"} << 4;
    QTest::newRow("shared prefix") << T{"abd", "abc"} << 5;
    QTest::newRow("a text inside another") << T{"ab", "a", "abc"} << 4;
    QTest::newRow("repeated and empty texts") << T{"abc", "", "abc"} << 4;
    QTest::newRow("nothing shared") << T{"xy", "ab"} << 5;
}

void TestTextMatcher::stateCount()
{
    QFETCH(QList<QByteArray>, texts);
    QFETCH(int, states);
    QCOMPARE(SearchTextMatcher::stateCount(texts), std::size_t(states));
}

void TestTextMatcher::settlesOnceEveryTextIsFound()
{
    for (const std::size_t budget : {SearchTextMatcher::DefaultDenseBudget, NoDenseTable}) {
        // The empty text is never found, so settled() must not wait for it. "xab" finds "ab" for
        // both of its slots, "cdzz" then finds "cd", and reset must undo both settled() and the
        // answers.
        SearchTextMatcher matcher({"ab", "", "cd", "ab"}, budget);
        QVERIFY(!matcher.settled());
        matcher.feed("xab", 3);
        QVERIFY(!matcher.settled());
        matcher.feed("cdzz", 4);
        QVERIFY(matcher.settled());
        matcher.reset();
        QVERIFY(!matcher.settled());
        QCOMPARE(matcher.occurrence(0), Occurrence::None);
    }
}

QTEST_GUILESS_MAIN(TestTextMatcher)
#include "tst_textmatcher.moc"
