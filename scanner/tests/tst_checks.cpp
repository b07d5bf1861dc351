// The optional per-file checks without a window or a scan: the API
// heuristics (weights, codes, scoring of real files, the server side against
// a real server on 127.0.0.1) and the parental-control and install-path
// checks with their lists and findings files.

#include "platform/httpfetch.h"
#include "scanner/checks/apicheck.h"
#include "scanner/checks/checkcontext.h"
#include "scanner/checks/pathchecks.h"
#include "scanner/digestlist.h"
#include "scanner/engine/inventory.h"
#include "scanner/lookup/reputation.h"
#include "testsupport/httptestserver.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using scanner::SearchTextMatcher;
using Occurrence = SearchTextMatcher::Occurrence;

namespace {

// Thirty-two characters, the width of the digest that opens each digest-list line; the checks are
// given Digest + path, and the unreadable-file case takes mid(32) to get the bare path back.
const QByteArray Digest = "0123456789ABCDEF0123456789ABCDEF";

// A file that cannot be opened reads as empty, so a missing file and an empty one look alike here;
// tests that must tell them apart use QFile::exists().
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncate makes a rewrite replace longer earlier content; true only when the file opened and
// every byte went out.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// Only the permission bits are kept, e.g. 0600 for a file that only its owner may read and write;
// -1 when stat() fails. stat() follows a symbolic link.
int modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

/// A digest-list line for a file of the working directory.
QByteArray lineFor(const QString& file)
{
    // The file is resolved against the working directory that init() points at the test's
    // temporary folder; encodeName() gives the local 8-bit form of the path, the form a
    // digest-list line carries.
    return Digest + QFile::encodeName(QDir::current().absoluteFilePath(file));
}

/// What a scan gives the checks: a real client on a real server, tried once
/// more on a failure as the scan does, and a record of what the checks said.
class Harness
{
public:
    // Every callback captures this, so a Harness has to stay where it was built while the checks
    // hold its context.
    explicit Harness(const QString& base) : m_base(base)
    {
        // A result whose status is anything but Failed is returned after one attempt; a Failed one
        // is tried once more, and the second result is returned whatever it is.
        ctx.fetch = [this](const QByteArray& path) {
            const QByteArray url = scanner::resourceUrl(m_base, path);
            platform::FetchResult result;
            for (int attempt = 0; attempt < 2; ++attempt) {
                // The client is handed the harness's cancel poll, so a download can be cut short
                // by cancelWhen, and every poll it makes is counted.
                result = m_client.fetch(url, [this] { return cancelled(); });
                if (result.status != platform::FetchStatus::Failed)
                    break;
            }
            return result;
        };
        // Text is appended as given, so a test comparing the whole pane also checks the order and
        // the line endings of what the checks said.
        ctx.pane = [this](const QByteArray& text) { pane += text; };
        // A finding is shown in the pane and recorded as well, so tests can check both the wording
        // and the fields.
        ctx.found = [this](const scanner::PaneEntry& entry) {
            pane += entry.text;
            found << entry.finding;
        };
        ctx.cancelled = [this] { return cancelled(); };
        // Only the HTTP status of each request to stop is kept; tests compare the list of
        // statuses.
        ctx.stop = [this](const platform::FetchResult& failure) { stops << failure.httpStatus; };
    }

    // Each call counts, even when no cancelWhen is set, in which case the answer is false.
    bool cancelled()
    {
        ++cancelPolls;
        return cancelWhen && cancelWhen();
    }

    scanner::CheckContext ctx;
    QByteArray pane;
    QList<scanner::Finding> found;
    QList<long> stops;
    // Lets a test cancel after a set number of polls, as the list-line case does.
    int cancelPolls = 0;
    // Empty means never cancelled; a test sets it to decide cancellation from the server's state
    // or the poll count.
    std::function<bool()> cancelWhen;

private:
    QString m_base;
    // One client serves every fetch this harness makes, across all the checks built on it.
    platform::HttpClient m_client;
};

// Paths are compared whole and exactly, with the leading slash the server records.
int countOf(const QList<QByteArray>& paths, const QByteArray& path)
{
    return int(paths.count(path));
}

} // namespace

class TestChecks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    // The API heuristics: rules.
    void weightValue_data();
    void weightValue();
    void codeAndMessage_data();
    void codeAndMessage();
    void namesExecutable_data();
    void namesExecutable();

    // The API heuristics: scoring real files.
    void scoring_data();
    void scoring();
    void pieceBoundaries_data();
    void pieceBoundaries();
    void fileLargerThanAnyBuffer_data();
    void fileLargerThanAnyBuffer();
    void unreadableExecutable_data();
    void unreadableExecutable();

    // The API heuristics: the server side.
    void weightedListDownloadedOnce();
    void weightedListPresentIsNeverFetched_data();
    void weightedListPresentIsNeverFetched();
    void failedListDownloadWritesNothing_data();
    void failedListDownloadWritesNothing();
    void codeAnswer_data();
    void codeAnswer();
    void weightsCancellingAskNothing();
    void cancelEndsScoringOfALargeFile();

    // Parental control.
    void parentalMatches_data();
    void parentalMatches();
    void parentalFindingsFile();
    void missingWordListStopsTheCheck();

    // Install paths.
    void installPathMatches_data();
    void installPathMatches();
    void installPathFindings();
    void installListPresentIsNeverFetched();
    void failedInstallListWritesNothing_data();
    void failedInstallListWritesNothing();
    void cancelDuringInstallListDownload();
    void cancelPolledAtEveryListLine();

    // Both server lists.
    void refusedListIsNotKept_data();
    void refusedListIsNotKept();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // The working directory before the test, put back by cleanup().
    QString m_previous;
};

// The checks read and write their lists and findings files by plain relative names such as
// main.db, so each test runs with a fresh temporary folder as the working directory and starts
// with none of them.
void TestChecks::init()
{
    m_previous = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

void TestChecks::cleanup()
{
    // The working directory is restored before the folder is removed, so the process never sits in
    // a deleted directory.
    QDir::setCurrent(m_previous);
    m_dir.reset();
}

// ---- The API heuristics: rules ------------------------------------------------

void TestChecks::weightValue_data()
{
    // The rows set out the number rule a weight field is read with. Blanks and line feeds are
    // skipped anywhere, even after a sign or inside an exponent. One sign is allowed, and reading
    // stops at the first byte that does not fit: "1.2.3" gives 1.2 and "12abc" gives 12. &H and &O
    // select base 16 or 8, and no input is an error: each failure gives 0.
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<double>("value");

    QTest::newRow("integer") << QByteArray("12") << 12.0;
    QTest::newRow("blanks anywhere") << QByteArray(" 1 2 ") << 12.0;
    QTest::newRow("line feeds anywhere") << QByteArray("\n3\n4") << 34.0;
    QTest::newRow("minus") << QByteArray("-3") << -3.0;
    QTest::newRow("plus") << QByteArray("+4") << 4.0;
    QTest::newRow("sign then blank") << QByteArray("- 5") << -5.0;
    QTest::newRow("two signs") << QByteArray("--5") << 0.0;
    QTest::newRow("fraction") << QByteArray("2.5") << 2.5;
    QTest::newRow("no digit before point") << QByteArray(".5") << 0.5;
    QTest::newRow("negative, no digit before point") << QByteArray("-.25") << -0.25;
    QTest::newRow("point at the end") << QByteArray("5.") << 5.0;
    QTest::newRow("second point ends it") << QByteArray("1.2.3") << 1.2;
    QTest::newRow("exponent") << QByteArray("1E3") << 1000.0;
    QTest::newRow("lower-case exponent") << QByteArray("1e3") << 1000.0;
    QTest::newRow("negative exponent") << QByteArray("15E-1") << 1.5;
    QTest::newRow("exponent with plus") << QByteArray("2.5E+2") << 250.0;
    QTest::newRow("exponent without digits") << QByteArray("7E") << 7.0;
    QTest::newRow("exponent sign without digits") << QByteArray("7E-") << 7.0;
    QTest::newRow("blank inside exponent") << QByteArray("1 E 2") << 100.0;
    QTest::newRow("trailing text") << QByteArray("12abc") << 12.0;
    QTest::newRow("hexadecimal") << QByteArray("&H1A") << 26.0;
    QTest::newRow("hexadecimal, lower case") << QByteArray("&h1a") << 26.0;
    // A hexadecimal field is read as unsigned: &HFFFFFFFF is 4294967295, not -1.
    QTest::newRow("hexadecimal, 32 bits") << QByteArray("&HFFFFFFFF") << 4294967295.0;
    QTest::newRow("hexadecimal, stops at non-digit") << QByteArray("&H1G") << 1.0;
    QTest::newRow("hexadecimal, blank after &") << QByteArray("& H 10") << 16.0;
    QTest::newRow("octal") << QByteArray("&O17") << 15.0;
    QTest::newRow("octal stops at 8") << QByteArray("&O78") << 7.0;
    QTest::newRow("prefix without digits") << QByteArray("&H") << 0.0;
    QTest::newRow("unknown prefix") << QByteArray("&X1") << 0.0;
    // A sign before &H makes the whole field no number, so it reads as 0 and not -16.
    QTest::newRow("sign before prefix") << QByteArray("-&H10") << 0.0;
    QTest::newRow("no number") << QByteArray("abc") << 0.0;
    QTest::newRow("empty") << QByteArray("") << 0.0;
    QTest::newRow("point alone") << QByteArray(".") << 0.0;
    QTest::newRow("sign alone") << QByteArray("-") << 0.0;
    // A field too large for a double gives an infinity of its sign rather than 0, while one too
    // small underflows to 0.
    QTest::newRow("too large") << QByteArray("1E999") << std::numeric_limits<double>::infinity();
    QTest::newRow("too small") << QByteArray("1E-999") << 0.0;
    QTest::newRow("too large, negative")
        << QByteArray("-1E999") << -std::numeric_limits<double>::infinity();
}

void TestChecks::weightValue()
{
    QFETCH(QByteArray, field);
    QFETCH(double, value);
    QCOMPARE(scanner::weightValue(field), value);
}

void TestChecks::codeAndMessage_data()
{
    // The code is the score rounded half to even and written as 32-bit two's complement
    // hexadecimal. For example, -26 becomes 4294967296 - 26 = 4294967270, which is FFFFFFE6, and
    // -2.5 rounds to -2, which is FFFFFFFE. The text drops the zero before the point (".5", "-.5")
    // and shows 0.1 + 0.2 as ".3". Both clamp to the 32-bit range: 2147483647.5 would round to
    // 2147483648, so it stays at 7FFFFFFF.
    QTest::addColumn<double>("score");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("26") << 26.0 << QByteArray("1A") << QByteArray("26");
    QTest::newRow("2.5 to even below") << 2.5 << QByteArray("2") << QByteArray("2.5");
    QTest::newRow("3.5 to even above") << 3.5 << QByteArray("4") << QByteArray("3.5");
    QTest::newRow("0.5") << 0.5 << QByteArray("0") << QByteArray(".5");
    QTest::newRow("1.5") << 1.5 << QByteArray("2") << QByteArray("1.5");
    QTest::newRow("2.6") << 2.6 << QByteArray("3") << QByteArray("2.6");
    QTest::newRow("255") << 255.0 << QByteArray("FF") << QByteArray("255");
    QTest::newRow("-1") << -1.0 << QByteArray("FFFFFFFF") << QByteArray("-1");
    QTest::newRow("-26") << -26.0 << QByteArray("FFFFFFE6") << QByteArray("-26");
    QTest::newRow("-2.5") << -2.5 << QByteArray("FFFFFFFE") << QByteArray("-2.5");
    QTest::newRow("-0.5") << -0.5 << QByteArray("0") << QByteArray("-.5");
    QTest::newRow("0.1 + 0.2") << 0.1 + 0.2 << QByteArray("0") << QByteArray(".3");
    QTest::newRow("small fraction") << 0.00001 << QByteArray("0") << QByteArray(".00001");
    QTest::newRow("123.456") << 123.456 << QByteArray("7B") << QByteArray("123.456");
    QTest::newRow("largest") << 2147483647.0 << QByteArray("7FFFFFFF") << QByteArray("2147483647");
    QTest::newRow("beyond, clamped") << 5e9 << QByteArray("7FFFFFFF") << QByteArray("2147483647");
    QTest::newRow("just beyond, clamped")
        << 2147483647.5 << QByteArray("7FFFFFFF") << QByteArray("2147483647");
    QTest::newRow("below, clamped") << -5e9 << QByteArray("80000000") << QByteArray("-2147483648");
    QTest::newRow("infinity, clamped") << std::numeric_limits<double>::infinity()
                                       << QByteArray("7FFFFFFF") << QByteArray("2147483647");
}

void TestChecks::codeAndMessage()
{
    QFETCH(double, score);
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, text);
    // apiCode() is given the raw score and has to clamp on its own; scoreText() is given what
    // clampScore() made of it.
    QCOMPARE(scanner::apiCode(score), code);
    QCOMPARE(scanner::scoreText(scanner::clampScore(score)), text);
}

void TestChecks::namesExecutable_data()
{
    // The rows expect a match only when the line ends in "exe" in any case, whether or not a dot
    // comes before it; a trailing blank spoils it.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("executable");

    QTest::newRow(".exe") << QByteArray("/d/a.exe") << true;
    QTest::newRow(".EXE") << QByteArray("/d/a.EXE") << true;
    QTest::newRow(".ExE") << QByteArray("/d/a.ExE") << true;
    QTest::newRow("exe without a dot") << QByteArray("/d/setupexe") << true;
    QTest::newRow(".ex") << QByteArray("/d/a.ex") << false;
    QTest::newRow(".exe and a blank") << QByteArray("/d/a.exe ") << false;
    QTest::newRow(".dll") << QByteArray("/d/a.dll") << false;
}

void TestChecks::namesExecutable()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, executable);
    // The function takes a whole digest-list line, hence the digest in front of the path.
    QCOMPARE(scanner::namesExecutable(Digest + path), executable);
}

// ---- The API heuristics: scoring real files -----------------------------------

void TestChecks::scoring_data()
{
    // The rows set out the scoring rule. A text counts only if its first occurrence is after the
    // first byte, so "FooxxFoo" scores 0, and it counts once however often it occurs, so "xFooFoo"
    // scores 5. Every CR is dropped, and an LF directly after the dropped CRs goes with them,
    // while any other LF stays and can be matched. Weights of duplicate lines add up. Lines
    // without a TAB or with an empty text are skipped.
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<double>("score");

    QTest::newRow("only at the start") << QByteArray("Foo\t5") << QByteArray("Foo bar") << 0.0;
    QTest::newRow("at the start and later")
        << QByteArray("Foo\t5") << QByteArray("FooxxFoo") << 0.0;
    QTest::newRow("twice after the start") << QByteArray("Foo\t5") << QByteArray("xFooFoo") << 5.0;
    QTest::newRow("not there") << QByteArray("Foo\t5") << QByteArray("xFo o") << 0.0;
    QTest::newRow("case matters") << QByteArray("Foo\t5") << QByteArray("xFOO") << 0.0;
    QTest::newRow("CR removed") << QByteArray("Create\t2") << QByteArray("xCre\rate") << 2.0;
    QTest::newRow("CR LF removed") << QByteArray("Create\t2") << QByteArray("xCre\r\nate") << 2.0;
    QTest::newRow("CR CR LF removed") << QByteArray("AB\t2") << QByteArray("xA\r\r\nB") << 2.0;
    QTest::newRow("lone LF stays") << QByteArray("Create\t2") << QByteArray("xCre\nate") << 0.0;
    QTest::newRow("lone LF is matched") << QByteArray("e\nA\t2") << QByteArray("xe\nA") << 2.0;
    QTest::newRow("LF before CR stays") << QByteArray("x\nA\t2") << QByteArray("-x\n\rA") << 2.0;
    QTest::newRow("start after removed CR LF")
        << QByteArray("Foo\t5") << QByteArray("\r\nFoo bar") << 0.0;
    QTest::newRow("duplicates add up")
        << QByteArray("Foo\t3\r\nFoo\t4") << QByteArray("xFoo") << 7.0;
    QTest::newRow("weights cancel")
        << QByteArray("Foo\t3\r\nBar\t-3") << QByteArray("xFooBar") << 0.0;
    // Each text is found on its own even when it lies inside another: Process 1 +
    // WriteProcessMemory 2 + Memory 4 + lloc 8 + VirtualAlloc 16 = 31.
    QTest::newRow("texts inside texts")
        << QByteArray("Process\t1\r\nWriteProcessMemory\t2\r\nMemory\t4\r\nlloc\t8\r\n"
                      "VirtualAlloc\t16")
        << QByteArray("xWriteProcessMemory;VirtualAlloc") << 31.0;
    // In "abcab", "ab" first occurs at byte 0, so its later occurrence does not save it; "bc"
    // starts at byte 1, so the score is 2.
    QTest::newRow("one at the start, one after")
        << QByteArray("ab\t1\r\nbc\t2") << QByteArray("abcab") << 2.0;
    // The explicit length of 11 keeps the NUL bytes in the content: Foo 5 + Caf\xE9 6 = 11, so
    // bytes of any value are matched as they stand.
    QTest::newRow("NUL and other bytes") << QByteArray("Foo\t5\r\nCaf\xE9\t6")
                                         << QByteArray("\x00\x01"
                                                       "Foo\x00"
                                                       "Caf\xE9\xFF",
                                                       11)
                                         << 11.0;
    QTest::newRow("empty search text") << QByteArray("\t5") << QByteArray("xyz") << 0.0;
    QTest::newRow("line without TAB") << QByteArray("Foo") << QByteArray("xFoo") << 0.0;
    QTest::newRow("fields after the weight")
        << QByteArray("Foo\t2\tcomment\tmore") << QByteArray("xFoo") << 2.0;
    QTest::newRow("weight that is no number")
        << QByteArray("Foo\tabc") << QByteArray("xFoo") << 0.0;
    // &H10 reads as 16 and 1.5E1 as 15, so the total is 31.
    QTest::newRow("weights read by the number rule")
        << QByteArray("Foo\t&H10\r\nBar\t1.5E1") << QByteArray("xFooBar") << 31.0;
    // List lines end at LF with any CR dropped, so "\n\n" and a trailing "\r" leave only Foo 1 and
    // Bar 2, which is 3.
    QTest::newRow("empty and LF lines")
        << QByteArray("\r\n\r\nFoo\t1\n\nBar\t2\r") << QByteArray("xFooBar") << 3.0;
}

void TestChecks::scoring()
{
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, content);
    QFETCH(double, score);

    QVERIFY(writeFile(QStringLiteral("a.exe"), content));
    // Both ways of walking the automaton: one dense table, failure links.
    for (const std::size_t budget : {SearchTextMatcher::DefaultDenseBudget, std::size_t(0)}) {
        scanner::ApiScorer scorer(scanner::parseWeightedList(list), budget);
        // Checked so that the two passes really walk the automaton in different ways rather than
        // both using the dense table.
        QCOMPARE(scorer.matcher().usesFailureLinks(), budget == 0);
        QString why;
        // The file is read from disk by its relative name, in the test's working directory.
        const std::optional<double> got = scorer.scoreFile("a.exe", &why);
        QVERIFY2(got.has_value(), qPrintable(why));
        QCOMPARE(*got, score);
    }
}

void TestChecks::pieceBoundaries_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("expected");

    // Each row puts a CR or CR LF where some cut in pieceBoundaries() falls between the CR and
    // what follows. The expected answer holds only if what the dropping of CR and LF depends on
    // carries over from one feed() call to the next.
    QTest::newRow("CR LF inside the text")
        << QByteArray("xCre\r\nate!") << QByteArray("Create") << int(Occurrence::AfterStart);
    QTest::newRow("CR, then a letter")
        << QByteArray("xA\rB") << QByteArray("AB") << int(Occurrence::AfterStart);
    QTest::newRow("CR LF before the start")
        << QByteArray("\r\nFoo!") << QByteArray("Foo") << int(Occurrence::AtStart);
    QTest::newRow("LF after CR LF stays")
        << QByteArray("xA\r\n\nB") << QByteArray("A\nB") << int(Occurrence::AfterStart);
}

void TestChecks::pieceBoundaries()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, text);
    QFETCH(int, expected);

    // However the stream is cut into pieces, the answer is the same.
    for (const std::size_t budget : {SearchTextMatcher::DefaultDenseBudget, std::size_t(0)}) {
        SearchTextMatcher matcher({text}, budget);
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            // Without the reset, the occurrence found with the previous cut would still be there,
            // and the check would pass for any cut.
            matcher.reset();
            matcher.feed(stream.constData(), std::size_t(cut));
            matcher.feed(stream.constData() + cut, std::size_t(stream.size() - cut));
            // The cut position is the message, so a failure names the split that broke.
            QVERIFY2(int(matcher.occurrence(0)) == expected, qPrintable(QString::number(cut)));
        }
    }
}

void TestChecks::fileLargerThanAnyBuffer_data()
{
    QTest::addColumn<std::size_t>("budget");
    QTest::newRow("dense table") << SearchTextMatcher::DefaultDenseBudget;
    QTest::newRow("failure links") << std::size_t(0);
}

void TestChecks::fileLargerThanAnyBuffer()
{
    QFETCH(std::size_t, budget);

    // Four pieces of the size the scorer reads, with texts placed across
    // the cuts between them.
    const qsizetype piece = qsizetype(scanner::ApiReadChunk);
    QByteArray content(4 * piece + 100, 'z');
    const auto put = [&](qsizetype at, const QByteArray& bytes) {
        content.replace(at, bytes.size(), bytes);
    };
    // Placed at byte 0, so its weight of 1000 must not count, nor may the later copy bring it
    // back.
    put(0, "Opening");
    put(piece - 3, "Across");        // over the first cut
    put(2 * piece - 4, "Spl\r\nit"); // CR the last byte of a piece, LF the first
    put(3 * piece - 1, "\rJoined");  // a CR alone at the end of a piece
    put(3 * piece + 500, "Opening"); // later, but the first one was at the start
    put(content.size() - 6, "AtEnd!");
    QVERIFY(writeFile(QStringLiteral("big.exe"), content));

    // The expected sum is 111: Across 1, Split 2 with its CR LF dropped across a cut, Joined 4,
    // AtEnd 8, zzz 32 from the filler and zJoined 64. Opening counts nothing, and Missing 16 is
    // not in the file.
    const QByteArray list = "Opening\t1000\r\nAcross\t1\r\nSplit\t2\r\nJoined\t4\r\nAtEnd\t8\r\n"
                            "Missing\t16\r\nzzz\t32\r\nzJoined\t64";
    scanner::ApiScorer scorer(scanner::parseWeightedList(list), budget);
    QString why;
    const std::optional<double> got = scorer.scoreFile("big.exe", &why);
    QVERIFY2(got.has_value(), qPrintable(why));
    // zJoined: the CR is dropped, so the 'z' before it joins the text.
    QCOMPARE(*got, 1 + 2 + 4 + 8 + 32 + 64.0);
}

void TestChecks::unreadableExecutable_data()
{
    QTest::addColumn<QString>("make");
    QTest::addColumn<QByteArray>("why");

    // The reason for a missing file is the system's own error text; a link or a folder gets the
    // check's own wording.
    QTest::newRow("missing") << QString() << QByteArray("No such file or directory");
    QTest::newRow("symbolic link")
        << QStringLiteral("link") << QByteArray("it is not a regular file");
    QTest::newRow("folder") << QStringLiteral("folder") << QByteArray("it is not a regular file");
}

void TestChecks::unreadableExecutable()
{
    QFETCH(QString, make);
    QFETCH(QByteArray, why);

    QVERIFY(writeFile(QStringLiteral("main.db"), "Foo\t5\r\n"));
    QVERIFY(writeFile(QStringLiteral("target.exe"), "xFoo"));
    if (make == QLatin1String("link"))
        QVERIFY(QFile::link(QStringLiteral("target.exe"), QStringLiteral("x.exe")));
    else if (make == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(QStringLiteral("x.exe")));

    testsupport::HttpTestServer server;
    server.setBody("API/5", "listed");
    // The harness points at a real server, so the asserts below can show that nothing was asked of
    // it.
    Harness h(server.baseUrl());
    scanner::ApiCheck check(h.ctx);
    const QByteArray line = lineFor(QStringLiteral("x.exe"));
    // The file is refused before any request: no finding, no request for the list or for a code,
    // and no request to stop.
    QCOMPARE(check.process(line), 0);
    // The pane names the path without its digest and ends in a bare LF, unlike the CR LF of a
    // verdict line.
    QCOMPARE(h.pane, line.mid(32) + " was not checked for API heuristics: " + why + '\n');
    QVERIFY(server.paths().isEmpty());
    QVERIFY(h.stops.isEmpty());
}

// ---- The API heuristics: the server side --------------------------------------

void TestChecks::weightedListDownloadedOnce()
{
    testsupport::HttpTestServer server;
    const QByteArray body = "Foo\t26\tdemo weight\r\nBar\t1";
    // The weights give "xFoo" a score of 26, whose code 1A is the resource the server knows; Bar
    // never occurs.
    server.setBody("API/main.db", body);
    server.setBody("API/1A", "a code of known malware");
    QVERIFY(writeFile(QStringLiteral("one.exe"), "xFoo"));
    QVERIFY(writeFile(QStringLiteral("two.EXE"), "--Foo--"));
    QVERIFY(writeFile(QStringLiteral("three.dll"), "xFoo"));

    Harness h(server.baseUrl());
    scanner::ApiCheck check(h.ctx);
    // The first line fetches the list even though it names no executable.
    QCOMPARE(check.process(lineFor(QStringLiteral("three.dll"))), 0);
    // Only the list is fetched for the dll, since no executable was scored yet.
    QCOMPARE(server.paths(), QList<QByteArray>{"/API/main.db"});
    // The list is kept with a CR LF appended and with owner-only permissions.
    QCOMPARE(readAll(QStringLiteral("main.db")), body + "\r\n");
    QCOMPARE(modeOf(QStringLiteral("main.db")), 0600);

    QCOMPARE(check.process(lineFor(QStringLiteral("one.exe"))), 1);
    QCOMPARE(check.process(lineFor(QStringLiteral("two.EXE"))), 1);
    // Each executable asks for its code again; answers are not remembered within a scan.
    QCOMPARE(server.paths(), (QList<QByteArray>{"/API/main.db", "/API/1A", "/API/1A"}));
    // The code goes to the server in hexadecimal (1A), but the pane shows the score in decimal
    // (API_26).
    QCOMPARE(h.pane, lineFor(QStringLiteral("one.exe")) +
                         " has failed the API check. The code returned was API_26\r\n" +
                         lineFor(QStringLiteral("two.EXE")) +
                         " has failed the API check. The code returned was API_26\r\n");
    QCOMPARE(h.found.size(), 2);
    QCOMPARE(h.found[1].check, scanner::Check::Api);
    QCOMPARE(h.found[1].path, scanner::pathOfLine(lineFor(QStringLiteral("two.EXE"))));
    QCOMPARE(h.found[1].name, QByteArray("API_26"));

    // A later scan uses the kept list.
    server.clearPaths();
    // A new check object in the same folder finds main.db on disk, so only the code is asked for.
    scanner::ApiCheck nextScan(h.ctx);
    QCOMPARE(nextScan.process(lineFor(QStringLiteral("one.exe"))), 1);
    QCOMPARE(server.paths(), QList<QByteArray>{"/API/1A"});
}

void TestChecks::weightedListPresentIsNeverFetched_data()
{
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<QList<QByteArray>>("asked");

    // An empty main.db still counts as present: it is not fetched, and with no weights nothing is
    // asked. A kept "Foo\t-1" scores -1, whose code is FFFFFFFF.
    QTest::newRow("empty") << QByteArray() << QList<QByteArray>{};
    QTest::newRow("a list") << QByteArray("Foo\t-1\r\n") << QList<QByteArray>{"/API/FFFFFFFF"};
}

void TestChecks::weightedListPresentIsNeverFetched()
{
    QFETCH(QByteArray, kept);
    QFETCH(QList<QByteArray>, asked);

    QVERIFY(writeFile(QStringLiteral("main.db"), kept));
    QVERIFY(writeFile(QStringLiteral("a.exe"), "xFoo"));
    testsupport::HttpTestServer server;
    server.setBody("API/main.db", "Foo\t5");
    Harness h(server.baseUrl());
    scanner::ApiCheck check(h.ctx);
    check.process(lineFor(QStringLiteral("a.exe")));
    check.process(lineFor(QStringLiteral("a.exe")));
    // Each of the two process() calls asks for the code once, and neither fetches the list served
    // under API/main.db.
    QCOMPARE(server.paths(), asked + asked);
    // The file on disk is left as it was.
    QCOMPARE(readAll(QStringLiteral("main.db")), kept);
}

void TestChecks::failedListDownloadWritesNothing_data()
{
    QTest::addColumn<int>("status"); // 0: no server at all
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("reason");

    // Each way a download can fail: an HTTP error, a 200 carrying an error page, and, with status
    // 0, no server listening at all.
    QTest::newRow("404") << 404 << QByteArray("<html>missing</html>")
                         << QByteArray("the server does not have it (HTTP 404)");
    QTest::newRow("500") << 500 << QByteArray("oops") << QByteArray("500");
    QTest::newRow("error page") << 200 << QByteArray("<!DOCTYPE html><p>gone</p>")
                                << QByteArray("the server answered with an error page");
    QTest::newRow("no answer") << 0 << QByteArray() << QByteArray();
}

void TestChecks::failedListDownloadWritesNothing()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, reason);

    QVERIFY(writeFile(QStringLiteral("a.exe"), "xFoo"));
    auto server = std::make_unique<testsupport::HttpTestServer>();
    const QString base = server->baseUrl();
    // The base URL is taken before the server is destroyed, so the harness points at an address
    // where nothing answers.
    if (status == 0)
        server.reset();
    else
        server->setAnswer("API/main.db", status, body);

    Harness h(base);
    {
        scanner::ApiCheck check(h.ctx);
        QCOMPARE(check.process(lineFor(QStringLiteral("a.exe"))), 0);
        // Counted after the first call, so the second call can be shown to add no request for the
        // list.
        const int asked = server ? countOf(server->paths(), "/API/main.db") : 0;
        // Said once; not asked again during this scan.
        QCOMPARE(check.process(lineFor(QStringLiteral("a.exe"))), 0);
        if (server)
            QCOMPARE(countOf(server->paths(), "/API/main.db"), asked);
    }
    QVERIFY(!QFile::exists(QStringLiteral("main.db")));
    QVERIFY(h.stops.isEmpty());
    // Both calls together leave one pane line: the failure is said once per check object.
    QCOMPARE(h.pane.count('\n'), 1);
    QVERIFY2(h.pane.startsWith("The API check could not get its list API/main.db: "), h.pane);
    QVERIFY2(h.pane.contains(reason), h.pane);

    // The next scan tries again.
    if (server) {
        server->setBody("API/main.db", "Foo\t5");
        server->clearPaths();
        scanner::ApiCheck nextScan(h.ctx);
        nextScan.process(lineFor(QStringLiteral("a.exe")));
        // The next scan's check object fetches the list again, then asks for code 5, the score of
        // "xFoo" under the new list.
        QCOMPARE(server->paths(), (QList<QByteArray>{"/API/main.db", "/API/5"}));
        QCOMPARE(readAll(QStringLiteral("main.db")), QByteArray("Foo\t5\r\n"));
    }
}

void TestChecks::codeAnswer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("finding");
    QTest::addColumn<bool>("stops");

    // A 200 answer is a finding unless its body begins with "<!": a lone "<" or a blank before
    // "<!" is still a finding. 404 and 410 mean the code is not known. 500 and 403 produce neither
    // a finding nor silence: they ask the scan to stop.
    QTest::newRow("listed") << 200 << QByteArray("known") << true << false;
    QTest::newRow("empty 200") << 200 << QByteArray() << true << false;
    QTest::newRow("document type") << 200 << QByteArray("<!DOCTYPE html>") << false << false;
    QTest::newRow("\"<!\" alone") << 200 << QByteArray("<!") << false << false;
    QTest::newRow("\"<\" alone") << 200 << QByteArray("<") << true << false;
    QTest::newRow("blank before \"<!\"") << 200 << QByteArray(" <!DOCTYPE") << true << false;
    QTest::newRow("404") << 404 << QByteArray("no such code") << false << false;
    QTest::newRow("410") << 410 << QByteArray("gone") << false << false;
    QTest::newRow("500") << 500 << QByteArray("busy") << false << true;
    QTest::newRow("403") << 403 << QByteArray("forbidden") << false << true;
}

void TestChecks::codeAnswer()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, finding);
    QFETCH(bool, stops);

    // The score 2.5 rounds to the even code 2, so the resource is API/2 while the message shows
    // API_2.5.
    QVERIFY(writeFile(QStringLiteral("main.db"), "Foo\t2.5\r\n"));
    QVERIFY(writeFile(QStringLiteral("a.exe"), "xFoo"));
    testsupport::HttpTestServer server;
    server.setAnswer("API/2", status, body);
    Harness h(server.baseUrl());
    scanner::ApiCheck check(h.ctx);
    const QByteArray line = lineFor(QStringLiteral("a.exe"));
    QCOMPARE(check.process(line), finding ? 1 : 0);
    QCOMPARE(h.pane, finding ? line + " has failed the API check. The code returned was API_2.5\r\n"
                             : QByteArray());
    // A request to stop carries the HTTP status of the answer.
    QCOMPARE(h.stops, stops ? QList<long>{status} : QList<long>{});
    // When the answer asks the scan to stop, the server sees two requests for API/2; otherwise it
    // sees one.
    QCOMPARE(countOf(server.paths(), "/API/2"), stops ? 2 : 1);
}

void TestChecks::weightsCancellingAskNothing()
{
    // 3 - 1.5 - 1.5 gives a score of exactly 0, and a zero score asks the server nothing and says
    // nothing.
    QVERIFY(writeFile(QStringLiteral("main.db"), "Foo\t3\r\nBar\t-1.5\r\nBar\t-1.5\r\n"));
    QVERIFY(writeFile(QStringLiteral("a.exe"), "xFooBar"));
    testsupport::HttpTestServer server;
    Harness h(server.baseUrl());
    scanner::ApiCheck check(h.ctx);
    QCOMPARE(check.process(lineFor(QStringLiteral("a.exe"))), 0);
    QVERIFY(server.paths().isEmpty());
    QVERIFY(h.pane.isEmpty());
}

void TestChecks::cancelEndsScoringOfALargeFile()
{
    QVERIFY(writeFile(QStringLiteral("main.db"), "Foo\t5\r\n"));
    // Far more than the scorer reads between two looks at the cancel flag,
    // with the text only at the very end.
    QByteArray content(128 * qsizetype(scanner::ApiReadChunk), 'z');
    // The only weighted text lies past 128 chunks of filler, so it is found only if the whole file
    // is read.
    content += "Foo";
    QVERIFY(writeFile(QStringLiteral("big.exe"), content));
    testsupport::HttpTestServer server;
    server.setBody("API/5", "listed");
    Harness h(server.baseUrl());
    // Cancelled from the first poll on.
    h.cancelWhen = [] { return true; };
    scanner::ApiCheck check(h.ctx);
    // A cancelled file gives no finding and no pane line: the file is not reported as unchecked.
    QCOMPARE(check.process(lineFor(QStringLiteral("big.exe"))), 0);
    // Neither a verdict nor a "not checked" line: the scan is ending.
    QVERIFY(server.paths().isEmpty());
    QVERIFY(h.pane.isEmpty());

    h.cancelWhen = {};
    // The same check object scores the file in full once the flag is clear, so cancelling does not
    // switch the check off.
    QCOMPARE(check.process(lineFor(QStringLiteral("big.exe"))), 1);
}

// ---- Parental control ---------------------------------------------------------

void TestChecks::parentalMatches_data()
{
    QTest::addColumn<QList<QByteArray>>("words");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QList<QByteArray>>("found");

    // The rows expect upper-case list words to match ASCII letters in any case anywhere in the
    // line, digest included. Lower-case words never match, and bytes outside ASCII are compared as
    // they stand, so \xC9 does not meet \xE9. Each listed word, duplicates included, is a finding
    // of its own; an empty word is none.
    const QList<QByteArray> poker{"POKER"};
    QTest::newRow("lower case in the path") << poker << QByteArray("/d/poker.exe") << poker;
    QTest::newRow("mixed case in the path") << poker << QByteArray("/d/PoKeR.exe") << poker;
    QTest::newRow("upper case in the path") << poker << QByteArray("/d/POKER.exe") << poker;
    QTest::newRow("in a folder name") << poker << QByteArray("/d/Poker Night/run.exe") << poker;
    QTest::newRow("not there") << poker << QByteArray("/d/joker.exe") << QList<QByteArray>{};
    QTest::newRow("lower-case entry never matches")
        << QList<QByteArray>{"poker"} << QByteArray("/d/poker.exe") << QList<QByteArray>{};
    QTest::newRow("entry inside the digest")
        << QList<QByteArray>{"CDEF0"} << QByteArray("/d/a.exe") << QList<QByteArray>{"CDEF0"};
    QTest::newRow("two entries, two findings")
        << QList<QByteArray>{"CASINO", "XXX", "POKER"} << QByteArray("/d/casino/poker.exe")
        << QList<QByteArray>{"CASINO", "POKER"};
    QTest::newRow("an entry listed twice")
        << QList<QByteArray>{"POKER", "POKER"} << QByteArray("/d/poker.exe")
        << QList<QByteArray>{"POKER", "POKER"};
    QTest::newRow("empty entry") << QList<QByteArray>{QByteArray()} << QByteArray("/d/a.exe")
                                 << QList<QByteArray>{};
    QTest::newRow("non-ASCII letters keep their case")
        << QList<QByteArray>{"CAF\xC9"} << QByteArray("/d/caf\xE9.exe") << QList<QByteArray>{};
    QTest::newRow("non-ASCII bytes as they stand")
        << QList<QByteArray>{"CAF\xE9"} << QByteArray("/d/caf\xE9.exe")
        << QList<QByteArray>{"CAF\xE9"};
}

void TestChecks::parentalMatches()
{
    QFETCH(QList<QByteArray>, words);
    QFETCH(QByteArray, path);
    QFETCH(QList<QByteArray>, found);
    QCOMPARE(scanner::parentalMatches(words, Digest + path), found);
}

void TestChecks::parentalFindingsFile()
{
    // Words are split on CR LF or a bare LF, and the empty line between them gives no word.
    QVERIFY(writeFile(QStringLiteral("offensive.dat"), "CASINO\r\n\r\nPOKER\nXXX\r\n"));
    // No test server is started: the parental check works from offensive.dat alone.
    Harness h(QStringLiteral("http://127.0.0.1:1/"));
    const QByteArray poker = Digest + "/d/Casino/poker.exe";
    const QByteArray clean = Digest + "/d/tools/run.exe";
    const QByteArray finding = " failed parental control name check.\r\n";
    {
        scanner::ParentalCheck check(h.ctx);
        // The path holds both "Casino" and "poker", so it matches CASINO and POKER; XXX is not in
        // it.
        QCOMPARE(check.process(poker), 2);
        QCOMPARE(check.process(clean), 0);
    }
    // The findings file holds the whole line, digest included, once per word matched.
    QCOMPARE(readAll(QStringLiteral("Parental_Control_Scan.txt")),
             poker + finding + poker + finding);
    QCOMPARE(modeOf(QStringLiteral("Parental_Control_Scan.txt")), 0600);

    // A later scan adds to the same file.
    scanner::ParentalCheck nextScan(h.ctx);
    // "xxx" matches XXX in any case, and the new line is appended after those from the earlier
    // scan.
    QCOMPARE(nextScan.process(Digest + "/d/xxx.exe"), 1);
    QCOMPARE(readAll(QStringLiteral("Parental_Control_Scan.txt")),
             poker + finding + poker + finding + Digest + "/d/xxx.exe" + finding);
    QVERIFY(h.pane.isEmpty());
    // Each word found is a finding of its own, though the pane shows none.
    QCOMPARE(h.found.size(), 3);
    QCOMPARE(h.found[0].check, scanner::Check::ParentalControl);
    QCOMPARE(h.found[0].path, QByteArray("/d/Casino/poker.exe"));
    QCOMPARE(h.found[0].digest, Digest);
    // Findings come in the order of the word list, not of their place in the path.
    QCOMPARE(h.found[0].name + ' ' + h.found[1].name, QByteArray("CASINO POKER"));
}

void TestChecks::missingWordListStopsTheCheck()
{
    Harness h(QStringLiteral("http://127.0.0.1:1/"));
    scanner::ParentalCheck check(h.ctx);
    // offensive.dat is missing, so this call switches the check off and says so in the pane.
    QCOMPARE(check.process(Digest + "/d/poker.exe"), 0);
    QVERIFY(writeFile(QStringLiteral("offensive.dat"), "POKER\r\n"));
    // Off for the rest of this scan, said once.
    QCOMPARE(check.process(Digest + "/d/poker.exe"), 0);
    QCOMPARE(h.pane.count('\n'), 1);
    QVERIFY2(h.pane.contains("offensive.dat"), h.pane);
    // No findings file is created while the check is off.
    QVERIFY(!QFile::exists(QStringLiteral("Parental_Control_Scan.txt")));
}

// ---- Install paths -------------------------------------------------------------

void TestChecks::installPathMatches_data()
{
    QTest::addColumn<QByteArray>("pathText");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("matches");

    // The rows expect a case-sensitive search of the whole line, digest included, with an empty
    // text never matching. Only the first occurrence decides, and one at byte 0 does not count:
    // "0123" begins the digest, so its later place in the path does not help.
    QTest::newRow("in the path") << QByteArray("/adware/") << QByteArray("/d/adware/a.exe") << true;
    QTest::newRow("case differs") << QByteArray("/Adware/") << QByteArray("/d/adware/a.exe")
                                  << false;
    QTest::newRow("empty path text") << QByteArray() << QByteArray("/d/a.exe") << false;
    QTest::newRow("inside the digest") << QByteArray("456789") << QByteArray("/d/a.exe") << true;
    QTest::newRow("first occurrence begins the line")
        << QByteArray("0123") << QByteArray("/d/0123.exe") << false;
    QTest::newRow("not there") << QByteArray("/toolbar/") << QByteArray("/d/a.exe") << false;
}

void TestChecks::installPathMatches()
{
    QFETCH(QByteArray, pathText);
    QFETCH(QByteArray, path);
    QFETCH(bool, matches);
    QCOMPARE(scanner::installPathMatches(pathText, Digest + path), matches);
}

void TestChecks::installPathFindings()
{
    const QByteArray body = "1\t/adware/\tan adware folder\r\n"
                            "no tab, skipped /adware/\r\n"
                            "\r\n"
                            "2\t/toolbar/\r\n"
                            "3\tadware/a\r\n"
                            "4\t";
    testsupport::HttpTestServer server;
    server.setBody("installation.db", body);
    Harness h(server.baseUrl());
    const QByteArray adware = Digest + "/d/adware/a.exe";
    const QByteArray clean = Digest + "/d/tools/a.exe";
    {
        scanner::InstallPathCheck check(h.ctx);
        QCOMPARE(check.process(adware), 2);
        QCOMPARE(check.process(clean), 0);
    }
    // The check object fetched its list once for both lines.
    QCOMPARE(server.paths(), QList<QByteArray>{"/installation.db"});
    // The kept list gets a CR LF appended and owner-only permissions, as main.db does.
    QCOMPARE(readAll(QStringLiteral("installation.db")), body + "\r\n");
    QCOMPARE(modeOf(QStringLiteral("installation.db")), 0600);
    // The pane names the whole digest-list line and the path text that matched.
    QCOMPARE(h.pane,
             adware + " is infected with /adware/\r\n" + adware + " is infected with adware/a\r\n");
    QCOMPARE(h.found.size(), 2);
    QCOMPARE(h.found[1].check, scanner::Check::InstallPath);
    QCOMPARE(h.found[1].path, QByteArray("/d/adware/a.exe"));
    QCOMPARE(h.found[1].name, QByteArray("adware/a"));
    // The findings file records each matching list line as it stood, comment field included, not
    // the scanned path.
    QCOMPARE(readAll(QStringLiteral("errors_installation.txt")),
             QByteArray("1\t/adware/\tan adware folder\r\n3\tadware/a\r\n"));
    QCOMPARE(modeOf(QStringLiteral("errors_installation.txt")), 0600);

    // The findings file grows across scans.
    scanner::InstallPathCheck nextScan(h.ctx);
    QCOMPARE(nextScan.process(Digest + "/d/toolbar/b.exe"), 1);
    QCOMPARE(readAll(QStringLiteral("errors_installation.txt")),
             QByteArray("1\t/adware/\tan adware folder\r\n3\tadware/a\r\n2\t/toolbar/\r\n"));
    // Still only the first request: the next scan read the kept installation.db.
    QCOMPARE(server.paths(), QList<QByteArray>{"/installation.db"});
}

void TestChecks::installListPresentIsNeverFetched()
{
    // An empty installation.db counts as present: it is not fetched, and with no lines nothing
    // matches.
    QVERIFY(writeFile(QStringLiteral("installation.db"), QByteArray()));
    testsupport::HttpTestServer server;
    server.setBody("installation.db", "1\t/d/\r\n");
    Harness h(server.baseUrl());
    scanner::InstallPathCheck check(h.ctx);
    QCOMPARE(check.process(Digest + "/d/a.exe"), 0);
    QVERIFY(server.paths().isEmpty());
    QVERIFY(h.pane.isEmpty());
}

void TestChecks::failedInstallListWritesNothing_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("404") << 404 << QByteArray("missing");
    QTest::newRow("503") << 503 << QByteArray("busy");
    QTest::newRow("error page") << 200 << QByteArray("<!DOCTYPE html>");
}

void TestChecks::failedInstallListWritesNothing()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    testsupport::HttpTestServer server;
    // Each row makes the download fail: two HTTP errors and an error page sent with 200.
    server.setAnswer("installation.db", status, body);
    Harness h(server.baseUrl());
    scanner::InstallPathCheck check(h.ctx);
    QCOMPARE(check.process(Digest + "/d/adware/a.exe"), 0);
    const int asked = countOf(server.paths(), "/installation.db");
    QCOMPARE(check.process(Digest + "/d/adware/a.exe"), 0);
    // The failed download is not tried again within the same check object.
    QCOMPARE(countOf(server.paths(), "/installation.db"), asked);
    QVERIFY(!QFile::exists(QStringLiteral("installation.db")));
    // One pane line for both calls, and the failure does not ask the scan to stop.
    QCOMPARE(h.pane.count('\n'), 1);
    QVERIFY2(h.pane.startsWith("The install path check could not get its list installation.db: "),
             h.pane);
    QVERIFY(h.stops.isEmpty());
}

void TestChecks::cancelDuringInstallListDownload()
{
    testsupport::HttpTestServer server;
    server.setBody("installation.db", "1\t/adware/\r\n");
    // Far longer than the case takes: the cancel, not the answer, ends it.
    server.setDelay("installation.db", 60000);
    Harness h(server.baseUrl());
    // Cancel is pressed once the request has reached the server.
    h.cancelWhen = [&server] { return !server.paths().isEmpty(); };
    scanner::InstallPathCheck check(h.ctx);
    // A cancelled download leaves no file and no pane line, and it is not treated as a failure to
    // report.
    QCOMPARE(check.process(Digest + "/d/adware/a.exe"), 0);
    QVERIFY(!QFile::exists(QStringLiteral("installation.db")));
    QVERIFY(h.pane.isEmpty());
    QVERIFY(h.stops.isEmpty());

    // The next call downloads again.
    h.cancelWhen = {};
    server.setDelay("installation.db", 0);
    // The same object downloads again because nothing was kept. The stored list gets CR LF
    // appended, hence the doubled line ending read back below.
    QCOMPARE(check.process(Digest + "/d/adware/a.exe"), 1);
    QCOMPARE(readAll(QStringLiteral("installation.db")), QByteArray("1\t/adware/\r\n\r\n"));
}

void TestChecks::cancelPolledAtEveryListLine()
{
    QVERIFY(writeFile(QStringLiteral("installation.db"),
                      "1\t/a/\r\n2\t/a/\r\n3\t/a/\r\n4\t/a/\r\n5\t/a/\r\n"));
    Harness h(QStringLiteral("http://127.0.0.1:1/"));
    // The flag is set while the third line is read.
    h.cancelWhen = [&h] { return h.cancelPolls >= 3; };
    scanner::InstallPathCheck check(h.ctx);
    QCOMPARE(check.process(Digest + "/d/a/x.exe"), 2);
    QCOMPARE(readAll(QStringLiteral("errors_installation.txt")),
             QByteArray("1\t/a/\r\n2\t/a/\r\n"));
}

// ---- Both server lists --------------------------------------------------------

namespace {

/// A list of whole lines, `bytes` long or a little longer.
QByteArray listOf(qint64 bytes, const QByteArray& line)
{
    // Whole lines are appended until the size reaches `bytes`, so the result is at most
    // line.size() - 1 bytes over; the reserve keeps the loop from regrowing the buffer.
    QByteArray list;
    list.reserve(bytes + line.size());
    while (list.size() < bytes)
        list += line;
    return list;
}

/// Random 60-letter search texts: hardly a prefix shared, so about one
/// automaton state per letter.
QByteArray randomTexts(int lines)
{
    // A fixed seed makes the list the same on every run, so the case cannot pass or fail by
    // chance.
    QRandomGenerator rng(9);
    QByteArray list;
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < 60; ++j)
            list += char('a' + rng.bounded(26));
        list += "\t1\r\n";
    }
    return list;
}

} // namespace

// A list over its bounds is refused, and not kept: the next scan fetches it
// again, as it does after a failed download.
void TestChecks::refusedListIsNotKept_data()
{
    QTest::addColumn<bool>("api");        // the API check; the install path check otherwise
    QTest::addColumn<bool>("downloaded"); // served now; already on disk otherwise
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QByteArray>("said");

    // One byte over the bound is the smallest list refused for its size. The install bound is 16 *
    // 1024 * 1024 = 16777216, the figure its messages quote.
    const QByteArray apiTooLarge = listOf(scanner::MaxWeightedListBytes + 1, "Foo\t1\r\n");
    const QByteArray installTooLarge = listOf(16 * 1024 * 1024 + 1, "1\t/d/\r\n");
    // About one state per letter: MaxSearchStates / 60 lines of 60 letters reach the bound, and
    // 1000 more lines pass it. The check below keeps the list under the byte bound, so only the
    // state count refuses it. The Foo line is there so that a list that was used would score
    // a.exe.
    const QByteArray tooManyStates =
        randomTexts(int(scanner::MaxSearchStates / 60) + 1000) + "Foo\t1\r\n";
    QVERIFY(tooManyStates.size() < scanner::MaxWeightedListBytes);

    QTest::newRow("API list on disk, too large")
        << true << false << apiTooLarge
        << QByteArray("The API check does not use its list main.db: it is larger than 4194304 "
                      "bytes, more than any real list. It is removed and fetched again at the "
                      "next scan.\n");
    QTest::newRow("API list on disk, too many states")
        << true << false << tooManyStates
        << QByteArray("The API check does not use its list main.db: its search texts need ");
    QTest::newRow("API list served too large")
        << true << true << apiTooLarge
        << QByteArray("The API check could not get its list API/main.db: it is larger than "
                      "4194304 bytes, more than any real list. It tries again at the next scan.\n");
    QTest::newRow("API list served with too many states")
        << true << true << tooManyStates
        << QByteArray("The API check does not use its list main.db: its search texts need ");
    QTest::newRow("install list on disk, too large")
        << false << false << installTooLarge
        << QByteArray("The install path check does not use its list installation.db: it is "
                      "larger than 16777216 bytes");
    QTest::newRow("install list served too large")
        << false << true << installTooLarge
        << QByteArray("The install path check could not get its list installation.db: it is "
                      "larger than 16777216 bytes");
}

void TestChecks::refusedListIsNotKept()
{
    QFETCH(bool, api);
    QFETCH(bool, downloaded);
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, said);

    // Both good lists produce a finding: "Foo\t5" scores "xFoo" at 5, which the server lists, and
    // "/d/adware/" lies in the scanned path.
    const QString file = api ? QStringLiteral("main.db") : QStringLiteral("installation.db");
    const QByteArray resource = api ? "/API/main.db" : "/installation.db";
    const QByteArray good = api ? "Foo\t5" : "1\t/d/adware/";
    QVERIFY(writeFile(QStringLiteral("a.exe"), "xFoo"));
    testsupport::HttpTestServer server;
    server.setBody(resource, downloaded ? list : good);
    server.setBody("API/5", "listed");
    if (!downloaded)
        QVERIFY(writeFile(file, list));

    // Each check object processes the line twice, so the refusal can be shown to be said once and
    // not retried within the scan; the sum counts the findings of both calls.
    const auto runCheck = [&](Harness& h) {
        // The install check never reads the file, so its line needs no real path.
        const QByteArray line = api ? lineFor(QStringLiteral("a.exe")) : Digest + "/d/adware/a.exe";
        if (api) {
            scanner::ApiCheck check(h.ctx);
            return check.process(line) + check.process(line);
        }
        scanner::InstallPathCheck check(h.ctx);
        return check.process(line) + check.process(line);
    };
    Harness first(server.baseUrl());
    QCOMPARE(runCheck(first), 0);
    // Only the start of the pane line is compared, since the state-count message goes on to give
    // figures.
    QVERIFY2(first.pane.startsWith(said), first.pane.constData());
    QCOMPARE(first.pane.count('\n'), 1);
    // A refused list is removed from disk, or never written if it was just served, so the next
    // scan has to fetch it.
    QVERIFY(!QFile::exists(file));
    QVERIFY(first.stops.isEmpty());

    // The next scan fetches the list again, and uses it.
    server.setBody(resource, good);
    server.clearPaths();
    Harness next(server.baseUrl());
    // With the good list, each of the two calls gives one finding, so the total is 2, and the list
    // is fetched once.
    QCOMPARE(runCheck(next), 2);
    QCOMPARE(server.paths().count(resource), 1);
    // The fetched list is kept with CR LF appended.
    QCOMPARE(readAll(file), good + "\r\n");
}

QTEST_GUILESS_MAIN(TestChecks)
#include "tst_checks.moc"
