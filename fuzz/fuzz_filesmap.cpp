// files.map names the files Wrapscan opens; whoever writes it chooses the
// paths, so a listed FIFO, device, link or folder must never be opened or
// make the run hang, and no line may stop the run but a failure it names.

#include "fuzz/fuzzsupport.h"
#include "wrapscan/analyzer.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The working directory of every run: the private folder, with a signature
// list, the result folder and things that are no regular file to list.
void prepareOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const std::string& folder = fuzzsupport::privateFolder();
    if (::chdir(folder.c_str()) != 0)
        fuzzsupport::fail("cannot enter the private folder");
    const char list[] = "UPX=555058\r\nMZ=4D5A\r\nAny=00\r\n";
    fuzzsupport::writeInput("packer.db", reinterpret_cast<const std::uint8_t*>(list),
                            sizeof list - 1);
    const char exe[] = "MZ\x90\x00UPX!\x00\x00UPX";
    fuzzsupport::writeInput("packed.exe", reinterpret_cast<const std::uint8_t*>(exe),
                            sizeof exe - 1);
    ::mkdir("WrapscanResults", 0700);
    ::mkdir("folder", 0700);
    ::mkfifo("fifo", 0600);
    if (::symlink("packed.exe", "link") != 0 && errno != EEXIST)
        fuzzsupport::fail("cannot make the link");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    prepareOnce();
    fuzzsupport::writeInput("files.map", data, size);
    QString error;
    const bool ok = wrapscan::analyzeFileList(&error);
    // A failure is always said.
    FUZZ_CHECK(ok || !error.isEmpty());
    // Hits of earlier runs would only grow the log.
    QDir(QStringLiteral("WrapscanResults")).removeRecursively();
    ::mkdir("WrapscanResults", 0700);
    return 0;
}
