/*
 * Queued descriptors are flushed by one background thread, started by the first add(). Callers and
 * that thread share the queue, the busy flag and the first failure under m_lock, and one condition
 * variable wakes both sides. finish() returns once the queue is empty and no sync is running. The
 * destructor calls finish() before it tells the thread to stop and joins it. syncOrDefer() falls
 * back to an immediate fsync when no queue is given or add() fails.
 */
#include "scanner/quarantine/deferredsyncs.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scanner {

DeferredSyncs::~DeferredSyncs()
{
    QString ignored;
    finish(&ignored);
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool DeferredSyncs::add(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    std::unique_lock<std::mutex> guard(m_lock);
    // Matching by device and inode, not by descriptor number, means a record file that is reopened
    // for every append is queued only once while its earlier sync still waits.
    for (const Pending& p : m_pending) {
        if (p.device == st.st_dev && p.inode == st.st_ino)
            return true;
    }
    platform::Descriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid())
        return false;
    // The duplicate is taken before this wait. The thread's notify after each sync frees room
    // here, so a full queue stalls the walk.
    m_changed.wait(guard, [this] { return m_pending.size() < MaxPending; });
    m_pending.push_back({std::move(copy), st.st_dev, st.st_ino});
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    m_changed.notify_all();
    return true;
}

bool DeferredSyncs::finish(QString* error)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_finishing = true;
    m_changed.notify_all();
    m_changed.wait(guard, [this] { return m_pending.empty() && !m_busy; });
    m_finishing = false;
    if (m_failure.isEmpty())
        return true;
    *error = m_failure;
    return false;
}

void DeferredSyncs::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_stopping || !m_pending.empty(); });
        // The wait only returns with an empty queue when stopping. Anything still queued is
        // drained before the thread exits.
        if (m_pending.empty())
            return;
        // Waits up to GatherMs before syncing, unless stopping, finishing or full. Repeated add()
        // calls for the same file meanwhile leave a single entry.
        m_changed.wait_for(guard, std::chrono::milliseconds(GatherMs), [this] {
            return m_stopping || m_finishing || m_pending.size() >= MaxPending;
        });
        while (!m_pending.empty()) {
            Pending next = std::move(m_pending.front());
            m_pending.pop_front();
            m_busy = true;
            // The lock is released during fsync so add() can keep queuing. m_busy keeps finish()
            // waiting for this one sync.
            guard.unlock();
            // A folder on a file system that cannot sync one says EINVAL:
            // there is nothing to flush.
            const int failed = ::fsync(next.fd.get()) != 0 && errno != EINVAL ? errno : 0;
            next.fd.reset();
            guard.lock();
            // Only the first failure is kept. Later failures are flushed but not reported.
            if (failed != 0 && m_failure.isEmpty())
                m_failure = qt_error_string(failed);
            m_busy = false;
            m_changed.notify_all();
        }
    }
}

bool syncOrDefer(int fd, DeferredSyncs* later)
{
    return (later && later->add(fd)) || ::fsync(fd) == 0;
}

} // namespace scanner
