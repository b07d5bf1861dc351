#include "scanner/basmd5.h"

#include "platform/io.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace scanner {

namespace {

struct DigestContextFree
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

QByteArray hexText(const unsigned char* bytes, unsigned int length)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    QByteArray out(int(length) * 2, Qt::Uninitialized);
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = Digits[bytes[i] >> 4];
        out[2 * i + 1] = Digits[bytes[i] & 0x0F];
    }
    return out;
}

DigestContext newMd5Context()
{
    DigestContext ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        ctx.reset();
    return ctx;
}

QByteArray finish(EVP_MD_CTX* ctx)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1 || length != 16)
        return {};
    return hexText(digest, length);
}

} // namespace

QByteArray GetFileMD5(const QByteArray& path, platform::FileIdentity* identity, QString* why,
                      platform::ListingOpener* opener)
{
    const auto fail = [why](const QString& reason, QByteArray digest) {
        if (why)
            *why = reason;
        return digest;
    };
    DigestContext ctx = newMd5Context();
    if (!ctx)
        return fail(QStringLiteral("the MD5 service failed"), {});

    const platform::OpenedFile file = opener ? opener->open(path) : platform::openRegularFile(path);
    if (!file.isOpen())
        return fail(file.why, finish(ctx.get()));
    const int fd = file.fd.get();
    constexpr size_t ChunkSize = 1 << 20;
    // Read-ahead advice pays only for a file of more than one read.
    if (file.identity.size > qint64(ChunkSize))
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    static thread_local std::unique_ptr<unsigned char[]> chunk(new unsigned char[ChunkSize]);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.get(), ChunkSize);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(qt_error_string(errno), {});
        }
        if (EVP_DigestUpdate(ctx.get(), chunk.get(), size_t(got)) != 1)
            return fail(QStringLiteral("the MD5 service failed"), {});
        total += got;
        // A short read that reaches the size the file had when opened is its
        // end; a file that changed meanwhile no longer has the identity
        // given with this digest, and is digested again before it is used.
        if (size_t(got) < ChunkSize && total == file.identity.size)
            break;
    }
    const QByteArray digest = finish(ctx.get());
    if (digest.isEmpty())
        return fail(QStringLiteral("the MD5 service failed"), {});
    if (identity)
        *identity = file.identity;
    if (why)
        why->clear();
    return digest;
}

QByteArray copyWithDigest(int source, int target)
{
    DigestContext ctx = newMd5Context();
    if (!ctx)
        return {};
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = platform::readSome(source, buffer.data(), buffer.size());
        if (got < 0)
            return {};
        if (got == 0)
            return finish(ctx.get());
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), size_t(got)) != 1 ||
            !platform::writeAll(target, buffer.data(), size_t(got)))
            return {};
    }
}

} // namespace scanner
