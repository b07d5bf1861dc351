#include "scanner/engine/walk.h"

#include "scanner/basmd5.h"
#include "scanner/digestlist.h"

#include <QHash>
#include <sys/stat.h>

namespace scanner {

bool digestForWalk(const QByteArray& line, const std::optional<IdentitySpool::Record>& digested,
                   platform::ListingStatus& status, FileRecord* record, QString* why)
{
    const QByteArray path = pathOfLine(line);
    record->path = path;
    // A file unchanged since the inventory keeps its listed digest; anything
    // else is digested again, and that digest is the one used from here on.
    if (digested && digested->pathHash == qHash(path)) {
        // One status call says whether it is still the same unchanged file:
        // device, inode, size, modification and change time (the digest
        // cache's key) name the content that was digested, whatever way the
        // path reaches it. An action on the file still opens it link-free
        // and checks this identity again.
        struct stat st;
        if (status.lstat(path, &st) && S_ISREG(st.st_mode) &&
            platform::identityOf(st) == digested->identity) {
            record->digest = digestOfLine(line);
            record->identity = platform::identityOf(st);
            return true;
        }
    }
    QString unreadable;
    record->digest = GetFileMD5(path, &record->identity, &unreadable);
    if (record->digest.isEmpty()) {
        *why = unreadable.isEmpty() ? QStringLiteral("its content could not be read") : unreadable;
        return false;
    }
    if (!unreadable.isEmpty()) {
        // Gone, or no longer a file that can be read, since the inventory:
        // its empty-file digest says nothing about what it held.
        *why = unreadable;
        return false;
    }
    // Emptied since the inventory: there is nothing left to look up.
    return record->digest != EmptyFileDigest;
}

} // namespace scanner
