#pragma once

// Mapping a request path to a file of the served tree. Written without Qt:
// it runs on the server's worker threads for every request.

#include <string>

namespace reputation {

enum class PathVerdict
{
    Serve,      ///< a regular file inside the root
    NotFound,   ///< nothing to serve there, or a link that leaves the root
    BadRequest, ///< not a path the tree could hold ("..", no leading "/")
};

struct ResolvedPath
{
    PathVerdict verdict = PathVerdict::NotFound;
    std::string file; ///< the file's real path when the verdict is Serve
};

/// Resolves the decoded URL path `urlPath` below `root`. Symbolic links are
/// followed only while they stay inside the root; folders are never served.
ResolvedPath resolveRequestPath(const std::string& root, const std::string& urlPath);

} // namespace reputation
