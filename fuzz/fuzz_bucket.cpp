// A bucket body is the reputation server's answer, and the server is outside
// the machine: the scanner must read any body it is given without harm.

#include "formats/bucket.h"
#include "fuzz/fuzzsupport.h"

#include <cstddef>
#include <cstdint>

// The first byte gives the length of the tail looked for (a real tail has
// 27 characters, but the rule must hold for any); then the tail, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t rest = size - 1;
    const std::size_t tailSize = data[0] % 40 <= rest ? data[0] % 40 : rest;
    const QByteArray tail(reinterpret_cast<const char*>(data + 1),
                          static_cast<qsizetype>(tailSize));
    const QByteArray body(reinterpret_cast<const char*>(data + 1 + tailSize),
                          static_cast<qsizetype>(rest - tailSize));

    const bool isBody = formats::isBucketBody(body);
    // A bucket body begins with a digest tail, never with the error page's "<!".
    FUZZ_CHECK(!isBody || !formats::isErrorPage(body));

    const QByteArray name = formats::malwareName(body, tail);
    if (!name.isEmpty()) {
        // The name is kept up to and including its first line feed, and it
        // is text of the body that follows the tail.
        FUZZ_CHECK(name.endsWith('\n') && name.indexOf('\n') == name.size() - 1);
        FUZZ_CHECK(body.contains(tail + name));
    }

    const QByteArray bucket = formats::digestBucket(body);
    FUZZ_CHECK(body.size() < 5 || bucket.size() == 6);
    const QByteArray digestTail = formats::digestTail(body);
    FUZZ_CHECK(digestTail.size() <= formats::TailLength);
    return 0;
}
