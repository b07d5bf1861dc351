#pragma once

// Mapping a request path to a file of the served tree. Written without Qt
// and without the platform layer: it runs on the server's loop for every
// request, and the server links nothing it does not need.

#include <cstddef>
#include <string>
#include <utility>

namespace reputation {

enum class PathVerdict
{
    Serve,      ///< a regular file inside the root
    NotFound,   ///< nothing to serve there, or a link that leaves the root
    BadRequest, ///< not a path the tree could hold ("..", NUL, no leading "/")
};

/// How the path is looked up below the root.
enum class TreeLookup
{
    /// By the kernel: one openat2 of the root's name and the path together
    /// that follows no symbolic link; where a link is on the way, the root
    /// is opened for the lookup and the path opened beneath it
    /// (RESOLVE_BENEATH). A link that leaves the root, or a kernel without
    /// that call, sends the lookup to the other way by itself.
    Kernel,
    /// By resolving the root and the file to their real paths and comparing
    /// them, which follows links that stay inside the root.
    RealPath,
};

/// Owns an open file descriptor and closes it.
class FileHandle
{
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle() { reset(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset();

private:
    int m_fd = -1;
};

struct RequestFile
{
    PathVerdict verdict = PathVerdict::NotFound;
    FileHandle file;      ///< open for reading when the verdict is Serve
    std::size_t size = 0; ///< the file's size when it was opened
};

/// Opens the file the decoded URL path `urlPath` names below `root`.
/// Symbolic links are followed only while they stay inside the root; only
/// regular files are served. The root is looked up by its name in the same
/// call that opens the file, since a rebuild swaps a new tree in under the
/// same name: the next lookup after a swap sees the new tree.
RequestFile openRequestPath(const std::string& root, const std::string& urlPath,
                            TreeLookup lookup = TreeLookup::Kernel);

} // namespace reputation
