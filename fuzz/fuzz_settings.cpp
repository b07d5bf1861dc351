// settings.ini is the one file a user edits by hand; its [Drives] group adds
// and overrides drive letters.

#include "fuzz/drivechecks.h"
#include "fuzz/fuzzsupport.h"
#include "platform/drives.h"

#include <QFile>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const QList<platform::MountEntry>& sampleMounts()
{
    static const QList<platform::MountEntry> mounts =
        platform::parseMounts("/dev/sda1 / ext4 rw 0 0\n"
                              "proc /proc proc rw 0 0\n"
                              "/dev/sdb1 /media/usb vfat rw 0 0\n"
                              "server:/export /srv/share nfs4 rw 0 0\n"
                              "/dev/sdc1 /mnt/back\\040up ext4 rw 0 0\n");
    return mounts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A new name for every run: QSettings keeps parsed files in a cache keyed
    // by name and checks for changes only by size and time stamp, which two
    // quick runs can share.
    static unsigned long run = 0;
    const std::string name = "settings-" + std::to_string(run++) + ".ini";
    const std::string path = fuzzsupport::writeInput(name, data, size);

    const QMap<QString, QByteArray> overrides =
        platform::readDriveOverrides(QFile::decodeName(QByteArray::fromStdString(path)));
    fuzzsupport::checkDriveTable(platform::buildDriveTable(sampleMounts(), overrides));
    fuzzsupport::checkDriveTable(platform::buildDriveTable({}, overrides));

    QFile::remove(QFile::decodeName(QByteArray::fromStdString(path)));
    return 0;
}
