#pragma once

// File digests: MD5 over a file's bytes, written as 32 upper-case
// hexadecimal digits.

#include "platform/safefile.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <memory>

struct evp_md_ctx_st;

namespace scanner {

/// The digest text of zero bytes; it stands for every file without content.
inline constexpr char EmptyFileDigest[] = "D41D8CD98F00B204E9800998ECF8427E";

/// The digest text of the file at path. Only a regular file reached without
/// following a symbolic link in any component of the path is read: anything
/// else (missing, unreadable, a folder, a FIFO, a device, a socket, a link)
/// gives the empty-file digest, and nothing can make the call block. The file
/// is read in chunks, so memory stays flat for any size. Gives empty text when
/// the hashing service fails or a read fails part way.
///
/// `identity` receives the identity of the file read (untouched when none was
/// read whole). `why` receives a plain reason whenever no regular file was
/// read or its read failed ("No such file or directory", "it is not a
/// regular file", ...), and is emptied when the file was read. With
/// `opener`, the files of a listing are opened through it, the same files
/// for less.
QByteArray GetFileMD5(const QByteArray& path, platform::FileIdentity* identity = nullptr,
                      QString* why = nullptr, platform::ListingOpener* opener = nullptr);

/// MD5 over bytes given a piece at a time: the one hashing service behind
/// every digest text of a file's content.
class Md5Digest
{
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    /// False when the hashing service failed, now or before.
    bool add(const void* data, std::size_t size);
    /// The digest text of everything added, once: it finishes the digest.
    /// Empty when the service failed.
    QByteArray text();
    /// False once the service has failed.
    bool isValid() const { return !m_failed; }

private:
    struct Free
    {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_ctx;
    bool m_failed = false;
};

/// Copies everything from `source` into `target` (from their present
/// offsets), giving the digest text of the bytes copied, so what lands is
/// known to be what was judged. Empty, with errno set, on the first read or
/// write error; empty too when the hashing service fails.
QByteArray copyWithDigest(int source, int target);

} // namespace scanner
