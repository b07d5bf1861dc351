#pragma once

// SQLite hash data sets: the md5 column of a FILE table, read in place
// through one query, the data set opened read-only and trusted with nothing
// its schema could run.

#include "reputation/lists/intake.h"

namespace reputation {

/// Reads the rows of the data set at `path` into `intake`, at most
/// `maxRows`. False when it cannot be read, is no data set, has more rows,
/// or a digest cannot be spooled, with the error.
bool readDataSet(const QString& path, qint64 maxRows, ListState& state, Intake& intake,
                 QString* error);

} // namespace reputation
