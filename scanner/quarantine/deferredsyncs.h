#pragma once

// Syncs that need not hold up the walk. A quarantine copy that removes
// nothing (the original stays where it was) and the record of it are
// flushed to disk by a thread of their own while the walk goes on, and the
// scan waits for them before it reports. A move or a delete still syncs its
// copy and its record itself, before the original goes.

#include "platform/safefile.h"

#include <QString>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace scanner {

class DeferredSyncs
{
public:
    /// Descriptors waiting for their sync, at most; add() waits for room,
    /// so a slow disk holds up the walk as a sync of its own would.
    static constexpr std::size_t MaxPending = 64;
    /// How long the thread gathers what is handed over before it syncs: a
    /// file written many times meanwhile (the record of every action) is
    /// synced once for all of them.
    static constexpr int GatherMs = 20;

    DeferredSyncs() = default;
    /// Waits for what was handed over.
    ~DeferredSyncs();
    DeferredSyncs(const DeferredSyncs&) = delete;
    DeferredSyncs& operator=(const DeferredSyncs&) = delete;

    /// Syncs the file open on `fd` (the caller keeps its own descriptor; a
    /// duplicate is taken). A file already waiting for its sync is not
    /// queued again: that sync covers what was written since. False when
    /// no duplicate could be taken; the caller then syncs it itself.
    bool add(int fd);
    /// Waits for every sync handed over; false, with the first failure,
    /// when one did not succeed.
    bool finish(QString* error);

private:
    struct Pending
    {
        platform::Descriptor fd;
        dev_t device;
        ino_t inode;
    };
    void run();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Pending> m_pending;
    bool m_busy = false;      // the thread syncs one taken from the queue
    bool m_finishing = false; // finish() waits: nothing more to gather
    bool m_stopping = false;
    QString m_failure;
    std::thread m_thread;
};

/// Syncs the file open on `fd` now, or hands it to `later` when one is
/// given (and takes it); false, with errno, when a sync now failed.
bool syncOrDefer(int fd, DeferredSyncs* later);

} // namespace scanner
