#pragma once

// The kinds of a listing's lines, which the listing program writes beside
// the listing (formats/exchange.h): the inventory learns from them that an
// entry whose name leaves it out is a folder or not, without a status call
// of its own. They are read in step with the listing, which may still be
// growing.

#include "platform/safefile.h"

#include <QByteArray>
#include <QString>

namespace scanner {

class ListingKinds
{
public:
    /// Opens the kinds beside `listingFile`; without them every kind is
    /// unknown.
    void open(const QString& listingFile);

    /// The kind of line `line` (from 0, asked in increasing order):
    /// formats::ListingFolderKind, formats::ListingOtherKind, or 0 when it
    /// is not known (no kinds file, or one that ends before that line).
    char kindOf(qint64 line);

private:
    platform::Descriptor m_fd;
    QByteArray m_buffer;
    qint64 m_bufferStart = 0; // the line of m_buffer's first byte
};

} // namespace scanner
