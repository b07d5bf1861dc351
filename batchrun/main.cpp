// batchrun: the suite's own command interpreter for its listing batches.
//
// It runs "dir" lines only, each listing a drive of the drive table into a
// file of the working directory, and refuses everything else before running
// anything: no line of a batch ever reaches a shell. The lines run in order,
// each output file is complete and closed before the next line starts, which
// is what a reader waiting for a later line's file relies on.
//
// Output always has one native absolute path per line, with or without "/b":
// nothing in the suite reads the long listing format, so it is not produced.
//
// Exit status: 0 when every line ran; 1 when a line could not do its work
// (unknown drive, output not written); 2 when the batch was refused or could
// not be read, or on a usage error, in which case nothing ran.

#include "batchrun/batchline.h"
#include "batchrun/dirlisting.h"
#include "formats/exchange.h"
#include "platform/commandline.h"
#include "platform/drives.h"
#include "platform/io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const QString ProgramName = QStringLiteral("batchrun");

void printUsage()
{
    std::fputs("Usage: batchrun [--drive <x:> <root>]... [--kinds] <file.bat>\n"
               "       batchrun --help | --version\n"
               "Runs the dir lines of a listing batch, each listing a drive of the drive\n"
               "table into a file of the working directory; any other line refuses the\n"
               "whole batch before anything runs. --drive names a drive's root for this run.\n"
               "--kinds writes beside each listing file (\">\") the file of its name and\n"
               "\".kinds\": one byte a line, d for a folder, f for anything else.\n"
               "Exit status: 0 every line ran, 1 a line could not do its work, 2 the batch\n"
               "was refused or could not be read, or wrong usage.\n",
               stdout);
}

struct NumberedCommand
{
    int lineNumber;
    batchrun::DirCommand command;
};

bool readWholeFile(const char* name, QByteArray* text)
{
    const int fd = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[8192];
    for (;;) {
        const ssize_t n = platform::readSome(fd, chunk, sizeof chunk);
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return n == 0;
        }
        text->append(chunk, n);
    }
}

// Each folder on the way down holds a descriptor until its contents are
// listed, so a deep tree needs as many as it has levels.
void raiseDescriptorLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The kinds of a listing's lines, beside the listing file; nothing when
// it cannot be written (its reader then looks at each entry itself).
int openKinds(const QByteArray& outputFile)
{
    const QByteArray name = outputFile + formats::ListingKindsSuffix;
    const int fd = ::open(name.constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::fchmod(fd, 0600);
    return fd;
}

bool runCommand(const char* batchName, const NumberedCommand& numbered,
                const QList<platform::Drive>& drives, bool withKinds)
{
    const batchrun::DirCommand& command = numbered.command;
    int fd = STDOUT_FILENO;
    if (!command.outputFile.isEmpty()) {
        const int mode = command.append ? O_APPEND : O_TRUNC;
        fd = ::open(command.outputFile.constData(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | mode, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "batchrun: %s:%d: cannot write %s: %s\n", batchName,
                         numbered.lineNumber, command.outputFile.constData(), std::strerror(errno));
            return false;
        }
        // A listing names files of folders others may not list: it is for
        // its owner only, also when it replaces an older, readable one.
        ::fchmod(fd, 0600);
    }
    // Like the system's interpreter, the output file exists even when the
    // listing fails, so a reader waiting for it is not held for good.
    batchrun::OutputWriter out(fd, fd != STDOUT_FILENO);
    const bool kindsWanted = withKinds && fd != STDOUT_FILENO && !command.append;
    batchrun::OutputWriter kinds(kindsWanted ? openKinds(command.outputFile) : -1, true);
    if (kindsWanted)
        out.flushFirst(&kinds);
    bool ok = true;
    const auto drive = platform::findDrive(drives, QString::fromLatin1(command.driveText));
    if (!drive) {
        std::fprintf(stderr, "batchrun: %s:%d: The system cannot find the drive specified: %s\n",
                     batchName, numbered.lineNumber, command.driveText.constData());
        ok = false;
    } else {
        batchrun::ListOptions options;
        options.pattern = command.pattern.toStdString();
        options.allEntries = command.allEntries;
        options.recursive = command.recursive;
        ok = batchrun::listFolder(drive->root.toStdString(), options, out, stderr,
                                  kindsWanted ? &kinds : nullptr);
    }
    // A kinds file cut short only costs its reader status calls.
    kinds.finish();
    if (!out.finish()) {
        std::fprintf(
            stderr, "batchrun: %s:%d: writing %s failed: %s\n", batchName, numbered.lineNumber,
            command.outputFile.isEmpty() ? "standard output" : command.outputFile.constData(),
            std::strerror(out.error()));
        ok = false;
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // "--drive t: <root>" names a drive for this run: a caller that has
    // already resolved its drive passes the root itself, whatever bytes it
    // holds, and the drive table is then not built again for that letter.
    if (argc == 2 && platform::isHelpOption(QString::fromLocal8Bit(argv[1]))) {
        printUsage();
        return platform::ExitSuccess;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", platform::versionLine(ProgramName).toLocal8Bit().constData());
        return platform::ExitSuccess;
    }
    QList<platform::Drive> given;
    int arg = 1;
    while (arg + 2 < argc && std::strcmp(argv[arg], "--drive") == 0) {
        const QString letter = QString::fromLatin1(argv[arg + 1]).toLower();
        const bool isDriveText = letter.size() == 2 && letter.at(0) >= QLatin1Char('a') &&
                                 letter.at(0) <= QLatin1Char('z') &&
                                 letter.at(1) == QLatin1Char(':');
        if (!isDriveText || argv[arg + 2][0] != '/') {
            return platform::reportUsageError(
                ProgramName, QStringLiteral("--drive needs a drive text and an absolute root"));
        }
        given.append({letter, QByteArray(argv[arg + 2])});
        arg += 3;
    }
    bool withKinds = false;
    if (arg < argc && std::strcmp(argv[arg], "--kinds") == 0) {
        withKinds = true;
        ++arg;
    }
    if (arg < argc && argv[arg][0] == '-') {
        const QString option = QString::fromLocal8Bit(argv[arg]);
        return platform::reportUsageError(
            ProgramName, option == QLatin1String("--drive")
                             ? QStringLiteral("--drive needs a drive text and an absolute root")
                             : QStringLiteral("unknown option ") + option);
    }
    if (argc != arg + 1)
        return platform::reportUsageError(ProgramName, QStringLiteral("give one batch file"));
    const char* batchName = argv[arg];
    QByteArray text;
    if (!readWholeFile(batchName, &text)) {
        std::fprintf(stderr, "batchrun: cannot read %s: %s\n", batchName, std::strerror(errno));
        return 2;
    }

    std::vector<NumberedCommand> commands;
    bool refused = false;
    const QList<QByteArray> lines = batchrun::splitBatchLines(text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (batchrun::isBlankLine(lines.at(i)))
            continue;
        QByteArray reason;
        const auto command = batchrun::parseBatchLine(lines.at(i), &reason);
        if (!command) {
            std::fprintf(stderr, "batchrun: %s:%lld: refused, %s\n", batchName,
                         static_cast<long long>(i + 1), reason.constData());
            refused = true;
            continue;
        }
        commands.push_back({static_cast<int>(i + 1), *command});
    }
    if (refused) {
        std::fprintf(stderr, "batchrun: %s: nothing was run\n", batchName);
        return 2;
    }

    raiseDescriptorLimit();
    bool needTable = false;
    for (const NumberedCommand& command : commands)
        needTable = needTable ||
                    !platform::findDrive(given, QString::fromLatin1(command.command.driveText));
    const QList<platform::Drive> drives = given + (needTable ? platform::driveTable() : given);
    bool ok = true;
    for (const NumberedCommand& command : commands)
        ok = runCommand(batchName, command, drives, withKinds) && ok;
    return ok ? 0 : 1;
}
