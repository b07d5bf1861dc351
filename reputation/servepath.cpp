#include "reputation/servepath.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace reputation {

namespace {

bool realPath(const std::string& path, std::string* resolved)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
        return false;
    *resolved = buffer;
    return true;
}

} // namespace

ResolvedPath resolveRequestPath(const std::string& root, const std::string& urlPath)
{
    if (urlPath.empty() || urlPath.front() != '/' || urlPath.find('\0') != std::string::npos)
        return {PathVerdict::BadRequest, {}};

    std::string joined;
    std::size_t start = 1;
    while (start <= urlPath.size()) {
        std::size_t end = urlPath.find('/', start);
        if (end == std::string::npos)
            end = urlPath.size();
        const std::string segment = urlPath.substr(start, end - start);
        if (segment == "..")
            return {PathVerdict::BadRequest, {}};
        if (!segment.empty() && segment != ".")
            joined += '/' + segment;
        start = end + 1;
    }
    if (joined.empty())
        return {PathVerdict::NotFound, {}};

    // The root is resolved for every request: a rebuild swaps a new tree in
    // under the same name, and the root may itself be a link that is moved.
    std::string realRoot;
    std::string realFile;
    if (!realPath(root, &realRoot) || !realPath(root + joined, &realFile))
        return {PathVerdict::NotFound, {}};
    const std::string prefix = realRoot == "/" ? realRoot : realRoot + '/';
    if (realFile.compare(0, prefix.size(), prefix) != 0)
        return {PathVerdict::NotFound, {}};

    struct stat info
    {
    };
    if (::stat(realFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return {PathVerdict::NotFound, {}};
    return {PathVerdict::Serve, realFile};
}

} // namespace reputation
