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
    /// Writes out what is buffered and closes the descriptor when owned.
    /// False when any write or the close failed; error() gives the errno.
    bool finish();
    int error() const { return m_error; }

private:
    void flush();

    int m_fd;
    bool m_ownsFd;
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
/// over folders it cannot open. Names that hold CR or LF are left out and
/// reported on errors, as are folders and mount points passed over. False when root itself
/// cannot be listed (the reason already written to errors).
bool listFolder(const std::string& root, const ListOptions& options, OutputWriter& out,
                std::FILE* errors);

} // namespace batchrun
