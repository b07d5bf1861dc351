// The three plug-in files: commandline.dat is written by tweak from paths of
// the drive, status.dat and products.dat are kept by hand. invoke starts the
// enabled lines with a target put in place of "[path]", which must never
// become an extra argument.

#include "formats/exchange.h"
#include "fuzz/fuzzsupport.h"
#include "invoke/launcher.h"

#include <QDir>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void enterFolderOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (::chdir(fuzzsupport::privateFolder().c_str()) != 0)
        fuzzsupport::fail("cannot enter the private folder");
    ::mkdir("plugins", 0700);
}

} // namespace

// The input is the three files, separated by NUL bytes: command lines,
// states, product names.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    enterFolderOnce();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QList<QByteArray> parts = bytes.split('\0');
    const char* names[] = {"plugins/commandline.dat", "plugins/status.dat", "plugins/products.dat"};
    for (int i = 0; i < 3; ++i) {
        const QByteArray part = parts.value(i);
        fuzzsupport::writeInput(names[i], reinterpret_cast<const std::uint8_t*>(part.constData()),
                                std::size_t(part.size()));
    }

    invoke::PluginFiles files;
    QString error;
    if (!invoke::readPluginFiles(&files, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    const QString target = QStringLiteral("/srv/a \"b\" [path]");
    int previous = 0;
    for (const invoke::EnabledCommand& enabled : invoke::enabledCommands(files, target)) {
        // Enabled lines only, in file order.
        FUZZ_CHECK(enabled.line > previous && enabled.line <= files.commandLines.size());
        previous = enabled.line;
        FUZZ_CHECK(files.states.value(enabled.line - 1) == formats::EnabledState);
        FUZZ_CHECK(enabled.text == files.commandLines[enabled.line - 1]);
        // The target stays inside the arguments the line had before.
        const std::optional<platform::CommandLine> plain =
            platform::parseCommandLine(QString::fromLocal8Bit(enabled.text));
        FUZZ_CHECK(bool(enabled.command) == bool(plain));
        if (enabled.command)
            FUZZ_CHECK(enabled.command->arguments.size() == plain->arguments.size());
    }
    return 0;
}
