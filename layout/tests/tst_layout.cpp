/*
 * Checks the twips-to-pixel conversion and the control tables of the scanner and lockbox windows.
 * Data rows feed single values and rectangles through pixels(). table() runs over five window
 * layouts: names are unique, a parent names a top-level frame in the same table, and each
 * rectangle fits inside its window or frame. lookup() checks rect() on chosen controls, including
 * frame-relative ones. The static_asserts run the constexpr find at compile time.
 */
#include "layout/lockboxlayout.h"
#include "layout/scannerlayout.h"

#include <QSet>
#include <QTest>

// A typo in a name that the windows look up must not compile away silently.
static_assert(layout::scanner::FMD5TestLayout.find("Frame1") != nullptr);
// find compares names exactly, so a different letter case finds nothing.
static_assert(layout::scanner::FMD5TestLayout.find("frame1") == nullptr);

// Lets a pointer to a layout be the type of a QTest data column.
Q_DECLARE_METATYPE(const layout::WindowLayout*)

namespace {

QString text(std::string_view view)
{
    // Uses the view's size because a string_view need not end in a null byte.
    return QString::fromLatin1(view.data(), qsizetype(view.size()));
}

} // namespace

class TestLayout : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pixels_data();
    void pixels();
    void rectangle_data();
    void rectangle();
    void table_data();
    void table();
    void lookup();
};

void TestLayout::pixels_data()
{
    QTest::addColumn<int>("twips");
    QTest::addColumn<int>("expected");
    QTest::newRow("zero") << 0 << 0;
    // 7 / 15 is about 0.47, which rounds to 0; 8 / 15 is about 0.53, which rounds to 1.
    QTest::newRow("just under half a pixel") << 7 << 0;
    QTest::newRow("just over half a pixel") << 8 << 1;
    QTest::newRow("one pixel") << 15 << 1;
    // 3710 / 15 is about 247.33, which gives 247; 2890 / 15 is about 192.67, which gives 193.
    QTest::newRow("rounds down") << 3710 << 247;
    QTest::newRow("rounds up") << 2890 << 193;
    QTest::newRow("window width") << 7425 << 495;
}

void TestLayout::pixels()
{
    QFETCH(int, twips);
    QFETCH(int, expected);
    QCOMPARE(layout::pixels(twips), expected);
}

void TestLayout::rectangle_data()
{
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QRect>("expected");
    // 120 / 15 = 8, 1200 / 15 = 80, 7215 / 15 = 481 and 255 / 15 = 17, all exact.
    QTest::newRow("whole pixels") << 120 << 1200 << 7215 << 255 << QRect(8, 80, 481, 17);
    // 130 / 15 is about 8.67 and gives 9, 1010 / 15 is about 67.33 and gives 67, 4455 / 15 = 297
    // and 285 / 15 = 19.
    QTest::newRow("fractions") << 130 << 1010 << 4455 << 285 << QRect(9, 67, 297, 19);
    // Rounding the right edge instead of the width would give a width of 1 here.
    QTest::newRow("width rounded on its own") << 8 << 8 << 8 << 8 << QRect(1, 1, 1, 1);
    // A zero size stays zero, so a self-sizing label keeps its zero width and height.
    QTest::newRow("self-sizing label") << 120 << 720 << 0 << 0 << QRect(8, 48, 0, 0);
}

void TestLayout::rectangle()
{
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QRect, expected);
    QCOMPARE(layout::pixels(layout::TwipsRect{left, top, width, height}), expected);
    // The size overload must agree with the width and height of the converted rectangle.
    QCOMPARE(layout::pixels(layout::TwipsSize{width, height}), expected.size());
}

void TestLayout::table_data()
{
    QTest::addColumn<const layout::WindowLayout*>("window");
    for (const layout::WindowLayout* window :
         {&layout::scanner::FMD5TestLayout, &layout::lockbox::Form1Layout,
          &layout::lockbox::frmEncryptLayout, &layout::lockbox::frmDecryptLayout,
          &layout::lockbox::frmPhraseLayout})
        QTest::newRow(text(window->name).toLatin1().constData()) << window;
}

// Every name once, every frame named in the same table, and every control
// inside its window or frame: a slip of a digit shows up here.
void TestLayout::table()
{
    QFETCH(const layout::WindowLayout*, window);
    QVERIFY(!window->controls.empty());
    QSet<QString> names;
    for (const layout::ControlPlace& place : window->controls) {
        const QString name = text(place.name);
        QVERIFY2(!names.contains(name), qPrintable(name));
        names.insert(name);

        layout::TwipsSize outer = window->size;
        if (!place.parent.empty()) {
            const layout::ControlPlace* frame = window->find(place.parent);
            QVERIFY2(frame, qPrintable(name));
            // The frame must itself sit in the window: a frame inside a frame is refused.
            QVERIFY2(frame->parent.empty(), qPrintable(name));
            outer = {frame->rect.width, frame->rect.height};
        }
        const layout::TwipsRect& r = place.rect;
        QVERIFY2(r.left >= 0 && r.top >= 0 && r.width >= 0 && r.height >= 0, qPrintable(name));
        // For MA_Del, 4680 + 1095 = 5775, which fits within Frame1's width of 5895.
        QVERIFY2(r.left + r.width <= outer.width, qPrintable(name));
        QVERIFY2(r.top + r.height <= outer.height, qPrintable(name));
        // find returns the first match, so the check fails if an earlier entry carries the same
        // name.
        QCOMPARE(window->find(place.name), &place);
    }
}

void TestLayout::lookup()
{
    // 7425 / 15 = 495 and 8160 / 15 = 544.
    QCOMPARE(layout::scanner::FMD5TestLayout.pixelSize(), QSize(495, 544));
    // Label5 sits at {6360, 4105, 975, 255}: 424, then 273.67 rounded to 274, then 65 and 17.
    QCOMPARE(layout::scanner::FMD5TestLayout.rect("Label5"), QRect(424, 274, 65, 17));
    // The frame's controls are placed relative to the frame.
    QCOMPARE(layout::scanner::FMD5TestLayout.rect("MA_Del"), QRect(312, 112, 73, 17));
    QCOMPARE(layout::scanner::FMD5TestLayout.find("MA_Del")->parent, std::string_view("Frame1"));
    // Same object name, different windows.
    QCOMPARE(layout::lockbox::frmDecryptLayout.rect("Label1"), QRect(8, 8, 0, 0));
    QCOMPARE(layout::lockbox::frmPhraseLayout.rect("Label1"), QRect(8, 8, 369, 17));
    // The lockbox main window has only Command1 to Command3.
    QVERIFY(!layout::lockbox::Form1Layout.find("Command4"));
}

QTEST_GUILESS_MAIN(TestLayout)
#include "tst_layout.moc"
