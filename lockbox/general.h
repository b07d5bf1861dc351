#pragma once

#include <QByteArray>
#include <QString>

/// The utility's shared module: the cipher key generator, the header of the
/// encrypted file (".lmc"), the passphrase accepted last and the file wiper.
namespace General {

/// Added to every character code of passphrase and cipher key in a header.
/// Files can only be read back with the value that wrote them, so it can
/// never change once one file exists. Codes are taken modulo 256, so every
/// single-byte character can be stored.
constexpr int HeaderShift = 17;

/// Longest passphrase the two-digit length field can describe.
constexpr int MaxPhraseLength = 99;
/// Length of the cipher key each file gets.
constexpr int CipherKeyLength = 56;

/// The passphrase accepted last in the passphrase dialog; empty at start.
extern QString AcceptedPhrase;

/// count random characters from a-z, A-Z and 1-9, the three classes
/// equally likely, drawn from the system's random source.
QString RandomKey(int count);

/// Adds (direction 0) or subtracts (direction -1) amount to or from the
/// single-byte code of every character, modulo 256.
QString ShiftText(const QString& text, int amount, int direction);

/// The header bytes for a passphrase and a cipher key: the passphrase length
/// as two digits, then both texts shifted. Fails for a passphrase the header
/// cannot hold (over 99 characters, or a character without a single-byte form).
bool headerBytes(const QString& phrase, const QString& key, QByteArray* header, QString* error);

/// Puts the header in front of the body file at path. The file is replaced
/// only when the new one is complete; a symbolic link or anything but a
/// regular file at path is refused and left alone.
bool WriteHeader(const QString& path, const QString& phrase, const QString& key,
                 QString* error = nullptr);

struct StoredHeader
{
    QString phrase;
    QString key;
    qint64 bodyOffset = 0;
};

/// Reads and checks the header of an encrypted file: two decimal digits and
/// at least as many bytes as they announce.
bool readStoredHeader(const QString& path, StoredHeader* header, QString* error);

/// Overwrites the file with zero bytes, flushes them to the disk and deletes
/// it. Refuses a symbolic link, anything but a regular file, and a file with
/// more than one hard link (its contents would survive under the other name).
bool WipeFile(const QString& path, QString* error = nullptr);

} // namespace General
