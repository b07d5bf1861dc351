#include "scanner/basmd5.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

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

class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

QByteArray HashMD5(const QByteArray& data)
{
    DigestContext ctx = newMd5Context();
    if (!ctx || EVP_DigestUpdate(ctx.get(), data.constData(), size_t(data.size())) != 1)
        return {};
    return finish(ctx.get());
}

QByteArray GetFileMD5(const QByteArray& path, FileIdentity* identity)
{
    DigestContext ctx = newMd5Context();
    if (!ctx)
        return {};

    // O_NONBLOCK keeps a FIFO or a device from holding the open; the type
    // test below then keeps anything but a regular file from being read.
    Descriptor fd(
        ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return finish(ctx.get());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return finish(ctx.get());
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    constexpr size_t ChunkSize = 1 << 20;
    static thread_local std::unique_ptr<unsigned char[]> chunk(new unsigned char[ChunkSize]);
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk.get(), ChunkSize);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return {};
        }
        if (EVP_DigestUpdate(ctx.get(), chunk.get(), size_t(got)) != 1)
            return {};
    }
    if (identity) {
        identity->device = st.st_dev;
        identity->inode = st.st_ino;
        identity->size = st.st_size;
        identity->mtimeSec = st.st_mtim.tv_sec;
        identity->mtimeNsec = st.st_mtim.tv_nsec;
    }
    return finish(ctx.get());
}
