/*
 * Reads the command line into Options and runs the plug-in detection on a terminal, with questions
 * written to one stream and answers read from another. runOnTerminal builds an Answer that
 * detectPlugins calls once per match: it either asks through askOnTerminal or, with --accept-all,
 * prints the question already answered "y". A failure of the detection is written to the error
 * stream as one line and becomes the failure exit status.
 */
#include "tweak/cli.h"

#include "platform/commandline.h"

#include <QByteArray>
#include <unistd.h>

namespace tweak {

namespace {

// Its one option besides --help and --version.
constexpr char AcceptAllOption[] = "--accept-all";

// The flush puts a question on screen before the read that waits for its answer.
void print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// One line of input without its line end; false at the end of the input.
bool readAnswerLine(FILE* in, QByteArray* line)
{
    line->clear();
    bool any = false;
    // A last line without LF still counts: input "y" then end gives "y" and true; empty input
    // gives false.
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        any = true;
        if (c == '\n')
            return true;
        line->append(char(c));
    }
    return any;
}

bool askOnTerminal(const Offer& offer, FILE* in, FILE* out)
{
    // An answer that is not recognised asks the same question again, as "maybe" would.
    for (;;) {
        print(out, offer.question + QStringLiteral(" [y/n] "));
        QByteArray line;
        if (!readAnswerLine(in, &line)) {
            // Ends the unanswered prompt, so later output starts on a line of its own.
            print(out, QStringLiteral("\n"));
            return false;
        }
        // Answers from a pipe or a file are not echoed: show them, so the
        // transcript reads as a dialogue.
        if (!::isatty(::fileno(in)))
            print(out, QString::fromLocal8Bit(line) + QLatin1Char('\n'));
        // Trimming also drops a CR before the LF, so " Yes\r" counts as yes.
        const QByteArray answer = line.trimmed().toLower();
        if (answer == "y" || answer == "yes")
            return true;
        if (answer == "n" || answer == "no")
            return false;
    }
}

} // namespace

Options parseArguments(const QStringList& arguments)
{
    Options options;
    // Every argument is read: an unknown one does not stop the loop, and only the last unknown one
    // is named.
    for (const QString& argument : arguments) {
        if (platform::isHelpOption(argument))
            options.help = true;
        else if (platform::isVersionOption(argument))
            options.version = true;
        else if (argument == QLatin1String(AcceptAllOption))
            options.acceptAll = true;
        else
            options.usageError = QStringLiteral("unknown argument %1").arg(argument);
    }
    return options;
}

QString usageText()
{
    return QStringLiteral(
               "Usage: %1 [--accept-all]\n"
               "       %1 --help | --version\n"
               "Finds the anti-malware products of AVSupport.dat in the drive listing c_drive.map\n"
               "and registers each one accepted in plugins/commandline.dat, plugins/status.dat\n"
               "and plugins/products.dat. Run it in the suite folder.\n"
               "With a display every product found is asked about in a message box; without one\n"
               "on the terminal (answer y or n; the end of the input answers no).\n"
               "  --accept-all  accept every product found without asking\n"
               "Exit status: 0 done, 1 a file could not be read or written, 2 wrong arguments.\n")
        .arg(platform::commandName(QStringLiteral("tweak")));
}

QString versionLine()
{
    return platform::versionLine(QStringLiteral("tweak"));
}

int runOnTerminal(bool acceptAll, FILE* in, FILE* out, FILE* err)
{
    const Answer answer = [&](const Offer& offer) {
        if (!acceptAll)
            return askOnTerminal(offer, in, out);
        // Printed with its answer, so the transcript looks the same as one where the user was
        // asked.
        print(out, offer.question + QStringLiteral(" [y/n] y\n"));
        return true;
    };
    QString error;
    if (!detectPlugins(answer, &error)) {
        print(err, error + QLatin1Char('\n'));
        return platform::ExitFailure;
    }
    return platform::ExitSuccess;
}

} // namespace tweak
