/*
 * Table-driven unit tests for connmap's three text parsers: socket table text to (inode, port)
 * entries, a descriptor link's text to a socket inode, and a status text to the effective
 * capability mask. Each _data function builds named rows, and the matching slot runs the parser
 * once per row and compares its result with the row's expected value. Rows with malformed input
 * pin down what each parser passes over or rejects, beside the well-formed cases.
 */
#include "connmap/sockettables.h"

#include <QTest>

using connmap::SocketEntry;

// Registers the entry list as a metatype so that it can be a data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(QList<SocketEntry>)

namespace QTest {
// QCOMPARE prints mismatching lists through this specialization as blank-separated inode:port
// pairs, e.g. "17863:631 ". qstrdup is needed because QTest releases the returned string with
// delete[].
template <> char* toString(const QList<SocketEntry>& entries)
{
    QByteArray text;
    for (const SocketEntry& e : entries)
        text += QByteArray::number(qulonglong(e.inode)) + ':' + QByteArray::number(e.port) + ' ';
    return qstrdup(text.constData());
}
} // namespace QTest

namespace {

// Lines as the kernel writes them (fields shortened after the inode).
constexpr char TcpHeading[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                              "retrnsmt   uid  timeout inode\n";
// The port is the four hex digits after the address's colon, and the inode is the tenth
// blank-separated field, here 17863. The broken rows below derive from this line by replacing
// single fields.
constexpr char TcpListen[] = "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 "
                             "00000000     0        0 17863 1 0000000000000000 100 0 0 10 0\n";
// The IPv6 address has 32 hex digits, and the inode 4294967296 is 2^32, so it only fits a 64-bit
// value.
constexpr char Tcp6Line[] = "   1: 00000000000000000000000001000000:1F90 "
                            "00000000000000000000000000000000:0000 0A 00000000:00000000 "
                            "00:00000000 00000000     0        0 4294967296 1 0000000000000000\n";
// The UDP row has the same column layout, and its port FFFF gives the largest port, 65535.
constexpr char UdpLine[] = " 1205: 3500007F:FFFF 00000000:0000 07 00000000:00000000 00:00000000 "
                           "00000000   101        0 23145 2 0000000000000000 0\n";

} // namespace

class TestTables : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void socketTable_data();
    void socketTable();
    void socketLink_data();
    void socketLink();
    void capabilities_data();
    void capabilities();
};

// Every row's expected value is the whole list of entries, in input order, that parseSocketTable
// must return.
void TestTables::socketTable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<SocketEntry>>("entries");

    const QByteArray tcp = QByteArray(TcpHeading) + TcpListen;
    // The heading line yields no entry, and port "0277" reads as hexadecimal 0x277.
    QTest::newRow("heading and one line") << tcp << QList<SocketEntry>{{17863, 0x277}};
    QTest::newRow("IPv6 address, inode beyond 32 bits")
        << QByteArray(Tcp6Line) << QList<SocketEntry>{{4294967296ull, 8080}};
    QTest::newRow("port 65535, udp columns")
        << QByteArray(UdpLine) << QList<SocketEntry>{{23145, 65535}};
    QTest::newRow("port 0 is reported")
        << QByteArray(TcpListen).replace(":0277 ", ":0000 ") << QList<SocketEntry>{{17863, 0}};
    // "abcd" must read as 0xABCD, and chopped(2) removes the final CR LF, so the single line ends
    // without any line end.
    QTest::newRow("lower-case hex, CR LF, no last line end")
        << QByteArray(TcpListen).replace(":0277", ":abcd").replace('\n', "\r\n").chopped(2)
        << QList<SocketEntry>{{17863, 0xABCD}};
    // The entries keep the order of the lines; they are not sorted by port or by inode.
    QTest::newRow("several lines in order")
        << QByteArray(TcpHeading) + TcpListen + UdpLine + Tcp6Line
        << QList<SocketEntry>{{17863, 0x277}, {23145, 65535}, {4294967296ull, 8080}};
    QTest::newRow("empty") << QByteArray() << QList<SocketEntry>{};

    // Malformed lines are passed over, the good line after them still counts.
    const struct
    {
        const char* name;
        QByteArray line;
    } broken[] = {
        {"heading only", TcpHeading},
        {"no slot colon", QByteArray(TcpListen).replace("0:", "0 ")},
        {"slot not a number", QByteArray(TcpListen).replace("   0:", "   x:")},
        {"port of three digits", QByteArray(TcpListen).replace(":0277 ", ":277 ")},
        {"port not hexadecimal", QByteArray(TcpListen).replace(":0277 ", ":02G7 ")},
        {"address of seven digits", QByteArray(TcpListen).replace("0100007F:", "100007F:")},
        {"no colon in the address",
         QByteArray(TcpListen).replace("0100007F:0277", "0100007F-0277")},
        {"inode not a number", QByteArray(TcpListen).replace(" 17863 ", " 17a63 ")},
        {"inode beyond 64 bits",
         QByteArray(TcpListen).replace(" 17863 ", " 18446744073709551616 ")},
        {"negative inode", QByteArray(TcpListen).replace(" 17863 ", " -17863 ")},
        {"cut before the inode", QByteArray(TcpListen).left(QByteArray(TcpListen).indexOf(" 0 "))},
        {"blank line", "\n"},
        {"binary noise", QByteArray("\0\xff\x01:::\n", 7)},
    };
    // Each broken line is followed by the good UDP line, so the single expected entry shows that
    // the bad line was skipped and parsing resumed on the next one.
    for (const auto& b : broken) {
        QByteArray line = b.line;
        // "cut before the inode" loses its LF through left(), so one is added; otherwise it would
        // run into the UDP line.
        if (!line.endsWith('\n'))
            line += '\n';
        QTest::newRow(b.name) << line + UdpLine << QList<SocketEntry>{{23145, 65535}};
    }
}

void TestTables::socketTable()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<SocketEntry>, entries);
    QCOMPARE(connmap::parseSocketTable(text), entries);
}

// The inode column is a qlonglong with -1 meaning "no socket", so the largest row tested is
// 2^63-1.
void TestTables::socketLink_data()
{
    QTest::addColumn<QByteArray>("link");
    QTest::addColumn<qlonglong>("inode"); // -1: no socket

    QTest::newRow("socket") << QByteArray("socket:[17863]") << 17863ll;
    QTest::newRow("large inode") << QByteArray("socket:[9223372036854775807]")
                                 << 9223372036854775807ll;
    // 18446744073709551616 is 2^64 and must be rejected rather than wrapped around.
    QTest::newRow("inode beyond 64 bits") << QByteArray("socket:[18446744073709551616]") << -1ll;
    QTest::newRow("empty brackets") << QByteArray("socket:[]") << -1ll;
    QTest::newRow("letters") << QByteArray("socket:[12a]") << -1ll;
    QTest::newRow("sign") << QByteArray("socket:[+12]") << -1ll;
    QTest::newRow("no closing bracket") << QByteArray("socket:[12") << -1ll;
    // A valid link must end at the closing bracket: a trailing blank, missing bracket, sign,
    // letters or an upper-case prefix all give no inode.
    QTest::newRow("text after") << QByteArray("socket:[12] ") << -1ll;
    QTest::newRow("pipe") << QByteArray("pipe:[17863]") << -1ll;
    QTest::newRow("anonymous inode") << QByteArray("anon_inode:[eventfd]") << -1ll;
    QTest::newRow("file named like a socket") << QByteArray("/tmp/socket:[1]") << -1ll;
    QTest::newRow("upper case") << QByteArray("SOCKET:[1]") << -1ll;
    QTest::newRow("empty") << QByteArray() << -1ll;
}

void TestTables::socketLink()
{
    QFETCH(QByteArray, link);
    QFETCH(qlonglong, inode);
    const std::optional<std::uint64_t> got = connmap::socketInode(link);
    if (inode < 0) {
        QVERIFY(!got);
    } else {
        QVERIFY(got);
        QCOMPARE(qlonglong(*got), inode);
    }
}

// Status texts are built from a fixed head and tail around a CapEff line, and "found" says whether
// a mask is expected at all.
void TestTables::capabilities_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("found");
    QTest::addColumn<qulonglong>("caps");

    const QByteArray head =
        "Name:\tConnMap\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\n";
    const QByteArray tail = "CapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\n";
    QTest::newRow("root") << head + "CapEff:\t000001ffffffffff\n" + tail << true
                          << 0x1ffffffffffull;
    // The mask is the root row's with bit 19 cleared (…7ffff instead of …fffff).
    QTest::newRow("without sys_ptrace")
        << head + "CapEff:\t000001fffff7ffff\n" + tail << true << 0x1fffff7ffffull;
    // The CapEff line is the last one and has no LF, yet it must still be read.
    QTest::newRow("none, last line without end")
        << head + "CapEff:\t0000000000000000" << true << 0ull;
    QTest::newRow("missing") << head + tail << false << 0ull;
    QTest::newRow("empty value") << head + "CapEff:\t\n" << false << 0ull;
    QTest::newRow("not hexadecimal") << head + "CapEff:\t00000000000000zz\n" << false << 0ull;
    // Seventeen hex digits exceed 64 bits and must be rejected, not truncated.
    QTest::newRow("more than 64 bits") << head + "CapEff:\t10000000000000000\n" << false << 0ull;
    // The key only counts at the start of a line, so "XCapEff:" must not match.
    QTest::newRow("only inside another key") << head + "XCapEff:\tffffffffffffffff\n"
                                             << false << 0ull;
}

void TestTables::capabilities()
{
    QFETCH(QByteArray, status);
    QFETCH(bool, found);
    QFETCH(qulonglong, caps);
    const std::optional<std::uint64_t> got = connmap::effectiveCapabilities(status);
    QCOMPARE(got.has_value(), found);
    if (found)
        QCOMPARE(qulonglong(*got), caps);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, which is enough for these parsers.
QTEST_GUILESS_MAIN(TestTables)
#include "tst_tables.moc"
