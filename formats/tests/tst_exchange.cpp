// The ports.map line as ConnMap writes it and the port scan reads it.

#include "formats/exchange.h"

#include <QTest>

// Checks the ports.map line through Qt Test. portsLine() writes a port and program path as the
// decimal port, a TAB and the path, and portOwnerOfLine() splits such a line back into two byte
// strings. The round-trip slot feeds each written line straight back to the reader. The refusal
// slot shows that the writer returns no line when the path holds a CR, LF or TAB. The reader slot
// pins down which malformed lines are turned away.
class TestExchange : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void portsLineRoundTrip_data();
    void portsLineRoundTrip();
    void portsLineRefusesForgingPaths_data();
    void portsLineRefusesForgingPaths();
    void portOwnerOfLine_data();
    void portOwnerOfLine();
};

void TestExchange::portsLineRoundTrip_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("plain") << 80 << QByteArray("/usr/sbin/nginx")
                           << QByteArray("80\t/usr/sbin/nginx");
    QTest::newRow("blanks stay") << 65535 << QByteArray("/opt/two hundred/bin")
                                 << QByteArray("65535\t/opt/two hundred/bin");
    // Path bytes are carried raw, so a Latin-1 byte that is not valid UTF-8 comes back unchanged.
    QTest::newRow("bytes that are no UTF-8 stay")
        << 1 << QByteArray("/srv/caf\xe9/d") << QByteArray("1\t/srv/caf\xe9/d");
}

void TestExchange::portsLineRoundTrip()
{
    QFETCH(int, port);
    QFETCH(QByteArray, program);
    QFETCH(QByteArray, line);

    const std::optional<QByteArray> written = formats::portsLine(port, program);
    QVERIFY(written);
    QCOMPARE(*written, line);
    const std::optional<formats::PortOwner> read = formats::portOwnerOfLine(*written);
    QVERIFY(read);
    // The reader keeps the port as text, so the int is compared as its decimal digits; for
    // example, 65535 becomes "65535".
    QCOMPARE(read->port, QByteArray::number(port));
    QCOMPARE(read->program, program);
}

void TestExchange::portsLineRefusesForgingPaths_data()
{
    QTest::addColumn<QByteArray>("program");

    // Written as is, this path would read back as a second line naming port 4444 with another
    // program, so the writer must give no line at all.
    QTest::newRow("LF and TAB naming another port") << QByteArray("/srv/a\n4444\t/usr/bin/trusted");
    QTest::newRow("CR alone") << QByteArray("/srv/a\rb");
    QTest::newRow("TAB alone") << QByteArray("/srv/a\tb");
}

void TestExchange::portsLineRefusesForgingPaths()
{
    QFETCH(QByteArray, program);
    QVERIFY(!formats::portsLine(8080, program));
}

void TestExchange::portOwnerOfLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("port");
    QTest::addColumn<QByteArray>("program");

    // Only the first TAB splits the line, so TABs after it stay in the path, even though
    // portsLine() never writes them.
    QTest::newRow("first TAB splits")
        << QByteArray("53\t/a\tb") << true << QByteArray("53") << QByteArray("/a\tb");
    QTest::newRow("empty path") << QByteArray("53\t") << true << QByteArray("53") << QByteArray();
    QTest::newRow("no TAB") << QByteArray("53 /a") << false << QByteArray() << QByteArray();
    QTest::newRow("no port") << QByteArray("\t/a") << false << QByteArray() << QByteArray();
    // The port must be digits only; a leading sign makes the line invalid.
    QTest::newRow("port not digits")
        << QByteArray("-53\t/a") << false << QByteArray() << QByteArray();
    // An empty line has neither a TAB nor a port, so it is refused like the rows above.
    QTest::newRow("empty line") << QByteArray() << false << QByteArray() << QByteArray();
}

void TestExchange::portOwnerOfLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    QFETCH(QByteArray, port);
    QFETCH(QByteArray, program);

    const std::optional<formats::PortOwner> owner = formats::portOwnerOfLine(line);
    QCOMPARE(owner.has_value(), valid);
    if (owner) {
        QCOMPARE(owner->port, port);
        QCOMPARE(owner->program, program);
    }
}

QTEST_GUILESS_MAIN(TestExchange)
#include "tst_exchange.moc"
