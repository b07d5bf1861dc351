#pragma once

// The suite folder: the working directory every program of the suite runs
// in, holding its settings, data files, working files and quarantine.

#include <QString>
#include <optional>

namespace platform {

/// Whether `folder` looks like a suite folder: it holds settings.ini or the
/// extension list EXTSARC.DAT.
bool isSuiteFolder(const QString& folder);

/// Nothing when the working directory is a suite folder. Otherwise what to
/// tell the user: that `program` was started outside one, and where its
/// own suite folder is (the folder of its binary, when that is one).
std::optional<QString> outsideSuiteFolderText(const QString& program);

} // namespace platform
