#include "reputation/servepath.h"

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

// O_NONBLOCK: a FIFO placed in the tree must not hold a worker until a writer
// comes; it is refused once fstat shows what it is.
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

// The root folder a worker looked its last request up in. Opening the root
// by its name for every request cost two calls of the nine a request makes;
// a stat of the name tells whether it still is the same folder (a rebuild
// swaps a new tree in under the name, or the name is a link that is moved).
// One per worker thread, so that no worker closes a descriptor another is
// using.
struct OpenRoot
{
    std::string path;
    FileHandle dir;
    dev_t device = 0;
    ino_t inode = 0;
};

thread_local OpenRoot openRoot;

// The root folder `root` names now, or -1 when it names none.
int rootDirectory(const std::string& root)
{
    struct stat named
    {
    };
    if (::stat(root.c_str(), &named) != 0 || !S_ISDIR(named.st_mode))
        return -1;
    OpenRoot& cached = openRoot;
    // The open descriptor keeps its folder's inode from being reused, so an
    // equal number means the same folder.
    if (cached.dir.valid() && cached.path == root && cached.device == named.st_dev &&
        cached.inode == named.st_ino)
        return cached.dir.get();
    cached = OpenRoot{};
    FileHandle dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat opened
    {
    };
    if (!dir.valid() || ::fstat(dir.get(), &opened) != 0)
        return -1;
    // Should the name have moved on between the stat and the open, the next
    // request's stat differs from what was opened and opens it anew.
    cached.path = root;
    cached.dir = std::move(dir);
    cached.device = opened.st_dev;
    cached.inode = opened.st_ino;
    return cached.dir.get();
}

BeneathResult openBeneath(const std::string& root, const std::string& relative, FileHandle* file)
{
    const int rootDir = rootDirectory(root);
    if (rootDir < 0)
        return BeneathResult::Missing;
    open_how how{};
    how.flags = ReadFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootDir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) {
        *file = FileHandle(static_cast<int>(fd));
        return BeneathResult::Opened;
    }
    switch (errno) {
    // EXDEV: an absolute link, or one that climbs out; ELOOP: a chain of
    // links. Whether it ends inside the root is for the real paths to tell.
    case EXDEV:
    case ELOOP:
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
        switch (openBeneath(root, relative, &file)) {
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
