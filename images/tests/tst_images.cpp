// Checks the pictures the build leaves in the suite folder: the programs load
// them by name and lay transparent command labels over their button shapes,
// so a picture of the wrong size, format or layout breaks a window.

#include "layout/lockboxlayout.h"
#include "layout/scannerlayout.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QRect>
#include <QTest>
#include <QtEndian>

namespace {

QString picturePath(const QString& name)
{
    return qEnvironmentVariable("OVREL_SUITE_DIR") + QStringLiteral("/images/") + name;
}

double luma(QRgb pixel)
{
    return (0.299 * qRed(pixel) + 0.587 * qGreen(pixel) + 0.114 * qBlue(pixel)) / 255.0;
}

double meanLuma(const QImage& image, const QRect& area)
{
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            sum += luma(image.pixel(x, y));
    return sum / (area.width() * area.height());
}

double minLuma(const QImage& image, const QRect& area)
{
    double least = 1.0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            least = qMin(least, luma(image.pixel(x, y)));
    return least;
}

} // namespace

class TestImages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void picture_data();
    void picture();
    void bitmapHeader_data();
    void bitmapHeader();
    void commandShape_data();
    void commandShape();
    void iconIsTransparentAroundItsShape();
};

void TestImages::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("OVREL_SUITE_DIR"), "OVREL_SUITE_DIR is not set");
}

void TestImages::picture_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("size");

    // The windows draw their picture at the top left corner: one of their
    // own size fills them. The working windows share one that fits both.
    QTest::newRow("scanner main window")
        << "interface.bmp" << QByteArray("bmp") << layout::scanner::FMD5TestLayout.pixelSize();
    QTest::newRow("lockbox main window")
        << "bfencinterface.bmp" << QByteArray("bmp") << layout::lockbox::Form1Layout.pixelSize();
    QTest::newRow("encrypt and decrypt") << "encbg.bmp" << QByteArray("bmp")
                                         << layout::lockbox::frmEncryptLayout.pixelSize().boundedTo(
                                                layout::lockbox::frmDecryptLayout.pixelSize());
    QTest::newRow("passphrase dialog")
        << "phrasebg.bmp" << QByteArray("bmp") << layout::lockbox::frmPhraseLayout.pixelSize();
    QTest::newRow("suite icon") << "ovrel.png" << QByteArray("png") << QSize(64, 64);
}

void TestImages::picture()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, format);
    QFETCH(QSize, size);

    const QString path = picturePath(name);
    QVERIFY2(QFile::exists(path), qPrintable(path));
    // The content decides the format, not the file name.
    QImageReader reader(path, QByteArray());
    reader.setDecideFormatFromContent(true);
    QCOMPARE(reader.format(), format);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
}

// Plain uncompressed 24-bit bitmaps with the common 40-byte header are what
// every loader understands; Qt would also write other variants.
void TestImages::bitmapHeader_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("scanner main window") << "interface.bmp";
    QTest::newRow("lockbox main window") << "bfencinterface.bmp";
    QTest::newRow("encrypt and decrypt") << "encbg.bmp";
    QTest::newRow("passphrase dialog") << "phrasebg.bmp";
}

void TestImages::bitmapHeader()
{
    QFETCH(QString, name);
    QFile file(picturePath(name));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray header = file.read(54);
    QCOMPARE(header.size(), 54);
    const auto* bytes = reinterpret_cast<const uchar*>(header.constData());

    QCOMPARE(header.left(2), QByteArray("BM"));
    QCOMPARE(qFromLittleEndian<quint32>(bytes + 2), quint32(file.size()));
    QCOMPARE(qFromLittleEndian<quint32>(bytes + 14), quint32(40));
    QCOMPARE(qFromLittleEndian<quint16>(bytes + 28), quint16(24));
    QCOMPARE(qFromLittleEndian<quint32>(bytes + 30), quint32(0));
}

// Every command label is transparent and sits over a shape in the picture:
// the shape's outline must lie exactly on the label's edges, and where the
// window writes black text over it the face must stay bright.
void TestImages::commandShape_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<bool>("captioned");

    const char* scanner = "interface.bmp";
    for (const char* control : {"Command1", "Command2", "Command4", "Label5", "Label6", "Command3"})
        QTest::addRow("%s %s", scanner, control)
            << QString::fromLatin1(scanner) << layout::scanner::FMD5TestLayout.rect(control)
            << false;

    // The main window of the encryption utility has captionless labels, so
    // its picture carries the words.
    const char* lockbox = "bfencinterface.bmp";
    for (const char* control : {"Command1", "Command2", "Command3"})
        QTest::addRow("%s %s", lockbox, control)
            << QString::fromLatin1(lockbox) << layout::lockbox::Form1Layout.rect(control) << true;

    // One picture serves both working windows; each shape must hold the
    // encrypt window's label and the decrypt window's.
    const char* work = "encbg.bmp";
    const struct
    {
        const char* encrypt;
        const char* decrypt;
    } workCommands[] = {{"cmdEnBrowSrc", "cmdDeBrowSrc"},
                        {"cmdEnBrowDest", "cmdDeBrowDest"},
                        {"cmdEnEncrypt", "cmdDeDecrypt"},
                        {"cmdEnCancel", "cmdDeCancel"}};
    for (const auto& c : workCommands)
        QTest::addRow("%s %s/%s", work, c.encrypt, c.decrypt)
            << QString::fromLatin1(work)
            << layout::lockbox::frmEncryptLayout.rect(c.encrypt).united(
                   layout::lockbox::frmDecryptLayout.rect(c.decrypt))
            << false;

    const char* phrase = "phrasebg.bmp";
    for (const char* control : {"cmdOk", "cmdCancel"})
        QTest::addRow("%s %s", phrase, control)
            << QString::fromLatin1(phrase) << layout::lockbox::frmPhraseLayout.rect(control)
            << false;
}

void TestImages::commandShape()
{
    QFETCH(QString, name);
    QFETCH(QRect, area);
    QFETCH(bool, captioned);

    const QImage image(picturePath(name));
    QVERIFY(!image.isNull());
    QVERIFY(image.rect().contains(area));

    const QRect face = area.adjusted(2, 2, -2, -2);
    const double faceLuma = meanLuma(image, face);

    // Middle halves of the four edges: the rounded corners blend into the
    // background, the straight runs must be outline.
    const int w = area.width(), h = area.height();
    const QRect edges[] = {
        QRect(area.left() + w / 4, area.top(), w / 2, 1),
        QRect(area.left() + w / 4, area.bottom(), w / 2, 1),
        QRect(area.left(), area.top() + h / 4, 1, h / 2),
        QRect(area.right(), area.top() + h / 4, 1, h / 2),
    };
    for (const QRect& edge : edges) {
        const double edgeLuma = meanLuma(image, edge);
        QVERIFY2(edgeLuma < faceLuma - 0.15,
                 qPrintable(QStringLiteral("no outline at %1,%2 (edge %3, face %4)")
                                .arg(edge.x())
                                .arg(edge.y())
                                .arg(edgeLuma)
                                .arg(faceLuma)));
    }

    if (captioned) {
        QVERIFY2(minLuma(image, face) < 0.3, "the button carries no dark caption");
    } else {
        QVERIFY2(faceLuma > 0.75, qPrintable(QString::number(faceLuma)));
        QVERIFY2(minLuma(image, face) > 0.6, "dark spots on the face would hide black text");
    }
}

// The tray and the window frames show the icon on any colour; an opaque
// square would show as a box around the shield.
void TestImages::iconIsTransparentAroundItsShape()
{
    const QImage icon(picturePath(QStringLiteral("ovrel.png")));
    QVERIFY(!icon.isNull());
    QVERIFY(icon.hasAlphaChannel());
    for (const QPoint corner : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63)})
        QCOMPARE(qAlpha(icon.pixel(corner)), 0);
    QCOMPARE(qAlpha(icon.pixel(32, 32)), 255);
}

QTEST_GUILESS_MAIN(TestImages)
#include "tst_images.moc"
