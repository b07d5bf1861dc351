/*
 * Converts between bucket numbers, the bucket texts and paths of the server tree, and digests. A
 * bucket number is a digest's first five hexadecimal digits, 0 to 0xFFFFF. bucketText writes it as
 * a digit, a slash and four digits; bucketTextNumber and parseBucketPath read that form back
 * through bucketNumberOf, which takes only upper-case digits. ListFolders is indexed by
 * ServerList, so its order must follow the enum's.
 */
#include "formats/servertree.h"

#include "formats/bucket.h"
#include "formats/generation.h"

#include <algorithm>
#include <iterator>

namespace formats {

namespace {

constexpr int BucketDigits = 5;

// The folder of each list with its slash, by ServerList.
constexpr QByteArrayView ListFolders[] = {"blacklist/", "whitelist/"};

int upperHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bucket number of five digits; -1 unless all are upper-case hexadecimal.
int bucketNumberOf(const char* digits)
{
    int number = 0;
    for (int i = 0; i < BucketDigits; ++i) {
        const int value = upperHexValue(digits[i]);
        if (value < 0)
            return -1;
        number = number * 16 + value;
    }
    return number;
}

} // namespace

QByteArray listFolderName(ServerList list)
{
    // chopped(1) drops the slash the table keeps for building paths.
    return ListFolders[int(list)].chopped(1).toByteArray();
}

int digestBucketNumber(QByteArrayView digest)
{
    return digest.size() < BucketDigits ? -1 : bucketNumberOf(digest.data());
}

int digestBytesBucketNumber(const unsigned char* bytes)
{
    // Five hexadecimal digits are 20 bits: all of byte 0, all of byte 1 and the high nibble of
    // byte 2; bytes 01 23 4F give 0x01234.
    return (int(bytes[0]) << 12) | (int(bytes[1]) << 4) | (int(bytes[2]) >> 4);
}

QByteArray bucketText(int bucket)
{
    QByteArray text(6, '/');
    // Bits 16 to 19 give the digit before the slash, the four lower nibbles those after it:
    // 0x01234 gives "0/1234".
    text[0] = UpperHexDigits[bucket >> 16 & 0xf];
    for (int i = 0; i < 4; ++i)
        text[2 + i] = UpperHexDigits[bucket >> (12 - 4 * i) & 0xf];
    return text;
}

int bucketTextNumber(QByteArrayView text)
{
    if (text.size() != 6 || text.at(1) != '/')
        return -1;
    // The slash is skipped so the five digits lie together for bucketNumberOf.
    const char digits[BucketDigits] = {text[0], text[2], text[3], text[4], text[5]};
    return bucketNumberOf(digits);
}

QByteArray bucketPath(ServerBucket bucket)
{
    return ListFolders[int(bucket.list)].toByteArray() + bucketText(bucket.bucket);
}

QByteArray digestBucketPath(ServerList list, const QByteArray& digest)
{
    return ListFolders[int(list)].toByteArray() + digestBucket(digest);
}

std::optional<ServerBucket> parseBucketPath(QByteArrayView path)
{
    // A path in neither folder yields nothing; one in a folder but with a bad bucket text returns
    // nothing at once.
    for (const ServerList list : {ServerList::Blacklist, ServerList::Whitelist}) {
        const QByteArrayView folder = ListFolders[int(list)];
        if (!path.startsWith(folder))
            continue;
        const int bucket = bucketTextNumber(path.sliced(folder.size()));
        if (bucket < 0)
            return std::nullopt;
        return ServerBucket{list, bucket};
    }
    return std::nullopt;
}

bool isListResource(QByteArrayView path)
{
    return std::any_of(std::begin(ListFolders), std::end(ListFolders),
                       [path](QByteArrayView folder) { return path.startsWith(folder); });
}

QByteArray apiCodePath(QByteArrayView code)
{
    // The slash is joined to a QByteArray first, since ApiFolderName + '/' alone would add to the
    // array's pointer rather than append.
    return ApiFolderName + ('/' + code.toByteArray());
}

QByteArray portPath(QByteArrayView port)
{
    return PortsFolderName + ('/' + port.toByteArray());
}

QByteArray changeListPath(const TreeGeneration& generation)
{
    // Wrapping ChangesFolderName in QByteArray keeps the following + from acting on the array's
    // pointer.
    return QByteArray(ChangesFolderName) + '/' + generation.line + '/' +
           QByteArray::number(generation.number);
}

} // namespace formats
