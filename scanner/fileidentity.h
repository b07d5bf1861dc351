#pragma once

#include <cstdint>
#include <sys/types.h>

/// What tells one file apart from another that later takes its path: a file
/// acted on after it was digested must still be this same file.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;

    bool operator==(const FileIdentity&) const = default;
};
