#pragma once

// Opening a list file without being caught by what is not one.

#include <QFile>
#include <QString>

namespace reputation {

/// Opens the hash list at `path` for reading. Only a regular file (or a link
/// to one) is taken: a FIFO, a device or a folder is refused with a reason
/// that names it, since reading one may never end or wait forever.
bool openListFile(const QString& path, QFile* file, QString* error);

} // namespace reputation
