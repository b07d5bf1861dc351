/*
 * End-to-end tests of the lockbox command-line program, started as a child process in a fresh
 * temporary folder for each test function. lockbox() feeds the passphrase on standard input, or
 * closes that input, and collects the exit code and output; passphraseOnTerminal hands the child a
 * pseudo-terminal instead. The cases expect exit 0 when done, 1 on failure, 2 on a usage error and
 * 3 when the result is kept but the original is not deleted. Folder trees compared before and
 * after show that a refused or failed write leaves nothing behind. SmallFileSystem, limitFileSize
 * and dropRoot bring about full disks, read-only mounts, size limits and missing permission.
 */
#include "lockbox/clsblowfish.h"
#include "lockbox/commands.h"
#include "lockbox/general.h"
#include "lockbox/tests/testfiles.h"
#include "testsupport/programs.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Test content: byte i is the low 8 bits of i*17+5. Each test's plain.txt holds 70000 bytes of it.
QByteArray pattern(int n)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<char>(i * 17 + 5);
    return data;
}

// Splits on single spaces only, with no quoting, so no argument built here can contain a space.
QStringList words(const char* text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

// exitCode stays -1 when the program did not start, did not end within 60 seconds or ended
// abnormally, so such a run fails every exit code comparison.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// A small tmpfs on a folder for one case. Mounting needs root; ok() is false
// where it is not permitted.
class SmallFileSystem
{
public:
    // Mounts a fresh tmpfs over folder, hiding whatever it held. size is the tmpfs option string,
    // such as "size=256k". A failed mount, for example without root, leaves ok() false.
    SmallFileSystem(const QString& folder, const char* size) : m_folder(QFile::encodeName(folder))
    {
        m_mounted =
            ::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, size) == 0;
    }
    ~SmallFileSystem()
    {
        // MNT_DETACH unmounts even while something still uses the mount, so the temporary folder
        // can be removed afterwards.
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool ok() const { return m_mounted; }
    // Remounts read-only in place, so files written before, such as the old destination, stay
    // there and stay readable.
    bool makeReadOnly()
    {
        return ::mount(nullptr, m_folder.constData(), nullptr,
                       MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }

private:
    QByteArray m_folder;
    bool m_mounted = false;
};

// Run in the child before the program starts. Only calls that are safe
// between fork and exec.
void limitFileSize()
{
    ::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB is well under the 1 MiB source, so the program's output passes the limit. With
    // SIGXFSZ ignored, the write fails with EFBIG instead of a signal ending the child.
    const rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        ::_exit(125);
}

// Root passes every permission check; the child gives that up for the
// account "nobody" so that a folder without write permission refuses it.
void dropRoot()
{
    if (::geteuid() != 0)
        return;
    // Supplementary groups and the group are dropped first, since after setuid the process may no
    // longer change them. Exit 125 shows up in the test as an unexpected exit code.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(125);
}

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
    void destinationKinds_data();
    void destinationKinds();
    void failuresSayWhy_data();
    void failuresSayWhy();
    void passphraseOnTerminal_data();
    void passphraseOnTerminal();

private:
    // Runs the program in the temporary folder, without any display, with
    // stdin as its standard input (closed at once when it is null);
    // inChild runs in the child process before the program starts.
    Run lockbox(const QStringList& arguments, const QByteArray* stdinData,
                const std::function<void()>& inChild = {});
    QString path(const QString& name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// QTest calls init before each test function, so every case starts in its own temporary folder
// that holds only plain.txt.
void TestCli::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(path(QStringLiteral("plain.txt")), pattern(70000)));
}

Run TestCli::lockbox(const QStringList& arguments, const QByteArray* stdinData,
                     const std::function<void()>& inChild)
{
    QProcess process;
    if (inChild)
        process.setChildProcessModifier(inChild);
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(m_dir->path());
    process.start(QStringLiteral(LOCKBOX_PROGRAM), arguments);
    Run run;
    // A program that never started leaves run at its defaults, with exit code -1.
    if (!process.waitForStarted())
        return run;
    if (stdinData)
        process.write(*stdinData);
    // Closing the write channel gives the program end of input right after the data, or at once
    // when stdinData is null.
    process.closeWriteChannel();
    // A timeout or crash also returns the default run; its output is not read.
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
    // A CR LF line at encryption must give the same passphrase as an LF line at decryption, so the
    // trailing CR is not part of it.
    QTest::newRow("CR LF and LF") << QByteArray("pass word\r\n") << QByteArray("pass word\n");
    // Only the first line is the passphrase. Without a line end the whole input is the passphrase,
    // and at decryption the "more" line is ignored.
    QTest::newRow("no line end") << QByteArray("pass word") << QByteArray("pass word\nmore\n");
    QTest::newRow("empty passphrase") << QByteArray("\n") << QByteArray("\n");
    // The é arrives as two UTF-8 bytes and must give the same key at both ends.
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
    // Without --delete-original the source stays as it was.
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
    // "Good" differs from the "good" used to make good.lmc only in letter case.
    QTest::newRow("wrong passphrase") << words("--decrypt good.lmc out.txt") << QByteArray("Good\n")
                                      << false << QStringLiteral("Incorrect phrase.");
    // With closeInput the program gets no input at all, not even an empty line.
    QTest::newRow("no passphrase at all") << words("--decrypt good.lmc out.txt") << QByteArray()
                                          << true << QStringLiteral("No passphrase");
    QTest::newRow("missing source") << words("--encrypt nothing.txt out.lmc") << QByteArray("p\n")
                                    << false << QStringLiteral("cannot be opened");
    QTest::newRow("not an encrypted file")
        << words("--decrypt plain.txt out.txt") << QByteArray("p\n") << false
        << QStringLiteral("not an encrypted file");
    // "./plain.txt" names the source by another path, and the program must still see that it is
    // the same file.
    QTest::newRow("same file") << words("--encrypt plain.txt ./plain.txt") << QByteArray("p\n")
                               << false << QStringLiteral("same file");
    // good.lmc exists and --overwrite is absent.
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
    // Every row needs good.lmc, encrypted with the passphrase "good".
    const QByteArray good("good\n");
    QCOMPARE(lockbox({QStringLiteral("--encrypt"), QStringLiteral("plain.txt"),
                      QStringLiteral("good.lmc")},
                     &good)
                 .exitCode,
             0);
    const QByteArray lmc = readFile(path(QStringLiteral("good.lmc")));

    const Run run = lockbox(arguments, closeInput ? nullptr : &input);
    // A failure exits 1, says why on stderr only, creates neither output name and leaves good.lmc
    // byte for byte as it was.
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
    // --passphrase=x is rejected like any unknown option, because the passphrase comes only from
    // input.
    QTest::newRow("passphrase as an argument is no option")
        << words("--encrypt plain.txt out --passphrase=x");
}

void TestCli::usage()
{
    QFETCH(QStringList, arguments);
    const QByteArray input("p\n");
    const Run run = lockbox(arguments, &input);
    // A usage error exits 2 with a single stderr line that starts with the program name and points
    // to --help, and creates nothing.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.startsWith(QStringLiteral("lockbox: ")), qPrintable(run.err));
    QVERIFY2(run.err.endsWith(QStringLiteral(" (see lockbox --help)\n")), qPrintable(run.err));
    QCOMPARE(run.err.count(QLatin1Char('\n')), 1);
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
    // Standard input is closed, so these options must answer without waiting for a passphrase.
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
    // An existing destination that --overwrite must replace.
    QVERIFY(writeFile(path(QStringLiteral("plain.lmc")), "old"));
    const QByteArray input("p\n");
    Run run = lockbox({QStringLiteral("--encrypt"), QStringLiteral("plain.txt"),
                       QStringLiteral("plain.lmc"), QStringLiteral("--overwrite"),
                       QStringLiteral("--delete-original")},
                      &input);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(!QFile::exists(path(QStringLiteral("plain.txt"))));
    // The destination now holds the encrypted output, not "old".
    QVERIFY(readFile(path(QStringLiteral("plain.lmc"))).startsWith("01"));

    // Options may come before the direction. Decrypting back to plain.txt also deletes the
    // encrypted original.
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
    // Exit 3 means the encryption succeeded and link.lmc is kept, but the source reached through a
    // symbolic link is not deleted.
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
    // Reads the program's output in process: General::readStoredHeader must find the phrase
    // "Passwd7", and runDecryption must turn the file back into the 70000-byte pattern.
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

void TestCli::destinationKinds_data()
{
    destinationKindRows();
}

void TestCli::destinationKinds()
{
    QFETCH(bool, decrypt);
    QFETCH(QString, kind);
    QFETCH(bool, overwrite);
    QFETCH(bool, done);
    QFETCH(QString, reason);
    const QByteArray input("kinds\n");
    QString source = QStringLiteral("plain.txt");
    // Decryption rows first need an encrypted source, made with the same passphrase.
    if (decrypt) {
        source = QStringLiteral("plain.lmc");
        QCOMPARE(lockbox({QStringLiteral("--encrypt"), QStringLiteral("plain.txt"), source}, &input)
                     .exitCode,
                 0);
    }
    // makeDestination also creates the outside folder with a target file and a folder, so links
    // lead inside the temporary tree and any change there shows in the tree comparison.
    QVERIFY(makeDestination(kind, path(QStringLiteral("out")), path(QStringLiteral("outside"))));
    // The whole temporary tree, with the inode and mode of every regular file, so a replaced or
    // rewritten file shows up as a difference.
    const QStringList before = treeOf(m_dir->path());

    QStringList arguments{decrypt ? QStringLiteral("--decrypt") : QStringLiteral("--encrypt"),
                          source, QStringLiteral("out")};
    if (overwrite)
        arguments << QStringLiteral("--overwrite");
    const Run run = lockbox(arguments, &input);
    const QStringList after = treeOf(m_dir->path());
    // A refusal exits 1, names the reason and the quoted destination, prints no "done" and changes
    // nothing anywhere in the tree, including what a link leads to.
    if (!done) {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(reason) && run.err.contains(QStringLiteral("\"out\"")),
                 qPrintable(run.err));
        QCOMPARE(run.out, QString());
        QCOMPARE(after, before);
        return;
    }
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out,
             decrypt ? QStringLiteral("Decryption done.\n") : QStringLiteral("Encryption done.\n"));
    // Success may change only "out"; any other difference would be a leftover temporary file or a
    // write somewhere else.
    QCOMPARE(withoutEntry(after, QStringLiteral("out")),
             withoutEntry(before, QStringLiteral("out")));
    if (decrypt) {
        QCOMPARE(readFile(path(QStringLiteral("out"))), pattern(70000));
        return;
    }
    // An encrypted "out" is checked by decrypting it back.
    QCOMPARE(lockbox({QStringLiteral("--decrypt"), QStringLiteral("out"), QStringLiteral("back")},
                     &input)
                 .exitCode,
             0);
    QCOMPARE(readFile(path(QStringLiteral("back"))), pattern(70000));
}

// A failed write names the destination and the system's reason, and leaves
// the old destination and no temporary file behind.
void TestCli::failuresSayWhy_data()
{
    QTest::addColumn<bool>("decrypt");
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("verb");
    const struct
    {
        const char* situation;
        int error;
        const char* verb;
    } rows[] = {
        {"disk full", ENOSPC, "write"},
        {"file too large", EFBIG, "write"},
        {"folder not writable", EACCES, "create"},
        {"read-only file system", EROFS, "create"},
        {"folder missing", ENOENT, "create"},
    };
    // ENOSPC comes from a 1 MiB source written into a 256k tmpfs, EFBIG from limitFileSize, EACCES
    // from a folder without write permission, EROFS from a tmpfs remounted read-only, and ENOENT
    // from a subfolder that does not exist. reason is the qt_error_string text for that errno,
    // which the program must quote.
    for (const bool decrypt : {false, true}) {
        for (const auto& row : rows)
            QTest::addRow("%s, %s", decrypt ? "decrypt" : "encrypt", row.situation)
                << decrypt << QString::fromLatin1(row.situation) << qt_error_string(row.error)
                << QString::fromLatin1(row.verb);
    }
}

void TestCli::failuresSayWhy()
{
    QFETCH(bool, decrypt);
    QFETCH(QString, situation);
    QFETCH(QString, reason);
    QFETCH(QString, verb);
    const QByteArray input("why\n");
    // 1 MiB, more than both the 256k tmpfs and the 64 KiB file size limit.
    QVERIFY(writeFile(path(QStringLiteral("big.txt")), QByteArray(1 << 20, 'b')));
    QString source = QStringLiteral("big.txt");
    if (decrypt) {
        source = QStringLiteral("big.lmc");
        QCOMPARE(lockbox({QStringLiteral("--encrypt"), QStringLiteral("big.txt"), source}, &input)
                     .exitCode,
                 0);
    }
    const QString folder = path(QStringLiteral("place"));
    QVERIFY(QDir().mkdir(folder));
    std::optional<SmallFileSystem> small;
    std::function<void()> inChild;
    if (situation == QLatin1String("disk full") ||
        situation == QLatin1String("read-only file system")) {
        // Mounted over the empty place folder before anything is written there, so the old
        // destination lands on the tmpfs.
        small.emplace(folder, "size=256k");
        if (!small->ok())
            QSKIP("mounting a tmpfs is not permitted here");
    }
    QString destination = QStringLiteral("place/out");
    // place/none is never made, so the destination's folder is missing; in the other rows an old
    // destination is written, which --overwrite would replace and a failure must leave.
    if (situation == QLatin1String("folder missing"))
        destination = QStringLiteral("place/none/out");
    else
        QVERIFY(writeFile(path(destination), "old destination"));
    if (situation == QLatin1String("read-only file system"))
        QVERIFY(small->makeReadOnly());
    if (situation == QLatin1String("file too large"))
        inChild = limitFileSize;
    // When the test does not run as root, dropRoot returns at once, and the owner then lacks write
    // permission on place anyway.
    if (situation == QLatin1String("folder not writable")) {
        inChild = dropRoot;
        // The child may have given up root: it must still reach the source.
        QVERIFY(QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ExeOwner | QFile::ReadOther |
                                                         QFile::ExeOther));
        // The child running as nobody must still get through the temporary folder and read the
        // source, while place has no write bit for anyone.
        QVERIFY(QFile::setPermissions(path(source), QFile::ReadOwner | QFile::ReadOther));
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner |
                                                  QFile::ReadOther | QFile::ExeOther));
    }
    const QStringList before = treeOf(folder);

    const Run run = lockbox({decrypt ? QStringLiteral("--decrypt") : QStringLiteral("--encrypt"),
                             source, destination, QStringLiteral("--overwrite")},
                            &input, inChild);
    // Restores write permission so that the temporary folder can be removed. This happens before
    // the checks, because a failing check returns at once.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(run.exitCode, 1);
    // For example: Encryption failed: cannot create "place/none/out": followed by the system's
    // reason and a full stop.
    const QString expected =
        QStringLiteral("%1 failed: cannot %2 \"%3\": %4.")
            .arg(decrypt ? QStringLiteral("Decryption") : QStringLiteral("Encryption"), verb,
                 destination, reason);
    QVERIFY2(run.err.contains(expected), qPrintable(run.err));
    // An errno lost along the way would appear as "Unknown error".
    QVERIFY2(!run.err.contains(QStringLiteral("Unknown error")), qPrintable(run.err));
    // place must hold the same entries as before: the old destination unchanged and no temporary
    // file.
    QCOMPARE(treeOf(folder), before);
}

void TestCli::passphraseOnTerminal_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArrayList>("typed"); // one line after each prompt
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // part of what the program said
    QTest::addColumn<QString>("written"); // empty: nothing may be
    QTest::newRow("encrypt, the same twice")
        << words("--encrypt plain.txt out.lmc") << QByteArrayList{"pass word", "pass word"} << 0
        << QStringLiteral("Encryption done.") << QStringLiteral("out.lmc");
    QTest::newRow("encrypt, two that differ")
        << words("--encrypt plain.txt out.lmc") << QByteArrayList{"pass word", "pass Word"} << 1
        << QStringLiteral("The passphrases differ: nothing was encrypted.") << QString();
    // An empty second entry counts as a different passphrase; it does not fall back to the first.
    QTest::newRow("encrypt, the second empty")
        << words("--encrypt plain.txt out.lmc") << QByteArrayList{"pass word", ""} << 1
        << QStringLiteral("The passphrases differ") << QString();
    QTest::newRow("decrypt asks once")
        << words("--decrypt good.lmc out.txt") << QByteArrayList{"pass word"} << 0
        << QStringLiteral("Decryption done.") << QStringLiteral("out.txt");
}

// On a terminal (a pseudo-terminal here) the passphrase to encrypt with is
// asked twice, and two that differ write nothing; a pipe is asked once, as
// the other cases show.
void TestCli::passphraseOnTerminal()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArrayList, typed);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QString, written);
    const QByteArray phrase = "pass word\n";
    // good.lmc for the decryption row, made through a pipe with the same passphrase that is later
    // typed on the terminal.
    QCOMPARE(lockbox(words("--encrypt plain.txt good.lmc"), &phrase).exitCode, 0);

    // O_NOCTTY keeps the new pseudo-terminal from becoming this process's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    const auto closeMaster = qScopeGuard([master] { ::close(master); });
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    // ptsname returns a static buffer, so the name is copied. terminal must outlive the child's
    // start, where terminalName is read.
    const QByteArray terminal = ::ptsname(master);
    const char* terminalName = terminal.constData();
    QProcess process;
    // In the child the terminal side replaces standard input, so the program sees a terminal
    // there, while stdout and stderr stay pipes that the test reads.
    process.setChildProcessModifier([terminalName] {
        const int fd = ::open(terminalName, O_RDWR | O_NOCTTY);
        if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0)
            ::_exit(125);
    });
    process.setProcessEnvironment(testsupport::environmentWithoutDisplay());
    process.setWorkingDirectory(m_dir->path());
    process.start(QStringLiteral(LOCKBOX_PROGRAM), arguments);
    QVERIFY(process.waitForStarted());
    QByteArray said;
    // The echo flag belongs to the terminal and is seen from both sides, so the master shows
    // whether the program has turned echo off.
    const auto echoOff = [master] {
        termios state{};
        return ::tcgetattr(master, &state) == 0 && !(state.c_lflag & ECHO);
    };
    for (qsizetype i = 0; i < typed.size(); ++i) {
        // The line goes in once its prompt is out and the echo is off: the
        // program drops what was typed before it hid the input.
        QTRY_VERIFY2((said += process.readAllStandardError()).count("Passphrase") > i && echoOff(),
                     said.constData());
        const QByteArray line = typed.at(i) + '\n';
        // The whole line must go into the master in one write.
        QCOMPARE(::write(master, line.constData(), size_t(line.size())), ssize_t(line.size()));
    }
    QVERIFY(process.waitForFinished(60000));
    said += process.readAllStandardError() + process.readAllStandardOutput();
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(said.contains(message.toLocal8Bit()), said.constData());
    // Exactly one prompt per typed line, and "Passphrase again: " only for the second entry of an
    // encryption.
    QCOMPARE(said.count("Passphrase"), typed.size());
    QCOMPARE(said.count("Passphrase again: "), typed.size() - 1);
    // written decides which output may exist. A mismatch of the two passphrases must leave neither
    // output.
    QCOMPARE(QFileInfo::exists(path(QStringLiteral("out.lmc"))), written == u"out.lmc");
    QCOMPARE(QFileInfo::exists(path(QStringLiteral("out.txt"))), written == u"out.txt");
    if (written == u"out.lmc") {
        // The file made on the terminal decrypts through a pipe with the same passphrase.
        QCOMPARE(lockbox(words("--decrypt out.lmc back.txt"), &phrase).exitCode, 0);
        QCOMPARE(readFile(path(QStringLiteral("back.txt"))), pattern(70000));
    }
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
