#pragma once

// Writing a server tree. A server may be answering from the tree while it is
// rebuilt, so the new tree is written beside it and swapped in whole.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace reputation {

/// Reads the served list resources from a folder laid out like the tree:
/// "installation.db", "API/main.db", "API/<code>" (upper-case hexadecimal)
/// and "ports/<port>" (decimal). Only regular files are taken; anything else
/// in "API/" and "ports/" is passed over with a warning. Adds them to `files`
/// by their path relative to the tree. False when the folder or a file in it
/// cannot be read.
bool collectResources(const QString& sourceDir, QMap<QString, QByteArray>* files,
                      QStringList* warnings, QString* error);

/// Writes `files` (path relative to the tree -> body) as the tree at
/// `target`, replacing what was there in one rename. An existing target is
/// only replaced when it is empty or is a tree written before (it holds
/// "blacklist/0/0000"), so a mistyped folder is never thrown away.
bool publishTree(const QString& target, const QMap<QString, QByteArray>& files, QString* error);

} // namespace reputation
