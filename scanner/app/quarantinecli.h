#pragma once

// `scanner --quarantine`: list, restore, delete and purge on the terminal.

#include <QString>
#include <QStringList>
#include <cstdio>
#include <optional>

namespace scanner {

struct QuarantineCommand
{
    QString verb;                     // "list", "restore", "delete" or "purge"
    QStringList arguments;            // what follows the verb (the digest)
    bool json = false;                // list: one JSON object per copy and line
    QString to;                       // restore: --to
    int origin = 1;                   // restore: --origin
    bool keepSetid = false;           // restore: --keep-setid
    std::optional<int> olderThanDays; // purge: --older-than
};

/// What is wrong with the command as given, before anything is looked at;
/// nothing when it can run.
std::optional<QString> quarantineUsageProblem(const QuarantineCommand& command);

/// Runs one command in the suite folder; gives the exit status: 0 done, 1
/// the work failed (said on err), 2 a mistake in the command (one line on
/// err naming --help).
int runQuarantineCommand(const QuarantineCommand& command, std::FILE* out, std::FILE* err);

} // namespace scanner
