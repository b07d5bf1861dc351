/*
 * Gives the fuzz targets a folder of their own, made with mkdtemp on first use and removed by an
 * atexit handler, plus helpers built on it. writeInput puts input bytes into a file there, and any
 * failure aborts. splitInput cuts one input into two byte arrays, and fail reports a broken check,
 * then aborts. The shared state is the folder path, which stays empty until privateFolder first
 * runs.
 */
#include "fuzz/fuzzsupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fuzzsupport {

namespace {

std::string folder;

void removeFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace

const std::string& privateFolder()
{
    if (folder.empty()) {
        std::string base = std::filesystem::temp_directory_path().string();
        std::string name = base + "/ovrel-fuzz-XXXXXX";
        // mkdtemp fills in the XXXXXX inside name's own buffer, so name holds the real path
        // afterwards.
        if (!::mkdtemp(name.data())) {
            std::fprintf(stderr, "fuzz: cannot make a private folder in %s: %s\n", base.c_str(),
                         std::strerror(errno));
            std::abort();
        }
        folder = name;
        // Registered once, since folder is no longer empty; it does not run when the process
        // aborts.
        std::atexit(removeFolder);
    }
    return folder;
}

std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size)
{
    const std::string path = privateFolder() + '/' + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::abort();
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        // A write cut off by a signal is retried; short writes go round the loop; zero or an error
        // aborts.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            std::fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            std::abort();
        }
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
    return path;
}

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz: broken promise: %s\n", what);
    std::abort();
}

bool splitInput(const std::uint8_t* data, std::size_t size, qsizetype unit, QByteArray* first,
                QByteArray* second)
{
    if (size < 1)
        return false;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1),
                          static_cast<qsizetype>(size - 1));
    // Example: data[0]=3, unit=2 and 5 remaining bytes gives min(5, 6)=5, so second is empty.
    const qsizetype length = std::min<qsizetype>(rest.size(), qsizetype(data[0]) * unit);
    *first = rest.left(length);
    *second = rest.mid(length);
    return true;
}

} // namespace fuzzsupport
