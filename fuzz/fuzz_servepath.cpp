// repserve maps every request path of the network to a file of its tree. No
// path, however written, may open a file outside the tree, and only regular
// files are served.

#include "fuzz/fuzzsupport.h"
#include "reputation/server/servepath.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct Tree
{
    std::string root;
    // The only regular files inside the root, by device and inode.
    std::vector<std::pair<dev_t, ino_t>> servable;
};

void must(bool ok, const std::string& what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz: cannot set up the tree: %s\n", what.c_str());
        std::abort();
    }
}

void link(const std::string& target, const std::string& path)
{
    must(::symlink(target.c_str(), path.c_str()) == 0, path);
}

// A served tree with the links a careless or hostile tree can hold, beside a
// file that must never be served. Only the two files of the tree are ever
// servable: every link that reaches one of them stays inside the root.
const Tree& tree()
{
    static const Tree made = [] {
        Tree t;
        const std::string base = fuzzsupport::privateFolder();
        t.root = base + "/tree";
        const std::string secret = base + "/secret";
        fuzzsupport::writeInput("secret", reinterpret_cast<const std::uint8_t*>("secret\n"), 7);

        std::filesystem::create_directories(t.root + "/whitelist/0");
        std::filesystem::create_directories(t.root + "/blacklist/0");
        fuzzsupport::writeInput("tree/whitelist/0/1234",
                                reinterpret_cast<const std::uint8_t*>("A\n"), 2);
        fuzzsupport::writeInput("tree/blacklist/0/0000",
                                reinterpret_cast<const std::uint8_t*>("\n"), 1);
        link("whitelist/0/1234", t.root + "/inside");
        link(t.root + "/blacklist/0/0000", t.root + "/absinside");
        link("../secret", t.root + "/escape");
        link(secret, t.root + "/absescape");
        link("..", t.root + "/up");
        link("/", t.root + "/top");
        link("loop", t.root + "/loop");
        link("../../whitelist", t.root + "/whitelist/0/back");
        must(::mkfifo((t.root + "/fifo").c_str(), 0600) == 0, "fifo");
        for (const char* name : {"/whitelist/0/1234", "/blacklist/0/0000"}) {
            struct stat info;
            must(::stat((t.root + name).c_str(), &info) == 0, name);
            t.servable.emplace_back(info.st_dev, info.st_ino);
        }
        return t;
    }();
    return made;
}

} // namespace

// The first byte chooses the lookup; the rest is the decoded URL path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const Tree& t = tree();
    const auto lookup =
        data[0] & 1 ? reputation::TreeLookup::RealPath : reputation::TreeLookup::Kernel;
    const std::string path(reinterpret_cast<const char*>(data + 1), size - 1);

    const reputation::RequestFile file = reputation::openRequestPath(t.root, path, lookup);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        FUZZ_CHECK(file.verdict == reputation::PathVerdict::BadRequest);
    if (path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
        FUZZ_CHECK(file.verdict == reputation::PathVerdict::BadRequest);
    FUZZ_CHECK((file.verdict == reputation::PathVerdict::Serve) == file.file.valid());
    if (file.verdict == reputation::PathVerdict::Serve) {
        struct stat served;
        FUZZ_CHECK(::fstat(file.file.get(), &served) == 0);
        FUZZ_CHECK(S_ISREG(served.st_mode));
        FUZZ_CHECK(std::find(t.servable.cbegin(), t.servable.cend(),
                             std::make_pair(served.st_dev, served.st_ino)) != t.servable.cend());
    }
    return 0;
}
