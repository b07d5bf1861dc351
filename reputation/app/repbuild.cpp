// repbuild: builds a reputation server tree from hash lists, or updates one
// in place.

#include "platform/commandline.h"
#include "reputation/lists/digestlists.h"
#include "reputation/lists/warningtally.h"
#include "reputation/tree/treebuilder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace {

// What begins each line the program prints: the name it was called by.
QString said()
{
    return platform::commandName(QStringLiteral("repbuild")) + QStringLiteral(": ");
}

void printLine(std::FILE* stream, const QString& text)
{
    // The text is converted to the local 8-bit encoding and the line end is added here, so callers
    // pass text without one.
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

// One list to read, with how to read it.
struct ListToRead
{
    QString path;
    reputation::ListRole role;
    // Stays Auto when no format value applies to this list; addLists overwrites it only for a
    // non-empty value.
    reputation::ListFormat format = reputation::ListFormat::Auto;
    // addLists changes this only for known-bad lists that are given a non-empty --name value;
    // other lists keep the default.
    QByteArray defaultName = reputation::DefaultMalwareName;
};

// What the command line asks for.
struct Options
{
    QString target;
    bool update = false;
    bool quiet = false;
    std::optional<QString> resources; ///< the folder of --resources, when given
    /// In the order they are read: known good, known bad, removals.
    QList<ListToRead> lists;
};

// The options of the command line, declared once.
struct CommandLine
{
    const QCommandLineOption good{
        {QStringLiteral("g"), QStringLiteral("known-good")},
        QStringLiteral("A list of known-good digests (may be given more than once)."),
        QStringLiteral("file")};
    const QCommandLineOption bad{
        {QStringLiteral("b"), QStringLiteral("known-bad")},
        QStringLiteral("A list of known-bad digests and names (may be given more than once)."),
        QStringLiteral("file")};
    // pairedValues matches its values to the known-good lists: one value serves every list, and
    // several values must match the list count.
    const QCommandLineOption goodFormat{
        QStringLiteral("known-good-format"),
        QStringLiteral("auto, plain, hashsig, csv or sqlite: once for all known-good lists, or "
                       "once for each in their order."),
        QStringLiteral("format")};
    const QCommandLineOption badFormat{
        QStringLiteral("known-bad-format"),
        QStringLiteral("As --known-good-format, for the known-bad lists."),
        QStringLiteral("format")};
    const QCommandLineOption name{
        QStringLiteral("name"),
        QStringLiteral("The malware name for known-bad digests their list names none for (and "
                       "for names a bucket line cannot carry): once for all known-bad lists, or "
                       "once for each. Default: %1.")
            .arg(QString::fromLatin1(reputation::DefaultMalwareName)),
        QStringLiteral("name")};
    const QCommandLineOption resource{
        {QStringLiteral("r"), QStringLiteral("resources")},
        QStringLiteral("Copy installation.db, API/main.db, API/<code> and ports/<port> from "
                       "this folder."),
        QStringLiteral("folder")};
    // This flag takes no value; parseOptions refuses it together with --resources, and refuses the
    // remove options without it.
    const QCommandLineOption update{
        QStringLiteral("update"),
        QStringLiteral("Change the tree in place: add the digests of the lists, take out those "
                       "of --remove-good and --remove-bad; only changed buckets are rewritten.")};
    const QCommandLineOption removeGood{
        QStringLiteral("remove-good"),
        QStringLiteral("With --update: a list of digests to take out of the whitelist."),
        QStringLiteral("file")};
    const QCommandLineOption removeBad{
        QStringLiteral("remove-bad"),
        QStringLiteral("With --update: a list of digests to take out of the blacklist."),
        QStringLiteral("file")};
    const QCommandLineOption quiet{
        QStringLiteral("quiet"),
        QStringLiteral("One warning line for each kind of warning about the lines and digests of "
                       "the lists, with its count and the first of them, instead of one for "
                       "each.")};

    // Declared after the options, so they are built before the constructor body hands them to it.
    QCommandLineParser parser;

    CommandLine()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Builds the folder tree a reputation server serves: whitelist/ and blacklist/ bucket "
            "files from hash lists, plus the list resources of a resource folder; or, with "
            "--update, changes the buckets of such a tree in place.\n\n"
            "List formats (--known-good-format, --known-bad-format; told apart by content when not "
            "given):\n"
            "  plain    one MD5 digest per line (md5sum output works as is); known-bad digests get "
            "the --name.\n"
            "  hashsig  \"DIGEST name\" or \"DIGEST:size:name\"; lines with longer digests are "
            "counted and passed over.\n"
            "  csv      a header row naming an md5_hash or md5 column (and for known-bad lists "
            "optionally a signature or name column), then RFC 4180 records.\n"
            "  sqlite   a data set with a FILE table and an md5 column.\n"
            "Lists may be gzip-compressed (not an SQLite data set). Blank lines and lines "
            "beginning "
            "with # are passed over; lines (and CSV records) longer than 64 KiB are skipped. Lists "
            "must be regular files; a list whose lines yield not one MD5 digest is refused.\n\n"
            "Exit status: 0 the tree was written, 1 a list could not be read or yielded no digest, "
            "or the tree could not be written, 2 wrong usage."));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOptions({good, bad, goodFormat, badFormat, name, resource, update, removeGood,
                           removeBad, quiet});
        parser.addPositionalArgument(QStringLiteral("tree"),
                                     QStringLiteral("The folder to write; an earlier tree there "
                                                    "is replaced in one step."));
    }

    // Every option with a value adds up but the resource folder.
    platform::ArgumentRules rules() const
    {
        return {1, good.names() + bad.names() + goodFormat.names() + badFormat.names() +
                       name.names() + removeGood.names() + removeBad.names()};
    }
};

// The values of a per-list option: none, one for every list, or one for
// each list in the order the lists are given.
bool pairedValues(const QStringList& values, qsizetype lists, const QString& option,
                  QStringList* perList, QString* problem)
{
    // Cleared first, so on failure the list is left empty.
    perList->clear();
    // Example: three --known-bad lists with two --name values fail here with "2 given for 3
    // lists"; a single value with no lists passes and is dropped.
    if (values.size() > 1 && values.size() != lists) {
        *problem = QStringLiteral("give --%1 once for all lists or once for each list (%2 "
                                  "given for %3 lists)")
                       .arg(option)
                       .arg(values.size())
                       .arg(lists);
        return false;
    }
    // The result always has exactly `lists` entries, which addLists relies on when it reads them
    // by index. Example: one value "csv" for three lists gives csv, csv, csv; no value gives three
    // empty strings, which mean keep the default.
    for (qsizetype i = 0; i < lists; ++i)
        perList->append(values.isEmpty() ? QString() : values.at(values.size() == 1 ? 0 : i));
    return true;
}

/// A default name must also begin and end with no blank.
bool usableName(const QByteArray& name)
{
    // trimmed() drops blanks at both ends, so " Trojan" or "Trojan " differs from its trimmed form
    // and is refused before isUsableName is asked.
    return name.trimmed() == name && reputation::isUsableName(name);
}

bool formatOf(const QString& name, reputation::ListFormat* format, QString* problem)
{
    // An empty name means no format was given: `format` keeps its value, which is Auto for a new
    // ListToRead.
    if (name.isEmpty())
        return true;
    const auto parsed = reputation::listFormatFromName(name);
    if (!parsed) {
        *problem = QStringLiteral("unknown list format \"%1\" (auto, plain, hashsig, csv, sqlite)")
                       .arg(name);
        return false;
    }
    *format = *parsed;
    return true;
}

// The known-good or known-bad lists with their formats (and, for known-bad
// ones, their default names: `names` empty for known-good lists).
bool addLists(const QStringList& paths, reputation::ListRole role, const QStringList& formats,
              const QStringList& names, QList<ListToRead>* lists, QString* problem)
{
    for (qsizetype i = 0; i < paths.size(); ++i) {
        ListToRead list{paths.at(i), role};
        // formats holds one entry per path, as pairedValues made it, so at(i) stays in range.
        if (!formatOf(formats.at(i), &list.format, problem))
            return false;
        // names is empty for known-good lists; an empty entry means no --name applies, and the
        // default name stays.
        if (!names.isEmpty() && !names.at(i).isEmpty()) {
            // The name is checked and kept as UTF-8 bytes, the form usableName and the lists take.
            list.defaultName = names.at(i).toUtf8();
            if (!usableName(list.defaultName)) {
                *problem = QStringLiteral("the name \"%1\" cannot stand in a bucket line "
                                          "(empty, blanks around it or control characters)")
                               .arg(names.at(i));
                return false;
            }
        }
        lists->append(list);
    }
    return true;
}

bool readListOptions(const CommandLine& line, QList<ListToRead>* lists, QString* problem)
{
    const QCommandLineParser& parser = line.parser;
    const QStringList goodPaths = parser.values(line.good);
    const QStringList badPaths = parser.values(line.bad);
    QStringList goodFormats;
    QStringList badFormats;
    QStringList names;
    // All three pairings are checked before any list is added; the first that fails sets
    // `problem`, and the rest are not tried. --name is paired with the known-bad lists, since only
    // they carry names.
    if (!pairedValues(parser.values(line.goodFormat), goodPaths.size(),
                      QStringLiteral("known-good-format"), &goodFormats, problem) ||
        !pairedValues(parser.values(line.badFormat), badPaths.size(),
                      QStringLiteral("known-bad-format"), &badFormats, problem) ||
        !pairedValues(parser.values(line.name), badPaths.size(), QStringLiteral("name"), &names,
                      problem))
        return false;
    // Known-good lists go first, then known-bad ones, then the removal lists, which is the order
    // the lists are later read in.
    if (!addLists(goodPaths, reputation::ListRole::KnownGood, goodFormats, {}, lists, problem) ||
        !addLists(badPaths, reputation::ListRole::KnownBad, badFormats, names, lists, problem))
        return false;
    // Removal lists take no format or name options, so they keep Auto and the default name.
    for (const QString& path : parser.values(line.removeGood))
        lists->append({path, reputation::ListRole::RemoveGood});
    for (const QString& path : parser.values(line.removeBad))
        lists->append({path, reputation::ListRole::RemoveBad});
    return true;
}

// The options, or the exit status when the program ends here (help,
// version, wrong usage).
std::optional<int> parseOptions(const QStringList& arguments, Options* options)
{
    CommandLine line;
    // A status here ends the program before any of the checks below, as it does for help and
    // version.
    if (const auto status = platform::parseArguments(line.parser, arguments, line.rules()))
        return status;
    const auto usage = [](const QString& problem) {
        return platform::reportUsageError(QStringLiteral("repbuild"), problem);
    };
    const QCommandLineParser& parser = line.parser;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usage(QStringLiteral("give exactly one tree folder"));
    if (positional.constFirst().isEmpty())
        return usage(QStringLiteral("the tree folder's name is empty"));
    options->target = positional.constFirst();
    options->update = parser.isSet(line.update);
    options->quiet = parser.isSet(line.quiet);
    // Resources are copied only by a full build, so --update with --resources is wrong usage
    // rather than being ignored.
    if (options->update && parser.isSet(line.resource))
        return usage(QStringLiteral("--update changes buckets only; rebuild the tree to change "
                                    "its resources"));
    if (!options->update && (parser.isSet(line.removeGood) || parser.isSet(line.removeBad)))
        return usage(QStringLiteral("--remove-good and --remove-bad go with --update"));
    if (parser.isSet(line.resource))
        options->resources = parser.value(line.resource);
    QString problem;
    // A problem from the list options is reported as wrong usage, like the checks above.
    if (!readListOptions(line, &options->lists, &problem))
        return usage(problem);
    return std::nullopt;
}

// Each warning becomes its own line on standard error, prefixed with the command name and
// "warning: ".
void printWarnings(const QStringList& warnings)
{
    for (const QString& warning : warnings)
        printLine(stderr, said() + QStringLiteral("warning: ") + warning);
}

// Prints the error on standard error and gives 1, the status for a list or tree that failed, so
// callers can return its result.
int failed(const QString& error)
{
    printLine(stderr, said() + error);
    return 1;
}

// The progress line on a terminal, rewritten in place and cleared at the end.
class Progress
{
public:
    // A progress callback is installed only when standard error is a terminal, so redirected
    // output holds no control sequences.
    explicit Progress(reputation::ReputationLists& lists) : m_terminal(::isatty(STDERR_FILENO) == 1)
    {
        if (!m_terminal)
            return;
        lists.setProgress([](const QString& text) {
            // The carriage return goes back to the line start and the erase sequence clears the
            // line to its end, so a shorter text leaves no tail of the one before.
            std::fputs("\r\033[K", stderr);
            std::fputs(text.toLocal8Bit().constData(), stderr);
            std::fflush(stderr);
        });
    }

    // Clears the last progress text so the warnings and summaries that follow start on an empty
    // line; off a terminal there is nothing to do.
    void end() const
    {
        if (m_terminal)
            std::fputs("\r\033[K", stderr);
    }

private:
    bool m_terminal;
};

// For tests: stop (SIGSTOP) once that many files are written or buckets put
// in place, so that the tool can be caught half-way.
reputation::StepHook pauseHookFromEnvironment()
{
    bool pauseSet = false;
    // pauseSet stays false when the variable is missing or not a number, and then no hook is made.
    const qint64 pauseAfter = qEnvironmentVariableIntValue("OVREL_REPBUILD_PAUSE_AFTER", &pauseSet);
    if (!pauseSet)
        return {};
    // Each call counts one step in the lambda's own counter and stops the process when the count
    // equals the limit. Example: a value of 3 stops at the third step and never again; 0 or less
    // is never reached, since the count starts at 1.
    return [pauseAfter, steps = qint64(0)]() mutable {
        if (++steps == pauseAfter)
            ::raise(SIGSTOP);
    };
}

void printSummaries(const reputation::ReputationLists& lists)
{
    // Runs only after a successful build or update, and prints on standard output, unlike the
    // warnings.
    for (const reputation::ListSummary& summary : lists.summaries())
        printLine(stdout, said() + summary.text());
}

// Everything the run shares between reading the lists and writing the tree.
struct Run
{
    // Run holds references to objects owned by run(), so it must not outlive that call.
    const Options& options;
    reputation::TreeLock& lock;
    reputation::ReputationLists& lists;
    const Progress& progress;
    const reputation::WarningTally& tally;
    // Warnings gathered while the lists are read and the tree is written, printed by report.
    QStringList warnings;
    // Filled by the call that failed; report prints it when ok is false.
    QString error;

    // Ends the progress line and prints the warnings gathered; with `ok`
    // false, the error too.
    bool report(bool ok)
    {
        // The progress line is cleared first so the warnings do not land on top of it, and the
        // error comes after all the warnings.
        progress.end();
        printWarnings(warnings);
        printWarnings(tally.lines());
        if (!ok)
            failed(error);
        return ok;
    }
};

bool readLists(Run& run)
{
    // Lists are read in the order parseOptions gathered them; the first one that fails stops the
    // reading, and report prints the warnings so far and its error.
    for (const ListToRead& list : std::as_const(run.options.lists)) {
        if (!run.lists.addFile(list.path, list.role, list.format, list.defaultName, &run.warnings,
                               &run.error))
            return run.report(false);
    }
    return true;
}

int updateTree(Run& run)
{
    run.warnings.clear();
    reputation::TreeUpdate result;
    const reputation::StepHook step = pauseHookFromEnvironment();
    // report runs on success too, so the warnings are printed either way; only its result decides
    // the status.
    if (!run.report(
            reputation::updateTree(run.lock, run.lists, &run.warnings, &result, &run.error, step)))
        return 1;
    printSummaries(run.lists);
    printLine(stdout,
              said() + QStringLiteral("updated %1: generation %2 %3, %4 buckets changed")
                           .arg(run.options.target, QString::fromLatin1(result.generation.line))
                           .arg(result.generation.number)
                           .arg(result.changed.size()));
    return 0;
}

int buildTree(Run& run)
{
    // Without --resources this map stays empty, and buildTree gets it empty.
    QMap<QString, QByteArray> resources;
    if (run.options.resources && !reputation::collectResources(*run.options.resources, &resources,
                                                               &run.warnings, &run.error)) {
        run.report(false);
        return 1;
    }
    reputation::TreeBuild build;
    const reputation::StepHook step = pauseHookFromEnvironment();
    if (!run.report(reputation::buildTree(run.lock, run.lists, resources, &run.warnings, &build,
                                          &run.error, step)))
        return 1;
    printSummaries(run.lists);
    printLine(stdout, said() + QStringLiteral("wrote %1: %2 known-good and %3 known-bad digests, "
                                              "%4 files, generation %5 %6")
                                   .arg(run.options.target)
                                   .arg(run.lists.knownGoodCount())
                                   .arg(run.lists.knownBadCount())
                                   .arg(build.files)
                                   .arg(QString::fromLatin1(build.generation.line))
                                   .arg(build.generation.number));
    return 0;
}

int run(const Options& options)
{
    // The spool goes beside the tree: it takes about as much room as the
    // lists, which the system's temporary folder may not have.
    const QString absoluteTarget = QFileInfo(options.target).absoluteFilePath();
    // Example: target "out/tree" run from /work gives /work/out/tree and, here, parent /work/out,
    // which mkpath creates with any missing levels and accepts when it already exists.
    const QString parent = QFileInfo(absoluteTarget).absolutePath();
    if (!QDir().mkpath(parent))
        return failed(QStringLiteral("cannot create the folder %1").arg(parent));
    // Taken before the spool is made: what an earlier run that was stopped
    // left beside the tree is removed now, and a build or update running
    // beside this one keeps its own.
    QString error;
    reputation::TreeLock lock;
    // A failure ends the run with status 1 before anything beside the tree is touched.
    if (!lock.tryLock(absoluteTarget, &error))
        return failed(error);
    // Each leftover that is removed is named on standard error, so the user sees what an
    // interrupted run had left.
    for (const QString& leftover : lock.removeLeftovers())
        printLine(stderr, said() + QStringLiteral("removed %1, left by an earlier run that was "
                                                  "stopped")
                                       .arg(leftover));
    // The spool name is the tree's path with a suffix, so it lies in parent, as the comment above
    // asks.
    reputation::ReputationLists lists(absoluteTarget + QStringLiteral(".spool-XXXXXX"));
    reputation::WarningTally tally;
    // With --quiet the lists report warnings through the tally, whose lines report prints after
    // the others.
    if (options.quiet)
        lists.setWarningTally(&tally);
    // Made after the lists, since it installs its callback in them.
    const Progress progress(lists);
    Run run{options, lock, lists, progress, tally, {}, {}};
    if (!readLists(run))
        return 1;
    // An update changes the existing buckets; otherwise a whole tree is built.
    return options.update ? updateTree(run) : buildTree(run);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("repbuild"));
    // OVREL_VERSION is a macro that must be defined when this file is compiled; --version prints
    // it.
    QCoreApplication::setApplicationVersion(QStringLiteral(OVREL_VERSION));
    Options options;
    // Help, version and wrong usage end the program here with parseOptions' status.
    if (const auto status = parseOptions(QCoreApplication::arguments(), &options))
        return *status;
    return run(options);
}
