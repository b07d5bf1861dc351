/*
 * Carries out the quarantine commands on the terminal: quarantineUsageProblem checks the command's
 * shape, then runQuarantineCommand refuses a suite folder that fails the trust check and either
 * lists the copies without the lock or, holding the suite lock and after tidying the quarantine,
 * restores, deletes or purges. The list is plain text, with paths escaped only on a terminal, or
 * one JSON object per copy with its origins numbered from 1.
 */
#include "scanner/app/quarantinecli.h"

#include "platform/commandline.h"
#include "platform/suitefolder.h"
#include "platform/suitelock.h"
#include "platform/terminaltext.h"
#include "scanner/app/jsonoutput.h"
#include "scanner/quarantine/store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <unistd.h>

namespace scanner {

namespace {

QByteArray timeText(qint64 ms)
{
    // Local time, for the plain list; isoTime below gives UTC with milliseconds for the JSON list.
    return QDateTime::fromMSecsSinceEpoch(ms)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toLatin1();
}

QByteArray isoTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(Qt::ISODateWithMs).toLatin1();
}

/// The recorded modification time in ms, rounded down (before 1970 too).
qint64 modifiedMs(const QuarantineRecord& r)
{
    // Division truncates toward zero, so a negative remainder takes one off: -1500000 ns gives -1
    // - 1 = -2 ms, 2500000 ns gives 2 ms and -2000000 ns stays -2.
    return r.mtimeNs / 1000000 - (r.mtimeNs % 1000000 < 0 ? 1 : 0);
}

QByteArray doneWord(const QByteArray& action)
{
    // Any action other than "move" or "copy" is shown as "deleted".
    return action == "move" ? "moved" : action == "copy" ? "copied" : "deleted";
}

int usage(const QString& problem)
{
    return platform::reportUsageError(QStringLiteral("scanner"), problem);
}

void say(std::FILE* stream, const QString& text)
{
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
}

// The number is the origin's 1-based position, the one --origin takes; the mode is octal padded to
// four digits, so 0755 shows as "0755" and 04755 as "4755".
QByteArray originJson(const QuarantineRecord& r, int number)
{
    return JsonObject()
        .number("origin", number)
        .bytes("path", r.path)
        .bytes("action", r.action)
        .bytes("check", r.check)
        .bytes("name", r.name)
        .field("time", jsonString(isoTime(r.time)))
        .bytes("scan", r.scan)
        .bytes("record", r.id)
        .number("size", r.size)
        .field("mode", jsonString(QByteArray::number(r.mode, 8).rightJustified(4, '0')))
        .number("uid", r.uid)
        .number("gid", r.gid)
        .field("modified", jsonString(isoTime(modifiedMs(r))))
        .field("in_place", r.stillInPlace ? "true" : "false")
        .json();
}

int list(const QuarantineCommand& command, std::FILE* out, std::FILE* err)
{
    QList<QuarantinedCopy> copies;
    QString error;
    if (!listQuarantine(&copies, &error)) {
        say(err, error);
        return platform::ExitFailure;
    }
    // Escaping only on a terminal keeps the exact path bytes when the list is piped.
    const bool terminal = ::isatty(::fileno(out)) == 1;
    QByteArray text;
    for (const QuarantinedCopy& copy : std::as_const(copies)) {
        // In JSON mode each copy is one line and an empty quarantine writes nothing at all, since
        // the no-copy sentence below is only for text.
        if (command.json) {
            QList<QByteArray> origins;
            for (int i = 0; i < copy.origins.size(); ++i)
                origins << originJson(copy.origins.at(i), i + 1);
            text += JsonObject("copy")
                        .bytes("digest", copy.digest)
                        .number("size", copy.size)
                        .field("quarantined", jsonString(isoTime(copy.copyTime)))
                        .field("origins", jsonArray(origins))
                        .line();
            continue;
        }
        text += copy.digest + "  " + QByteArray::number(copy.size) + " bytes, quarantined " +
                timeText(copy.copyTime) + '\n';
        // A copy with no origin record still gets its line, marked as of unknown origin.
        if (copy.origins.isEmpty())
            text += "   origin unknown\n";
        for (int i = 0; i < copy.origins.size(); ++i) {
            const QuarantineRecord& r = copy.origins.at(i);
            QByteArray path = r.path;
            if (terminal)
                path = platform::escapedForTerminal(path);
            text += "  " + QByteArray::number(i + 1) + ". " + path + '\n';
            text += "     " + doneWord(r.action) + ' ' + timeText(r.time) + " by " + r.check +
                    " (" + r.name + "), scan " + r.scan + '\n';
            if (r.stillInPlace)
                text += "     the move did not finish: the file is still at its place\n";
            text += "     was " + QByteArray::number(r.size) + " bytes, mode " +
                    QByteArray::number(r.mode, 8).rightJustified(4, '0') + ", owner " +
                    QByteArray::number(r.uid) + ':' + QByteArray::number(r.gid) + ", modified " +
                    timeText(modifiedMs(r)) + '\n';
        }
    }
    if (copies.isEmpty() && !command.json)
        text = "The quarantine holds no copy.\n";
    std::fwrite(text.constData(), 1, size_t(text.size()), out);
    return platform::ExitSuccess;
}

} // namespace

std::optional<QString> quarantineUsageProblem(const QuarantineCommand& command)
{
    const QString& verb = command.verb;
    // wanted is the number of arguments the verb takes: one digest for restore and delete, none
    // for list and purge; a verb of neither kind fails the first test.
    const int wanted = verb == QLatin1String("restore") || verb == QLatin1String("delete") ? 1 : 0;
    if (verb != QLatin1String("list") && verb != QLatin1String("purge") && wanted == 0)
        return QStringLiteral("--quarantine takes list, restore, delete or purge");
    if (command.arguments.size() != wanted)
        return wanted == 1 ? QStringLiteral("--quarantine %1 takes one digest").arg(verb)
                           : QStringLiteral("--quarantine %1 takes no argument").arg(verb);
    // Example: "--quarantine purge" without --older-than fails here, while "purge --older-than 0"
    // passes.
    if (verb == QLatin1String("purge") && !command.olderThanDays)
        return QStringLiteral("--quarantine purge needs --older-than DAYS");
    if (command.keepSetid && (verb != QLatin1String("restore") || !command.to.isEmpty()))
        return QStringLiteral("--keep-setid goes only with --quarantine restore to the original "
                              "place (set-id bits are always dropped with --to)");
    // The digest's form is checked last, after the argument count, so first() is there.
    if (wanted == 1 && digestArgument(command.arguments.first()).isEmpty())
        return QStringLiteral("%1 is no digest (32 hex digits)").arg(command.arguments.first());
    return std::nullopt;
}

int runQuarantineCommand(const QuarantineCommand& command, std::FILE* out, std::FILE* err)
{
    // The shape is checked again before the suite folder is looked at, so a wrong command is still
    // a usage error here.
    if (const auto problem = quarantineUsageProblem(command))
        return usage(*problem);
    // A restore takes modes and owners from the records: only from a
    // quarantine nobody else may change.
    if (const auto problem = platform::suiteFolderTrustProblem(QDir::currentPath())) {
        say(err, *problem);
        return platform::ExitFailure;
    }
    const QString& verb = command.verb;
    // Listing only reads and takes no suite lock; the verbs below change the quarantine and do.
    if (verb == QLatin1String("list"))
        return list(command, out, err);
    // Purge takes no argument and gets an empty digest.
    const QByteArray digest =
        command.arguments.isEmpty() ? QByteArray() : digestArgument(command.arguments.first());

    // Not while a scan writes the quarantine and its record.
    platform::SuiteLock lock;
    QString error;
    if (!lock.tryLock(&error)) {
        say(err, error);
        return platform::ExitFailure;
    }
    // Every restore, delete and purge runs on a quarantine tidied under the lock.
    tidyQuarantine();
    if (verb == QLatin1String("restore")) {
        RestoreResult result;
        // The request holds the digest, the --to path in local 8-bit bytes, the origin number and
        // the set-id choice.
        if (!restoreCopy({digest, QFile::encodeName(command.to), command.origin, command.keepSetid},
                         &result, &error)) {
            say(err, error);
            return platform::ExitFailure;
        }
        say(out, QStringLiteral("Restored %1 to %2.")
                     .arg(QLatin1String(digest), QFile::decodeName(result.destination)));
        if (result.copyRemoved)
            say(out, QStringLiteral("Its copy has left the quarantine."));
        // Back, but not all was done that goes with it: not a clean 0.
        if (!result.warning.isEmpty()) {
            say(err, result.warning);
            return platform::ExitFailure;
        }
        return platform::ExitSuccess;
    }
    if (verb == QLatin1String("delete")) {
        if (!deleteCopy(digest, &error)) {
            say(err, error);
            return platform::ExitFailure;
        }
        say(out, QStringLiteral("Deleted %1 from the quarantine.").arg(QLatin1String(digest)));
        return platform::ExitSuccess;
    }
    // Only purge gets this far, and the usage check ensures it has its days: 30 days gives a
    // cutoff of now minus 2592000000 ms.
    const qint64 cutoff =
        QDateTime::currentMSecsSinceEpoch() - qint64(*command.olderThanDays) * 24 * 3600 * 1000;
    QList<QByteArray> removed;
    const bool ok = purgeCopies(cutoff, &removed, &error);
    // Copies removed before a failure are still reported, with the count, before the error.
    for (const QByteArray& gone : std::as_const(removed))
        say(out, QStringLiteral("Purged %1.").arg(QLatin1String(gone)));
    say(out, QStringLiteral("%1 copies purged.").arg(removed.size()));
    if (!ok)
        say(err, error);
    return ok ? 0 : 1;
}

} // namespace scanner
