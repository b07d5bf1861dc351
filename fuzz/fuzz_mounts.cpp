// The mount table decides which folders become drives; on a shared machine
// its mount points are chosen by whoever mounts something.

#include "fuzz/drivechecks.h"
#include "fuzz/fuzzsupport.h"
#include "platform/drives.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QList<platform::MountEntry> mounts = platform::parseMounts(text);
    FUZZ_CHECK(mounts.size() <= text.count('\n') + 1);
    for (const platform::MountEntry& mount : mounts)
        platform::isPseudoFileSystem(mount.fsType);

    const QList<platform::Drive> table = platform::buildDriveTable(mounts, {});
    fuzzsupport::checkDriveTable(table);
    FUZZ_CHECK(table.first().letter == QStringLiteral("c:") && table.first().root == "/");

    const QMap<QString, QByteArray> overrides = {
        {QStringLiteral("t"), QByteArrayLiteral("/srv/share/")},
        {QStringLiteral("D:"), QByteArrayLiteral("/media/usb")},
    };
    fuzzsupport::checkDriveTable(platform::buildDriveTable(mounts, overrides));
    return 0;
}
