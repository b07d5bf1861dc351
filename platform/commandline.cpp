#include "platform/commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

namespace platform {

namespace {

void printLine(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// The parser's own text ("Missing value after '--scan'.") as the middle of
// a usage-error line: no capital to begin, no full stop to end.
QString asProblem(QString text)
{
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

QString withDashes(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

} // namespace

QString versionLine(const QString& program)
{
    return program + QLatin1Char(' ') + QStringLiteral(OVREL_VERSION);
}

QString usageErrorLine(const QString& program, const QString& problem)
{
    return QStringLiteral("%1: %2 (see %1 --help)").arg(program, problem);
}

int reportUsageError(const QString& program, const QString& problem)
{
    printLine(stderr, usageErrorLine(program, problem));
    return ExitUsage;
}

bool canOpenWindow()
{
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
    return argument == QLatin1String("--help") || argument == QLatin1String("-h") ||
           argument == QLatin1String("--help-all");
}

std::optional<int> parseArguments(QCommandLineParser& parser, const QStringList& arguments,
                                  const ArgumentRules& rules)
{
    const QString program = QCoreApplication::applicationName();
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return reportUsageError(program, QStringLiteral("unknown option ") +
                                                 withDashes(unknown.constFirst()));
        return reportUsageError(program, asProblem(parser.errorText()));
    }
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
        return ExitSuccess;
    }
    if (parser.isSet(QStringLiteral("version"))) {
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
    if (rules.positional != ArgumentRules::AnyNumber && positional.size() > rules.positional) {
        return reportUsageError(program, QStringLiteral("unexpected argument ") +
                                             positional.at(rules.positional));
    }
    return std::nullopt;
}

} // namespace platform
