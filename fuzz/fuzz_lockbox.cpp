// An encrypted file may come from anyone: its header says how long the
// passphrase is, and its body says how long the data is. Neither may be
// believed beyond the bytes that are really there.

#include "fuzz/fuzzsupport.h"
#include "lockbox/clsblowfish.h"
#include "lockbox/commands.h"
#include "lockbox/general.h"

#include <QFile>
#include <QFileInfo>
#include <cstddef>
#include <cstdint>

namespace {

// The seeds in the corpus were encrypted under this passphrase, so that
// runs get past the passphrase check into the body.
const QString Phrase = QStringLiteral("fuzz phrase");
const QString FixedKey = QStringLiteral("k3yForTheFuzzRunsOnlyk3yForTheFuzzRunsOnlyk3yForTheFuzzR");

QString qtPath(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static clsBlowfish cipher;
    const QString source = qtPath(fuzzsupport::writeInput("input.lmc", data, size));
    const QString destination = qtPath(fuzzsupport::privateFolder() + "/output.txt");
    QFile::remove(destination);

    General::StoredHeader header;
    QString error;
    const bool headerRead = General::readStoredHeader(source, &header, &error);
    FUZZ_CHECK(headerRead || !error.isEmpty());
    if (headerRead) {
        FUZZ_CHECK(header.key.size() == General::CipherKeyLength);
        FUZZ_CHECK(header.bodyOffset == 2 + header.phrase.size() + General::CipherKeyLength);
        FUZZ_CHECK(header.bodyOffset <= qint64(size));
    }

    lockbox::FileCommand command;
    command.source = source;
    command.destination = destination;
    command.overwrite = true;
    QString key;
    const lockbox::CommandOutcome outcome = lockbox::runDecryption(cipher, command, Phrase, &key);
    FUZZ_CHECK(!outcome.text.isEmpty());
    if (outcome.done) {
        FUZZ_CHECK(headerRead && header.phrase == Phrase && key == header.key);
        // The data can never be longer than the body it came from.
        const qint64 written = QFileInfo(destination).size();
        FUZZ_CHECK(written >= 0 && written <= qint64(size) - header.bodyOffset);
    } else {
        FUZZ_CHECK(!QFileInfo::exists(destination));
    }

    // The same bytes as a body in memory, and as the text of a string.
    QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype bodySize = body.size();
    if (cipher.DecryptByte(body, FixedKey, &error))
        FUZZ_CHECK(body.size() <= bodySize - 12);
    cipher.DecryptString(
        QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)),
        FixedKey, size > 0 && (data[0] & 1), &error);
    return 0;
}
