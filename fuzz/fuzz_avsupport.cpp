// AVSupport.dat is delivered but editable, and c_drive.map lists the drive,
// whose names anyone who can make a file chooses; tweak matches one against
// the other and writes what it finds into the plug-in command lines.

#include "formats/exchange.h"
#include "fuzz/fuzzsupport.h"
#include "platform/process.h"
#include "platform/textfile.h"
#include "tweak/detector.h"

#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The input is the support list, a NUL byte, then the listing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype nul = bytes.indexOf('\0');
    const QByteArray support = nul < 0 ? bytes : bytes.left(nul);
    const QByteArray listing = nul < 0 ? QByteArray() : bytes.mid(nul + 1);

    tweak::SupportList list;
    QString error;
    if (!list.parse(support, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    const qsizetype checked = std::min<qsizetype>(list.size(), 64);
    for (const QByteArray& line : platform::splitLines(listing)) {
        const QByteArray name = tweak::executableName(line);
        // The detection passes over a line with an empty name before the
        // index is asked, as an empty name matches nothing.
        if (name.isEmpty())
            continue;
        const std::vector<int>* found =
            list.find(std::string_view(name.constData(), size_t(name.size())));
        if (!list.hasNameOfLength(name.size()))
            FUZZ_CHECK(found == nullptr);
        // The index gives exactly the products whose name the line names.
        for (int i = 0; i < checked; ++i) {
            const bool listed = found && std::find(found->begin(), found->end(), i) != found->end();
            FUZZ_CHECK(listed == tweak::namesMatch(line, list.product(i).commandLine));
        }
        if (!found)
            continue;
        // The registered line gives the listed path back whole as the program.
        const QByteArray registered = formats::registeredLine(
            line, tweak::argumentText(list.product(found->front()).commandLine));
        const QString path = QString::fromLocal8Bit(line);
        if (line.isEmpty() || path.toLocal8Bit() != line)
            continue;
        const std::optional<platform::CommandLine> command =
            platform::parseCommandLine(QString::fromLocal8Bit(registered));
        FUZZ_CHECK(command && command->program == path);
    }
    return 0;
}
