// repbuild: builds a reputation server tree from hash lists.

#include "platform/commandline.h"
#include "reputation/digestlists.h"
#include "reputation/treebuilder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

namespace {

// Writes the text in the locale's 8-bit encoding and ends it with a newline. stdout carries the
// closing report, and stderr carries warnings and errors.
void printLine(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

using AddList = bool (reputation::ReputationLists::*)(QIODevice&, const QString&, QStringList*,
                                                      QString*);

// Opens one list and feeds it to the ReputationLists member chosen by `add`, so the known-good and
// known-bad loops share one path. An error from either the opening or the reading is printed once,
// with the program prefix. False tells main to stop with status 1.
bool readList(reputation::ReputationLists& lists, AddList add, const QString& path,
              QStringList* warnings)
{
    QFile file;
    QString error;
    if (!reputation::openListFile(path, &file, &error) ||
        !(lists.*add)(file, path, warnings, &error)) {
        printLine(stderr, QStringLiteral("repbuild: ") + error);
        return false;
    }
    return true;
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
        "files from hash lists, plus the list resources of a resource folder.\n\n"
        "Known-good list: one MD5 digest per line (md5sum output works as is).\n"
        "Known-bad list: one line per digest, \"DIGEST name\" or \"DIGEST:size:name\".\n"
        "Blank lines and lines beginning with # are passed over; lines longer than 64 KiB are "
        "skipped. Lists must be regular files.\n\nExit status: 0 the tree was written, 1 a list "
        "could not be read or the tree could not be written, 2 wrong usage."));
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
    const QCommandLineOption resourceOption(
        {QStringLiteral("r"), QStringLiteral("resources")},
        QStringLiteral("Copy installation.db, API/main.db, API/<code> and ports/<port> from "
                       "this folder."),
        QStringLiteral("folder"));
    parser.addOption(goodOption);
    parser.addOption(badOption);
    parser.addOption(resourceOption);
    parser.addPositionalArgument(QStringLiteral("tree"),
                                 QStringLiteral("The folder to write; an earlier tree there is "
                                                "replaced in one step."));
    // When the parser yields a status, main returns it at once, before any list is read.
    if (const auto status = platform::parseArguments(parser, QCoreApplication::arguments()))
        return *status;

    const QStringList positional = parser.positionalArguments();
    // Exactly one tree folder is accepted. None or several end the run as a usage error before any
    // list is read.
    if (positional.size() != 1) {
        return platform::reportUsageError(QStringLiteral("repbuild"),
                                          QStringLiteral("give exactly one tree folder"));
    }

    reputation::ReputationLists lists;
    QStringList warnings;
    const QStringList goodPaths = parser.values(goodOption);
    // Known-good lists are read before known-bad ones, each group in the order given. The first
    // list that fails ends the run with status 1, and no tree is written.
    for (const QString& path : goodPaths) {
        if (!readList(lists, &reputation::ReputationLists::addKnownGood, path, &warnings))
            return 1;
    }
    const QStringList badPaths = parser.values(badOption);
    for (const QString& path : badPaths) {
        if (!readList(lists, &reputation::ReputationLists::addKnownBad, path, &warnings))
            return 1;
    }

    // The bucket files are built only after every list has been read. Resource files are then
    // added into the same map.
    QMap<QString, QByteArray> files = lists.bucketFiles();
    QString error;
    // If collecting resources fails, the warnings gathered so far, from the lists and the
    // resources, are printed before the error so they are not lost.
    if (parser.isSet(resourceOption) &&
        !reputation::collectResources(parser.value(resourceOption), &files, &warnings, &error)) {
        for (const QString& warning : std::as_const(warnings))
            printLine(stderr, QStringLiteral("repbuild: warning: ") + warning);
        printLine(stderr, QStringLiteral("repbuild: ") + error);
        return 1;
    }
    // The warnings go out before the tree is published, so they appear even when publishing fails.
    for (const QString& warning : std::as_const(warnings))
        printLine(stderr, QStringLiteral("repbuild: warning: ") + warning);

    const QString target = positional.constFirst();
    // The tree is written only after all input has been read and collected. A failure here prints
    // its error and gives status 1.
    if (!reputation::publishTree(target, files, &error)) {
        printLine(stderr, QStringLiteral("repbuild: ") + error);
        return 1;
    }
    // The file count covers the whole map, so resource files are counted along with the bucket
    // files.
    printLine(stdout, QStringLiteral("repbuild: wrote %1: %2 known-good and %3 known-bad digests, "
                                     "%4 files")
                          .arg(target)
                          .arg(lists.knownGoodCount())
                          .arg(lists.knownBadCount())
                          .arg(files.size()));
    return 0;
}
