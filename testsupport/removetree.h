#pragma once

// Removing what a test made deeper than a path can name. QTemporaryDir
// removes its folder by path, one open folder per level: a tree deeper than
// PATH_MAX, or a chain of more levels than the process may hold open, stays
// behind in /tmp after every run. These walk the tree from the top with
// descriptors instead, holding one folder open at a time.

#include <QByteArray>
#include <QString>
#include <utility>

namespace testsupport {

/// Removes path and everything below it, whatever its depth; symbolic links
/// are removed, never followed. True when nothing is left (also when path did
/// not exist); otherwise false with the reason in *error.
bool removeTree(const QByteArray& path, QString* error = nullptr);

/// Removes a tree when the test function that made it returns, also when
/// it returns early on a failed check.
class ScopedTreeRemoval
{
public:
    explicit ScopedTreeRemoval(QByteArray path) : m_path(std::move(path)) {}
    ~ScopedTreeRemoval() { removeTree(m_path); }
    ScopedTreeRemoval(const ScopedTreeRemoval&) = delete;
    ScopedTreeRemoval& operator=(const ScopedTreeRemoval&) = delete;

private:
    QByteArray m_path;
};

} // namespace testsupport
