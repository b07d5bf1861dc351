#include "lockbox/clsblowfish.h"
#include "lockbox/commands.h"
#include "lockbox/general.h"
#include "lockbox/tests/testfiles.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray pattern(int n)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<char>(i * 17 + 5);
    return data;
}

QStringList words(const char* text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void roundTrip_data();
    void roundTrip();
    void failures_data();
    void failures();
    void usage_data();
    void usage();
    void information_data();
    void information();
    void overwriteAndDeleteOriginal();
    void sameFormatAsTheWindows();

private:
    // Runs the program in the temporary folder, without any display, with
    // stdin as its standard input (closed at once when it is null).
    Run lockbox(const QStringList& arguments, const QByteArray* stdinData);
    QString path(const QString& name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCli::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(path(QStringLiteral("plain.txt")), pattern(70000)));
}

Run TestCli::lockbox(const QStringList& arguments, const QByteArray* stdinData)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(m_dir->path());
    process.start(QStringLiteral(LOCKBOX_PROGRAM), arguments);
    Run run;
    if (!process.waitForStarted())
        return run;
    if (stdinData)
        process.write(*stdinData);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

void TestCli::roundTrip_data()
{
    QTest::addColumn<QByteArray>("encryptInput");
    QTest::addColumn<QByteArray>("decryptInput");
    QTest::newRow("LF lines") << QByteArray("pass word\n") << QByteArray("pass word\n");
    QTest::newRow("CR LF and LF") << QByteArray("pass word\r\n") << QByteArray("pass word\n");
    QTest::newRow("no line end") << QByteArray("pass word") << QByteArray("pass word\nmore\n");
    QTest::newRow("empty passphrase") << QByteArray("\n") << QByteArray("\n");
    QTest::newRow("UTF-8 input of a code-page character")
        << QByteArray("caf\xc3\xa9\n") << QByteArray("caf\xc3\xa9\n");
}

void TestCli::roundTrip()
{
    QFETCH(QByteArray, encryptInput);
    QFETCH(QByteArray, decryptInput);
    Run run = lockbox(
        {QStringLiteral("--encrypt"), QStringLiteral("plain.txt"), QStringLiteral("plain.lmc")},
        &encryptInput);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QStringLiteral("Encryption done.\n"));
    // Progress goes only to a terminal.
    QCOMPARE(run.err, QString());
    QCOMPARE(readFile(path(QStringLiteral("plain.txt"))), pattern(70000));

    run = lockbox(
        {QStringLiteral("--decrypt"), QStringLiteral("plain.lmc"), QStringLiteral("back.txt")},
        &decryptInput);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QStringLiteral("Decryption done.\n"));
    QCOMPARE(readFile(path(QStringLiteral("back.txt"))), pattern(70000));
}

void TestCli::failures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("closeInput");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong passphrase") << words("--decrypt good.lmc out.txt") << QByteArray("Good\n")
                                      << false << QStringLiteral("Incorrect phrase.");
    QTest::newRow("no passphrase at all") << words("--decrypt good.lmc out.txt") << QByteArray()
                                          << true << QStringLiteral("No passphrase");
    QTest::newRow("missing source") << words("--encrypt nothing.txt out.lmc") << QByteArray("p\n")
                                    << false << QStringLiteral("cannot be opened");
    QTest::newRow("not an encrypted file")
        << words("--decrypt plain.txt out.txt") << QByteArray("p\n") << false
        << QStringLiteral("not an encrypted file");
    QTest::newRow("same file") << words("--encrypt plain.txt ./plain.txt") << QByteArray("p\n")
                               << false << QStringLiteral("same file");
    QTest::newRow("existing destination")
        << words("--encrypt plain.txt good.lmc") << QByteArray("p\n") << false
        << QStringLiteral("Encryption failed");
}

void TestCli::failures()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(bool, closeInput);
    QFETCH(QString, message);
    const QByteArray good("good\n");
    QCOMPARE(lockbox({QStringLiteral("--encrypt"), QStringLiteral("plain.txt"),
                      QStringLiteral("good.lmc")},
                     &good)
                 .exitCode,
             0);
    const QByteArray lmc = readFile(path(QStringLiteral("good.lmc")));

    const Run run = lockbox(arguments, closeInput ? nullptr : &input);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    QVERIFY(!QFile::exists(path(QStringLiteral("out.txt"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("out.lmc"))));
    QCOMPARE(readFile(path(QStringLiteral("good.lmc"))), lmc);
}

void TestCli::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("one path") << words("--encrypt plain.txt");
    QTest::newRow("no direction") << words("plain.txt out");
    QTest::newRow("both directions") << words("--encrypt --decrypt plain.txt out");
    QTest::newRow("unknown option") << words("--encrypt plain.txt out --force");
    QTest::newRow("passphrase as an argument is no option")
        << words("--encrypt plain.txt out --passphrase=x");
}

void TestCli::usage()
{
    QFETCH(QStringList, arguments);
    const QByteArray input("p\n");
    const Run run = lockbox(arguments, &input);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.err.contains(QStringLiteral("Usage: lockbox --encrypt")));
    QVERIFY(!QFile::exists(path(QStringLiteral("out"))));
}

// Both answer where no display is (the helper removes every display variable).
void TestCli::information_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("start");
    QTest::addColumn<bool>("wholeText");
    QTest::newRow("--help") << "--help"
                            << "Usage: lockbox --encrypt" << false;
    QTest::newRow("-h") << "-h"
                        << "Usage: lockbox --encrypt" << false;
    QTest::newRow("--version") << "--version" << QStringLiteral("lockbox " OVREL_VERSION "\n")
                               << true;
}

void TestCli::information()
{
    QFETCH(QString, option);
    QFETCH(QString, start);
    QFETCH(bool, wholeText);
    const Run run = lockbox({option}, nullptr);
    QCOMPARE(run.exitCode, 0);
    if (wholeText)
        QCOMPARE(run.out, start);
    else
        QVERIFY2(run.out.startsWith(start), qPrintable(run.out));
    QCOMPARE(run.err, QString());
}

void TestCli::overwriteAndDeleteOriginal()
{
    QVERIFY(writeFile(path(QStringLiteral("plain.lmc")), "old"));
    const QByteArray input("p\n");
    Run run = lockbox({QStringLiteral("--encrypt"), QStringLiteral("plain.txt"),
                       QStringLiteral("plain.lmc"), QStringLiteral("--overwrite"),
                       QStringLiteral("--delete-original")},
                      &input);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(!QFile::exists(path(QStringLiteral("plain.txt"))));
    QVERIFY(readFile(path(QStringLiteral("plain.lmc"))).startsWith("01"));

    run = lockbox({QStringLiteral("--delete-original"), QStringLiteral("--decrypt"),
                   QStringLiteral("plain.lmc"), QStringLiteral("plain.txt")},
                  &input);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(!QFile::exists(path(QStringLiteral("plain.lmc"))));
    QCOMPARE(readFile(path(QStringLiteral("plain.txt"))), pattern(70000));

    // An original that cannot be wiped: the result is kept and the exit says so.
    QVERIFY(QFile::link(QStringLiteral("plain.txt"), path(QStringLiteral("link.txt"))));
    run = lockbox({QStringLiteral("--encrypt"), QStringLiteral("link.txt"),
                   QStringLiteral("link.lmc"), QStringLiteral("--delete-original")},
                  &input);
    QCOMPARE(run.exitCode, 3);
    QVERIFY(run.err.contains(QStringLiteral("not deleted")));
    QVERIFY(QFile::exists(path(QStringLiteral("link.lmc"))));
}

void TestCli::sameFormatAsTheWindows()
{
    const QByteArray input("Passwd7\n");
    QCOMPARE(lockbox({QStringLiteral("--encrypt"), QStringLiteral("plain.txt"),
                      QStringLiteral("plain.lmc")},
                     &input)
                 .exitCode,
             0);
    General::StoredHeader stored;
    QString error;
    QVERIFY2(General::readStoredHeader(path(QStringLiteral("plain.lmc")), &stored, &error),
             qPrintable(error));
    QCOMPARE(stored.phrase, QStringLiteral("Passwd7"));
    clsBlowfish cipher;
    const lockbox::CommandOutcome outcome = lockbox::runDecryption(
        cipher, {path(QStringLiteral("plain.lmc")), path(QStringLiteral("copy")), false, false},
        QStringLiteral("Passwd7"), nullptr);
    QVERIFY2(outcome.done, qPrintable(outcome.text));
    QCOMPARE(readFile(path(QStringLiteral("copy"))), pattern(70000));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
