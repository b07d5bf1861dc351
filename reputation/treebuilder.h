#pragma once

// Writing a server tree. A server may be answering from the tree while it is
// rebuilt, so the new tree is written beside it and swapped in whole.

#include "formats/generation.h"

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

namespace reputation {

class ReputationLists;

/// Writes the files of a tree being made below one folder, making the
/// folders they need (readable by all, as a web server needs them).
class TreeWriter
{
public:
    explicit TreeWriter(QString root) : m_root(std::move(root)) {}

    /// Writes `body` as the file `relative` ("whitelist/0/1234").
    bool write(const QString& relative, const QByteArray& body, QString* error);

    qint64 filesWritten() const { return m_files; }

private:
    QString m_root;
    QSet<QString> m_folders;
    qint64 m_files = 0;
};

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

/// publishTree() for a tree too large to hold: `fill` writes the files of
/// the new tree one by one, beside the target, before it is swapped in.
bool publishTree(const QString& target, const std::function<bool(TreeWriter&, QString*)>& fill,
                 QString* error);

/// A full build: the buckets of `lists`, the `resources` and the first
/// generation of a new line (see formats/generation.h), published at
/// `target` as publishTree() does.
struct TreeBuild
{
    formats::TreeGeneration generation;
    qint64 files = 0;
};
bool buildTree(const QString& target, ReputationLists& lists,
               const QMap<QString, QByteArray>& resources, QStringList* warnings, TreeBuild* build,
               QString* error);

struct TreeUpdate
{
    formats::TreeGeneration generation;
    /// The bucket resources rewritten or removed, as the change list names them.
    QList<QByteArray> changed;
};

/// Changes the tree at `tree` in place: the known-good and known-bad digests
/// of `lists` are added to their buckets, the ones of its removal lists
/// taken out (removals first, so a digest in both gets the name it is
/// added with). Only the buckets that change are written, each replaced in
/// one rename, so a server answering meanwhile gives the old body or the
/// new one, never a mix; a bucket left empty is removed (the probe bucket
/// keeps its line feed). Then the change list of the new generation and
/// last the "generation" file are written. A tree without a generation
/// starts a new line. Even when a bucket fails to be written, the ones
/// changed before it are recorded. Two updates of one tree at once are
/// refused.
bool updateTree(const QString& tree, ReputationLists& lists, QStringList* warnings,
                TreeUpdate* update, QString* error);

} // namespace reputation
