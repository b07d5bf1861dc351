#pragma once

// What the scanner's cache files of the suite folder share: the checksum
// that tells a damaged file, and the way a file is replaced whole, so a
// reader sees the old file or the new one and never half of either.

#include "platform/safefile.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace scanner {

/// FNV-1a, 64 bits, over `size` bytes, continued from `hash`: enough to
/// tell a damaged file.
inline constexpr quint64 ChecksumStart = 14695981039346656037ull;
quint64 checksum(const void* data, qint64 size, quint64 hash = ChecksumStart);

/// A file written under a name of its own beside `path` (0600, no link
/// followed) and put in its place only by commit(), once whole and synced;
/// dropped when not committed.
class ReplacingFile
{
public:
    explicit ReplacingFile(const QString& path);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    /// False, with the reason, when the file could not be made.
    bool open(QString* error);
    bool write(const void* data, qint64 size);
    /// Writes at `offset` (a header left room for at the start).
    bool writeAt(qint64 offset, const void* data, qint64 size);
    bool skip(qint64 size);
    /// Syncs the file and renames it over `path`.
    bool commit(QString* error);
    /// The reason of the last failure.
    QString errorText() const;

private:
    QByteArray m_target;
    QByteArray m_temporary;
    platform::Descriptor m_fd;
    int m_errno = 0;
    bool m_committed = false;
};

} // namespace scanner
