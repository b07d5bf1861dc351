#pragma once

// File digests: MD5 over a file's bytes, written as 32 upper-case
// hexadecimal digits.

#include "scanner/fileidentity.h"

#include <QByteArray>

/// The digest text of zero bytes; it stands for every file without content.
inline constexpr char EmptyFileDigest[] = "D41D8CD98F00B204E9800998ECF8427E";

/// The digest text of the bytes, or empty text when the hashing service fails.
QByteArray HashMD5(const QByteArray& data);

/// The digest text of the file at path. Only regular files are read: a
/// missing or unopenable file, a folder, a FIFO, a device, a socket and a
/// symbolic link give the empty-file digest, and nothing can make the call
/// block. The file is read in chunks, so memory stays flat for any size.
/// Gives empty text when the hashing service fails or a read fails part way.
/// When `identity` is given it receives the identity of the file that was
/// read (left untouched when no regular file was read).
QByteArray GetFileMD5(const QByteArray& path, FileIdentity* identity = nullptr);
