#include "batchrun/dirlisting.h"

#include "formats/exchange.h"
#include "formats/listingreport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace batchrun {

namespace {

// The scan reads the listing while it is written: a small buffer gets its
// first lines to the reader early, so the scan starts while the drive is
// still being listed.
constexpr std::size_t BufferSize = 64 << 10;

char foldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool wildcardMatch(const char* p, std::size_t pn, const char* s, std::size_t sn)
{
    constexpr std::size_t None = static_cast<std::size_t>(-1);
    std::size_t pi = 0, si = 0, starP = None, starS = 0;
    while (si < sn) {
        if (pi < pn && p[pi] == '*') {
            starP = pi++;
            starS = si;
        } else if (pi < pn && (p[pi] == '?' || foldAscii(p[pi]) == foldAscii(s[si]))) {
            ++pi;
            ++si;
        } else if (starP != None) {
            // Let the last star swallow one more byte and try again from there.
            pi = starP + 1;
            si = ++starS;
        } else {
            return false;
        }
    }
    while (pi < pn && p[pi] == '*')
        ++pi;
    return pi == pn;
}

} // namespace

namespace {

struct Entry
{
    std::size_t offset; // into the folder's name buffer, NUL-terminated there
    std::size_t size;
    unsigned char type; // d_type
};

// One folder being listed: its names, read whole and sorted, and the next one
// to handle.
struct Folder
{
    DIR* dir = nullptr;
    std::vector<char> names;
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::size_t pathSize = 0; // length of the folder's own path
    bool unlistable = false;  // its path holds a line break
};

// Depth-first without recursion: a tree as deep as the descriptor limit
// allows must not run out of stack.
class Walker
{
public:
    Walker(const ListOptions& options, OutputWriter& out, std::FILE* errors, dev_t rootDev,
           OutputWriter* kinds)
        : m_options(options), m_out(out), m_errors(errors), m_rootDev(rootDev), m_kinds(kinds)
    {}

    ~Walker()
    {
        for (Folder& f : m_stack)
            ::closedir(f.dir);
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Lists the folder open on fd, whose path is path (empty for "/"); takes
    // fd over.
    void walk(int fd, std::string& path)
    {
        enter(fd, path, false);
        while (!m_stack.empty()) {
            Folder& folder = m_stack.back();
            if (folder.next == folder.entries.size()) {
                ::closedir(folder.dir);
                m_stack.pop_back();
                continue;
            }
            const Entry e = folder.entries[folder.next++];
            const char* name = &folder.names[e.offset];
            if (!m_options.allEntries && name[0] == '.')
                continue;
            const int dfd = ::dirfd(folder.dir);
            path.resize(folder.pathSize);
            path += '/';
            path.append(name, e.size);

            unsigned char type = e.type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0)
                    type = static_cast<unsigned char>(IFTODT(st.st_mode));
            }

            const bool matches =
                matchesPattern(m_options.pattern.data(), m_options.pattern.size(), name, e.size);
            const bool enters = m_options.recursive && type == DT_DIR;
            // A path holding a line break cannot be one line of the list, nor
            // can any path below it: each such entry is reported instead,
            // never dropped silently.
            const bool unlistable = folder.unlistable || std::memchr(name, '\n', e.size) ||
                                    std::memchr(name, '\r', e.size);
            if (matches) {
                if (unlistable) {
                    std::fprintf(m_errors, "%s%s\n", formats::LeftOutReport,
                                 formats::escapedPath(path).c_str());
                } else {
                    if (m_kinds) {
                        const char kind =
                            type == DT_DIR ? formats::ListingFolderKind : formats::ListingOtherKind;
                        m_kinds->append(&kind, 1);
                    }
                    m_out.append(path.data(), path.size());
                    m_out.append("\r\n", 2);
                }
            }
            // May add to the stack, after which folder is no longer valid.
            if (enters)
                descend(dfd, name, path, unlistable);
        }
    }

private:
    void enter(int fd, const std::string& path, bool unlistable)
    {
        Folder folder;
        folder.dir = ::fdopendir(fd);
        if (!folder.dir) {
            report(formats::FolderPassedOver, path, std::strerror(errno));
            ::close(fd);
            return;
        }
        errno = 0;
        while (const dirent* de = ::readdir(folder.dir)) {
            const char* n = de->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
                continue;
            const std::size_t size = std::strlen(n);
            folder.entries.push_back({folder.names.size(), size, de->d_type});
            folder.names.insert(folder.names.end(), n, n + size + 1);
            errno = 0;
        }
        if (errno != 0)
            report(formats::FolderReadInPart, path, std::strerror(errno));

        const std::vector<char>& names = folder.names;
        std::sort(folder.entries.begin(), folder.entries.end(),
                  [&names](const Entry& a, const Entry& b) {
                      return std::strcmp(&names[a.offset], &names[b.offset]) < 0;
                  });
        folder.pathSize = path.size();
        folder.unlistable = unlistable;
        m_stack.push_back(std::move(folder));
    }

    void descend(int dfd, const char* name, const std::string& path, bool unlistable)
    {
        struct stat st;
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
            report(formats::FolderPassedOver, path, std::strerror(errno));
            return;
        }
        // A name that is no longer a folder has been replaced since the
        // folder was read. Another file system mounted here is another
        // drive: its files are not listed, and the user is told so.
        if (!S_ISDIR(st.st_mode))
            return;
        if (st.st_dev != m_rootDev) {
            report("passed over mount point", path, "another file system is mounted there");
            return;
        }
        const int fd =
            ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            report(formats::FolderPassedOver, path, std::strerror(errno));
            return;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            report(formats::FolderPassedOver, path, "replaced while being listed");
            ::close(fd);
            return;
        }
        enter(fd, path, unlistable);
    }

    void report(const char* what, const std::string& path, const char* why)
    {
        const std::string shown = formats::escapedPath(path.empty() ? std::string("/") : path);
        if (why)
            std::fprintf(m_errors, "%s%s %s: %s\n", formats::ReportPrefix, what, shown.c_str(),
                         why);
        else
            std::fprintf(m_errors, "%s%s: %s\n", formats::ReportPrefix, what, shown.c_str());
    }

    const ListOptions& m_options;
    OutputWriter& m_out;
    std::FILE* m_errors;
    dev_t m_rootDev;
    OutputWriter* m_kinds;
    std::vector<Folder> m_stack;
};

} // namespace

OutputWriter::OutputWriter(int fd, bool ownsFd) : m_fd(fd), m_ownsFd(ownsFd)
{
    m_buffer.resize(BufferSize);
}

OutputWriter::~OutputWriter()
{
    if (m_ownsFd && m_fd >= 0)
        ::close(m_fd);
}

void OutputWriter::append(const char* data, std::size_t size)
{
    if (size > m_buffer.size() - m_used) {
        flush();
        if (size > m_buffer.size())
            m_buffer.resize(size);
    }
    std::memcpy(m_buffer.data() + m_used, data, size);
    m_used += size;
}

void OutputWriter::flush()
{
    if (m_first)
        m_first->flush();
    std::size_t done = 0;
    while (done < m_used && m_error == 0 && m_fd >= 0) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_used - done);
        if (n < 0) {
            if (errno != EINTR)
                m_error = errno;
            continue;
        }
        if (n == 0) {
            m_error = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    m_used = 0;
}

bool OutputWriter::finish()
{
    flush();
    if (m_ownsFd && m_fd >= 0) {
        // Linux releases the descriptor even when close reports EINTR; only a
        // real error (a full disk on a network file system) counts.
        if (::close(m_fd) != 0 && errno != EINTR && m_error == 0)
            m_error = errno;
        m_fd = -1;
    }
    return m_error == 0;
}

bool matchesPattern(const char* pattern, std::size_t patternSize, const char* name,
                    std::size_t nameSize)
{
    if (wildcardMatch(pattern, patternSize, name, nameSize))
        return true;
    return patternSize >= 2 && pattern[patternSize - 2] == '.' && pattern[patternSize - 1] == '*' &&
           wildcardMatch(pattern, patternSize - 2, name, nameSize);
}

bool listFolder(const std::string& root, const ListOptions& options, OutputWriter& out,
                std::FILE* errors, OutputWriter* kinds)
{
    // Every listed path begins with the root: a line break in it would split
    // every line into paths that name other files.
    if (root.find_first_of("\r\n") != std::string::npos) {
        std::fprintf(errors, "batchrun: cannot list %s: its path holds a line break\n",
                     formats::escapedPath(root).c_str());
        return false;
    }
    // The root is the drive as configured, so a symbolic link there is the
    // administrator's choice and is followed; nothing below it is.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(errors, "batchrun: cannot list %s: %s\n", formats::escapedPath(root).c_str(),
                     std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    std::string path = root == "/" ? std::string() : root;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path == "/")
        path.clear();
    Walker(options, out, errors, st.st_dev, kinds).walk(fd, path);
    return true;
}

} // namespace batchrun
