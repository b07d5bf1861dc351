/*
 * Runs the encryption utility from the command line. The arguments give a direction, two paths and
 * flags in a FileCommand. checkPaths vets the paths before any passphrase is read; the passphrase
 * comes from standard input with echo off on a terminal. runEncryption or runDecryption then does
 * the work with a clsBlowfish cipher, whose Progress signal redraws a line on stderr when stderr
 * is a terminal. Results go to stdout, failures to stderr; a finished job with a warning gets its
 * own exit code.
 */
#include "lockbox/cli.h"

#include "lockbox/clsblowfish.h"
#include "lockbox/commands.h"
#include "platform/commandline.h"
#include "platform/io.h"

#include <QFileInfo>
#include <QObject>
#include <cstdio>
#include <optional>
#include <termios.h>
#include <unistd.h>

namespace lockbox {

namespace {

// The options of a command besides --help and --version.
constexpr char EncryptOption[] = "--encrypt";
constexpr char DecryptOption[] = "--decrypt";
constexpr char OverwriteOption[] = "--overwrite";
constexpr char DeleteOriginalOption[] = "--delete-original";

// Writes in the locale's encoding, adds a newline and flushes, so each message appears in order
// with output on the other stream.
void printTo(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Turns off the echo of a terminal on standard input while it lives.
class HiddenInput
{
public:
    // Acts only on a terminal whose settings can be read. m_active records whether echo was really
    // turned off, so the destructor restores only what was changed.
    HiddenInput()
    {
        if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            // TCSAFLUSH also discards input typed ahead but not yet read.
            m_active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~HiddenInput()
    {
        if (m_active) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
            // The Enter key was not echoed, so a newline keeps later output off the prompt line.
            std::fputc('\n', stderr);
        }
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    termios m_saved{};
    bool m_active = false;
};

// One line of standard input without its line end, after `prompt` when it is
// a terminal; no value when the input ends before a single byte arrives.
std::optional<QString> readPassphrase(const char* prompt)
{
    if (::isatty(STDIN_FILENO)) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
    }
    // Echo stays off while the line is read and comes back when the function returns.
    const HiddenInput hidden;
    QByteArray line;
    bool any = false;
    for (;;) {
        char c = 0;
        // Reads one byte at a time so nothing past the line end is taken from standard input. End
        // of input or an error stops the loop.
        if (platform::readSome(STDIN_FILENO, &c, 1) <= 0)
            break;
        // Separates a line that is only Enter (an empty passphrase) from input that ended before
        // any byte.
        any = true;
        if (c == '\n')
            break;
        line.append(c);
    }
    if (!any)
        return std::nullopt;
    // Drops the carriage return of a CR LF line end.
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromLocal8Bit(line);
}

} // namespace

QString commandLineUsage()
{
    return QStringLiteral(
               "Usage: %1 --encrypt SOURCE DESTINATION [--overwrite] [--delete-original]\n"
               "       %1 --decrypt SOURCE DESTINATION [--overwrite] [--delete-original]\n"
               "       %1 --help | --version\n"
               "The passphrase is read as one line from standard input.\n"
               "Without arguments %1 opens its windows.")
        .arg(platform::commandName(QStringLiteral("lockbox")));
}

int runCommandLine(const QStringList& arguments)
{
    std::optional<Direction> direction;
    FileCommand command;
    QStringList paths;
    // Arguments may come in any order. Help or version returns as soon as it is reached, but an
    // earlier bad option returns its usage error first.
    for (const QString& argument : arguments) {
        if (platform::isHelpOption(argument)) {
            printTo(stdout, commandLineUsage());
            return platform::ExitSuccess;
        }
        if (platform::isVersionOption(argument)) {
            printTo(stdout, platform::versionLine(QStringLiteral("lockbox")));
            return platform::ExitSuccess;
        }
        if (argument == QLatin1String(EncryptOption) || argument == QLatin1String(DecryptOption)) {
            const Direction given =
                argument == QLatin1String(EncryptOption) ? Direction::Encrypt : Direction::Decrypt;
            // Repeating the same direction is allowed; only --encrypt together with --decrypt is
            // refused.
            if (direction && *direction != given) {
                return platform::reportUsageError(
                    QStringLiteral("lockbox"),
                    QStringLiteral("give either --encrypt or --decrypt, not both"));
            }
            direction = given;
        } else if (argument == QLatin1String(OverwriteOption)) {
            command.overwrite = true;
        } else if (argument == QLatin1String(DeleteOriginalOption)) {
            command.deleteOriginal = true;
        } else if (argument.startsWith(QLatin1String("--"))) {
            return platform::reportUsageError(QStringLiteral("lockbox"),
                                              QStringLiteral("unknown option ") + argument);
        } else {
            paths << argument;
        }
    }
    if (!direction)
        return platform::reportUsageError(QStringLiteral("lockbox"),
                                          QStringLiteral("give --encrypt or --decrypt"));
    // For example, three paths or a single one is a usage error.
    if (paths.size() != 2)
        return platform::reportUsageError(QStringLiteral("lockbox"),
                                          QStringLiteral("give a source and a destination"));
    command.source = paths.at(0);
    command.destination = paths.at(1);

    // Paths are refused before the prompt, so a bad path fails without asking for a passphrase.
    const QString refused = checkPaths(command, *direction);
    if (!refused.isEmpty()) {
        printTo(stderr, refused);
        return platform::ExitFailure;
    }
    const std::optional<QString> phrase = readPassphrase("Passphrase: ");
    if (!phrase) {
        printTo(stderr, QStringLiteral("No passphrase on standard input."));
        return platform::ExitFailure;
    }
    // Typed unseen, a slip of the finger would lock the file for good; a
    // script's passphrase on a pipe is what it means.
    if (*direction == Direction::Encrypt && ::isatty(STDIN_FILENO)) {
        const std::optional<QString> again = readPassphrase("Passphrase again: ");
        if (!again || *again != *phrase) {
            printTo(stderr, QStringLiteral("The passphrases differ: nothing was encrypted."));
            return platform::ExitFailure;
        }
    }

    clsBlowfish cipher;
    // The "\r" redraw suits only a terminal; in a log it would leave a run of partial lines.
    const bool showProgress = ::isatty(STDERR_FILENO);
    // The source size is read once, before the run, and given to progressLine with each percent.
    const qint64 sourceSize = QFileInfo(command.source).size();
    if (showProgress) {
        QObject::connect(&cipher, &clsBlowfish::Progress, [sourceSize](int percent) {
            const QByteArray line = progressLine(sourceSize, percent).toLocal8Bit();
            std::fprintf(stderr, "\r%s", line.constData());
            std::fflush(stderr);
        });
    }
    QString key;
    const CommandOutcome outcome = *direction == Direction::Encrypt
                                       ? runEncryption(cipher, command, *phrase, &key)
                                       : runDecryption(cipher, command, *phrase, &key);
    // Ends the progress line so the result starts on a fresh line.
    if (showProgress)
        std::fputc('\n', stderr);
    if (!outcome.done) {
        printTo(stderr, outcome.text);
        return platform::ExitFailure;
    }
    printTo(stdout, outcome.text);
    if (!outcome.warning.isEmpty()) {
        printTo(stderr, outcome.warning);
        // The job finished but left a warning: the result goes to stdout, the warning to stderr,
        // and the exit code differs from plain success.
        return platform::ExitOriginalKept;
    }
    return platform::ExitSuccess;
}

} // namespace lockbox
