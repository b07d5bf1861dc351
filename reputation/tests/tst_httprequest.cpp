// The server's reading of requests, without a socket: where a head ends,
// what it asks, and which requests are refused with which status. The
// end-to-end protocol tests in tst_repserve send the same kinds of bytes
// over a connection; these pin each rule down on its own.

#include "reputation/server/httprequest.h"
#include "reputation/server/servepath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using reputation::HeadEnd;

namespace {

// Drives the request parser and the path checks with fixed byte strings, one Qt data-driven test
// per rule. Each _data slot fills a table of rows, and its partner slot runs once per row and
// compares the parser's outcome with the row's expected columns. Heads are passed as string_views
// that view makes over a QByteArray, which lives for the whole call, with no socket or event loop
// involved. parseRequestHead with refusalStatus and asksKeepAlive cover a complete head, and
// findHeadEnd covers where a head ends. unfinishedRequest and bareLineFeedRequest cover heads that
// never end cleanly, and decodedPath with openRequestPath cover how a target becomes a file; only
// pathStatus touches the disk.
std::string_view view(const QByteArray& bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// Builds a target of exactly size bytes, a slash followed by size - 1 letters, so callers can size
// a request line to the byte; size must be at least 1.
QByteArray longTarget(qsizetype size)
{
    return "/" + QByteArray(size - 1, 'a');
}

} // namespace

// QTest runs each private slot as a test; a slot named X_data supplies the rows, and X is then
// called once per row, reading the columns with QFETCH.
class TestHttpRequest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestHead_data();
    void requestHead();
    void connectionKept_data();
    void connectionKept();
    void headEnd_data();
    void headEnd();
    void unfinishedRequest_data();
    void unfinishedRequest();
    void bareLineFeeds_data();
    void bareLineFeeds();
    void decodedPath_data();
    void decodedPath();
    void pathStatus_data();
    void pathStatus();
};

// Rows give the head without its closing blank line, the expected refusal status (0 for served),
// and the method and target the parser should still report.
void TestHttpRequest::requestHead_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("GET") << QByteArray("GET /blacklist/0/0000 HTTP/1.1") << 0 << QByteArray("GET")
                         << QByteArray("/blacklist/0/0000");
    QTest::newRow("HEAD, HTTP/1.0")
        << QByteArray("HEAD /a HTTP/1.0") << 0 << QByteArray("HEAD") << QByteArray("/a");
    QTest::newRow("with headers") << QByteArray("GET /a HTTP/1.1\r\nHost: x\r\nAccept: */*") << 0
                                  << QByteArray("GET") << QByteArray("/a");

    // Methods: a token, but only GET and HEAD are served, case and all.
    QTest::newRow("unknown method")
        << QByteArray("BREW /pot HTTP/1.1") << 405 << QByteArray("BREW") << QByteArray("/pot");
    // A well-formed method that is not GET or HEAD parses fully but is refused with 405, not 400.
    QTest::newRow("POST") << QByteArray("POST /a HTTP/1.1") << 405 << QByteArray("POST")
                          << QByteArray("/a");
    QTest::newRow("lower-case get")
        << QByteArray("get /a HTTP/1.1") << 405 << QByteArray("get") << QByteArray("/a");
    // '@' is not a token character, so this is a malformed request (400) rather than an unserved
    // method (405).
    QTest::newRow("method not a token")
        << QByteArray("G@T /a HTTP/1.1") << 400 << QByteArray("G@T") << QByteArray("/a");

    // The request line.
    QTest::newRow("no space") << QByteArray("GET") << 400 << QByteArray() << QByteArray();
    QTest::newRow("no version") << QByteArray("GET /a") << 400 << QByteArray("GET")
                                << QByteArray("/a");
    // Two spaces leave an empty target between them, which is refused.
    QTest::newRow("empty target") << QByteArray("GET  HTTP/1.1") << 400 << QByteArray("GET")
                                  << QByteArray();
    // The target recorded is the text up to the first space, so "/a" is still reported although
    // the line is refused.
    QTest::newRow("space in the target")
        << QByteArray("GET /a b HTTP/1.1") << 400 << QByteArray("GET") << QByteArray("/a");
    QTest::newRow("HTTP/2.0") << QByteArray("GET /a HTTP/2.0") << 400 << QByteArray("GET")
                              << QByteArray("/a");
    QTest::newRow("lower-case version")
        << QByteArray("GET /a http/1.1") << 400 << QByteArray("GET") << QByteArray("/a");
    // "GET " is 4 bytes and " HTTP/1.1" is 9, so a target of MaxRequestLineBytes - 13 makes the
    // request line exactly MaxRequestLineBytes long; one more letter in the next row tips it to
    // 414.
    const QByteArray longest = longTarget(reputation::MaxRequestLineBytes - 13);
    QTest::newRow("line at the limit")
        << "GET " + longest + " HTTP/1.1" << 0 << QByteArray("GET") << longest;
    // For a 414 the parser reports neither method nor target, and requestHead skips comparing
    // them.
    QTest::newRow("line over the limit")
        << "GET " + longest + "a HTTP/1.1" << 414 << QByteArray() << QByteArray();

    // Header lines: a token name right up to its colon.
    QTest::newRow("space before the colon") << QByteArray("GET /a HTTP/1.1\r\nHost : x") << 400
                                            << QByteArray("GET") << QByteArray("/a");
    // A header line starting with a space (obsolete line folding) is refused rather than joined to
    // the line above.
    QTest::newRow("folded line") << QByteArray("GET /a HTTP/1.1\r\nHost: x\r\n continued") << 400
                                 << QByteArray("GET") << QByteArray("/a");
    QTest::newRow("no colon") << QByteArray("GET /a HTTP/1.1\r\nNoColon") << 400
                              << QByteArray("GET") << QByteArray("/a");
    QTest::newRow("empty name") << QByteArray("GET /a HTTP/1.1\r\n: x") << 400 << QByteArray("GET")
                                << QByteArray("/a");
    // A malformed header outranks the unknown method: the status is 400, not 405.
    QTest::newRow("a parse error before the method")
        << QByteArray("BREW /a HTTP/1.1\r\nNoColon") << 400 << QByteArray("BREW")
        << QByteArray("/a");

    // Bodies: one plain length, small; no transfer coding.
    QTest::newRow("small body") << QByteArray("GET /a HTTP/1.1\r\nContent-Length: 16384") << 0
                                << QByteArray("GET") << QByteArray("/a");
    // 16384 is exactly 16 KiB and passes; one byte more is refused with 413.
    QTest::newRow("body over 16 KiB") << QByteArray("GET /a HTTP/1.1\r\nContent-Length: 16385")
                                      << 413 << QByteArray("GET") << QByteArray("/a");
    // Header names match without regard to case, and repeating the same length is accepted.
    QTest::newRow("same length twice")
        << QByteArray("GET /a HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3") << 0
        << QByteArray("GET") << QByteArray("/a");
    // Two different lengths conflict, so the request is refused as malformed.
    QTest::newRow("two lengths") << QByteArray(
                                        "GET /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4")
                                 << 400 << QByteArray("GET") << QByteArray("/a");
    QTest::newRow("length not a number") << QByteArray("GET /a HTTP/1.1\r\nContent-Length: 3x")
                                         << 400 << QByteArray("GET") << QByteArray("/a");
    QTest::newRow("negative length") << QByteArray("GET /a HTTP/1.1\r\nContent-Length: -1") << 400
                                     << QByteArray("GET") << QByteArray("/a");
    QTest::newRow("empty length") << QByteArray("GET /a HTTP/1.1\r\nContent-Length: ") << 400
                                  << QByteArray("GET") << QByteArray("/a");
    // The value is only 1, but nineteen digits are refused, so the limit is on the digit count and
    // not only on the value.
    QTest::newRow("length of 19 digits")
        << QByteArray("GET /a HTTP/1.1\r\nContent-Length: 0000000000000000001") << 400
        << QByteArray("GET") << QByteArray("/a");
    // Any transfer coding is refused with 411, since only a plain Content-Length is accepted.
    QTest::newRow("chunked") << QByteArray("GET /a HTTP/1.1\r\nTransfer-Encoding: chunked") << 411
                             << QByteArray("GET") << QByteArray("/a");
    // The transfer-coding refusal (411) outranks the method refusal (405) for POST.
    QTest::newRow("chunked before the method")
        << QByteArray("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked") << 411 << QByteArray("POST")
        << QByteArray("/a");
    // Likewise 413 for an oversized body outranks the 405 the method alone would earn.
    QTest::newRow("large body before the method")
        << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 20000") << 413 << QByteArray("POST")
        << QByteArray("/a");
}

void TestHttpRequest::requestHead()
{
    QFETCH(QByteArray, head);
    QFETCH(int, status);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);

    // The head passed here has no trailing CR LF CR LF, matching what findHeadEnd's length covers.
    const reputation::HttpRequest request = reputation::parseRequestHead(view(head));
    QCOMPARE(reputation::refusalStatus(request), status);
    // What the request log shows of a refused request too.
    if (status != 414) {
        QCOMPARE(QByteArray(request.method.data(), qsizetype(request.method.size())), method);
        QCOMPARE(QByteArray(request.target.data(), qsizetype(request.target.size())), target);
    }
}

// Each row is a head that parses cleanly, with whether the connection should stay open and whether
// the client asked for 100-continue.
void TestHttpRequest::connectionKept_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("expectContinue");

    QTest::newRow("HTTP/1.1") << QByteArray("GET /a HTTP/1.1") << true << false;
    QTest::newRow("HTTP/1.1, close")
        << QByteArray("GET /a HTTP/1.1\r\nConnection: close") << false << false;
    // Connection options are comma-separated, may carry spaces, and match without regard to case,
    // so CLOSE after another option still ends the connection.
    QTest::newRow("HTTP/1.1, close among options")
        << QByteArray("GET /a HTTP/1.1\r\nConnection: upgrade , CLOSE") << false << false;
    // HTTP/1.0 closes by default and stays open only when keep-alive is asked for.
    QTest::newRow("HTTP/1.0") << QByteArray("GET /a HTTP/1.0") << false << false;
    QTest::newRow("HTTP/1.0, keep-alive")
        << QByteArray("GET /a HTTP/1.0\r\nConnection: Keep-Alive") << true << false;
    // When both options appear, close wins.
    QTest::newRow("HTTP/1.0, keep-alive and close")
        << QByteArray("GET /a HTTP/1.0\r\nConnection: keep-alive, close") << false << false;
    // The 100-continue match ignores case; any other Expect value leaves expectContinue false
    // without refusing the request.
    QTest::newRow("expect 100-continue")
        << QByteArray("GET /a HTTP/1.1\r\nExpect: 100-Continue") << true << true;
    QTest::newRow("expect something else")
        << QByteArray("GET /a HTTP/1.1\r\nExpect: 200-ok") << true << false;
}

void TestHttpRequest::connectionKept()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, kept);
    QFETCH(bool, expectContinue);

    const reputation::HttpRequest request = reputation::parseRequestHead(view(head));
    // Every row must parse without error first, so the flags below are read from a valid request.
    QCOMPARE(request.error, 0);
    QCOMPARE(reputation::asksKeepAlive(request), kept);
    QCOMPARE(request.expectContinue, expectContinue);
}

// Rows give the bytes received so far, how many of them were already searched, the expected
// HeadEnd result, and, for Complete, the head length.
void TestHttpRequest::headEnd_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("scanned");
    QTest::addColumn<int>("end");
    QTest::addColumn<int>("length");

    // The length stops before the terminating CR LF CR LF: "GET / HTTP/1.1" is 14 bytes.
    QTest::newRow("whole") << QByteArray("GET / HTTP/1.1\r\n\r\n") << 0 << int(HeadEnd::Complete)
                           << 14;
    // Bytes after the blank line are left out of the length: the 14-byte request line plus CR LF
    // plus "A: b" gives 20.
    QTest::newRow("a body after it")
        << QByteArray("GET / HTTP/1.1\r\nA: b\r\n\r\nbody") << 0 << int(HeadEnd::Complete) << 20;
    QTest::newRow("no blank line yet")
        << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << 0 << int(HeadEnd::Incomplete) << 0;
    // The blank line split over two receives: the search goes back over
    // what it saw, so the CR LF CR before the new LF still counts.
    QTest::newRow("blank line split")
        << QByteArray("GET / HTTP/1.1\r\n\r\n") << 17 << int(HeadEnd::Complete) << 14;
    // A blank line made of bare LFs is reported as a separate outcome instead of being waited on
    // or accepted.
    QTest::newRow("bare LFs") << QByteArray("GET / HTTP/1.1\n\n") << 0
                              << int(HeadEnd::BareLineFeeds) << 0;
    // Mixing a CR LF line end with a bare LF blank line is also treated as bare line feeds.
    QTest::newRow("CR LF then a bare LF")
        << QByteArray("GET / HTTP/1.1\r\n\n") << 0 << int(HeadEnd::BareLineFeeds) << 0;
    // One byte short of MaxRequestBytes with no blank line is still worth waiting for; at
    // MaxRequestBytes the search gives up with TooLarge.
    QTest::newRow("just under the limit")
        << QByteArray(reputation::MaxRequestBytes - 1, 'a') << 0 << int(HeadEnd::Incomplete) << 0;
    QTest::newRow("at the limit without a blank line")
        << QByteArray(reputation::MaxRequestBytes, 'a') << 0 << int(HeadEnd::TooLarge) << 0;
}

void TestHttpRequest::headEnd()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, scanned);
    QFETCH(int, end);
    QFETCH(int, length);

    const reputation::HeadSearch search = reputation::findHeadEnd(view(bytes), scanned);
    QCOMPARE(int(search.end), end);
    // The length is only meaningful for Complete, so other outcomes leave it unchecked.
    if (search.end == HeadEnd::Complete)
        QCOMPARE(int(search.length), length);
}

// Rows give what arrived before the head was finished, whether a refusal can be built from it, and
// that refusal's status.
void TestHttpRequest::unfinishedRequest_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("status");

    // Once a full request line ended by CR LF is present, a refusal is built even though the head
    // never finished.
    QTest::newRow("line and part of a header")
        << QByteArray("GET /a HTTP/1.1\r\nHost: x") << true << 400;
    // An unknown method still gets 400 here, not the 405 a complete head would receive.
    QTest::newRow("line of an unknown method")
        << QByteArray("BREW /a HTTP/1.1\r\nHost: x") << true << 400;
    // A request line over MaxRequestLineBytes keeps its 414 status even though the head is
    // unfinished.
    QTest::newRow("line too long")
        << "GET " + longTarget(reputation::MaxRequestLineBytes) + " HTTP/1.1\r\nHost: x" << true
        << 414;
    // Without a CR LF ending the request line there is nothing to answer with, so no request is
    // returned.
    QTest::newRow("line not ended") << QByteArray("GET /a HTTP/1.1") << false << 0;
    QTest::newRow("nothing") << QByteArray() << false << 0;
    // A line ended by a bare LF does not count as a finished request line.
    QTest::newRow("line ended by a bare LF")
        << QByteArray("GET /a HTTP/1.1\nHost: x") << false << 0;
}

void TestHttpRequest::unfinishedRequest()
{
    QFETCH(QByteArray, start);
    QFETCH(bool, answered);
    QFETCH(int, status);

    const std::optional<reputation::HttpRequest> request =
        reputation::unfinishedRequest(view(start));
    QCOMPARE(request.has_value(), answered);
    if (request)
        QCOMPARE(request->error, status);
}

void TestHttpRequest::bareLineFeeds_data()
{
    QTest::addColumn<QByteArray>("window");
    QTest::addColumn<QByteArray>("target");

    // Even a well-formed line is refused with 400 when bare LFs end it, but its target is still
    // reported.
    QTest::newRow("good line") << QByteArray("GET /a HTTP/1.1\n\n") << QByteArray("/a");
    // Unlike a CR LF head, an overlong line here yields 400 with no target instead of 414.
    QTest::newRow("line too long: 400, not 414")
        << "GET " + longTarget(reputation::MaxRequestLineBytes) + " HTTP/1.1\n\n"
        << QByteArray();
}

void TestHttpRequest::bareLineFeeds()
{
    QFETCH(QByteArray, window);
    QFETCH(QByteArray, target);

    const reputation::HttpRequest request = reputation::bareLineFeedRequest(view(window));
    QCOMPARE(request.error, 400);
    QCOMPARE(QByteArray(request.target.data(), qsizetype(request.target.size())), target);
    // Every bare-LF refusal must close the connection, not just answer.
    QVERIFY(reputation::endsConnection(reputation::refusalStatus(request)));
}

void TestHttpRequest::decodedPath_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("path");

    // Rows give a raw target and the decoded path the server looks up on disk.
    QTest::newRow("plain") << QByteArray("/blacklist/0/0000") << QByteArray("/blacklist/0/0000");
    QTest::newRow("encoded slash") << QByteArray("/a%2Fb%2fc") << QByteArray("/a/b/c");
    QTest::newRow("encoded dot dot") << QByteArray("/%2e%2E/x") << QByteArray("/../x");
    // Query and fragment are cut off before decoding, so escapes inside them never reach the path.
    QTest::newRow("query dropped") << QByteArray("/a?b=%2F..") << QByteArray("/a");
    QTest::newRow("fragment dropped") << QByteArray("/a#..") << QByteArray("/a");
    // An encoded '?' is decoded after the query split, so it stays part of the path.
    QTest::newRow("encoded question mark kept") << QByteArray("/a%3Fb") << QByteArray("/a?b");
    QTest::newRow("percent without digits") << QByteArray("/%zz") << QByteArray("/%zz");
    QTest::newRow("percent at the end") << QByteArray("/a%4") << QByteArray("/a%4");
    // A '%' not followed by two hex digits is kept literally, and decoding resumes at the next
    // '%', so "%%41" becomes "%A".
    QTest::newRow("percent before an escape") << QByteArray("/%%41") << QByteArray("/%A");
    // The explicit length of 4 keeps the decoded NUL in the expected bytes instead of ending the
    // literal there.
    QTest::newRow("encoded NUL") << QByteArray("/a%00b") << QByteArray("/a\0b", 4);
}

void TestHttpRequest::decodedPath()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, path);

    const std::string decoded = reputation::decodedPath(view(target));
    QCOMPARE(QByteArray(decoded.data(), qsizetype(decoded.size())), path);
}

void TestHttpRequest::pathStatus_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("verdict");

    // The verdicts are compared as ints because QTest rows hold plain column types.
    const int serve = int(reputation::PathVerdict::Serve);
    const int notFound = int(reputation::PathVerdict::NotFound);
    const int badRequest = int(reputation::PathVerdict::BadRequest);
    QTest::newRow("bucket") << QByteArray("/blacklist/0/0000") << serve;
    // Slashes are decoded before the path is checked, so an encoded bucket path is served like a
    // plain one.
    QTest::newRow("bucket, slashes encoded") << QByteArray("/blacklist%2F0%2f0000") << serve;
    QTest::newRow("bucket with a query") << QByteArray("/blacklist/0/0000?x=1") << serve;
    QTest::newRow("missing bucket") << QByteArray("/blacklist/0/9999") << notFound;
    QTest::newRow("folder") << QByteArray("/blacklist") << notFound;
    QTest::newRow("dot dot") << QByteArray("/../secret") << badRequest;
    // Any ".." segment is refused, even one that would resolve back inside the tree.
    QTest::newRow("dot dot inside the tree")
        << QByteArray("/blacklist/../blacklist/0/0000") << badRequest;
    QTest::newRow("encoded dot dot") << QByteArray("/%2e%2e/secret") << badRequest;
    // The path is checked after decoding, so "..%2f" is seen as a ".." segment.
    QTest::newRow("dot dot behind an encoded slash") << QByteArray("/..%2fsecret") << badRequest;
    QTest::newRow("no leading slash") << QByteArray("blacklist/0/0000") << badRequest;
    QTest::newRow("encoded NUL") << QByteArray("/blacklist/0/0000%00") << badRequest;
}

void TestHttpRequest::pathStatus()
{
    QFETCH(QByteArray, target);
    QFETCH(int, verdict);

    // Each row gets a fresh tree holding one bucket file, blacklist/0/0000, with a single newline;
    // QTemporaryDir deletes it when the slot returns.
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    QVERIFY(QDir(tree.path()).mkpath(QStringLiteral("blacklist/0")));
    QFile bucket(tree.filePath(QStringLiteral("blacklist/0/0000")));
    QVERIFY(bucket.open(QIODevice::WriteOnly));
    bucket.write("\n");
    bucket.close();

    // encodeName turns the Qt path into the local 8-bit file-name encoding that a std::string root
    // needs.
    const std::string root = QFile::encodeName(tree.path()).toStdString();
    const reputation::RequestFile found =
        reputation::openRequestPath(root, reputation::decodedPath(view(target)));
    QCOMPARE(int(found.verdict), verdict);
}

// Supplies main with a QCoreApplication and no GUI, since these tests need no widgets.
QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
