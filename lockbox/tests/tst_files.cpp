/*
 * Tests for the lockbox file layer: the passphrase-and-key header written in front of a body, text
 * shifting and random keys, the cipher's streamed file operations, file wiping, and the encryption
 * and decryption commands that combine them. Every test function gets a fresh temporary directory
 * from init and builds its input files there with the helpers from testfiles.h. Several tests
 * compare the file operations with the in-memory buffer operations of clsBlowfish, for both the
 * bytes produced and the progress percentages reported. Others alter the destination before or
 * during a write and check that the directory tree is left exactly as expected.
 */
#include "lockbox/clsblowfish.h"
#include "lockbox/commands.h"
#include "lockbox/general.h"
#include "lockbox/tests/testfiles.h"
#include "platform/codepage.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Builds n bytes where byte i is (i * 31 + i / 251) mod 256, for example 0 at i = 0, 31 at i = 1
// and 102 at i = 251. The i * 31 term alone repeats every 256 bytes, but i / 251 grows by one or
// two over any 256 bytes, so data shifted by a multiple of 256 never matches the original.
QByteArray pattern(qint64 n)
{
    QByteArray data(n, '\0');
    for (qint64 i = 0; i < n; ++i)
        data[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return data;
}

// Returns the first argument of every recorded signal as an int, in emission order; used on
// Progress spies to compare percentage sequences.
QList<int> percents(const QSignalSpy& spy)
{
    QList<int> out;
    for (const QList<QVariant>& args : spy)
        out << args.at(0).toInt();
    return out;
}

// Limits the size of files this process may write, so that a write fails
// part of the way (also for root, who passes every permission check).
class FileSizeLimit
{
public:
    // Saves the current limit first so the destructor can restore it; only the soft limit is
    // lowered, the hard limit stays as saved.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // Without this, exceeding RLIMIT_FSIZE delivers SIGXFSZ, whose default action ends the
        // process; ignored, the write instead fails with EFBIG.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit before the handler, so no write between the two steps can raise the
    // signal with the default action back in place.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    // The limit in force before construction, put back unchanged on destruction.
    rlimit m_saved{};
    // The SIGXFSZ handler that was installed before construction, restored by the destructor.
    void (*m_oldHandler)(int) = nullptr;
};

} // namespace

// Each private slot is run by QtTest as a test function, and each one with a _data partner runs
// once per row that partner adds.
class TestFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void headerBytes_data();
    void headerBytes();
    void headerRefusesPhrases_data();
    void headerRefusesPhrases();
    void shiftText_data();
    void shiftText();
    void randomKeyCharacters();
    void storedHeaderDamaged_data();
    void storedHeaderDamaged();
    void overwriteRules_data();
    void overwriteRules();
    void emptySourceFails();
    void streamedFilesMatchBuffers_data();
    void streamedFilesMatchBuffers();
    void wrongKeyLeavesNoOutput();
    void failedWriteKeepsDestination_data();
    void failedWriteKeepsDestination();
    void wipeFile();
    void wipeRefuses_data();
    void wipeRefuses();
    void encryptThenDecryptTwice();
    void commandRefusals_data();
    void commandRefusals();
    void deleteOriginalOnlyAfterSuccess();
    void destinationKinds_data();
    void destinationKinds();
    void destinationSwappedWhileWriting_data();
    void destinationSwappedWhileWriting();

private:
    // Every file name used with path() lives in the current test's temporary directory.
    QString path(const QString& name) const { return m_dir->filePath(name); }
    // Replaced in init, so each test function starts in an empty directory and the previous one's
    // directory is removed with its QTemporaryDir.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// QtTest calls this before every test function and before every data row.
void TestFiles::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Each expected prefix is the two-digit phrase length followed by the phrase bytes as WriteHeader
// transforms them.
void TestFiles::headerBytes_data()
{
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<QByteArray>("expectedPrefix");
    QTest::newRow("seven characters") << QStringLiteral("Abc-xyz")
                                      << QByteArray("07"
                                                    "R"
                                                    "st"
                                                    ">"
                                                    "\x89\x8a\x8b");
    // An empty phrase is stored as just the length digits "00".
    QTest::newRow("empty") << QString() << QByteArray("00");
    QTest::newRow("ten characters") << QStringLiteral("0123456789")
                                    << QByteArray("10"
                                                  "ABCDEFGHIJ");
    // Checks the row name's claim: shifted values past 255 wrap around within one byte rather than
    // being refused.
    QTest::newRow("codes past 255 wrap") << QStringLiteral("\u00ff\u00ee")
                                         << QByteArray("02"
                                                       "\x10\xff");
}

// Writes a header in front of an existing body, checks the exact bytes, then reads the header back
// and checks the round trip.
void TestFiles::headerBytes()
{
    QFETCH(QString, phrase);
    QFETCH(QByteArray, expectedPrefix);
    // The header reserves 56 characters for the key; the size check guards the 58 used in the
    // length checks below.
    const QString key = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234");
    QCOMPARE(key.size(), 56);
    const QByteArray body = pattern(40);
    const QString file = path(QStringLiteral("body.lmc"));
    QVERIFY(writeFile(file, body));
    QString error;
    QVERIFY2(General::WriteHeader(file, phrase, key, &error), qPrintable(error));

    // The key is stored with every byte raised by General::HeaderShift, so the expected bytes
    // apply that shift here too.
    QByteArray shiftedKey = key.toLatin1();
    for (char& c : shiftedKey)
        c = static_cast<char>(c + General::HeaderShift);
    const QByteArray expected = expectedPrefix + shiftedKey + body;
    QCOMPARE(readFile(file), expected);
    // The header is 2 length digits, the phrase, then 56 key bytes; for "Abc-xyz" that is 2 + 7 +
    // 56 = 65 bytes, plus the 40-byte body gives 105.
    QCOMPARE(expected.size(), 58 + phrase.size() + body.size());
    General::StoredHeader stored;
    QVERIFY2(General::readStoredHeader(file, &stored, &error), qPrintable(error));
    QCOMPARE(stored.phrase, phrase);
    QCOMPARE(stored.key, key);
    // The body starts right after the header, so bodyOffset is the header length computed above.
    QCOMPARE(stored.bodyOffset, 58 + phrase.size());
}

// The length field has two digits, so 99 is the longest phrase it can hold; each character must
// also map to one byte of the code page.
void TestFiles::headerRefusesPhrases_data()
{
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("99 characters") << QString(99, QLatin1Char('p')) << true;
    QTest::newRow("100 characters") << QString(100, QLatin1Char('p')) << false;
    // The code page has a single byte for the euro sign, but none for the arrow, so the arrow row
    // must be refused.
    QTest::newRow("euro sign has a single byte") << QStringLiteral("\u20ac") << true;
    QTest::newRow("arrow has none") << QStringLiteral("a\u2192b") << false;
}

void TestFiles::headerRefusesPhrases()
{
    QFETCH(QString, phrase);
    QFETCH(bool, accepted);
    const QString file = path(QStringLiteral("body"));
    const QByteArray body = pattern(16);
    QVERIFY(writeFile(file, body));
    QString error;
    // A random 56-character key is enough here, since only the phrase decides acceptance.
    QCOMPARE(General::WriteHeader(file, phrase, General::RandomKey(56), &error), accepted);
    // A refused phrase must come with an error text and leave the body file byte for byte as it
    // was.
    if (!accepted) {
        QVERIFY(!error.isEmpty());
        QCOMPARE(readFile(file), body);
    }
}

// Direction 0 adds the amount to each character, -1 subtracts it.
void TestFiles::shiftText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("amount");
    QTest::addColumn<int>("direction");
    QTest::addColumn<QString>("expected");
    QTest::newRow("add") << QStringLiteral("abc") << 1 << 0 << QStringLiteral("bcd");
    QTest::newRow("subtract") << QStringLiteral("bcd") << 1 << -1 << QStringLiteral("abc");
    // 0x7f plus one lands in the code page's upper half, where the code page's character is the
    // euro sign rather than U+0080.
    QTest::newRow("into the code page's upper half")
        << QStringLiteral("\x7f") << 1 << 0 << QStringLiteral("\u20ac");
    QTest::newRow("empty") << QString() << 5 << 0 << QString();
}

void TestFiles::shiftText()
{
    QFETCH(QString, text);
    QFETCH(int, amount);
    QFETCH(int, direction);
    QFETCH(QString, expected);
    QCOMPARE(General::ShiftText(text, amount, direction), expected);
}

// Counts the character classes over 50 keys of 56 characters; any character outside a-z, A-Z and
// 1-9 fails the test, so zero is never drawn.
void TestFiles::randomKeyCharacters()
{
    int lower = 0;
    int upper = 0;
    int digits = 0;
    for (int i = 0; i < 50; ++i) {
        const QString key = General::RandomKey(56);
        QCOMPARE(key.size(), 56);
        for (const QChar c : key) {
            const char16_t u = c.unicode();
            // The ranges are compared against char16_t code units, so any character outside ASCII
            // also falls through to the failure branch.
            if (u >= 'a' && u <= 'z')
                ++lower;
            else if (u >= 'A' && u <= 'Z')
                ++upper;
            else if (u >= '1' && u <= '9')
                ++digits;
            else
                QFAIL(qPrintable(QStringLiteral("unexpected key character %1").arg(c)));
        }
    }
    // Each class is drawn a third of the time: 2800 draws keep each far above 700.
    QVERIFY(lower > 700 && upper > 700 && digits > 700);
    // Two fresh keys are expected to differ; with 56 random characters an equal pair is
    // practically impossible.
    QVERIFY(General::RandomKey(56) != General::RandomKey(56));
}

// Each row is content that readStoredHeader must refuse.
void TestFiles::storedHeaderDamaged_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("one digit") << QByteArray("0");
    // The first two bytes must be digits; the 80 filler bytes make sure the refusal is not only a
    // length check.
    QTest::newRow("no digits") << QByteArray("ab") + QByteArray(80, 'x');
    // The header claims a 5-character phrase and so needs 2 + 5 + 56 = 63 bytes, but the file has
    // only 7 + 55 = 62.
    QTest::newRow("shorter than its key") << QByteArray("05hello") + QByteArray(55, 'k');
}

// Damaged content must fail with an error text; a file that does not exist must fail too.
void TestFiles::storedHeaderDamaged()
{
    QFETCH(QByteArray, content);
    const QString file = path(QStringLiteral("damaged.lmc"));
    QVERIFY(writeFile(file, content));
    General::StoredHeader header;
    QString error;
    QVERIFY(!General::readStoredHeader(file, &header, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!General::readStoredHeader(path(QStringLiteral("missing")), &header, &error));
}

// Each combination runs against an existing destination of 5000 bytes, which is longer than any
// output, so an overwrite must also shorten it.
void TestFiles::overwriteRules_data()
{
    QTest::addColumn<bool>("decrypt");
    QTest::addColumn<bool>("overwrite");
    QTest::newRow("encrypt, keep existing") << false << false;
    QTest::newRow("encrypt, overwrite longer file") << false << true;
    QTest::newRow("decrypt, keep existing") << true << false;
    QTest::newRow("decrypt, overwrite longer file") << true << true;
}

// The file operations take and produce a bare body without a header, so decryption input is made
// with the buffer operation EncryptByte.
void TestFiles::overwriteRules()
{
    QFETCH(bool, decrypt);
    QFETCH(bool, overwrite);
    clsBlowfish cipher;
    const QString key = QStringLiteral("file key");
    const QByteArray plain = pattern(100);
    const QString source = path(QStringLiteral("source"));
    const QString destination = path(QStringLiteral("destination"));
    // For decryption the source is the encrypted body, for encryption the plain bytes.
    QByteArray sourceBytes = plain;
    if (decrypt)
        cipher.EncryptByte(sourceBytes, key);
    QVERIFY(writeFile(source, sourceBytes));
    // The old content and its mode are set so that both can be checked after the run.
    const QByteArray old(5000, 'o');
    QVERIFY(writeFile(destination, old));
    const QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    QVERIFY(QFile::setPermissions(destination, mode));

    const bool ok = decrypt ? cipher.DecryptFile(source, destination, overwrite, key)
                            : cipher.EncryptFile(source, destination, overwrite, key);
    // Without overwrite the call must fail, and with it succeed; the source is never modified
    // either way.
    QCOMPARE(ok, overwrite);
    QCOMPARE(readFile(source), sourceBytes);
    // The replacement keeps the mode of the file it replaces.
    const QFile::Permissions user = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    // The User flags describe what the running user may do rather than the file's own mode bits,
    // so they are masked out before comparing.
    QCOMPARE(QFile::permissions(destination) & ~user, mode);
    QByteArray written = readFile(destination);
    if (!overwrite) {
        QCOMPARE(written, old);
        return;
    }
    // Encrypted output has the length bodyLength gives for the plain size, and decrypting it in
    // memory must give back the plain bytes.
    if (!decrypt) {
        QCOMPARE(written.size(), clsBlowfish::bodyLength(plain.size()));
        QVERIFY(cipher.DecryptByte(written, key));
    }
    QCOMPARE(written, plain);
}

// An empty source is refused before any output is created.
void TestFiles::emptySourceFails()
{
    clsBlowfish cipher;
    const QString source = path(QStringLiteral("empty"));
    QVERIFY(writeFile(source, {}));
    QString error;
    // Overwrite is allowed here, so the refusal can only come from the empty source.
    QVERIFY(!cipher.EncryptFile(source, path(QStringLiteral("out")), true, QStringLiteral("k"),
                                &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFile::exists(path(QStringLiteral("out"))));
    // A source that does not exist is refused as well; this call passes no error string.
    QVERIFY(!cipher.EncryptFile(path(QStringLiteral("missing")), path(QStringLiteral("out")), true,
                                QStringLiteral("k")));
}

// The files are processed in pieces; across piece boundaries the bytes and
// the progress reports must be those of the whole-buffer operations.
void TestFiles::streamedFilesMatchBuffers_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("one byte") << qint64(1);
    // The middle rows sit just below and just above the 1 << 20 piece size, and the last one spans
    // three pieces.
    QTest::newRow("just under one piece") << qint64((1 << 20) - 12);
    QTest::newRow("one piece and a little") << qint64((1 << 20) + 5);
    QTest::newRow("three pieces") << qint64(3 * (1 << 20) - 3);
}

// Cross-checks both directions: the buffer operation decrypts what the file operation wrote, and
// the file operation decrypts what the buffer operation wrote.
void TestFiles::streamedFilesMatchBuffers()
{
    QFETCH(qint64, size);
    const QString key = QStringLiteral("stream");
    const QByteArray plain = pattern(size);
    const QString source = path(QStringLiteral("plain"));
    QVERIFY(writeFile(source, plain));

    clsBlowfish cipher;
    QSignalSpy fileSpy(&cipher, &clsBlowfish::Progress);
    QVERIFY(cipher.EncryptFile(source, path(QStringLiteral("body")), false, key));
    QByteArray body = readFile(path(QStringLiteral("body")));
    // The file body must have the length bodyLength gives for the plain size.
    QCOMPARE(body.size(), clsBlowfish::bodyLength(size));

    // A second cipher object keeps the buffer operations' Progress signals apart from those of the
    // file operations.
    clsBlowfish reference;
    QSignalSpy bufferSpy(&reference, &clsBlowfish::Progress);
    QByteArray viaBuffer = body;
    QVERIFY(reference.DecryptByte(viaBuffer, key));
    QCOMPARE(viaBuffer, plain);
    // The buffer decryption's reports are saved before the spy is cleared, for the comparison with
    // the file decryption at the end.
    const QList<int> decryptReports = percents(bufferSpy);
    bufferSpy.clear();
    QByteArray again = plain;
    reference.EncryptByte(again, key);
    // The file encryption must report the same percentages in the same order as the buffer
    // encryption of the same size.
    QCOMPARE(percents(fileSpy), percents(bufferSpy));

    fileSpy.clear();
    // The buffer-encrypted bytes are written out so the file decryption reads a body it did not
    // produce itself.
    QVERIFY(writeFile(path(QStringLiteral("buffer body")), again));
    QVERIFY(cipher.DecryptFile(path(QStringLiteral("buffer body")), path(QStringLiteral("back")),
                               false, key));
    QCOMPARE(readFile(path(QStringLiteral("back"))), plain);
    // fileSpy was cleared above, so only the file decryption's reports are compared here.
    QCOMPARE(percents(fileSpy), decryptReports);
}

// A wrong key must fail with SizeDescriptorError and leave no output and no temporary file.
void TestFiles::wrongKeyLeavesNoOutput()
{
    clsBlowfish cipher;
    QVERIFY(writeFile(path(QStringLiteral("plain")), pattern(300)));
    QVERIFY(cipher.EncryptFile(path(QStringLiteral("plain")), path(QStringLiteral("body")), false,
                               QStringLiteral("right")));
    QString error;
    QVERIFY(!cipher.DecryptFile(path(QStringLiteral("body")), path(QStringLiteral("out")), false,
                                QStringLiteral("wrong"), &error));
    QCOMPARE(error, clsBlowfish::SizeDescriptorError);
    QVERIFY(!QFile::exists(path(QStringLiteral("out"))));
    // Only "plain" and "body" may remain in the directory.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files).size(), 2);
}

void TestFiles::failedWriteKeepsDestination_data()
{
    QTest::addColumn<bool>("decrypt");
    QTest::newRow("encryption") << false;
    QTest::newRow("decryption") << true;
}

// The output is larger than the file size limit, so the write fails partway through, and the old
// destination must survive.
void TestFiles::failedWriteKeepsDestination()
{
    QFETCH(bool, decrypt);
    clsBlowfish cipher;
    const QString key = QStringLiteral("k");
    // 3 MiB of input against a 1 MiB limit makes sure the write hits the limit.
    QByteArray source = pattern(3 << 20);
    if (decrypt)
        cipher.EncryptByte(source, key);
    QVERIFY(writeFile(path(QStringLiteral("source")), source));
    const QByteArray old("the old destination");
    QVERIFY(writeFile(path(QStringLiteral("destination")), old));
    QString error;
    bool ok = true;
    {
        // The limit is lifted when the block ends, before the test reads or writes anything else.
        FileSizeLimit limit(1 << 20);
        ok = decrypt ? cipher.DecryptFile(path(QStringLiteral("source")),
                                          path(QStringLiteral("destination")), true, key, &error)
                     : cipher.EncryptFile(path(QStringLiteral("source")),
                                          path(QStringLiteral("destination")), true, key, &error);
    }
    QVERIFY(!ok);
    // The error names the destination and the system message for EFBIG, the error that writes past
    // RLIMIT_FSIZE return once SIGXFSZ is ignored.
    QVERIFY2(error.contains(QStringLiteral("cannot write \"%1\": %2")
                                .arg(path(QStringLiteral("destination")), qt_error_string(EFBIG))),
             qPrintable(error));
    // The destination still holds its old bytes, so the output was not written into it directly.
    QCOMPARE(readFile(path(QStringLiteral("destination"))), old);
    // No half-written temporary file stays behind.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// The handle below is opened before the wipe, so it still reaches the file's data after its name
// is removed.
void TestFiles::wipeFile()
{
    const QString file = path(QStringLiteral("secret"));
    QVERIFY(writeFile(file, pattern(200000)));
    // Another open handle sees the zeros that were written over the content.
    QFile reader(file);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QString error;
    QVERIFY2(General::WipeFile(file, &error), qPrintable(error));
    QVERIFY(!QFile::exists(file));
    // Reading the whole length through that handle shows the content was overwritten in place with
    // zeros, not just unlinked.
    QCOMPARE(reader.readAll(), QByteArray(200000, '\0'));
}

void TestFiles::wipeRefuses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link") << QStringLiteral("symlink");
    QTest::newRow("hard link") << QStringLiteral("hardlink");
    QTest::newRow("folder") << QStringLiteral("folder");
    QTest::newRow("missing") << QStringLiteral("missing");
}

// Creates "victim" as the row's kind pointing at or beside "target"; for "missing" nothing is
// created.
void TestFiles::wipeRefuses()
{
    QFETCH(QString, kind);
    const QString target = path(QStringLiteral("target"));
    const QByteArray content = pattern(1000);
    QVERIFY(writeFile(target, content));
    // A hard link gives the same data a second name, which is what the hardlink row puts under
    // this name.
    const QString victim = path(QStringLiteral("victim"));
    if (kind == QLatin1String("symlink"))
        QVERIFY(QFile::link(target, victim));
    else if (kind == QLatin1String("hardlink"))
        QCOMPARE(
            ::link(QFile::encodeName(target).constData(), QFile::encodeName(victim).constData()),
            0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("victim")));
    // Every kind must be refused with an error, without touching the target's content.
    QString error;
    QVERIFY(!General::WipeFile(victim, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(readFile(target), content);
    // The victim entry must still exist unless it never did; isSymLink also counts a link entry
    // whose existence check follows the link.
    QCOMPARE(QFileInfo::exists(victim) || QFileInfo(victim).isSymLink(),
             kind != QLatin1String("missing"));
}

// FileCommand's third field is the overwrite flag and its fourth asks for the original to be
// deleted, as the other tests use them.
void TestFiles::encryptThenDecryptTwice()
{
    const QByteArray plain = pattern(5000);
    QVERIFY(writeFile(path(QStringLiteral("report.txt")), plain));
    clsBlowfish cipher;
    QString key;
    // runEncryption creates the 56-character key itself and returns it through the last argument.
    const lockbox::CommandOutcome encrypted = lockbox::runEncryption(
        cipher,
        {path(QStringLiteral("report.txt")), path(QStringLiteral("report.txt.lmc")), false, false},
        QStringLiteral("Passwd7"), &key);
    QVERIFY2(encrypted.done, qPrintable(encrypted.text));
    QCOMPARE(encrypted.text, QStringLiteral("Encryption done."));
    QCOMPARE(encrypted.title, QStringLiteral("Status..."));
    QCOMPARE(key.size(), 56);
    const QByteArray lmc = readFile(path(QStringLiteral("report.txt.lmc")));
    // The .lmc file is the header for the 7-character phrase, 2 + 7 + 56 = 65 bytes, followed by
    // the encrypted body.
    QCOMPARE(lmc.size(), 65 + clsBlowfish::bodyLength(plain.size()));
    // The header begins with the phrase length "07".
    QVERIFY(lmc.startsWith("07"));
    QCOMPARE(readFile(path(QStringLiteral("report.txt"))), plain);

    // Decrypts twice with fresh cipher objects and overwrite set, so the second round replaces
    // copy.txt; the .lmc file must stay unchanged each time.
    for (int round = 0; round < 2; ++round) {
        clsBlowfish fresh;
        QString storedKey;
        const lockbox::CommandOutcome decrypted = lockbox::runDecryption(
            fresh,
            {path(QStringLiteral("report.txt.lmc")), path(QStringLiteral("copy.txt")), true, false},
            QStringLiteral("Passwd7"), &storedKey);
        QVERIFY2(decrypted.done, qPrintable(decrypted.text));
        QCOMPARE(decrypted.text, QStringLiteral("Decryption done."));
        QCOMPARE(storedKey, key);
        QCOMPARE(readFile(path(QStringLiteral("copy.txt"))), plain);
        // Decryption must not alter the encrypted file.
        QCOMPARE(readFile(path(QStringLiteral("report.txt.lmc"))), lmc);
    }
}

// Each row names a refusal and a fragment its message must contain; the paths are relative to the
// temporary directory, which the test makes current.
void TestFiles::commandRefusals_data()
{
    QTest::addColumn<bool>("decrypt");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<QString>("expected");
    const QString plain = QStringLiteral("plain.txt");
    const QString lmc = QStringLiteral("plain.lmc");
    QTest::newRow("empty source box")
        << false << QString() << lmc << QStringLiteral("p") << QStringLiteral("Choose the file");
    QTest::newRow("missing source") << false << QStringLiteral("nothing") << lmc
                                    << QStringLiteral("p") << QStringLiteral("cannot be opened");
    QTest::newRow("same path") << false << plain << plain << QStringLiteral("p")
                               << QStringLiteral("same file");
    // The path goes through "sub" and back, so it names plain.txt without being the same string.
    QTest::newRow("same file by another path")
        << false << plain << QStringLiteral("./sub/../plain.txt") << QStringLiteral("p")
        << QStringLiteral("same file");
    QTest::newRow("same file by a link") << false << QStringLiteral("link.txt") << plain
                                         << QStringLiteral("p") << QStringLiteral("same file");
    QTest::newRow("passphrase too long")
        << false << plain << QStringLiteral("new.lmc") << QString(100, QLatin1Char('x'))
        << QStringLiteral("too long");
    QTest::newRow("passphrase outside the code page")
        << false << plain << QStringLiteral("new.lmc") << QStringLiteral("\u4e2d")
        << QStringLiteral("cannot store");
    QTest::newRow("existing destination kept")
        << false << plain << lmc << QStringLiteral("p") << QStringLiteral("Encryption failed");
    // The phrase check distinguishes case: plain.lmc was made with "password".
    QTest::newRow("phrase differs in case")
        << true << lmc << QStringLiteral("new.txt") << QStringLiteral("PASSWORD")
        << QStringLiteral("Incorrect phrase.");
    // short.lmc claims a 9-character phrase but holds only 6 characters and no key.
    QTest::newRow("too short for its header")
        << true << QStringLiteral("short.lmc") << QStringLiteral("new.txt")
        << QStringLiteral("password") << QStringLiteral("too short");
    QTest::newRow("existing decryption destination")
        << true << lmc << plain << QStringLiteral("password")
        << QStringLiteral("Decryption failed");
}

// Builds the same fixture for every row, runs the refused command and checks that the files are
// exactly as before.
void TestFiles::commandRefusals()
{
    QFETCH(bool, decrypt);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, phrase);
    QFETCH(QString, expected);
    // Relative paths in the rows resolve against the temporary directory from here on.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    QVERIFY(QDir().mkdir(QStringLiteral("sub")));
    QVERIFY(writeFile(QStringLiteral("plain.txt"), pattern(64)));
    QVERIFY(QFile::link(QStringLiteral("plain.txt"), QStringLiteral("link.txt")));
    // The length digits say 9 while only "secret" follows, so the header cannot be complete.
    QVERIFY(writeFile(QStringLiteral("short.lmc"), QByteArray("09secret")));
    clsBlowfish cipher;
    // plain.lmc is made with the phrase "password" for the decryption rows and the
    // existing-destination rows.
    QVERIFY(lockbox::runEncryption(
                cipher, {QStringLiteral("plain.txt"), QStringLiteral("plain.lmc"), false, false},
                QStringLiteral("password"), nullptr)
                .done);
    const QStringList before = QDir().entryList(QDir::Files | QDir::Hidden);
    const QByteArray lmcBefore = readFile(QStringLiteral("plain.lmc"));

    // No overwrite, but deletion of the original is asked for, so the checks below also show that
    // a refused command deletes nothing.
    const lockbox::FileCommand command{source, destination, false, true};
    const lockbox::CommandOutcome outcome =
        decrypt ? lockbox::runDecryption(cipher, command, phrase, nullptr)
                : lockbox::runEncryption(cipher, command, phrase, nullptr);
    QVERIFY(!outcome.done);
    QVERIFY2(outcome.text.contains(expected), qPrintable(outcome.text));
    QCOMPARE(outcome.title, QStringLiteral("Brevin File Encryption Utility"));
    // The listing includes hidden entries, so a leftover temporary file would also change it.
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), before);
    QCOMPARE(readFile(QStringLiteral("plain.txt")), pattern(64));
    QCOMPARE(readFile(QStringLiteral("plain.lmc")), lmcBefore);
}

// Deletion of the source happens only after a command succeeds, and a source that cannot be wiped
// is reported without undoing the result.
void TestFiles::deleteOriginalOnlyAfterSuccess()
{
    QVERIFY(writeFile(path(QStringLiteral("a.txt")), pattern(777)));
    clsBlowfish cipher;
    // With the fourth field set, a successful encryption wipes a.txt and reports no warning.
    lockbox::CommandOutcome outcome = lockbox::runEncryption(
        cipher, {path(QStringLiteral("a.txt")), path(QStringLiteral("a.lmc")), false, true},
        QStringLiteral("phrase"), nullptr);
    QVERIFY(outcome.done);
    QVERIFY(outcome.warning.isEmpty());
    // The source is gone, so the decryption below restores a.txt from a.lmc alone.
    QVERIFY(!QFile::exists(path(QStringLiteral("a.txt"))));

    outcome = lockbox::runDecryption(
        cipher, {path(QStringLiteral("a.lmc")), path(QStringLiteral("a.txt")), false, true},
        QStringLiteral("phrase"), nullptr);
    QVERIFY(outcome.done);
    QVERIFY(!QFile::exists(path(QStringLiteral("a.lmc"))));
    QCOMPARE(readFile(path(QStringLiteral("a.txt"))), pattern(777));

    // A source that cannot be wiped is reported, the result stays.
    QVERIFY(QFile::link(path(QStringLiteral("a.txt")), path(QStringLiteral("link.txt"))));
    // WipeFile refuses symbolic links, so the command succeeds but warns that link.txt was not
    // deleted, and a.txt behind it stays intact.
    outcome = lockbox::runEncryption(
        cipher, {path(QStringLiteral("link.txt")), path(QStringLiteral("b.lmc")), false, true},
        QStringLiteral("phrase"), nullptr);
    QVERIFY(outcome.done);
    QVERIFY(outcome.warning.contains(QStringLiteral("not deleted")));
    QVERIFY(QFile::exists(path(QStringLiteral("b.lmc"))));
    QCOMPARE(readFile(path(QStringLiteral("a.txt"))), pattern(777));
}

// The rows come from testfiles.h and fill the columns decrypt, kind, overwrite, done and reason
// fetched below.
void TestFiles::destinationKinds_data()
{
    destinationKindRows();
}

// Runs each destination kind both through the commands and through the cipher's file operations
// alone.
void TestFiles::destinationKinds()
{
    QFETCH(bool, decrypt);
    QFETCH(QString, kind);
    QFETCH(bool, overwrite);
    QFETCH(bool, done);
    QFETCH(QString, reason);
    const QString phrase = QStringLiteral("kinds");
    const QString key = QStringLiteral("body key");
    const QByteArray plain = pattern(5000);
    // Once through the commands, which look before the passphrase is asked
    // for, and once through the cipher's file operations alone, which must
    // refuse by themselves: the destination can change after that look.
    for (const bool viaCommands : {true, false}) {
        // Each pass works in its own folder, so the second pass does not see the files of the
        // first.
        const QString base =
            path(viaCommands ? QStringLiteral("commands") : QStringLiteral("cipher"));
        const QString work = base + QStringLiteral("/work");
        QVERIFY(QDir().mkpath(work));
        QVERIFY(writeFile(work + QStringLiteral("/plain.txt"), plain));
        clsBlowfish cipher;
        QString source = work + QStringLiteral("/plain.txt");
        if (decrypt) {
            source = work + QStringLiteral("/plain.lmc");
            // The commands read and write .lmc files with a header made from the phrase, while the
            // cipher operations use a bare body and the key, so each pass makes its decryption
            // input its own way.
            QVERIFY(
                viaCommands
                    ? lockbox::runEncryption(
                          cipher, {work + QStringLiteral("/plain.txt"), source, false, false},
                          phrase, nullptr)
                          .done
                    : cipher.EncryptFile(work + QStringLiteral("/plain.txt"), source, false, key));
        }
        const QString destination = work + QStringLiteral("/out");
        // makeDestination puts the row's kind at "out", using "outside" for anything it points to.
        QVERIFY(makeDestination(kind, destination, base + QStringLiteral("/outside")));
        // The tree is taken after the destination is set up, so a refusal must leave everything,
        // including "outside", as it is here.
        const QStringList before = treeOf(base);

        bool ok = false;
        QString text;
        // No deletion of the original is requested, so a success changes only the destination.
        const lockbox::FileCommand command{source, destination, overwrite, false};
        if (viaCommands) {
            const lockbox::CommandOutcome outcome =
                decrypt ? lockbox::runDecryption(cipher, command, phrase, nullptr)
                        : lockbox::runEncryption(cipher, command, phrase, nullptr);
            ok = outcome.done;
            text = outcome.text;
        } else {
            ok = decrypt ? cipher.DecryptFile(source, destination, overwrite, key, &text)
                         : cipher.EncryptFile(source, destination, overwrite, key, &text);
        }
        QVERIFY2(ok == done, qPrintable(text));
        const QStringList after = treeOf(base);
        if (!done) {
            // A refusal must name both the reason and the destination, and change nothing in the
            // tree.
            QVERIFY2(text.contains(reason) && text.contains(destination), qPrintable(text));
            QCOMPARE(after, before);
            continue;
        }
        // On success only the "work/out" entry may differ from the tree before.
        QCOMPARE(withoutEntry(after, QStringLiteral("work/out")),
                 withoutEntry(before, QStringLiteral("work/out")));
        // The result must be a regular file in place of what was there, not something written
        // through a link.
        QVERIFY(QFileInfo(destination).isFile() && !QFileInfo(destination).isSymLink());
        if (decrypt) {
            QCOMPARE(readFile(destination), plain);
            continue;
        }
        // "check" lies outside base, so it never shows in the trees; overwrite is set because the
        // first pass leaves it behind.
        const QString check = path(QStringLiteral("check"));
        QVERIFY(viaCommands ? lockbox::runDecryption(cipher, {destination, check, true, false},
                                                     phrase, nullptr)
                                  .done
                            : cipher.DecryptFile(destination, check, true, key));
        QCOMPARE(readFile(check), plain);
    }
}

// The destination changes after the commands have looked at it and while
// the output is being written: what is then found in its place decides,
// and nothing is written through a link that appears there.
void TestFiles::destinationSwappedWhileWriting_data()
{
    // The rows are listed once and added for both encryption and decryption, 16 rows in all.
    QTest::addColumn<bool>("decrypt");
    QTest::addColumn<QString>("appears");
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QString>("reason");
    // Folders are tried only with overwrite; "second name of the source" is a hard link to the
    // source appearing at the destination.
    const struct
    {
        const char* appears;
        bool overwrite;
        bool done;
        const char* reason;
    } rows[] = {
        {"dangling link", false, false, "is a symbolic link"},
        {"dangling link", true, false, "is a symbolic link"},
        {"link to a file", false, false, "is a symbolic link"},
        {"link to a file", true, false, "is a symbolic link"},
        {"folder", true, false, "is a folder"},
        {"regular file", false, false, "exists already"},
        {"regular file", true, true, ""},
        {"second name of the source", true, false, "source"},
    };
    // Row names read like "decrypt, folder, overwrite".
    for (const bool decrypt : {false, true}) {
        for (const auto& row : rows)
            QTest::addRow("%s, %s, %s", decrypt ? "decrypt" : "encrypt", row.appears,
                          row.overwrite ? "overwrite" : "keep")
                << decrypt << QString::fromLatin1(row.appears) << row.overwrite << row.done
                << QString::fromLatin1(row.reason);
    }
}

// The destination is missing when the operation starts; on the first Progress signal the row's
// kind appears there while the output is still being written.
void TestFiles::destinationSwappedWhileWriting()
{
    QFETCH(bool, decrypt);
    QFETCH(QString, appears);
    QFETCH(bool, overwrite);
    QFETCH(bool, done);
    QFETCH(QString, reason);
    const QString key = QStringLiteral("swap");
    const QString work = path(QStringLiteral("work"));
    const QString outside = path(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(work));
    // 200000 bytes make the operation emit Progress while writing; QVERIFY(swapped) below fails if
    // it never does.
    const QByteArray plain = pattern(200000);
    QByteArray sourceBytes = plain;
    clsBlowfish cipher;
    if (decrypt)
        cipher.EncryptByte(sourceBytes, key);
    const QString source = work + QStringLiteral("/source");
    QVERIFY(writeFile(source, sourceBytes));
    const QString destination = work + QStringLiteral("/out");
    // Starting from a missing destination means only the later swap decides the outcome.
    QVERIFY(makeDestination(QStringLiteral("missing"), destination, outside));

    QStringList expected;
    bool swapped = false;
    // The connection is direct, so the lambda runs inside the file operation; the swapped flag
    // makes it act on the first signal only.
    connect(&cipher, &clsBlowfish::Progress, this, [&] {
        if (swapped)
            return;
        swapped = true;
        if (appears == QLatin1String("second name of the source"))
            QCOMPARE(::link(QFile::encodeName(source).constData(),
                            QFile::encodeName(destination).constData()),
                     0);
        else
            QVERIFY(makeDestination(appears, destination, outside));
        // The tree right after the swap is the state a refusal must leave behind, apart from the
        // temporary output.
        expected = treeOf(m_dir->path());
    });
    QString error;
    const bool ok = decrypt ? cipher.DecryptFile(source, destination, overwrite, key, &error)
                            : cipher.EncryptFile(source, destination, overwrite, key, &error);
    // The swap must have happened, or the run would prove nothing about a changing destination.
    QVERIFY(swapped);
    QVERIFY2(ok == done, qPrintable(error));
    QCOMPARE(readFile(source), sourceBytes);
    // The temporary output may already exist when the destination changes;
    // it is gone afterwards either way.
    expected.removeIf(
        [](const QString& line) { return line.startsWith(QStringLiteral("work/.")); });
    // Comparing with the tree taken at the swap also shows that nothing was written into "outside"
    // through a link.
    const QStringList after = treeOf(m_dir->path());
    // A refusal must name the reason and the destination and leave the tree as it was at the swap.
    if (!done) {
        QVERIFY2(error.contains(reason) && error.contains(destination), qPrintable(error));
        QCOMPARE(after, expected);
        return;
    }
    // On success only "work/out" may differ, and for encryption its body must decrypt back to the
    // plain bytes.
    QCOMPARE(withoutEntry(after, QStringLiteral("work/out")),
             withoutEntry(expected, QStringLiteral("work/out")));
    QByteArray written = readFile(destination);
    if (!decrypt)
        QVERIFY(cipher.DecryptByte(written, key));
    QCOMPARE(written, plain);
}

// Generates main for the test object without a GUI application; the .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"
