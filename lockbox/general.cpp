/*
 * Shared routines of the utility: random cipher keys, the character shift that hides passphrase
 * and key in a file header, writing and reading that header, and wiping a file. WriteHeader puts
 * the header in front of an already written body through an OutputFile that writes a temporary
 * file and replaces the original only on commit. readStoredHeader undoes the shift and reports
 * where the body starts. Each routine that can fail returns false and stores a message when it
 * gets an error pointer.
 */
#include "lockbox/general.h"

#include "lockbox/outputfile.h"
#include "platform/codepage.h"
#include "platform/io.h"

#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace General {

QString AcceptedPhrase;

namespace {

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

QString systemError()
{
    // Reads errno at the moment of the call, so it must come before anything else that may change
    // errno.
    return qt_error_string(errno);
}

} // namespace

QString RandomKey(int count)
{
    QRandomGenerator* rng = QRandomGenerator::system();
    QString key;
    key.reserve(count);
    for (int i = 0; i < count; ++i) {
        // generateDouble lies in [0, 1), so kind is 1, 2 or 3 with equal chance. Each case then
        // adds 1 to 26 or 1 to 9, giving codes 97 to 122, 65 to 90 or 49 to 57.
        const int kind = static_cast<int>(3 * rng->generateDouble() + 1);
        const double r = rng->generateDouble();
        int code = 0;
        if (kind == 1)
            code = 96 + static_cast<int>(26 * r + 1);
        else if (kind == 2)
            code = 64 + static_cast<int>(26 * r + 1);
        else
            code = 48 + static_cast<int>(9 * r + 1);
        key.append(QChar(code));
    }
    return key;
}

QString ShiftText(const QString& text, int amount, int direction)
{
    QByteArray raw = platform::toSingleByte(text);
    // Any direction but 0 subtracts. The mask wraps codes, so 250 shifted by 17 becomes 11, and 11
    // shifted back becomes 250.
    const int delta = direction == 0 ? amount : -amount;
    for (char& c : raw)
        c = static_cast<char>((static_cast<unsigned char>(c) + delta) & 0xFF);
    return platform::fromSingleByte(raw);
}

bool headerBytes(const QString& phrase, const QString& key, QByteArray* header, QString* error)
{
    if (phrase.size() > MaxPhraseLength) {
        setError(error, QStringLiteral("The passphrase is too long: an encrypted file holds at "
                                       "most %1 characters.")
                            .arg(MaxPhraseLength));
        return false;
    }
    if (!platform::isSingleByteText(phrase)) {
        setError(error, QStringLiteral("The passphrase holds a character that an encrypted file "
                                       "cannot store."));
        return false;
    }
    // A 7-character passphrase starts the header with "07"; the limit of 99 keeps this field at
    // two digits.
    QByteArray out = QByteArray::number(phrase.size()).rightJustified(2, '0');
    out += platform::toSingleByte(ShiftText(phrase, HeaderShift, 0));
    // No length is stored for the key; readers take the CipherKeyLength bytes that follow the
    // passphrase.
    out += platform::toSingleByte(ShiftText(key, HeaderShift, 0));
    *header = out;
    return true;
}

bool WriteHeader(const QString& path, const QString& phrase, const QString& key, QString* error)
{
    QByteArray header;
    if (!headerBytes(phrase, key, &header, error))
        return false;
    // The file replaces itself, so it is checked as a destination first: a
    // link there is refused before anything is read through it.
    lockbox::OutputFile out;
    // Opening only checks the destination, and writes go to a temporary file beside it, so reading
    // path below still reads the original body.
    if (!out.open(path, true, error))
        return false;
    QFile body(path);
    if (!body.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot open \"%1\": %2").arg(path, body.errorString()));
        return false;
    }
    if (!out.write(header.constData(), header.size(), error))
        return false;
    QByteArray chunk(1 << 20, '\0');
    for (;;) {
        const qint64 got = body.read(chunk.data(), chunk.size());
        if (got < 0) {
            setError(error, QStringLiteral("cannot read \"%1\": %2").arg(path, body.errorString()));
            return false;
        }
        if (got == 0)
            break;
        if (!out.write(chunk.constData(), got, error))
            return false;
    }
    // Only commit puts the new file in place of the old one. Any earlier return leaves the
    // original untouched, and out discards its temporary file when it is destroyed.
    return out.commit(error);
}

bool readStoredHeader(const QString& path, StoredHeader* header, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error,
                 QStringLiteral("\"%1\" cannot be opened: %2").arg(path, file.errorString()));
        return false;
    }
    const QByteArray digits = file.read(2);
    if (digits.size() < 2) {
        setError(error, QStringLiteral("\"%1\" is too short to be an encrypted file.").arg(path));
        return false;
    }
    if (!std::isdigit(static_cast<unsigned char>(digits.at(0))) ||
        !std::isdigit(static_cast<unsigned char>(digits.at(1)))) {
        setError(error, QStringLiteral("\"%1\" is not an encrypted file.").arg(path));
        return false;
    }
    // The two digits give L from 0 to 99. With L = 7 the read asks for 63 bytes, and the body
    // starts at offset 65.
    const int L = digits.toInt();
    const QByteArray stored = file.read(L + CipherKeyLength);
    if (stored.size() < L + CipherKeyLength) {
        setError(error,
                 QStringLiteral("\"%1\" is too short for its encrypted-file header.").arg(path));
        return false;
    }
    header->phrase = ShiftText(platform::fromSingleByte(stored.left(L)), HeaderShift, -1);
    // mid(L) is exactly the key, because the read returns at most L + CipherKeyLength bytes.
    header->key = ShiftText(platform::fromSingleByte(stored.mid(L)), HeaderShift, -1);
    header->bodyOffset = 2 + L + CipherKeyLength;
    return true;
}

bool WipeFile(const QString& path, QString* error)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat before
    {
    };
    if (::lstat(native.constData(), &before) != 0) {
        setError(error, QStringLiteral("\"%1\": %2").arg(path, systemError()));
        return false;
    }
    // lstat describes the name itself, so a link is seen as a link and not as its target.
    if (S_ISLNK(before.st_mode)) {
        setError(error, QStringLiteral("\"%1\" is a symbolic link; it was left alone.").arg(path));
        return false;
    }
    if (!S_ISREG(before.st_mode)) {
        setError(error,
                 QStringLiteral("\"%1\" is not a regular file; it was left alone.").arg(path));
        return false;
    }
    if (before.st_nlink > 1) {
        setError(
            error,
            QStringLiteral("\"%1\" has other names (hard links); it was left alone.").arg(path));
        return false;
    }

    const int fd = ::open(native.constData(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, QStringLiteral("cannot open \"%1\": %2").arg(path, systemError()));
        return false;
    }
    // The name may have been swapped between the look and the open.
    struct stat opened
    {
    };
    // Device and inode tie the opened file to the one inspected with lstat; a different file, or
    // one that has gained a hard link, is closed untouched.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino || opened.st_nlink > 1 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        setError(error, QStringLiteral("\"%1\" changed while it was being wiped; it was left "
                                       "alone.")
                            .arg(path));
        return false;
    }

    static const QByteArray zeros(1 << 16, '\0');
    off_t left = opened.st_size;
    bool ok = true;
    while (ok && left > 0) {
        // At most 64 KiB are written per pass, so a 150000-byte file takes 65536, 65536 and 18928
        // bytes.
        const size_t count = static_cast<size_t>(std::min<off_t>(left, zeros.size()));
        ok = platform::writeAll(fd, zeros.constData(), count);
        left -= off_t(count);
    }
    if (ok)
        ok = ::fsync(fd) == 0;
    // The message is taken before close, which may change errno.
    const QString writeError = ok ? QString() : systemError();
    ::close(fd);
    if (!ok) {
        setError(error, QStringLiteral("cannot overwrite \"%1\": %2").arg(path, writeError));
        return false;
    }
    // The name is removed only after the zeros are flushed; if unlink fails, a zero-filled file
    // stays under the name.
    if (::unlink(native.constData()) != 0) {
        setError(error, QStringLiteral("cannot delete \"%1\": %2").arg(path, systemError()));
        return false;
    }
    return true;
}

} // namespace General
