/*
 * Runs the encryption and decryption commands in a fixed order: checkPaths, then the header work
 * and the passphrase check, then the clsBlowfish file operation, then an optional wipe of the
 * source. Each step reports through a CommandOutcome. A file-scope flag, set and cleared by the
 * lifetime of a RunningCommand, is what commandRunning reports.
 */
#include "lockbox/commands.h"

#include "lockbox/clsblowfish.h"
#include "lockbox/general.h"
#include "lockbox/outputfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

namespace lockbox {

namespace {

// Set by RunningCommand's constructor and cleared by its destructor.
bool running = false;

bool sameFile(const QString& a, const QString& b)
{
    // Identical cleaned absolute paths count as the same file even when neither file exists yet.
    if (QDir::cleanPath(QFileInfo(a).absoluteFilePath()) ==
        QDir::cleanPath(QFileInfo(b).absoluteFilePath()))
        return true;
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    // Device and inode numbers catch hard links, symbolic links and differently spelled paths; if
    // either stat fails, for example because the destination does not exist, the files count as
    // different.
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A refusal is not done and carries the program title.
CommandOutcome refusal(const QString& text)
{
    return {false, text, ProgramTitle, {}};
}

CommandOutcome finish(const FileCommand& command, const QString& doneText)
{
    CommandOutcome outcome{true, doneText, StatusTitle, {}};
    QString error;
    // The wipe runs only after the destination was written; if it fails, the outcome stays done
    // and only gains a warning.
    if (command.deleteOriginal && !General::WipeFile(command.source, &error))
        outcome.warning = QStringLiteral("The original file was not deleted: %1").arg(error);
    return outcome;
}

QString sentence(const QString& text)
{
    // "it became shorter" becomes "it became shorter.", while text already ending in a period is
    // left as it is.
    return text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
}

} // namespace

QString checkPaths(const FileCommand& command, Direction direction)
{
    const bool encrypt = direction == Direction::Encrypt;
    if (command.source.isEmpty())
        return encrypt ? QStringLiteral("Choose the file to encrypt first.")
                       : QStringLiteral("Choose the file to decrypt first.");
    if (command.destination.isEmpty())
        return encrypt ? QStringLiteral("Choose where to save the encrypted file first.")
                       : QStringLiteral("Choose where to save the decrypted file first.");
    QFile source(command.source);
    // A folder fails isFile, so open is never tried and the error stays NoError; the message then
    // says "it is not a file".
    if (!QFileInfo(command.source).isFile() || !source.open(QIODevice::ReadOnly))
        return QStringLiteral("\"%1\" cannot be opened: %2")
            .arg(command.source,
                 QFileInfo::exists(command.source)
                     ? (source.error() != QFileDevice::NoError ? source.errorString()
                                                               : QStringLiteral("it is not a file"))
                     : QStringLiteral("it does not exist"));
    // Asked before the passphrase so that the user hears of it at once; the
    // writing checks again, as the destination can change meanwhile.
    const QString destinationRefused = destinationRefusal(command.destination);
    if (!destinationRefused.isEmpty())
        return destinationRefused;
    // Checked after the destination refusal, so that both names are already known to be usable.
    if (sameFile(command.source, command.destination))
        return QStringLiteral("The source and the destination are the same file. Choose another "
                              "destination.");
    return {};
}

CommandOutcome runEncryption(clsBlowfish& cipher, const FileCommand& command, const QString& phrase,
                             QString* key)
{
    const QString refused = checkPaths(command, Direction::Encrypt);
    if (!refused.isEmpty())
        return refusal(refused);
    // The header is made first: a passphrase it cannot hold is refused
    // before anything is written.
    const QString newKey = General::RandomKey(General::CipherKeyLength);
    QByteArray header;
    QString error;
    if (!General::headerBytes(phrase, newKey, &header, &error))
        return refusal(error);
    // The key is given back once the header exists, even if the encryption then fails.
    if (key)
        *key = newKey;
    if (!cipher.encryptFileWithHeader(command.source, command.destination, command.overwrite,
                                      newKey, header, &error))
        return refusal(QStringLiteral("Encryption failed: %1").arg(sentence(error)));
    return finish(command, EncryptionDone);
}

CommandOutcome runDecryption(clsBlowfish& cipher, const FileCommand& command, const QString& phrase,
                             QString* key)
{
    const QString refused = checkPaths(command, Direction::Decrypt);
    if (!refused.isEmpty())
        return refusal(refused);
    General::StoredHeader stored;
    QString error;
    if (!General::readStoredHeader(command.source, &stored, &error))
        return refusal(error);
    // Exact QString comparison, so case and spacing both matter; nothing is written when it fails.
    if (stored.phrase != phrase)
        return refusal(IncorrectPhrase);
    if (key)
        *key = stored.key;
    if (!cipher.decryptFileBody(command.source, stored.bodyOffset, command.destination,
                                command.overwrite, stored.key, &error))
        return refusal(QStringLiteral("Decryption failed: %1").arg(sentence(error)));
    return finish(command, DecryptionDone);
}

QString progressLine(qint64 sourceSize, int percent)
{
    // For a size of 2048 and 37 percent, the line is 2048bytes, then the dots, then 37% done.
    return QString::number(sourceSize) + QStringLiteral("bytes..................") +
           QString::number(percent) + QStringLiteral("% done");
}

bool commandRunning()
{
    return running;
}

RunningCommand::RunningCommand()
{
    running = true;
}

RunningCommand::~RunningCommand()
{
    running = false;
}

} // namespace lockbox
