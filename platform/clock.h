#pragma once

// The time of day and the interval timers of the programs, in one place, so
// a test can move time itself instead of waiting real seconds for it.

#include <QDateTime>
#include <QList>
#include <QObject>

class QTimer;

namespace platform {

class TestClock;

/// The current local date and time; the test clock's while one is installed.
QDateTime now();

/// now() as milliseconds since 1970 (UTC), without the work of a local date.
qint64 nowMsecsSinceEpoch();

/// A timer that fires `timeout` every interval while active, as a window's
/// timer control does. It runs on a real QTimer, unless a test clock is
/// installed when it is started: then that clock fires it as it advances.
class IntervalTimer : public QObject
{
    Q_OBJECT
public:
    explicit IntervalTimer(QObject* parent = nullptr);
    ~IntervalTimer() override;

    /// Sets the interval in milliseconds; an active timer starts counting
    /// it again from now.
    void setInterval(int ms);
    int interval() const { return m_interval; }

    /// Starts counting the interval from now, or again from now when active.
    void start();
    void start(int ms);
    void stop();
    bool isActive() const;

Q_SIGNALS:
    void timeout();

private:
    friend class TestClock;

    void fire();
    void detachFromClock();

    int m_interval = 0;
    QTimer* m_timer = nullptr;
    TestClock* m_clock = nullptr; // set while a test clock runs this timer
    qint64 m_dueMs = 0;           // on the test clock's time line
    quint64 m_order = 0;          // starting order, for timers due together
};

/// A clock a test moves by hand. While installed, now() gives its time, and
/// every IntervalTimer started meanwhile waits for advance() instead of real
/// time.
class TestClock
{
public:
    explicit TestClock(const QDateTime& start = QDateTime(QDate(2024, 1, 15), QTime(9, 30)));
    ~TestClock(); // uninstalls itself and stops the timers it runs
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    QDateTime now() const;

    /// Moves the time forward by ms and fires every timer that falls due on
    /// the way, synchronously, in the order of their due times (a timer due
    /// several times fires several times). A slot may start, stop or delete
    /// timers; a timer started there counts from the time it was due at.
    void advance(qint64 ms);

    /// How many timers this clock runs now.
    int activeTimers() const;

private:
    friend class IntervalTimer;

    void add(IntervalTimer* timer);
    void remove(IntervalTimer* timer);

    QDateTime m_start;
    qint64 m_elapsedMs = 0;
    quint64 m_nextOrder = 0;
    QList<IntervalTimer*> m_timers;
};

/// Installs a test clock for now() and newly started timers; nullptr goes
/// back to real time. The clock must outlive its installation (its
/// destructor uninstalls it).
void setTestClock(TestClock* clock);

} // namespace platform
