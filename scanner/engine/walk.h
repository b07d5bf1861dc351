#pragma once

// The plain parts of the walk: what it knows of one file of the digest list,
// and how it gets the digest it looks up.

#include "platform/safefile.h"
#include "scanner/engine/identityspool.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace scanner {

/// One file of the walk: the digest that is looked up, reported and used to
/// name the quarantine copy, and the identity an action must still find.
struct FileRecord
{
    QByteArray path;
    QByteArray digest;
    platform::FileIdentity identity;
};

/// The digest of the file a digest-list line names, as the walk looks it
/// up. A file unchanged since the inventory digested it (`digested`, the
/// identity the inventory kept for the line, and one status through
/// `status` say so) keeps its listed digest; any other is digested again.
/// False, with the reason, when it cannot be had; false without one for a
/// file emptied since, which leaves nothing to look up.
bool digestForWalk(const QByteArray& line, const std::optional<IdentitySpool::Record>& digested,
                   platform::ListingStatus& status, FileRecord* record, QString* why);

} // namespace scanner
