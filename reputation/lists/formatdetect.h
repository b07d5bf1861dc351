#pragma once

// Telling a list's format by its first bytes, for lists given without one.

#include "reputation/lists/listformat.h"

#include <QByteArray>

namespace reputation {

/// The format of a list that begins with `head`: an SQLite data set by its
/// magic, a CSV export by a header naming an MD5 column, and otherwise, by
/// its first line that is no comment, plain or (for a known-bad list whose
/// first digest comes with a name) hash-signature lines.
ListFormat detectFormat(const QByteArray& head, ListRole role);

} // namespace reputation
