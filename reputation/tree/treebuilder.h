#pragma once

// Writing a server tree. A server may be answering from the tree while it is
// rebuilt, so the new tree is written beside it and swapped in whole.

#include "formats/generation.h"
#include "platform/safefile.h"

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

namespace reputation {

class ReputationLists;

/// The lock that lets one build or update of a tree run at a time: an
/// exclusive flock on "<tree>.lock" beside the tree. Not on the tree's own
/// folder: a full build swaps another folder in under the tree's name, and
/// a lock on the old one would no longer keep anyone out. Held until the
/// object goes away (or the process ends, however it ends); the lock file
/// is removed then.
class TreeLock
{
public:
    TreeLock() = default;
    ~TreeLock();
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;

    /// Takes the lock of the tree at `tree` without waiting. False, with
    /// the reason, when another build or update holds it or the lock file
    /// cannot be made.
    bool tryLock(const QString& tree, QString* error);

    /// The tree's absolute path; empty until locked.
    QString tree() const { return m_tree; }

    /// Removes what builds and updates of this tree that were stopped left
    /// beside it: spools ("<tree>.spool-XXXXXX") and new trees never swapped
    /// in ("<tree>.new-XXXXXX", and "<tree>.old-XXXXXX" while the tree is in
    /// place). Only names this tool makes are touched, and only under the
    /// lock, so no running build loses its own. Gives the names removed.
    QStringList removeLeftovers();

private:
    QString m_tree;
    QByteArray m_file;
    platform::Descriptor m_fd;
};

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

/// Called after each file a build writes and each bucket an update puts in
/// place; lets a test stop the tool half-way.
using StepHook = std::function<void()>;

/// A full build: the buckets of `lists`, the `resources` and the first
/// generation of a new line (see formats/generation.h), published at the
/// locked tree's place as publishTree() does.
struct TreeBuild
{
    formats::TreeGeneration generation;
    qint64 files = 0;
};
bool buildTree(const TreeLock& lock, ReputationLists& lists,
               const QMap<QString, QByteArray>& resources, QStringList* warnings, TreeBuild* build,
               QString* error, const StepHook& step = {});

struct TreeUpdate
{
    formats::TreeGeneration generation;
    /// The bucket resources the change list names: those this update
    /// rewrote or removed, and those an earlier update that was stopped
    /// named in the same list.
    QList<QByteArray> changed;
};

/// Changes the locked tree in place: the known-good and known-bad digests
/// of `lists` are added to their buckets, the ones of its removal lists
/// taken out (removals first, so a digest in both gets the name it is
/// added with).
///
/// The new bodies of the buckets that change are first written to a
/// staging folder in the tree (".update-staging"); a list or a disk that
/// fails meanwhile leaves the served buckets as they were. Then the change
/// list of the next generation is written, naming every bucket about to
/// change, before any is; then each bucket is replaced in one rename, so a
/// server answering meanwhile gives the old body or the new one, never a
/// mix; a bucket left empty is removed (the probe bucket keeps its line
/// feed). Last the "generation" file is written.
///
/// An update stopped after its change list leaves that list behind with
/// "generation" unmoved: the next update finds it and names its buckets
/// again in its own list, so none of them is ever left out. A next change
/// list that cannot be read whole starts a new line, which clients take as
/// a change of everything. A tree without a generation starts a new line.
///
/// The tree is reached through a descriptor of its folder taken at the
/// start; when the tree's name no longer leads to that folder, or its
/// generation changed, before the change list or the generation is
/// written, the update is refused.
bool updateTree(const TreeLock& lock, ReputationLists& lists, QStringList* warnings,
                TreeUpdate* update, QString* error, const StepHook& step = {});

} // namespace reputation
