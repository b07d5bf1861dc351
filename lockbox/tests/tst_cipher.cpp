/*
 * Unit tests of the clsBlowfish cipher and its framed byte format. The block-level cases check the
 * unkeyed tables against an external pi generator and known words, and check that decryption
 * undoes encryption. The key cases show that the scheduled state depends only on the key. The
 * framing cases encrypt with EncryptByte, then either decrypt with DecryptByte or skip the frame
 * check with rawDecrypt to look at the random first block, the length field and how a damaged byte
 * spreads. The rest cover Progress signals, hex conversion and string round trips.
 */
#include "lockbox/clsblowfish.h"
#include "lockbox/piwords.h"
#include "platform/codepage.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <cstring>

using Words = QList<quint32>;
Q_DECLARE_METATYPE(Words)

namespace {

// Collects the first argument of each Progress emission the spy recorded, in order of emission.
QList<int> percents(const QSignalSpy& spy)
{
    QList<int> out;
    for (const QList<QVariant>& args : spy)
        out << args.at(0).toInt();
    return out;
}

// Repeatable data: byte i is the low 8 bits of i*7+3, so i = 40 gives 283, stored as 27.
QByteArray sequence(int n)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    return data;
}

// CBC decryption without the frame check, so that damaged bodies can be
// compared block by block.
QByteArray rawDecrypt(const clsBlowfish& cipher, QByteArray body)
{
    auto* b = reinterpret_cast<unsigned char*>(body.data());
    // The chaining values start at zero, so block 0 comes out as its plain block decryption with
    // nothing folded in.
    quint32 lp = 0;
    quint32 rp = 0;
    // Only whole 8-byte blocks are decrypted; a trailing partial block stays as it was.
    for (qsizetype o = 0; o + 8 <= body.size(); o += 8) {
        const quint32 lc = clsBlowfish::GetWord(b, o);
        const quint32 rc = clsBlowfish::GetWord(b, o + 4);
        quint32 l = lc;
        quint32 r = rc;
        // The copies l and r are decrypted while lc and rc keep the cipher words for chaining into
        // the next block.
        cipher.DecryptBlock(l, r);
        // CBC step: each plain block is the decryption XORed with the previous cipher block. This
        // is why a flipped cipher byte also flips the same byte of the following plain block.
        clsBlowfish::PutWord(b, o, l ^ lp);
        clsBlowfish::PutWord(b, o + 4, r ^ rp);
        lp = lc;
        rp = rc;
    }
    return body;
}

} // namespace

class TestCipher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void piTableMatchesComputedConstants();
    void initialArrangement_data();
    void initialArrangement();
    void unkeyedZeroBlock();
    void decryptUndoesEncrypt_data();
    void decryptUndoesEncrypt();
    void keyStateDependsOnKeyAlone();
    void keysCompared_data();
    void keysCompared();
    void bodyLength_data();
    void bodyLength();
    void frameOfAbc();
    void twoEncryptionsDifferAndDecrypt();
    void wrongKeyFails();
    void malformedBodiesFail_data();
    void malformedBodiesFail();
    void flippedCipherByte_data();
    void flippedCipherByte();
    void flipOnSizeDescriptorFails();
    void progressSequence_data();
    void progressSequence();
    void progressOfLargeBuffer();
    void hexConversions_data();
    void hexConversions();
    void stringRoundTrip_data();
    void stringRoundTrip();
};

// Runs the generator program named by LOCKBOX_PIHEX, waiting up to 60 seconds, and compares each
// printed hex line with the same index of PiWords. The line count must equal PiWordCount, so a
// table that is too short or too long also fails.
void TestCipher::piTableMatchesComputedConstants()
{
    QProcess generator;
    generator.start(QStringLiteral(LOCKBOX_PIHEX), {});
    QVERIFY(generator.waitForFinished(60000));
    QCOMPARE(generator.exitCode(), 0);
    const QList<QByteArray> lines = generator.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), lockbox::PiWordCount);
    for (int i = 0; i < lockbox::PiWordCount; ++i) {
        bool ok = false;
        QCOMPARE(lines.at(i).toUInt(&ok, 16), lockbox::PiWords[i]);
        QVERIFY(ok);
    }
}

void TestCipher::initialArrangement_data()
{
    // Spot checks of the first three entries and the last entry of each of the four S-boxes, and
    // of both ends of the P-array, as held by a cipher that was never keyed.
    QTest::addColumn<int>("box");
    QTest::addColumn<int>("entry");
    QTest::addColumn<quint32>("word");
    QTest::newRow("box 0 entry 0") << 0 << 0 << 0xD1310BA6u;
    QTest::newRow("box 1 entry 0") << 1 << 0 << 0x98DFB5ACu;
    QTest::newRow("box 2 entry 0") << 2 << 0 << 0x2FFD72DBu;
    QTest::newRow("box 3 entry 0") << 3 << 0 << 0xD01ADFB7u;
    QTest::newRow("box 0 entry 1") << 0 << 1 << 0xB8E1AFEDu;
    QTest::newRow("box 1 entry 1") << 1 << 1 << 0x6A267E96u;
    QTest::newRow("box 2 entry 1") << 2 << 1 << 0xBA7C9045u;
    QTest::newRow("box 3 entry 1") << 3 << 1 << 0xF12C7F99u;
    QTest::newRow("box 0 entry 2") << 0 << 2 << 0x24A19947u;
    QTest::newRow("box 1 entry 2") << 1 << 2 << 0xB3916CF7u;
    QTest::newRow("box 2 entry 2") << 2 << 2 << 0x0801F2E2u;
    QTest::newRow("box 3 entry 2") << 3 << 2 << 0x858EFC16u;
    QTest::newRow("box 0 entry 255") << 0 << 255 << 0xB74E6132u;
    QTest::newRow("box 1 entry 255") << 1 << 255 << 0xCE77E25Bu;
    QTest::newRow("box 2 entry 255") << 2 << 255 << 0x578FDFE3u;
    QTest::newRow("box 3 entry 255") << 3 << 255 << 0x3AC372E6u;
    // A box of -1 selects the P-array instead of an S-box; initialArrangement reads it as
    // state().P[entry].
    QTest::newRow("P 0") << -1 << 0 << 0x243F6A88u;
    QTest::newRow("P 1") << -1 << 1 << 0x85A308D3u;
    QTest::newRow("P 17") << -1 << 17 << 0x8979FB1Bu;
}

void TestCipher::initialArrangement()
{
    QFETCH(int, box);
    QFETCH(int, entry);
    QFETCH(quint32, word);
    const clsBlowfish cipher;
    QCOMPARE(box < 0 ? cipher.state().P[entry] : cipher.state().S[box][entry], word);
}

// A cipher that was never keyed still encrypts with its initial tables. Fixing the result for one
// block makes any change to those tables or to the rounds show up.
void TestCipher::unkeyedZeroBlock()
{
    const clsBlowfish cipher;
    quint32 L = 0;
    quint32 R = 0;
    cipher.EncryptBlock(L, R);
    QCOMPARE(L, 0xF155B7CFu);
    QCOMPARE(R, 0xC1E56C7Bu);
}

void TestCipher::decryptUndoesEncrypt_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<quint32>("left");
    QTest::addColumn<quint32>("right");
    // A null key leaves the tables unkeyed. The 200-character key is longer than the key bytes
    // that count, as keysCompared shows.
    QTest::newRow("never keyed, zero block") << QString() << 0u << 0u;
    QTest::newRow("one character") << QStringLiteral("x") << 0xFFFFFFFFu << 0u;
    QTest::newRow("utility-style key")
        << QStringLiteral("aB3dE5fG7hJ9kLmNpQrStUvWxYz123456789abcdefghijkLMNOPQRS") << 0x01234567u
        << 0x89ABCDEFu;
    QTest::newRow("long key with high characters")
        << QString(200, QChar(0xE9)) << 0xDEADBEEFu << 0x0BADF00Du;
}

void TestCipher::decryptUndoesEncrypt()
{
    QFETCH(QString, key);
    QFETCH(quint32, left);
    QFETCH(quint32, right);
    clsBlowfish cipher;
    cipher.Key(key);
    quint32 L = left;
    quint32 R = right;
    cipher.EncryptBlock(L, R);
    // Rejects an encryption that leaves the block unchanged, which would let the round trip below
    // pass without doing anything.
    QVERIFY(L != left || R != right);
    cipher.DecryptBlock(L, R);
    QCOMPARE(L, left);
    QCOMPARE(R, right);
}

void TestCipher::keyStateDependsOnKeyAlone()
{
    clsBlowfish fresh;
    fresh.Key(QStringLiteral("alpha"));

    // This cipher goes through other keys first. Key must rebuild from the initial tables, not
    // from the current state, or it would not match the fresh one.
    clsBlowfish reused;
    reused.Key(QStringLiteral("alpha"));
    reused.Key(QStringLiteral("beta"));
    QVERIFY(!(reused.state() == fresh.state()));
    reused.Key(QStringLiteral("alpha"));
    QVERIFY(reused.state() == fresh.state());

    // Setting the same key again must not schedule it on top of itself.
    reused.Key(QStringLiteral("alpha"));
    QVERIFY(reused.state() == fresh.state());

    // An empty key returns to the initial tables.
    reused.Key(QString());
    QVERIFY(reused.state() == clsBlowfish().state());
}

void TestCipher::keysCompared_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("sameState");
    // 72 characters. The rows below expect only the first 72 key bytes to take part in the
    // schedule.
    const QString base72 = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR"
                                          "STUVWXYZ0123456789");
    QCOMPARE(base72.size(), 72);
    QTest::newRow("agree in the first 72 bytes")
        << base72 + QStringLiteral("tail one") << base72 + QStringLiteral("other tail") << true;
    QTest::newRow("exactly 72 and longer") << base72 << base72 + QStringLiteral("z") << true;
    // These keys differ only at index 71, the last byte that counts, so the states must differ.
    QTest::newRow("differ in the 72nd byte")
        << base72.left(71) + QStringLiteral("x") << base72.left(71) + QStringLiteral("y") << false;
    // A short key repeats to fill the words it is mixed into, so "a" and "aaaa" schedule the same
    // state, as do "abc" and "abcabcabc".
    QTest::newRow("one character repeats itself")
        << QStringLiteral("a") << QStringLiteral("aaaa") << true;
    QTest::newRow("key repeats to fill the words")
        << QStringLiteral("abc") << QStringLiteral("abcabcabc") << true;
    QTest::newRow("letter case matters")
        << QStringLiteral("Secret") << QStringLiteral("secret") << false;
}

void TestCipher::keysCompared()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, sameState);
    clsBlowfish a;
    a.Key(first);
    clsBlowfish b;
    b.Key(second);
    QCOMPARE(a.state() == b.state(), sameState);
}

void TestCipher::bodyLength_data()
{
    QTest::addColumn<int>("dataBytes");
    QTest::addColumn<int>("bodyBytes");
    // The body is an 8-byte random block plus the 4-byte length and the data, padded to whole
    // 8-byte blocks. So 4 bytes give 8 + 8 = 16, 5 bytes give 8 + 16 = 24 and 13 bytes give 8 + 24
    // = 32.
    for (int n = 0; n <= 4; ++n)
        QTest::addRow("%d bytes", n) << n << 16;
    for (int n = 5; n <= 12; ++n)
        QTest::addRow("%d bytes", n) << n << 24;
    QTest::newRow("13 bytes") << 13 << 32;
}

void TestCipher::bodyLength()
{
    QFETCH(int, dataBytes);
    QFETCH(int, bodyBytes);
    clsBlowfish cipher;
    const QByteArray data = sequence(dataBytes);
    QByteArray buffer = data;
    cipher.EncryptByte(buffer, QStringLiteral("key"));
    QCOMPARE(buffer.size(), bodyBytes);
    QString error;
    // Decryption passes an empty key argument, and the test expects it to keep the key "key" that
    // EncryptByte scheduled.
    QVERIFY(cipher.DecryptByte(buffer, QString(), &error));
    QCOMPARE(buffer, data);
}

void TestCipher::frameOfAbc()
{
    clsBlowfish cipher;
    QByteArray buffer("abc");
    cipher.EncryptByte(buffer, QStringLiteral("k3y"));
    QCOMPARE(buffer.size(), 16);
    // rawDecrypt skips the frame check, so the whole frame can be read: block 0 is the random
    // block and the length follows.
    const QByteArray frame = rawDecrypt(cipher, buffer);
    // Bytes 8 to 15 hold the length 3 as a 4-byte little-endian word, then "abc" and one zero byte
    // of padding.
    QCOMPARE(frame.mid(8), QByteArray("\x03\x00\x00\x00"
                                      "abc\x00",
                                      8));
    // The random numbers lie in 0 to 2^31 - 1: the top bit of byte 3 and 7 is clear.
    QCOMPARE(frame.at(3) & 0x80, 0);
    QCOMPARE(frame.at(7) & 0x80, 0);
}

void TestCipher::twoEncryptionsDifferAndDecrypt()
{
    clsBlowfish cipher;
    const QByteArray data = sequence(100);
    QByteArray first = data;
    QByteArray second = data;
    cipher.EncryptByte(first, QStringLiteral("same key"));
    cipher.EncryptByte(second, QStringLiteral("same key"));
    // The random first block makes two encryptions of the same data under the same key differ,
    // starting with their first block.
    QVERIFY(first != second);
    QVERIFY(first.left(8) != second.left(8));
    QVERIFY(cipher.DecryptByte(first, QString()));
    QVERIFY(cipher.DecryptByte(second, QString()));
    QCOMPARE(first, data);
    QCOMPARE(second, data);
}

void TestCipher::wrongKeyFails()
{
    clsBlowfish cipher;
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
        QByteArray buffer = sequence(30 + i);
        cipher.EncryptByte(buffer, QStringLiteral("right key %1").arg(i));
        QString error;
        // A wrong key turns the length field into noise. Each of the 20 tries must be rejected
        // with the size descriptor message and never accepted by chance.
        if (!cipher.DecryptByte(buffer, QStringLiteral("wrong key %1").arg(i), &error)) {
            QCOMPARE(error, QStringLiteral("Incorrect size descriptor in Blowfish decryption"));
            ++failures;
        }
    }
    QCOMPARE(failures, 20);
}

void TestCipher::malformedBodiesFail_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << 0;
    // 8 bytes hold a random block alone with no length field, and 17 is not a whole number of
    // blocks; an empty body has neither.
    QTest::newRow("one block") << 8;
    QTest::newRow("not whole blocks") << 17;
}

void TestCipher::malformedBodiesFail()
{
    QFETCH(int, length);
    clsBlowfish cipher;
    QByteArray buffer(length, 'x');
    QString error;
    QVERIFY(!cipher.DecryptByte(buffer, QStringLiteral("k"), &error));
    QVERIFY(!error.isEmpty());
}

void TestCipher::flippedCipherByte_data()
{
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("byte");
    QTest::addColumn<int>("mask");
    QTest::newRow("block 2, first byte") << 2 << 0 << 0x01;
    QTest::newRow("block 3, middle byte") << 3 << 4 << 0x5A;
    QTest::newRow("block 6, last byte") << 6 << 7 << 0x80;
    QTest::newRow("last block") << 8 << 3 << 0xFF;
}

void TestCipher::flippedCipherByte()
{
    QFETCH(int, block);
    QFETCH(int, byte);
    QFETCH(int, mask);
    clsBlowfish cipher;
    cipher.Key(QStringLiteral("flip"));
    // 60 bytes give 8 + 64 = 72 bytes, which is blocks 0 to 8. The key is set beforehand, and the
    // empty key argument keeps it.
    QByteArray body = sequence(60); // 72 bytes: 9 blocks
    cipher.EncryptByte(body, QString());
    QCOMPARE(body.size(), 72);
    const QByteArray clean = rawDecrypt(cipher, body);
    // Flips the masked bits of one cipher byte, then decrypts again without the frame check.
    body[block * 8 + byte] = static_cast<char>(body.at(block * 8 + byte) ^ mask);
    const QByteArray damaged = rawDecrypt(cipher, body);

    for (int k = 0; k < 9; ++k) {
        const QByteArray a = clean.mid(k * 8, 8);
        const QByteArray b = damaged.mid(k * 8, 8);
        // In CBC the damaged block decrypts to different bytes, the next block has exactly the
        // flipped bits at the same offset, and every other block is unchanged. Block 8 has no next
        // block.
        if (k == block) {
            QVERIFY2(a != b, "the damaged block decrypts unchanged");
        } else if (k == block + 1) {
            QByteArray expected = a;
            expected[byte] = static_cast<char>(expected.at(byte) ^ mask);
            QCOMPARE(b, expected);
        } else {
            QCOMPARE(b, a);
        }
    }
}

void TestCipher::flipOnSizeDescriptorFails()
{
    clsBlowfish cipher;
    QByteArray body = sequence(20);
    cipher.EncryptByte(body, QStringLiteral("k"));
    // Byte 3 of block 0 lands on the top byte of the length field.
    body[3] = static_cast<char>(body.at(3) ^ 0x40);
    QString error;
    // 20 bytes make a 32-byte body. A length with its top byte changed no longer fits that body,
    // so DecryptByte must fail with SizeDescriptorError.
    QVERIFY(!cipher.DecryptByte(body, QString(), &error));
    QCOMPARE(error, clsBlowfish::SizeDescriptorError);
}

void TestCipher::progressSequence_data()
{
    QTest::addColumn<int>("dataBytes");
    QTest::addColumn<QList<int>>("expected");
    // There is one value for each block index from 0 to the block count, computed as index * 100 /
    // blocks with integer division. A 24-byte body has 3 blocks, giving 0, 33, 66 and 100.
    QTest::newRow("16-byte body") << 3 << QList<int>{0, 50, 100};
    QTest::newRow("40-byte body") << 28 << QList<int>{0, 20, 40, 60, 80, 100};
    QTest::newRow("24-byte body") << 10 << QList<int>{0, 33, 66, 100};
}

void TestCipher::progressSequence()
{
    QFETCH(int, dataBytes);
    QFETCH(QList<int>, expected);
    clsBlowfish cipher;
    QSignalSpy spy(&cipher, &clsBlowfish::Progress);
    QByteArray buffer = sequence(dataBytes);
    cipher.EncryptByte(buffer, QStringLiteral("k"));
    QCOMPARE(percents(spy), expected);
    spy.clear();
    // Decryption must report the same sequence as the encryption of the same body.
    QVERIFY(cipher.DecryptByte(buffer, QStringLiteral("k")));
    QCOMPARE(percents(spy), expected);
}

void TestCipher::progressOfLargeBuffer()
{
    clsBlowfish cipher;
    QSignalSpy spy(&cipher, &clsBlowfish::Progress);
    QByteArray buffer = sequence(100000);
    cipher.EncryptByte(buffer, QStringLiteral("k"));
    const QList<int> seen = percents(spy);
    // 100000 bytes make far more than 100 blocks, yet each percent appears at most once. The
    // values rise strictly, so repeats are dropped, and 100 comes only at the end.
    QVERIFY(seen.size() <= 101);
    QCOMPARE(seen.first(), 0);
    QCOMPARE(seen.last(), 100);
    for (qsizetype i = 1; i < seen.size(); ++i)
        QVERIFY(seen.at(i) > seen.at(i - 1));
    QVERIFY(seen.at(seen.size() - 2) <= 99);
}

void TestCipher::hexConversions_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("hexIn");
    QTest::newRow("00 0A FF") << QByteArray("\x00\x0A\xFF", 3) << QStringLiteral("000AFF")
                              << QStringLiteral("000aff");
    QTest::newRow("empty") << QByteArray() << QString() << QString();
    // EncodeHex writes capital letters. DecodeHex also takes small letters and, on an odd length,
    // reads the last digit alone as one byte, so "ABC" gives AB and 0C.
    QTest::newRow("odd length reads the last digit alone")
        << QByteArray("\xAB\x0C", 2) << QStringLiteral("AB0C") << QStringLiteral("ABC");
}

void TestCipher::hexConversions()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, hex);
    QFETCH(QString, hexIn);
    // platform::fromSingleByte and toSingleByte carry the raw bytes into and out of the QString
    // form that these methods take.
    QCOMPARE(clsBlowfish::EncodeHex(platform::fromSingleByte(bytes)), hex);
    bool ok = false;
    QCOMPARE(platform::toSingleByte(clsBlowfish::DecodeHex(hexIn, &ok)), bytes);
    QVERIFY(ok);
    // A character that is not a hex digit clears ok.
    clsBlowfish::DecodeHex(QStringLiteral("0G"), &ok);
    QVERIFY(!ok);
}

void TestCipher::stringRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("inHex");
    const QString high = QStringLiteral("Pr\u00e9\u20ac \x81\x8d\x8f\x90\x9d end");
    QTest::newRow("empty, raw") << QString() << false;
    QTest::newRow("plain, hex") << QStringLiteral("attack at dawn") << true;
    QTest::newRow("every high byte, raw") << high << false;
    QTest::newRow("every high byte, hex") << high << true;
}

void TestCipher::stringRoundTrip()
{
    QFETCH(QString, text);
    QFETCH(bool, inHex);
    clsBlowfish cipher;
    const QString encrypted = cipher.EncryptString(text, QStringLiteral("pass"), inHex);
    // Without hex the encrypted string has one character per body byte; hex doubles that.
    const qsizetype bodyBytes = clsBlowfish::bodyLength(text.size());
    QCOMPARE(encrypted.size(), inHex ? 2 * bodyBytes : bodyBytes);
    // A separate instance decrypts, so the result cannot lean on state left over from
    // EncryptString.
    clsBlowfish other;
    const std::optional<QString> decrypted =
        other.DecryptString(encrypted, QStringLiteral("pass"), inHex);
    QVERIFY(decrypted.has_value());
    QCOMPARE(*decrypted, text);
}

QTEST_GUILESS_MAIN(TestCipher)
#include "tst_cipher.moc"
