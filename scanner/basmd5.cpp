/*
 * Computes MD5 digests of file content through OpenSSL's EVP interface. Md5Digest wraps one
 * context, and any failure sticks, so later add() and text() calls report it. GetFileMD5 opens the
 * file either through a listing opener or directly, then feeds it to the digest in 1 MiB chunks.
 * copyWithDigest hashes the bytes as platform::copyAll moves them.
 */
#include "scanner/basmd5.h"

#include "formats/bucket.h"
#include "platform/io.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace scanner {

Md5Digest::Md5Digest() : m_ctx(EVP_MD_CTX_new())
{
    // A failed allocation or init is recorded here; every later call checks m_failed, so a null
    // context is never touched.
    m_failed = !m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_md5(), nullptr) != 1;
}

Md5Digest::~Md5Digest() = default;

void Md5Digest::Free::operator()(evp_md_ctx_st* ctx) const
{
    EVP_MD_CTX_free(ctx);
}

bool Md5Digest::add(const void* data, std::size_t size)
{
    // Once failed, the digest stays failed, and later pieces are skipped.
    if (!m_failed && EVP_DigestUpdate(m_ctx.get(), data, size) != 1)
        m_failed = true;
    return !m_failed;
}

QByteArray Md5Digest::text()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // MD5 yields 16 bytes; any other length is treated as a failure.
    if (m_failed || EVP_DigestFinal_ex(m_ctx.get(), digest, &length) != 1 || length != 16) {
        m_failed = true;
        return {};
    }
    return formats::digestText(digest);
}

QByteArray GetFileMD5(const QByteArray& path, platform::FileIdentity* identity, QString* why,
                      platform::ListingOpener* opener)
{
    const auto fail = [why](const QString& reason, QByteArray digest) {
        if (why)
            *why = reason;
        return digest;
    };
    Md5Digest md5;
    if (!md5.isValid())
        return fail(QStringLiteral("the MD5 service failed"), {});

    const platform::OpenedFile file = opener ? opener->open(path) : platform::openRegularFile(path);
    if (!file.isOpen())
        return fail(file.why, md5.text());
    const int fd = file.fd.get();
    constexpr size_t ChunkSize = 1 << 20;
    // Read-ahead advice pays only for a file of more than one read.
    if (file.identity.size > qint64(ChunkSize))
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // One buffer per thread, allocated on first use and reused by every later call, keeps the 1
    // MiB off the stack.
    static thread_local std::unique_ptr<unsigned char[]> chunk(new unsigned char[ChunkSize]);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t got = platform::readSome(fd, chunk.get(), ChunkSize);
        if (got == 0)
            break;
        if (got < 0)
            return fail(qt_error_string(errno), {});
        if (!md5.add(chunk.get(), size_t(got)))
            return fail(QStringLiteral("the MD5 service failed"), {});
        total += got;
        // A short read that reaches the size the file had when opened is its
        // end; a file that changed meanwhile no longer has the identity
        // given with this digest, and is digested again before it is used.
        if (size_t(got) < ChunkSize && total == file.identity.size)
            break;
    }
    const QByteArray digest = md5.text();
    if (digest.isEmpty())
        return fail(QStringLiteral("the MD5 service failed"), {});
    // Identity is given only once the whole read has been hashed.
    if (identity)
        *identity = file.identity;
    if (why)
        why->clear();
    return digest;
}

QByteArray copyWithDigest(int source, int target)
{
    Md5Digest md5;
    // The callback's false result, a hashing failure, makes copyAll stop.
    if (!md5.isValid() || !platform::copyAll(source, target, [&md5](const char* data, size_t size) {
            return md5.add(data, size);
        }))
        return {};
    return md5.text();
}

} // namespace scanner
