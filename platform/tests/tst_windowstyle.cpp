/*
 * Tests how a window style is handed to a child program and used there. startDetached with a style
 * lets the child see it in the environment variable named by WindowStyleVariable, while the
 * parent's own environment stays unset. takeWindowStyle reads that variable once and clears it,
 * and showWindow shows a widget minimized or normal. cleanup clears the variable after each test
 * so one row cannot affect the next.
 */
#include "platform/windowstyle.h"
#include "testsupport/testfiles.h"

#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

Q_DECLARE_METATYPE(platform::WindowStyle)

using platform::WindowStyle;

class TestWindowStyle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void childAloneIsTold_data();
    void childAloneIsTold();
    void takenOnce_data();
    void takenOnce();
    void shown_data();
    void shown();
};

void TestWindowStyle::cleanup()
{
    // QTest runs cleanup after every test function, so a variable set by takenOnce does not leak
    // into later rows.
    qunsetenv(platform::WindowStyleVariable);
}

void TestWindowStyle::childAloneIsTold_data()
{
    QTest::addColumn<WindowStyle>("style");
    QTest::addColumn<QByteArray>("seen"); // the variable and the argument count
    QTest::newRow("minimised and activated")
        << WindowStyle::MinimizedActive << QByteArray("minimized 0\n");
    // For Normal the child's variable is unset or empty, so the echo prints just a blank and the
    // argument count.
    QTest::newRow("normal") << WindowStyle::Normal << QByteArray(" 0\n");
}

void TestWindowStyle::childAloneIsTold()
{
    QFETCH(WindowStyle, style);
    QFETCH(QByteArray, seen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("Uplift"));
    const QString out = dir.filePath(QStringLiteral("seen.txt"));
    // The script writes to a temporary file and then renames it, so the polled file appears whole.
    // $# shows that the child received no arguments.
    QVERIFY(testsupport::writeScript(program, "echo \"$OVREL_WINDOW_STYLE $#\" > \"$0.tmp\" && "
                                              "mv \"$0.tmp\" \"" +
                                                  QFile::encodeName(out) + "\"\n"));
    QString error;
    QVERIFY2(platform::startDetached({program, {}}, style, &error), qPrintable(error));
    // The child runs detached, so the result is polled for up to 60 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(testsupport::readAll(out), seen, 60000);
    // The style reaches only the child; the parent's environment is left unset.
    QVERIFY(!qEnvironmentVariableIsSet(platform::WindowStyleVariable));
}

void TestWindowStyle::takenOnce_data()
{
    QTest::addColumn<QByteArray>("value"); // null: not set
    QTest::addColumn<WindowStyle>("style");
    QTest::newRow("minimized") << QByteArray("minimized") << WindowStyle::MinimizedActive;
    // An unset variable, an empty value and an unknown word all fall back to Normal.
    QTest::newRow("not set") << QByteArray() << WindowStyle::Normal;
    QTest::newRow("empty") << QByteArray("") << WindowStyle::Normal;
    QTest::newRow("unknown word") << QByteArray("hidden") << WindowStyle::Normal;
}

void TestWindowStyle::takenOnce()
{
    QFETCH(QByteArray, value);
    QFETCH(WindowStyle, style);
    if (!value.isNull())
        qputenv(platform::WindowStyleVariable, value);
    QCOMPARE(platform::takeWindowStyle(), style);
    // Gone, so a program started in turn does not inherit it.
    QVERIFY(!qEnvironmentVariableIsSet(platform::WindowStyleVariable));
    // A second call finds the variable gone and returns Normal.
    QCOMPARE(platform::takeWindowStyle(), WindowStyle::Normal);
}

void TestWindowStyle::shown_data()
{
    QTest::addColumn<WindowStyle>("style");
    QTest::addColumn<bool>("minimized");
    QTest::newRow("minimised and activated") << WindowStyle::MinimizedActive << true;
    QTest::newRow("normal") << WindowStyle::Normal << false;
}

void TestWindowStyle::shown()
{
    QFETCH(WindowStyle, style);
    QFETCH(bool, minimized);
    QWidget window;
    platform::showWindow(&window, style);
    QVERIFY(window.isVisible());
    QCOMPARE(bool(window.windowState() & Qt::WindowMinimized), minimized);
    // Queued events are handled here, and the state must still match afterwards.
    QCoreApplication::processEvents();
    QCOMPARE(bool(window.windowState() & Qt::WindowMinimized), minimized);
}

QTEST_MAIN(TestWindowStyle)
#include "tst_windowstyle.moc"
