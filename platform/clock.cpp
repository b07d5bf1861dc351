/*
 * Routes the current time and interval timers through one switch: while a TestClock is installed,
 * now() reads its time, and timers started then register with it instead of running a QTimer. The
 * clock keeps a list of its timers, each with a due time on the clock's millisecond line and a
 * start sequence number. advance() repeatedly fires the earliest due timer, ties going to the one
 * started first, until none is due by the target. Timer and clock point at each other, and
 * stopping, starting elsewhere or destroying either side unlinks the pair.
 */
#include "platform/clock.h"

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <utility>

namespace platform {

namespace {

std::atomic<TestClock*> installedClock{nullptr};

// A real timer of 0 ms fires on every pass of the event loop; on a test
// clock that would never let advance() finish, so it fires every millisecond.
qint64 testStep(int intervalMs)
{
    return std::max(intervalMs, 1);
}

} // namespace

QDateTime now()
{
    if (const TestClock* clock = installedClock.load())
        return clock->now();
    return QDateTime::currentDateTime();
}

qint64 nowMsecsSinceEpoch()
{
    if (const TestClock* clock = installedClock.load())
        return clock->now().toMSecsSinceEpoch();
    return QDateTime::currentMSecsSinceEpoch();
}

void setTestClock(TestClock* clock)
{
    installedClock.store(clock);
}

// ---- IntervalTimer ---------------------------------------------------------------

IntervalTimer::IntervalTimer(QObject* parent) : QObject(parent) {}

IntervalTimer::~IntervalTimer()
{
    detachFromClock();
}

void IntervalTimer::setInterval(int ms)
{
    m_interval = ms;
    // On a test clock the new interval counts from the clock's current time: at 500 ms with an
    // interval of 200 the timer is next due at 700.
    if (m_clock)
        m_dueMs = m_clock->m_elapsedMs + testStep(ms);
    else if (m_timer)
        m_timer->setInterval(ms);
}

void IntervalTimer::start()
{
    TestClock* clock = installedClock.load();
    // The choice between test and real time is made at each start, so a timer started before a
    // clock was installed keeps its QTimer until started again.
    if (clock) {
        if (m_timer)
            m_timer->stop();
        if (m_clock != clock) {
            detachFromClock();
            clock->add(this);
        }
        m_dueMs = clock->m_elapsedMs + testStep(m_interval);
        // The sequence number settles which of several timers due at the same millisecond fires
        // first.
        m_order = clock->m_nextOrder++;
        return;
    }
    detachFromClock();
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &IntervalTimer::timeout);
    }
    m_timer->start(m_interval);
}

void IntervalTimer::start(int ms)
{
    m_interval = ms;
    start();
}

void IntervalTimer::stop()
{
    detachFromClock();
    if (m_timer)
        m_timer->stop();
}

bool IntervalTimer::isActive() const
{
    return m_clock || (m_timer && m_timer->isActive());
}

void IntervalTimer::fire()
{
    Q_EMIT timeout();
}

void IntervalTimer::detachFromClock()
{
    if (m_clock)
        m_clock->remove(this);
    m_clock = nullptr;
}

// ---- TestClock -------------------------------------------------------------------

TestClock::TestClock(const QDateTime& start) : m_start(start) {}

TestClock::~TestClock()
{
    TestClock* self = this;
    // Uninstalls only when this clock is still the installed one; a clock installed since is left
    // in place.
    installedClock.compare_exchange_strong(self, nullptr);
    for (IntervalTimer* timer : std::as_const(m_timers))
        timer->m_clock = nullptr;
}

QDateTime TestClock::now() const
{
    return m_start.addMSecs(m_elapsedMs);
}

void TestClock::advance(qint64 ms)
{
    const qint64 target = m_elapsedMs + std::max<qint64>(ms, 0);
    for (;;) {
        // Looked for afresh after every firing: the slot may have started,
        // stopped or deleted any timer.
        IntervalTimer* next = nullptr;
        for (IntervalTimer* timer : std::as_const(m_timers)) {
            if (timer->m_dueMs > target)
                continue;
            if (!next || timer->m_dueMs < next->m_dueMs ||
                (timer->m_dueMs == next->m_dueMs && timer->m_order < next->m_order))
                next = timer;
        }
        if (!next)
            break;
        // The clock jumps to the timer's due time, so a slot sees now() as the moment the timer
        // was due.
        m_elapsedMs = std::max(m_elapsedMs, next->m_dueMs);
        // Rescheduled before the signal, which may delete the timer.
        next->m_dueMs += testStep(next->m_interval);
        next->m_order = m_nextOrder++;
        next->fire();
    }
    // Time ends at the target even when no timer fell due; a negative ms leaves the time
    // unchanged.
    m_elapsedMs = target;
}

int TestClock::activeTimers() const
{
    return int(m_timers.size());
}

void TestClock::add(IntervalTimer* timer)
{
    timer->m_clock = this;
    m_timers.append(timer);
}

void TestClock::remove(IntervalTimer* timer)
{
    m_timers.removeOne(timer);
}

} // namespace platform
