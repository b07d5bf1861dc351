/*
 * Shares the suite's command-line handling: naming the program in messages, printing one-line
 * usage errors, telling whether a display is set, and driving a QCommandLineParser.
 * parseArguments() checks in a fixed order, parse errors, help, version, repeated options, then
 * extra positional arguments, and returns an exit status at the first that applies.
 */
#include "platform/commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

void printLine(std::FILE* stream, const QString& text)
{
    // Converted to the local 8-bit encoding and flushed at once, so the line is out even when the
    // program exits right after.
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// The parser's own text ("Missing value after '--scan'.") as the middle of
// a usage-error line: no capital to begin, no full stop to end.
QString asProblem(QString text)
{
    // Only one trailing full stop is removed, and only the first character is lowered.
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

QString withDashes(const QString& name)
{
    // One-letter names take one dash and longer ones two: "h" gives "-h", "help" gives "--help".
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

} // namespace

QString commandName(const QString& program)
{
    // glibc keeps argv[0]'s basename from before main(), so the name is
    // known before any application object exists, and whatever a program
    // does to its arguments.
    return commandName(program, QStringLiteral("ovrel-") + program.toLower());
}

QString commandName(const QString& program, const QString& command)
{
    // program_invocation_short_name is glibc's basename of argv[0]; only an exact match with the
    // expected command makes the typed name win.
    const QString invoked = QString::fromLocal8Bit(program_invocation_short_name);
    return invoked == command ? invoked : program;
}

QString versionLine(const QString& program)
{
    return program + QLatin1Char(' ') + QStringLiteral(OVREL_VERSION);
}

QString usageErrorLine(const QString& program, const QString& problem)
{
    // Both %1 take the command name, so the program is named twice in the line.
    return QStringLiteral("%1: %2 (see %1 --help)").arg(commandName(program), problem);
}

int reportUsageError(const QString& program, const QString& problem)
{
    printLine(stderr, usageErrorLine(program, problem));
    return ExitUsage;
}

bool canOpenWindow()
{
    // Any one non-empty variable is enough; no display is actually contacted.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    }
    return false;
}

int reportDisplayMissing(const QString& program)
{
    return reportUsageError(program,
                            QStringLiteral("needs a display for its window and none is set"));
}

bool isHelpOption(const QString& argument)
{
    for (const char* name : HelpOptionNames) {
        if (argument == withDashes(QLatin1String(name)))
            return true;
    }
    return false;
}

bool isVersionOption(const QString& argument)
{
    return argument == withDashes(QLatin1String(VersionOptionName));
}

QString optionName(const CommandOption& option)
{
    return QLatin1String(option.name);
}

void addOption(QCommandLineParser& parser, const CommandOption& option)
{
    parser.addOption({optionName(option), QString::fromUtf8(option.description),
                      option.valueName ? QString::fromUtf8(option.valueName) : QString()});
}

std::optional<int> parseArguments(QCommandLineParser& parser, const QStringList& arguments,
                                  const ArgumentRules& rules)
{
    const QString program = QCoreApplication::applicationName();
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        // An unknown option gets its own message naming the first one with its dashes; any other
        // parse error reuses the parser's text.
        if (!unknown.isEmpty())
            return reportUsageError(program, QStringLiteral("unknown option ") +
                                                 withDashes(unknown.constFirst()));
        return reportUsageError(program, asProblem(parser.errorText()));
    }
    // Help is checked before version, so giving both prints only the help.
    for (const char* name : HelpOptionNames) {
        if (parser.isSet(QLatin1String(name))) {
            std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
            std::fflush(stdout);
            return ExitSuccess;
        }
    }
    if (parser.isSet(QLatin1String(VersionOptionName))) {
        // Prints the application's own name, not commandName(), with the version the application
        // was given.
        printLine(stdout, program + QLatin1Char(' ') + QCoreApplication::applicationVersion());
        return ExitSuccess;
    }
    // The names as given, each once for every time it was given; a flag has
    // no values, so only an option with a value can be given twice in vain.
    const QStringList names = parser.optionNames();
    for (const QString& name : names) {
        if (parser.values(name).size() > 1 && !rules.repeatable.contains(name))
            return reportUsageError(program,
                                    withDashes(name) + QStringLiteral(" can be given only once"));
    }
    const QStringList positional = parser.positionalArguments();
    // With positional 1 and the arguments a b, b is the one reported.
    if (rules.positional != ArgumentRules::AnyNumber && positional.size() > rules.positional) {
        return reportUsageError(program, QStringLiteral("unexpected argument ") +
                                             positional.at(rules.positional));
    }
    // No check ended the program; the caller goes on to read its options.
    return std::nullopt;
}

} // namespace platform
