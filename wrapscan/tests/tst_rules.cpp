/*
 * Tests the signature-line parser, the found rule, the log file name and a run whose clock crosses
 * midnight. The data-driven slots pair a _data table with a slot that fetches each row. The last
 * test runs the whole scan in a temporary working directory with a test clock.
 */
#include "platform/clock.h"
#include "wrapscan/analyzer.h"
#include "wrapscan/packerdb.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using wrapscan::Signature;

class TestRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void signatureLine_data();
    void signatureLine();
    void found_data();
    void found();
    void logName();
    void runPassingMidnightGoesOnInTheNextLog();
};

void TestRules::signatureLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");

    // Failure rows compare only the message's start, so the detail after these prefixes may
    // change.
    const QString noEquals = QStringLiteral("Invalid argument");
    const QString notHex = QStringLiteral("Type mismatch");
    QTest::newRow("section name field")
        << QByteArray("UPX=5550583000000000") << true << QByteArray("UPX")
        << QByteArray("UPX0\0\0\0\0", 8) << QString();
    QTest::newRow("lower case digits") << QByteArray("p=deadBEEF") << true << QByteArray("p")
                                       << QByteArray("\xde\xad\xbe\xef") << QString();
    QTest::newRow("odd count: last digit is a byte")
        << QByteArray("p=ABC") << true << QByteArray("p") << QByteArray("\xab\x0c") << QString();
    QTest::newRow("one digit") << QByteArray("p=F") << true << QByteArray("p") << QByteArray("\x0f")
                               << QString();
    QTest::newRow("empty signature")
        << QByteArray("p=") << true << QByteArray("p") << QByteArray() << QString();
    QTest::newRow("empty name") << QByteArray("=4D") << true << QByteArray() << QByteArray("M")
                                << QString();
    QTest::newRow("name keeps blanks") << QByteArray(" Pack er =41") << true
                                       << QByteArray(" Pack er ") << QByteArray("A") << QString();
    QTest::newRow("no =") << QByteArray("UPX 55505830") << false << QByteArray() << QByteArray()
                          << noEquals;
    QTest::newRow("empty line") << QByteArray() << false << QByteArray() << QByteArray()
                                << noEquals;
    // The name ends at the first "=", so the second one is read as a digit and fails.
    QTest::newRow("second = is a digit")
        << QByteArray("a=12=34") << false << QByteArray() << QByteArray() << notHex;
    QTest::newRow("non-hex digit")
        << QByteArray("a=12G4") << false << QByteArray() << QByteArray() << notHex;
    QTest::newRow("non-hex lone last digit")
        << QByteArray("a=123z") << false << QByteArray() << QByteArray() << notHex;
    // Blanks are not skipped between bytes: the space is read as a digit.
    QTest::newRow("blank between bytes")
        << QByteArray("a=12 34") << false << QByteArray() << QByteArray() << notHex;
    QTest::newRow("0x prefix") << QByteArray("a=0x12") << false << QByteArray() << QByteArray()
                               << notHex;
}

void TestRules::signatureLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);

    Signature signature;
    QString why;
    QCOMPARE(wrapscan::parseSignatureLine(line, &signature, &why), valid);
    if (valid) {
        QCOMPARE(signature.name, name);
        QCOMPARE(signature.bytes, bytes);
    } else {
        QVERIFY2(why.startsWith(error), qPrintable(why));
    }
}

void TestRules::found_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<bool>("found");

    QTest::newRow("after the first byte") << QByteArray("MZ..PE..") << QByteArray("PE") << true;
    QTest::newRow("at the second byte") << QByteArray("MZ..") << QByteArray("Z.") << true;
    QTest::newRow("at the last bytes") << QByteArray("MZ..PE") << QByteArray("PE") << true;
    QTest::newRow("at the first byte") << QByteArray("MZ..") << QByteArray("MZ") << false;
    QTest::newRow("at the first byte and again later")
        << QByteArray("MZ..MZ..") << QByteArray("MZ") << false;
    QTest::newRow("empty signature") << QByteArray("MZ..") << QByteArray() << false;
    QTest::newRow("absent") << QByteArray("MZ..") << QByteArray("PE") << false;
    // A signature longer than the header cannot occur in it.
    QTest::newRow("longer than the header") << QByteArray("MZ") << QByteArray("MZ..") << false;
    // The explicit lengths keep the NUL bytes, so they are compared like any other byte.
    QTest::newRow("NUL bytes take part")
        << QByteArray("MZ\0\0UPX0\0\0\0\0", 12) << QByteArray("UPX0\0\0\0\0", 8) << true;
    QTest::newRow("NUL ends nothing")
        << QByteArray("MZ\0\0UPX1\0\0\0\0", 12) << QByteArray("UPX0\0\0\0\0", 8) << false;
}

void TestRules::found()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, signature);
    QFETCH(bool, found);
    QCOMPARE(wrapscan::isFound(header, signature), found);
}

void TestRules::logName()
{
    // The time of day does not matter: 23:59:59 still gives the 7th.
    QCOMPARE(wrapscan::logFileName(QDateTime(QDate(2015, 3, 7), QTime(23, 59, 59))),
             QStringLiteral("WrapscanResults/03-07-2015.log"));
}

void TestRules::runPassingMidnightGoesOnInTheNextLog()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const auto write = [](const char* name, const QByteArray& bytes) {
        QFile file(QString::fromLatin1(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    // 202 bytes starting with "MZ". The replace writes four bytes at offset 100 and keeps the
    // length.
    QByteArray exe = "MZ" + QByteArray(200, 'A');
    exe.replace(100, 4, "\xde\xad\xbe\xef");
    QVERIFY(write("a.exe", exe));
    // The same file is listed twice, so the callback advances the clock before each of two checks.
    // The test expects the first check to log under the 15th and the second under the 16th.
    QVERIFY(write("files.map", "a.exe\r\na.exe\r\n"));
    QVERIFY(write("packer.db", "Near=DEADBEEF\r\n"));
    // The results folder is made here because the scan does not create it.
    QVERIFY(QDir().mkdir(QStringLiteral("WrapscanResults")));

    platform::TestClock clock(QDateTime(QDate(2024, 1, 15), QTime(23, 59, 59)));
    platform::setTestClock(&clock);
    QString error;
    const bool done = wrapscan::analyzeFileList(&error, [&] { clock.advance(600); });
    // The test clock is removed before any check, since a failing QVERIFY returns early and would
    // leave it installed.
    platform::setTestClock(nullptr);

    const auto read = [](const char* name) {
        QFile file(QString::fromLatin1(name));
        // A missing log reads as "(none)", so a failed comparison shows which log is absent.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    };
    const QByteArray first = read("WrapscanResults/01-15-2024.log");
    const QByteArray second = read("WrapscanResults/01-16-2024.log");
    // The old working directory is restored before the checks, for the same early-return reason.
    QVERIFY(QDir::setCurrent(before));
    QVERIFY2(done, qPrintable(error));
    // Each hit is one line: the path, a tab, the packer name and CRLF.
    QCOMPARE(first, QByteArray("a.exe\tNear\r\n"));
    QCOMPARE(second, QByteArray("a.exe\tNear\r\n"));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestRules)
#include "tst_rules.moc"
