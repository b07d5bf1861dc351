#pragma once

// Programs and archives known by their content, whatever their names: a
// Linux drive holds programs without an extension and packages whose names
// the extension list does not know. The first bytes of a file say what it
// is; only those are read.

#include <QByteArray>
#include <QByteArrayView>

namespace platform {
class ListingOpener;
}

namespace scanner {

/// The bytes read of a file to tell its type: enough for the tar mark at
/// offset 257.
inline constexpr int ContentHeadBytes = 512;

/// Whether `head`, the first bytes of a file, mark a program (ELF, PE,
/// Mach-O and its fat form, a script starting with "#!") or an archive (zip,
/// gzip, bzip2, xz, zstd, 7z, rar, ar as in .deb, tar, cab).
bool isProgramOrArchive(QByteArrayView head);

/// Whether the name of `path` is one Linux gives programs, packages and
/// archives that the extension list does not know (.AppImage, .deb, .rpm,
/// .run, .py, .tar.gz, ...): such a file is looked at even when its content
/// carries no mark, as a copy of a known-bad file renamed so would.
bool isProgramOrArchiveName(QByteArrayView path);

/// Opens the regular file at `path` through `opener` (never a FIFO or a
/// device, never through a symbolic link), reads its first
/// ContentHeadBytes with one pread and tests them. False when it cannot be
/// opened or read, or is empty.
bool contentQualifies(const QByteArray& path, platform::ListingOpener& opener);

} // namespace scanner
