#pragma once

#include "platform/safefile.h"

#include <QString>

namespace platform {

/// The lock that lets only one scan or plug-in set-up at a time write the
/// working files of a suite folder: an exclusive flock on a lock file there,
/// held until the object goes away (or the process ends, however it ends).
class SuiteLock
{
public:
    SuiteLock() = default;
    SuiteLock(const SuiteLock&) = delete;
    SuiteLock& operator=(const SuiteLock&) = delete;

    /// Takes the lock of the working directory without waiting. False, with
    /// the reason in plain words, when another program holds it or the lock
    /// file cannot be made.
    bool tryLock(QString* error);

    /// The lock file's name in the suite folder.
    static QString fileName();

private:
    Descriptor m_fd;
};

} // namespace platform
