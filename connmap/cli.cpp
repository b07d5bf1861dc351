/*
 * Parses the program's arguments and runs the port mapping with no boxes, sending each box text to
 * a stream instead. Help and version print to out and return at once. An unknown argument prints a
 * usage error to err and returns the usage status. Otherwise it fills a MessageBoxes with printing
 * callbacks, passes it with a PortMapper and the ports file name to mapPorts, and returns that
 * status.
 */
#include "connmap/cli.h"

#include "connmap/portmapper.h"
#include "formats/exchange.h"
#include "platform/commandline.h"

#include <QByteArray>
#include <QFile>

namespace connmap {

namespace {

// Its one option besides --help and --version.
constexpr char NoConfirmOption[] = "--no-confirm";

void printLine(std::FILE* stream, const QByteArray& text)
{
    // fwrite copies exactly size() bytes, so text containing a NUL byte is not cut short, as it
    // would be with fputs.
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fputc('\n', stream);
}

} // namespace

QString usage()
{
    return QStringLiteral(
               "Usage: %1 [--no-confirm]\n"
               "       %1 --help | --version\n"
               "\n"
               "Finds every local TCP and UDP port (IPv4 and IPv6) that a process holds open\n"
               "and the program behind it, and writes one line per port and owner, the port,\n"
               "a TAB and the program's path, to ports.map in the working directory.\n"
               "\n"
               "Without options each line is shown in a message box titled \"ConnMap\" and\n"
               "written once confirmed. Where no display is, the texts of the boxes go to\n"
               "standard error instead and the lines are written without waiting.\n"
               "\n"
               "  --no-confirm  write ports.map without message boxes and print each line\n"
               "                to standard output\n"
               "  --help        show this text\n"
               "  --version     show the version\n"
               "\n"
               "Needs the CAP_SYS_PTRACE capability (root has it); without it ports.map\n"
               "stays empty.\n"
               "Exit status: 0 ports.map written (it may be empty), 1 CAP_SYS_PTRACE is\n"
               "missing or ports.map could not be written, 2 wrong usage.")
        .arg(platform::commandName(QStringLiteral("ConnMap")));
}

int runCommandLine(const QStringList& arguments, std::FILE* out, std::FILE* err)
{
    bool confirmless = false;
    // Arguments are checked in order, so the first deciding one wins: "--help --bogus" prints help
    // and returns success, while "--bogus --help" is a usage error.
    for (const QString& argument : arguments) {
        if (platform::isHelpOption(argument)) {
            printLine(out, usage().toLocal8Bit());
            return platform::ExitSuccess;
        }
        if (platform::isVersionOption(argument)) {
            printLine(out, platform::versionLine(QStringLiteral("ConnMap")).toLocal8Bit());
            return platform::ExitSuccess;
        }
        if (argument == QLatin1String(NoConfirmOption)) {
            confirmless = true;
        } else {
            printLine(err, platform::usageErrorLine(QStringLiteral("ConnMap"),
                                                    QStringLiteral("unknown argument ") + argument)
                               .toLocal8Bit());
            return platform::ExitUsage;
        }
    }

    MessageBoxes boxes;
    boxes.failure = [err](const QByteArray& text) {
        printLine(err, text);
        // The flush makes each text reach err at once, even when err is a buffered stream.
        std::fflush(err);
    };
    // Ports left out are reported on err whether or not --no-confirm was given.
    boxes.leftOut = boxes.failure;
    // Only --no-confirm sends result lines to out; otherwise they go to err with the failures.
    if (confirmless)
        boxes.line = [out](const QByteArray& line) { printLine(out, line); };
    else
        boxes.line = boxes.failure;
    PortMapper mapper;
    const int status = mapPorts(mapper, QString::fromLatin1(formats::PortsFile), boxes);
    // Flushes out so every line printed to it is written before the status is returned.
    std::fflush(out);
    return status;
}

} // namespace connmap
