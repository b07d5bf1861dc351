// ~/.netrc is the user's own file, but other programs write it too and it
// is read for a password: every form must be read without harm, and what
// is found must come from an entry for the host asked about.

#include "fuzz/fuzzsupport.h"
#include "platform/credentials.h"

#include <QFile>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = fuzzsupport::writeInput("netrc", data, size);
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    platform::PasswordLookupOptions options;
    options.netrcPath = QFile::decodeName(QByteArray::fromStdString(path));
    options.askKeyring = false;

    for (const QString& user : {QStringLiteral("sentry"), QString()}) {
        const platform::StoredPassword stored =
            platform::lookUpPassword(QStringLiteral("upload.example.org"), user, options);
        FUZZ_CHECK(stored.found() == stored.problem.isEmpty());
        if (!stored.found())
            continue;
        FUZZ_CHECK(stored.source == platform::PasswordSource::Netrc);
        FUZZ_CHECK(stored.origin == options.netrcPath);
        // An entry for another user is passed over.
        FUZZ_CHECK(user.isEmpty() || stored.login.isEmpty() || stored.login == user.toUtf8());
    }
    return 0;
}
