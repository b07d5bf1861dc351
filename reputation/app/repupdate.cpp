// repupdate: fetches the feeds of feeds.conf and brings the reputation tree
// in line with them, in place. The installed suite runs it as the system
// user of its update timer.

#include "platform/commandline.h"
#include "reputation/feeds/feedconfig.h"
#include "reputation/feeds/feedupdate.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <optional>
#include <sys/stat.h>

namespace {

// Installed, it is the command ovrel-update.
const QString Program =
    platform::commandName(QStringLiteral("repupdate"), QStringLiteral("ovrel-update"));

// Flushes every line, so the lines on standard output and standard error keep their order when
// both go to one terminal.
void printLine(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

struct Options
{
    // The configuration path: the --config value, or the installed default.
    QString config;
    reputation::UpdateOptions update;
};

struct CommandLine
{
    const QCommandLineOption config{
        QStringLiteral("config"),
        QStringLiteral("The configuration to use. Default, for an installed program: "
                       "<sysconfdir>/ovrel-sentry/feeds.conf (/etc/ovrel-sentry/feeds.conf); a "
                       "program started from its build folder needs this option."),
        QStringLiteral("file")};
    const QCommandLineOption offline{
        QStringLiteral("offline"),
        QStringLiteral("Fetch only the file:// feeds; the others keep the copies fetched before.")};
    const QCommandLineOption force{
        QStringLiteral("force"),
        QStringLiteral("Update the tree from the copies kept even when no feed changed.")};

    QCommandLineParser parser;

    CommandLine()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Fetches the hash-list feeds named in feeds.conf (conditional requests: an unchanged "
            "feed is not downloaded again) and, when any changed or the tree does not exist yet, "
            "updates the reputation tree from every copy kept, in place, with a new generation. "
            "Prints one line for each feed and one for the tree.\n\n"
            "Exit status: 0 every feed was fetched or is unchanged and the tree is current, 1 a "
            "feed failed (the others and the tree went on) or the tree could not be updated, 2 "
            "wrong usage or a configuration that cannot be used."));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOptions({config, offline, force});
    }
};

std::optional<int> parseOptions(const QStringList& arguments, Options* options)
{
    // Returns an exit status when the program ends here, or nullopt with options filled. --offline
    // and --force pass straight into the update options. A given --config is used as it is and
    // only an empty name is refused; the installed location is looked up only when --config is
    // absent.
    CommandLine line;
    if (const auto status = platform::parseArguments(line.parser, arguments, {}))
        return status;
    options->update.offline = line.parser.isSet(line.offline);
    options->update.force = line.parser.isSet(line.force);
    if (line.parser.isSet(line.config)) {
        options->config = line.parser.value(line.config);
        if (options->config.isEmpty())
            return platform::reportUsageError(Program, QStringLiteral("the --config file's name "
                                                                      "is empty"));
        return std::nullopt;
    }
    // nullopt when the program is not running from its installed place; --config is then required.
    const std::optional<QString> installed = reputation::installedConfigFile();
    if (!installed)
        return platform::reportUsageError(
            Program, QStringLiteral("give --config FILE: a program outside its installed place "
                                    "has no system configuration"));
    options->config = *installed;
    return std::nullopt;
}

int run(const Options& options)
{
    // A configuration that cannot be read ends with the usage status. An update that fails as a
    // whole ends with the failure status, before any of the report is printed.
    QString error;
    const std::optional<reputation::UpdaterConfig> config =
        reputation::readUpdaterConfig(options.config, &error);
    if (!config) {
        printLine(stderr, Program + QStringLiteral(": ") + error);
        return platform::ExitUsage;
    }
    // Every user's scanner reads the tree, whatever umask the service has.
    ::umask(022);
    reputation::UpdateReport report;
    if (!reputation::runFeedUpdate(*config, options.update, &report, &error)) {
        printLine(stderr, Program + QStringLiteral(": ") + error);
        return platform::ExitFailure;
    }
    // Notes and warnings go to standard error, each after the program name. The feed lines and the
    // tree line go to standard output, so a script can read just the results.
    for (const QString& note : std::as_const(report.notes))
        printLine(stderr, Program + QStringLiteral(": ") + note);
    for (const QString& warning : std::as_const(report.warnings))
        printLine(stderr, Program + QStringLiteral(": warning: ") + warning);
    for (const reputation::FeedReport& feed : std::as_const(report.feeds))
        printLine(stdout, feed.text());
    printLine(stdout, report.tree.text());
    // The report chooses the status from its feeds and tree, as the help text lists.
    return report.exitStatus();
}

} // namespace

int main(int argc, char* argv[])
{
    // Built before parsing: QCoreApplication::arguments, and the name that --help and --version
    // print, come from it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(Program);
    QCoreApplication::setApplicationVersion(QStringLiteral(OVREL_VERSION));
    Options options;
    if (const auto status = parseOptions(QCoreApplication::arguments(), &options))
        return *status;
    return run(options);
}
