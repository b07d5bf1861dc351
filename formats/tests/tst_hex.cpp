// Hexadecimal digits read and written, checked against Qt's own conversion
// over every byte value.

#include "formats/hex.h"

#include <QTest>

// Checks the hexadecimal helpers against QByteArray's own conversion over all 256 byte values:
// digit values and upper-case checks one character at a time, and hexText() and appendHexByte()
// writing bytes in the chosen HexCase. The macro registers HexCase so that QTest can carry it in a
// data column.
Q_DECLARE_METATYPE(formats::HexCase)

class TestHex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void digitsOfEveryByte();
    void textOfEveryByte_data();
    void textOfEveryByte();
};

void TestHex::digitsOfEveryByte()
{
    for (int b = 0; b < 256; ++b) {
        const char c = char(b);
        const QByteArray one(1, c);
        bool ok = false;
        const int expected = one.toInt(&ok, 16);
        // The sign bytes are excluded by hand, so a lone + or - never counts as a digit, whatever
        // toInt reports for it.
        QCOMPARE(formats::hexDigitValue(c), ok && b != '+' && b != '-' ? expected : -1);
        // A digit counts as upper case only if upper-casing leaves it unchanged, so 0-9 and A-F
        // pass and a-f do not.
        const bool upper = ok && b != '+' && b != '-' && QByteArray(1, c).toUpper() == one;
        QCOMPARE(formats::isUpperHexDigit(c), upper);
        // The byte sits between valid upper-case digits, so one bad character must spoil the whole
        // text.
        QCOMPARE(formats::isUpperHexText(QByteArray("0A") + c + "F"), upper);
    }
    QVERIFY(formats::isUpperHexText(""));
}

void TestHex::textOfEveryByte_data()
{
    QTest::addColumn<formats::HexCase>("letters");
    QTest::newRow("upper") << formats::HexCase::Upper;
    QTest::newRow("lower") << formats::HexCase::Lower;
}

void TestHex::textOfEveryByte()
{
    QFETCH(formats::HexCase, letters);
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes += char(b);
    QByteArray expected = bytes.toHex();
    if (letters == formats::HexCase::Upper)
        expected = expected.toUpper();
    QCOMPARE(formats::hexText(reinterpret_cast<const unsigned char*>(bytes.constData()),
                              bytes.size(), letters),
             expected);
    QByteArray appended("x");
    formats::appendHexByte(appended, 0xa5, letters);
    QCOMPARE(appended, letters == formats::HexCase::Upper ? QByteArray("xA5") : QByteArray("xa5"));
    // Each pair of digits must decode back to its source byte; for example, A5 gives 10*16+5 =
    // 165.
    for (qsizetype i = 0; i < expected.size(); i += 2)
        QCOMPARE(formats::hexDigitValue(expected[i]) * 16 + formats::hexDigitValue(expected[i + 1]),
                 int(static_cast<unsigned char>(bytes[i / 2])));
}

QTEST_GUILESS_MAIN(TestHex)
#include "tst_hex.moc"
