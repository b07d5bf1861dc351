#pragma once

#include <QString>

class clsBlowfish;

/// The encryption and decryption commands, step by step, shared by the
/// working windows and the command-line mode so that both write the same
/// files and say the same things.
namespace lockbox {

/// The program's title, shown by its message boxes.
inline const QString ProgramTitle = QStringLiteral("Brevin File Encryption Utility");
inline const QString StatusTitle = QStringLiteral("Status...");
inline const QString EncryptionDone = QStringLiteral("Encryption done.");
inline const QString DecryptionDone = QStringLiteral("Decryption done.");
inline const QString IncorrectPhrase = QStringLiteral("Incorrect phrase.");

enum class Direction
{
    Encrypt,
    Decrypt
};

struct FileCommand
{
    QString source;
    QString destination;
    bool overwrite = false;
    bool deleteOriginal = false;
};

struct CommandOutcome
{
    /// True when the destination was written in full.
    bool done = false;
    /// The message for the user and its title.
    QString text;
    QString title;
    /// A second message, shown before text: the original file was to be
    /// deleted and could not be.
    QString warning;
};

/// The checks made before the passphrase is asked for: source and
/// destination named, the source readable, the destination not a symbolic
/// link, folder or other non-regular file, and not the same file as the
/// source. Gives the refusal, or an empty text when all is well.
QString checkPaths(const FileCommand& command, Direction direction);

/// Encrypts the source as an encrypted file at the destination under a new
/// random cipher key (given back in *key) and the passphrase, then wipes the
/// source when asked to.
CommandOutcome runEncryption(clsBlowfish& cipher, const FileCommand& command, const QString& phrase,
                             QString* key);

/// Checks the passphrase against the one stored in the source, decrypts its
/// body with the stored cipher key (given back in *key) as the destination,
/// then wipes the source when asked to. The source is never changed otherwise.
CommandOutcome runDecryption(clsBlowfish& cipher, const FileCommand& command, const QString& phrase,
                             QString* key);

/// The progress line: the source's size in bytes, "bytes", a row of dots,
/// the percentage and "% done", with nothing between them.
QString progressLine(qint64 sourceSize, int percent);

/// True while a command runs; the windows refuse a second one meanwhile.
bool commandRunning();

/// Marks a command as running for its lifetime.
class RunningCommand
{
public:
    RunningCommand();
    ~RunningCommand();
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;
};

} // namespace lockbox
