// The supervised child process on real children: /bin/sh scripts that end
// with a code, die by a signal, outlive a time limit, wait for the event loop
// or write on their standard error.

#include "platform/childprocess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <csignal>

using platform::ChildProcess;

namespace {

const QString Shell = QStringLiteral("/bin/sh");

void runScript(ChildProcess& child, const QString& script)
{
    child.start(Shell, {QStringLiteral("-c"), script});
}

} // namespace

class TestChildProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endings_data();
    void endings();
    void startFailure();
    void timeLimit();
    void stopTest();
    void eventLoopRunsWhileWaiting();
    void standardErrorIsTaken();
    void runningChildIsKilledWithItsOwner();
};

void TestChildProcess::endings_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("succeeded");
    QTest::addColumn<QByteArray>("endText");
    QTest::addColumn<QByteArray>("failureText");

    QTest::newRow("exit 0") << "echo said nothing wrong >&2; exit 0" << true << QByteArray()
                            << QByteArray();
    QTest::newRow("exit code, silent") << "exit 3" << false << QByteArray("sh ended with code 3")
                                       << QByteArray("sh ended with code 3");
    QTest::newRow("exit code, first line of standard error")
        << "printf 'no access\\nsecond line\\n' >&2; exit 2" << false
        << QByteArray("sh ended with code 2") << QByteArray("sh ended with code 2: no access");
    QTest::newRow("killed by a signal")
        << "echo dying >&2; kill -KILL $$" << false << QByteArray("sh crashed")
        << QByteArray("sh crashed: dying");
    QTest::newRow("signal after output without a line end")
        << "printf half >&2; kill -SEGV $$" << false << QByteArray("sh crashed")
        << QByteArray("sh crashed: half");
}

void TestChildProcess::endings()
{
    QFETCH(QString, script);
    QFETCH(bool, succeeded);
    QFETCH(QByteArray, endText);
    QFETCH(QByteArray, failureText);

    ChildProcess child;
    runScript(child, script);
    QCOMPARE(child.wait(), ChildProcess::Wait::Ended);
    QVERIFY(!child.running());
    QVERIFY(!child.startFailed());
    QCOMPARE(child.succeeded(), succeeded);
    QCOMPARE(child.failed(), !succeeded);
    QCOMPARE(child.endText("sh"), endText);
    QCOMPARE(child.failureText("sh"), failureText);
}

void TestChildProcess::startFailure()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("no-such-program"));
    ChildProcess child;
    child.start(missing);
    QVERIFY(!child.running());
    QCOMPARE(child.wait(), ChildProcess::Wait::Ended);
    QVERIFY(child.startFailed());
    QVERIFY(child.failed());
    QVERIFY(!child.succeeded());
    QVERIFY(!child.startError().isEmpty());
    const QByteArray expected = "Tool could not be started: " + child.startError().toLocal8Bit();
    QCOMPARE(child.endText("Tool"), expected);
    QCOMPARE(child.failureText("Tool"), expected);
}

void TestChildProcess::timeLimit()
{
    ChildProcess child;
    runScript(child, QStringLiteral("exec sleep 600"));
    QCOMPARE(child.wait({}, 50), ChildProcess::Wait::TimedOut);
    // The caller decides: the child is still there until it is killed.
    QVERIFY(child.running());
    QVERIFY(child.endText("sleep").isEmpty());
    child.kill();
    QVERIFY(!child.running());
    QCOMPARE(child.endText("sleep"), QByteArray("sleep crashed"));
}

void TestChildProcess::stopTest()
{
    ChildProcess child;
    runScript(child, QStringLiteral("exec sleep 600"));
    int asked = 0;
    QCOMPARE(child.wait([&asked] { return ++asked == 3; }), ChildProcess::Wait::Stopped);
    QCOMPARE(asked, 3);
    QVERIFY(child.running());
    child.kill();
    QVERIFY(!child.running());

    // A stop test that never says true does not end a wait for a child that
    // ends on its own.
    runScript(child, QStringLiteral("exit 0"));
    QCOMPARE(child.wait([] { return false; }), ChildProcess::Wait::Ended);
    QVERIFY(child.succeeded());
}

void TestChildProcess::eventLoopRunsWhileWaiting()
{
    // The child ends only once an event of this program has run, so the wait
    // can only end if it gave the event loop its turn.
    QTemporaryDir dir;
    const QString flag = dir.filePath(QStringLiteral("flag"));
    ChildProcess child;
    runScript(child, QStringLiteral("while [ ! -e '%1' ]; do sleep 0.01; done").arg(flag));
    QTimer::singleShot(0, [flag] { QFile(flag).open(QIODevice::WriteOnly); });
    QCOMPARE(child.wait(), ChildProcess::Wait::Ended);
    QVERIFY(child.succeeded());
}

void TestChildProcess::standardErrorIsTaken()
{
    ChildProcess child;
    runScript(child, QStringLiteral("echo out; printf 'a\\nb\\n' >&2"));
    QCOMPARE(child.wait(), ChildProcess::Wait::Ended);
    // Standard output is thrown away; standard error is kept until taken.
    QCOMPARE(child.takeStandardError(), QByteArray("a\nb\n"));
    QCOMPARE(child.takeStandardError(), QByteArray());
}

void TestChildProcess::runningChildIsKilledWithItsOwner()
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    qint64 pid = 0;
    {
        ChildProcess child;
        runScript(
            child,
            QStringLiteral("echo $$ > '%1.tmp'; mv '%1.tmp' '%1'; exec sleep 600").arg(pidFile));
        QCOMPARE(child.wait([&] { return QFile::exists(pidFile); }), ChildProcess::Wait::Stopped);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        pid = file.readAll().trimmed().toLongLong();
        QVERIFY(pid > 0);
    }
    // Killed and reaped: no such process is left.
    QCOMPARE(::kill(pid_t(pid), 0), -1);
    QCOMPARE(errno, ESRCH);
}

QTEST_GUILESS_MAIN(TestChildProcess)
#include "tst_childprocess.moc"
