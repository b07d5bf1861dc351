// repbuild: builds a reputation server tree from hash lists, or updates one
// in place.

#include "platform/commandline.h"
#include "reputation/lists/digestlists.h"
#include "reputation/tree/treebuilder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

void printLine(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

// One list to read, with how to read it.
struct ListToRead
{
    QString path;
    reputation::ListRole role;
    reputation::ListFormat format = reputation::ListFormat::Auto;
    QByteArray defaultName = reputation::DefaultMalwareName;
};

// The values of a per-list option: none, one for every list, or one for
// each list in the order the lists are given.
bool pairedValues(const QStringList& values, qsizetype lists, const QString& option,
                  QStringList* perList, QString* problem)
{
    perList->clear();
    if (values.size() > 1 && values.size() != lists) {
        *problem = QStringLiteral("give --%1 once for all lists or once for each list (%2 "
                                  "given for %3 lists)")
                       .arg(option)
                       .arg(values.size())
                       .arg(lists);
        return false;
    }
    for (qsizetype i = 0; i < lists; ++i)
        perList->append(values.isEmpty() ? QString() : values.at(values.size() == 1 ? 0 : i));
    return true;
}

/// A default name must also begin and end with no blank.
bool usableName(const QByteArray& name)
{
    return name.trimmed() == name && reputation::isUsableName(name);
}

void printWarnings(const QStringList& warnings)
{
    for (const QString& warning : warnings)
        printLine(stderr, QStringLiteral("repbuild: warning: ") + warning);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("repbuild"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OVREL_VERSION));

    QCommandLineParser parser;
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
        "Lists may be gzip-compressed (not an SQLite data set). Blank lines and lines beginning "
        "with # are passed over; lines (and CSV records) longer than 64 KiB are skipped. Lists "
        "must be regular files; a list whose lines yield not one MD5 digest is refused.\n\n"
        "Exit status: 0 the tree was written, 1 a list could not be read or yielded no digest, "
        "or the tree could not be written, 2 wrong usage."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption goodOption(
        {QStringLiteral("g"), QStringLiteral("known-good")},
        QStringLiteral("A list of known-good digests (may be given more than once)."),
        QStringLiteral("file"));
    const QCommandLineOption badOption(
        {QStringLiteral("b"), QStringLiteral("known-bad")},
        QStringLiteral("A list of known-bad digests and names (may be given more than once)."),
        QStringLiteral("file"));
    const QCommandLineOption goodFormatOption(
        QStringLiteral("known-good-format"),
        QStringLiteral("auto, plain, hashsig, csv or sqlite: once for all known-good lists, or "
                       "once for each in their order."),
        QStringLiteral("format"));
    const QCommandLineOption badFormatOption(
        QStringLiteral("known-bad-format"),
        QStringLiteral("As --known-good-format, for the known-bad lists."),
        QStringLiteral("format"));
    const QCommandLineOption nameOption(
        QStringLiteral("name"),
        QStringLiteral("The malware name for known-bad digests their list names none for (and "
                       "for names a bucket line cannot carry): once for all known-bad lists, or "
                       "once for each. Default: %1.")
            .arg(QString::fromLatin1(reputation::DefaultMalwareName)),
        QStringLiteral("name"));
    const QCommandLineOption resourceOption(
        {QStringLiteral("r"), QStringLiteral("resources")},
        QStringLiteral("Copy installation.db, API/main.db, API/<code> and ports/<port> from "
                       "this folder."),
        QStringLiteral("folder"));
    const QCommandLineOption updateOption(
        QStringLiteral("update"),
        QStringLiteral("Change the tree in place: add the digests of the lists, take out those "
                       "of --remove-good and --remove-bad; only changed buckets are rewritten."));
    const QCommandLineOption removeGoodOption(
        QStringLiteral("remove-good"),
        QStringLiteral("With --update: a list of digests to take out of the whitelist."),
        QStringLiteral("file"));
    const QCommandLineOption removeBadOption(
        QStringLiteral("remove-bad"),
        QStringLiteral("With --update: a list of digests to take out of the blacklist."),
        QStringLiteral("file"));
    parser.addOptions({goodOption, badOption, goodFormatOption, badFormatOption, nameOption,
                       resourceOption, updateOption, removeGoodOption, removeBadOption});
    parser.addPositionalArgument(QStringLiteral("tree"),
                                 QStringLiteral("The folder to write; an earlier tree there is "
                                                "replaced in one step."));
    // Every option with a value adds up but the resource folder.
    const platform::ArgumentRules rules{1, goodOption.names() + badOption.names() +
                                               goodFormatOption.names() + badFormatOption.names() +
                                               nameOption.names() + removeGoodOption.names() +
                                               removeBadOption.names()};
    if (const auto status = platform::parseArguments(parser, QCoreApplication::arguments(), rules))
        return *status;

    const auto usage = [](const QString& problem) {
        return platform::reportUsageError(QStringLiteral("repbuild"), problem);
    };
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usage(QStringLiteral("give exactly one tree folder"));
    if (positional.constFirst().isEmpty())
        return usage(QStringLiteral("the tree folder's name is empty"));
    const bool update = parser.isSet(updateOption);
    if (update && parser.isSet(resourceOption))
        return usage(QStringLiteral("--update changes buckets only; rebuild the tree to change "
                                    "its resources"));
    if (!update && (parser.isSet(removeGoodOption) || parser.isSet(removeBadOption)))
        return usage(QStringLiteral("--remove-good and --remove-bad go with --update"));

    // The lists in the order they are read: known good, known bad, removals.
    QList<ListToRead> toRead;
    QString problem;
    const QStringList goodPaths = parser.values(goodOption);
    const QStringList badPaths = parser.values(badOption);
    QStringList goodFormats;
    QStringList badFormats;
    QStringList names;
    if (!pairedValues(parser.values(goodFormatOption), goodPaths.size(),
                      QStringLiteral("known-good-format"), &goodFormats, &problem) ||
        !pairedValues(parser.values(badFormatOption), badPaths.size(),
                      QStringLiteral("known-bad-format"), &badFormats, &problem) ||
        !pairedValues(parser.values(nameOption), badPaths.size(), QStringLiteral("name"), &names,
                      &problem))
        return usage(problem);
    const auto formatOf = [&problem](const QString& name, reputation::ListFormat* format) {
        if (name.isEmpty())
            return true;
        const auto parsed = reputation::listFormatFromName(name);
        if (!parsed) {
            problem = QStringLiteral("unknown list format \"%1\" (auto, plain, hashsig, csv, "
                                     "sqlite)")
                          .arg(name);
            return false;
        }
        *format = *parsed;
        return true;
    };
    for (qsizetype i = 0; i < goodPaths.size(); ++i) {
        ListToRead list{goodPaths.at(i), reputation::ListRole::KnownGood};
        if (!formatOf(goodFormats.at(i), &list.format))
            return usage(problem);
        toRead.append(list);
    }
    for (qsizetype i = 0; i < badPaths.size(); ++i) {
        ListToRead list{badPaths.at(i), reputation::ListRole::KnownBad};
        if (!formatOf(badFormats.at(i), &list.format))
            return usage(problem);
        if (!names.at(i).isEmpty()) {
            list.defaultName = names.at(i).toUtf8();
            if (!usableName(list.defaultName))
                return usage(QStringLiteral("the name \"%1\" cannot stand in a bucket line "
                                            "(empty, blanks around it or control characters)")
                                 .arg(names.at(i)));
        }
        toRead.append(list);
    }
    for (const QString& path : parser.values(removeGoodOption))
        toRead.append({path, reputation::ListRole::RemoveGood});
    for (const QString& path : parser.values(removeBadOption))
        toRead.append({path, reputation::ListRole::RemoveBad});

    // The spool goes beside the tree: it takes about as much room as the
    // lists, which the system's temporary folder may not have.
    const QString target = positional.constFirst();
    const QString absoluteTarget = QFileInfo(target).absoluteFilePath();
    if (!QDir().mkpath(QFileInfo(absoluteTarget).absolutePath())) {
        printLine(stderr, QStringLiteral("repbuild: cannot create the folder %1")
                              .arg(QFileInfo(absoluteTarget).absolutePath()));
        return 1;
    }
    // Taken before the spool is made: what an earlier run that was stopped
    // left beside the tree is removed now, and a build or update running
    // beside this one keeps its own.
    QString error;
    reputation::TreeLock lock;
    if (!lock.tryLock(absoluteTarget, &error)) {
        printLine(stderr, QStringLiteral("repbuild: ") + error);
        return 1;
    }
    for (const QString& leftover : lock.removeLeftovers())
        printLine(stderr, QStringLiteral("repbuild: removed %1, left by an earlier run that was "
                                         "stopped")
                              .arg(leftover));
    reputation::ReputationLists lists(absoluteTarget + QStringLiteral(".spool-XXXXXX"));
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    if (terminal) {
        lists.setProgress([](const QString& text) {
            std::fputs("\r\033[K", stderr);
            std::fputs(text.toLocal8Bit().constData(), stderr);
            std::fflush(stderr);
        });
    }
    const auto endProgress = [terminal] {
        if (terminal)
            std::fputs("\r\033[K", stderr);
    };

    // For tests: stop (SIGSTOP) once that many files are written or buckets
    // put in place, so that the tool can be caught half-way.
    reputation::StepHook step;
    bool pauseSet = false;
    const qint64 pauseAfter = qEnvironmentVariableIntValue("OVREL_REPBUILD_PAUSE_AFTER", &pauseSet);
    if (pauseSet) {
        step = [pauseAfter, steps = qint64(0)]() mutable {
            if (++steps == pauseAfter)
                ::raise(SIGSTOP);
        };
    }

    QStringList warnings;
    for (const ListToRead& list : std::as_const(toRead)) {
        if (!lists.addFile(list.path, list.role, list.format, list.defaultName, &warnings,
                           &error)) {
            endProgress();
            printWarnings(warnings);
            printLine(stderr, QStringLiteral("repbuild: ") + error);
            return 1;
        }
    }

    const auto printSummaries = [&lists] {
        for (const reputation::ListSummary& summary : lists.summaries())
            printLine(stdout, QStringLiteral("repbuild: ") + summary.text());
    };

    if (update) {
        warnings.clear();
        reputation::TreeUpdate result;
        const bool ok = reputation::updateTree(lock, lists, &warnings, &result, &error, step);
        endProgress();
        printWarnings(warnings);
        if (!ok) {
            printLine(stderr, QStringLiteral("repbuild: ") + error);
            return 1;
        }
        printSummaries();
        printLine(stdout, QStringLiteral("repbuild: updated %1: generation %2 %3, %4 buckets "
                                         "changed")
                              .arg(target, QString::fromLatin1(result.generation.line))
                              .arg(result.generation.number)
                              .arg(result.changed.size()));
        return 0;
    }

    QMap<QString, QByteArray> resources;
    if (parser.isSet(resourceOption) &&
        !reputation::collectResources(parser.value(resourceOption), &resources, &warnings,
                                      &error)) {
        endProgress();
        printWarnings(warnings);
        printLine(stderr, QStringLiteral("repbuild: ") + error);
        return 1;
    }
    reputation::TreeBuild build;
    const bool ok = reputation::buildTree(lock, lists, resources, &warnings, &build, &error, step);
    endProgress();
    printWarnings(warnings);
    if (!ok) {
        printLine(stderr, QStringLiteral("repbuild: ") + error);
        return 1;
    }
    printSummaries();
    printLine(stdout, QStringLiteral("repbuild: wrote %1: %2 known-good and %3 known-bad digests, "
                                     "%4 files, generation %5 %6")
                          .arg(target)
                          .arg(lists.knownGoodCount())
                          .arg(lists.knownBadCount())
                          .arg(build.files)
                          .arg(QString::fromLatin1(build.generation.line))
                          .arg(build.generation.number));
    return 0;
}
