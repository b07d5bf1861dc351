// The clock seam: a test clock moves now() and fires the interval timers by
// hand, in due order, while timers started without one run on real time.

#include "platform/clock.h"

#include <QSignalSpy>
#include <QTest>
#include <memory>

class TestClockSeam : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after each test function. The seam is cleared before the clock is
    // destroyed, and that also undoes a clock installed by hand, as in
    // nowFollowsTheInstalledClock.
    void cleanup();

    void nowFollowsTheInstalledClock();
    void firings_data();
    void firings();
    void timersDueTogetherFireInOrder();
    void timerStartedInASlotCountsFromItsDueTime();
    void slotMayStopOrDeleteTimers();
    void setIntervalCountsAgainFromNow();
    void destroyedClockLeavesItsTimersStopped();
    void withoutTestClockATimerRunsOnRealTime();

private:
    // Empty until install(). While set, this is the clock the global seam points at.
    std::unique_ptr<platform::TestClock> m_clock;

    void install()
    {
        m_clock = std::make_unique<platform::TestClock>();
        platform::setTestClock(m_clock.get());
    }
    // Milliseconds the test clock has moved since m_start. It dereferences m_clock, so only tests
    // that called install() may use it.
    qint64 elapsed() const { return m_clock->now().toMSecsSinceEpoch() - m_start; }
    // Read from a throwaway default clock. elapsed() starts at zero only if each
    // default-constructed TestClock begins at the same moment, and the last check of
    // timerStartedInASlotCountsFromItsDueTime depends on that.
    qint64 m_start = platform::TestClock().now().toMSecsSinceEpoch();
};

void TestClockSeam::cleanup()
{
    platform::setTestClock(nullptr);
    m_clock.reset();
}

void TestClockSeam::nowFollowsTheInstalledClock()
{
    const QDateTime start(QDate(2001, 2, 3), QTime(4, 5, 6));
    platform::TestClock clock(start);
    platform::setTestClock(&clock);
    QCOMPARE(platform::now(), start);
    // 90 seconds and 250 milliseconds; now() moves by exactly the amount advanced.
    clock.advance(90 * 1000 + 250);
    QCOMPARE(platform::now(), start.addMSecs(90 * 1000 + 250));

    platform::setTestClock(nullptr);
    // Back on the real clock: nowhere near the year 2001.
    QVERIFY(qAbs(platform::now().secsTo(QDateTime::currentDateTime())) < 3600);
}

void TestClockSeam::firings_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<int>("fired");

    QTest::newRow("just before the interval") << 100 << QList<int>{99} << 0;
    QTest::newRow("at the interval") << 100 << QList<int>{100} << 1;
    // Due at 100, 200 and 300 within the one step; the 50 left over fires nothing.
    QTest::newRow("several intervals in one step") << 100 << QList<int>{350} << 3;
    // The clock keeps the remainder between steps: 40, 80, 120 passes 100 once.
    QTest::newRow("small steps add up") << 100 << QList<int>{40, 40, 40} << 1;
    QTest::newRow("no time passes") << 100 << QList<int>{0} << 0;
    // With a zero interval, a 5 ms step fires once for each millisecond, at 1, 2, 3, 4 and 5.
    QTest::newRow("zero interval fires every millisecond") << 0 << QList<int>{5} << 5;
}

void TestClockSeam::firings()
{
    QFETCH(int, interval);
    QFETCH(QList<int>, steps);
    QFETCH(int, fired);

    install();
    platform::IntervalTimer timer;
    QSignalSpy spy(&timer, &platform::IntervalTimer::timeout);
    timer.start(interval);
    QVERIFY(timer.isActive());
    for (const int step : steps)
        m_clock->advance(step);
    QCOMPARE(spy.size(), fired);
    // The timer repeats, so firing leaves it active.
    QVERIFY(timer.isActive());
}

void TestClockSeam::timersDueTogetherFireInOrder()
{
    install();
    platform::IntervalTimer slow;
    platform::IntervalTimer fast;
    QString order;
    connect(&slow, &platform::IntervalTimer::timeout, this, [&] { order += QLatin1Char('S'); });
    connect(&fast, &platform::IntervalTimer::timeout, this, [&] { order += QLatin1Char('F'); });
    slow.start(100);
    fast.start(50);
    // Traced: F at 50, S then F at 100, F at 150, S then F at 200.
    m_clock->advance(200);
    // At 100 and 200 both are due: the one that has waited longest goes first.
    QCOMPARE(order, QStringLiteral("FSFFSF"));
}

// A slot that starts a timer sees now() at the firing's due time, so second counts from 100. It
// fires at 130, 160 and 190 (negated to tell the timers apart), then first fires at 200. Second's
// next due time, 220, lies past the step, and isActive() stops the slot restarting it at 200.
void TestClockSeam::timerStartedInASlotCountsFromItsDueTime()
{
    install();
    platform::IntervalTimer first;
    platform::IntervalTimer second;
    QList<qint64> seen;
    connect(&first, &platform::IntervalTimer::timeout, this, [&] {
        seen << elapsed();
        if (!second.isActive())
            second.start(30);
    });
    connect(&second, &platform::IntervalTimer::timeout, this, [&] { seen << -elapsed(); });
    first.start(100);
    m_clock->advance(200);
    QCOMPARE(seen, (QList<qint64>{100, -130, -160, -190, 200}));
    QCOMPARE(elapsed(), 200);
}

// Both timers are due at 10, and the counts need once's slot to run first. Victim is deleted
// there, so it must neither fire nor stay counted by activeTimers(). Once fires a single time
// although 1000 ms pass.
void TestClockSeam::slotMayStopOrDeleteTimers()
{
    install();
    platform::IntervalTimer once;
    auto* victim = new platform::IntervalTimer;
    int onceFired = 0;
    int victimFired = 0;
    connect(&once, &platform::IntervalTimer::timeout, this, [&] {
        ++onceFired;
        once.stop();
        delete victim;
    });
    connect(victim, &platform::IntervalTimer::timeout, this, [&] { ++victimFired; });
    once.start(10);
    victim->start(10);
    m_clock->advance(1000);
    QCOMPARE(onceFired, 1);
    QCOMPARE(victimFired, 0);
    QVERIFY(!once.isActive());
    QCOMPARE(m_clock->activeTimers(), 0);
}

void TestClockSeam::setIntervalCountsAgainFromNow()
{
    install();
    platform::IntervalTimer timer;
    QSignalSpy spy(&timer, &platform::IntervalTimer::timeout);
    timer.start(100);
    m_clock->advance(60);
    // Called at 60, this restarts the count, so the next firing is at 160, not 100: 159 fires
    // nothing and 160 fires once.
    timer.setInterval(100);
    m_clock->advance(99);
    QCOMPARE(spy.size(), 0);
    m_clock->advance(1);
    QCOMPARE(spy.size(), 1);

    // A stopped timer keeps its interval and fires no more.
    timer.stop();
    QVERIFY(!timer.isActive());
    m_clock->advance(1000);
    QCOMPARE(spy.size(), 1);
    QCOMPARE(timer.interval(), 100);
}

void TestClockSeam::destroyedClockLeavesItsTimersStopped()
{
    install();
    platform::IntervalTimer timer;
    timer.start(100);
    m_clock.reset();
    QVERIFY(!timer.isActive());
    // The clock uninstalled itself: now() is real time again.
    QVERIFY(qAbs(platform::now().secsTo(QDateTime::currentDateTime())) < 3600);
}

// No clock is installed, so the timer runs on the event loop in real time. QTRY_VERIFY spins that
// loop until two 5 ms firings have come or its timeout runs out.
void TestClockSeam::withoutTestClockATimerRunsOnRealTime()
{
    platform::IntervalTimer timer;
    QSignalSpy spy(&timer, &platform::IntervalTimer::timeout);
    timer.start(5);
    QVERIFY(timer.isActive());
    QTRY_VERIFY(spy.size() >= 2);
    timer.stop();
    QVERIFY(!timer.isActive());
}

QTEST_GUILESS_MAIN(TestClockSeam)
#include "tst_clock.moc"
