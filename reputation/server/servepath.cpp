#include "reputation/server/servepath.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace reputation {

namespace {

// O_NONBLOCK: a FIFO placed in the tree must not hold the server until a
// writer comes; it is refused once fstat shows what it is. (The fstat stays:
// a read alone cannot tell an empty file from a device that gives nothing.)
constexpr int ReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Set once the kernel has said it has no openat2, so that later requests go
// the other way straight away.
std::atomic<bool> noKernelLookup{false};

bool realPath(const std::string& path, std::string* resolved)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
        return false;
    *resolved = buffer;
    return true;
}

RequestFile servedIfRegular(FileHandle file)
{
    struct stat info
    {
    };
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    return {PathVerdict::Serve, std::move(file), static_cast<std::size_t>(info.st_size)};
}

// The slow way, which follows links as long as they stay inside the root.
RequestFile openByRealPath(const std::string& root, const std::string& relative)
{
    std::string realRoot;
    std::string realFile;
    if (!realPath(root, &realRoot) || !realPath(root + '/' + relative, &realFile))
        return {};
    const std::string prefix = realRoot == "/" ? realRoot : realRoot + '/';
    if (realFile.compare(0, prefix.size(), prefix) != 0)
        return {};
    // O_NOFOLLOW: the tree may change between the check and the open.
    return servedIfRegular(FileHandle(::open(realFile.c_str(), ReadFlags | O_NOFOLLOW)));
}

enum class BeneathResult
{
    Opened,
    Missing,
    AskRealPath,
};

BeneathResult fromOpenError(int error)
{
    switch (error) {
    // ELOOP: a symbolic link on the way (or a chain of them); EXDEV: one that
    // is absolute or climbs out. Whether it ends inside the root is for the
    // slower ways to tell.
    case ELOOP:
    case EXDEV:
        return BeneathResult::AskRealPath;
    // Kernels before 5.6 lack the call; container filters may answer an
    // unknown call with EPERM, which opening a file never gives here.
    case ENOSYS:
    case EPERM:
        noKernelLookup = true;
        return BeneathResult::AskRealPath;
    default:
        return BeneathResult::Missing;
    }
}

long openat2Call(int dir, const std::string& path, unsigned long long resolve)
{
    open_how how{};
    how.flags = ReadFlags;
    how.resolve = resolve;
    return ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
}

// The usual way, one call: the root's name and the path below it are
// resolved together, so a tree swapped in under the name (by a rebuild, or
// by pointing a link elsewhere) is what the very next lookup opens, with no
// call to look at the root first. The path below the root holds no "..",
// so without symbolic links it cannot leave the root; a link anywhere on
// the way, the root's own name included, sends the lookup to the next way.
BeneathResult openWithoutLinks(const std::string& root, const std::string& relative,
                               FileHandle* file)
{
    const long fd =
        openat2Call(AT_FDCWD, root + '/' + relative, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
        *file = FileHandle(static_cast<int>(fd));
        return BeneathResult::Opened;
    }
    return fromOpenError(errno);
}

// For a root that is a link, or a tree with links: the root folder is opened
// by its name for this lookup alone, and the kernel follows links below it
// only while they stay beneath it.
BeneathResult openBeneath(const std::string& root, const std::string& relative, FileHandle* file)
{
    const FileHandle dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return BeneathResult::Missing;
    const long fd = openat2Call(dir.get(), relative, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
        *file = FileHandle(static_cast<int>(fd));
        return BeneathResult::Opened;
    }
    return fromOpenError(errno);
}

} // namespace

void FileHandle::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

RequestFile openRequestPath(const std::string& root, const std::string& urlPath, TreeLookup lookup)
{
    if (urlPath.empty() || urlPath.front() != '/' || urlPath.find('\0') != std::string::npos)
        return {PathVerdict::BadRequest, {}};

    std::string relative;
    std::size_t start = 1;
    while (start <= urlPath.size()) {
        std::size_t end = urlPath.find('/', start);
        if (end == std::string::npos)
            end = urlPath.size();
        const std::string_view segment(urlPath.data() + start, end - start);
        if (segment == "..")
            return {PathVerdict::BadRequest, {}};
        if (!segment.empty() && segment != ".") {
            if (!relative.empty())
                relative += '/';
            relative += segment;
        }
        start = end + 1;
    }
    if (relative.empty())
        return {};

    if (lookup == TreeLookup::Kernel && !noKernelLookup) {
        FileHandle file;
        BeneathResult result = openWithoutLinks(root, relative, &file);
        if (result == BeneathResult::AskRealPath && !noKernelLookup)
            result = openBeneath(root, relative, &file);
        switch (result) {
        case BeneathResult::Opened:
            return servedIfRegular(std::move(file));
        case BeneathResult::Missing:
            return {};
        case BeneathResult::AskRealPath:
            break;
        }
    }
    return openByRealPath(root, relative);
}

} // namespace reputation
