#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace batchrun {

/// Buffered writer on a file descriptor; a listing of a whole drive is
/// millions of short lines, far too many for one write call each.
class OutputWriter
{
public:
    explicit OutputWriter(int fd, bool ownsFd);
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    void append(const char* data, std::size_t size);
    /// `other` is written out before each time this writer writes: what it
    /// holds reaches its file no later than what this one holds.
    void flushFirst(OutputWriter* other) { m_first = other; }
    /// Writes out what is buffered and closes the descriptor when owned.
    /// False when any write or the close failed; error() gives the errno.
    bool finish();
    int error() const { return m_error; }

private:
    void flush();

    int m_fd;
    bool m_ownsFd;
    OutputWriter* m_first = nullptr;
    int m_error = 0;
    std::vector<char> m_buffer;
    std::size_t m_used = 0;
};

/// Wildcard test of one entry name: "*" stands for any run of bytes and "?"
/// for one byte; ASCII letters match either case, as on the system the
/// batches come from. A pattern that ends in ".*" also matches the names
/// that have no extension at all, so "*.*" matches every name.
bool matchesPattern(const char* pattern, std::size_t patternSize, const char* name,
                    std::size_t nameSize);

struct ListOptions
{
    std::string pattern = "*";
    bool allEntries = false; // include hidden entries (names starting with ".")
    bool recursive = false;
};

/// Lists the entries below root into out, one native absolute path and CR LF
/// per entry, a folder's line before its contents, entries of a folder in
/// byte order of their names. The walk stays on root's file system, lists a
/// symbolic link without following it, opens nothing but folders, and passes
/// over folders it cannot open. An entry whose path holds CR or LF (its name,
/// or the name of a folder above it) is left out and reported on errors, one
/// LeftOutReport line each; folders and mount points passed over are
/// reported too. False when root itself cannot be listed (the reason already
/// written to errors).
///
/// With `kinds`, one byte a listed line goes there too, the line's kind
/// (formats/exchange.h); `out` should then flush `kinds` first.
bool listFolder(const std::string& root, const ListOptions& options, OutputWriter& out,
                std::FILE* errors, OutputWriter* kinds = nullptr);

} // namespace batchrun
