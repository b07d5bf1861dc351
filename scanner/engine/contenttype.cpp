/*
 * Recognises programs and archives by signature bytes at fixed offsets in a file's head, or by a
 * known suffix on its name. contentQualifies opens the file through the given opener, reads up to
 * ContentHeadBytes from offset 0 and hands what it got to isProgramOrArchive, which walks the
 * Marks table and answers true at the first signature found at its offset.
 */
#include "scanner/engine/contenttype.h"

#include "platform/safefile.h"

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace scanner {

namespace {

// One signature: the bytes that must stand exactly at offset in the file's head.
struct Mark
{
    qsizetype offset;
    QByteArrayView bytes;
};

constexpr QByteArrayView bytesOf(const char* text, qsizetype size)
{
    return QByteArrayView(text, size);
}

// Each with the offset it stands at; sizes spelled out, as some hold NUL.
const Mark Marks[] = {
    {0, bytesOf("\x7F"
                "ELF",
                4)},
    {0, bytesOf("MZ", 2)},
    {0, bytesOf("\xFE\xED\xFA\xCE", 4)},
    {0, bytesOf("\xFE\xED\xFA\xCF", 4)},
    {0, bytesOf("\xCE\xFA\xED\xFE", 4)},
    {0, bytesOf("\xCF\xFA\xED\xFE", 4)},
    {0, bytesOf("\xCA\xFE\xBA\xBE", 4)},
    {0, bytesOf("#!", 2)},
    {0, bytesOf("PK\x03\x04", 4)},
    {0, bytesOf("\x1F\x8B", 2)},
    {0, bytesOf("BZh", 3)},
    {0, bytesOf("\xFD"
                "7zXZ\x00",
                6)},
    {0, bytesOf("\x28\xB5\x2F\xFD", 4)},
    {0, bytesOf("7z\xBC\xAF\x27\x1C", 6)},
    {0, bytesOf("Rar!\x1A\x07", 6)},
    {0, bytesOf("!<arch>\n", 8)},
    {257, bytesOf("ustar", 5)},
    {0, bytesOf("MSCF", 4)},
};

} // namespace

bool isProgramOrArchive(QByteArrayView head)
{
    for (const Mark& mark : Marks) {
        // The size test comes first so sliced stays in bounds: a head too short to reach past the
        // mark cannot hold it, e.g. the five-byte mark at 257 needs at least 262 bytes.
        if (head.size() >= mark.offset + mark.bytes.size() &&
            head.sliced(mark.offset, mark.bytes.size()) == mark.bytes)
            return true;
    }
    return false;
}

bool isProgramOrArchiveName(QByteArrayView path)
{
    static constexpr std::string_view Suffixes[] = {
        ".appimage", ".deb", ".rpm", ".run",  ".snap", ".flatpak", ".apk", ".ko",
        ".py",       ".pl",  ".rb",  ".bash", ".tar",  ".gz",      ".tgz", ".bz2",
        ".tbz2",     ".xz",  ".txz", ".zst",  ".lz",   ".lzma",    ".cpio"};
    // With no slash, lastIndexOf gives -1, so the name starts at 0 and the whole path is tested.
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray name = path.sliced(slash + 1).toByteArray().toLower();
    for (const std::string_view suffix : Suffixes) {
        // A name that is only the suffix (".py") is a hidden file, not a script.
        if (name.size() > qsizetype(suffix.size()) &&
            name.endsWith(QByteArrayView(suffix.data(), qsizetype(suffix.size()))))
            return true;
    }
    return false;
}

bool contentQualifies(const QByteArray& path, platform::ListingOpener& opener)
{
    const platform::OpenedFile file = opener.open(path);
    if (!file.isOpen())
        return false;
    char head[ContentHeadBytes];
    ssize_t got;
    do {
        got = ::pread(file.fd.get(), head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 && isProgramOrArchive(QByteArrayView(head, got));
}

} // namespace scanner
