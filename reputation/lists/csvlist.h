#pragma once

// CSV exports of hash sets: a header row naming an MD5 column (and maybe a
// name column), then a record a digest. Some exports write the header as a
// comment; comments and blank lines between records are passed over.

#include "reputation/lists/intake.h"

#include <QIODevice>

namespace reputation {

/// Reads the records of `list` into `intake`. False when the list fails to
/// read, has no usable header, or a digest cannot be spooled, with the error.
bool readCsvList(QIODevice& list, ListState& state, Intake& intake, QString* error);

} // namespace reputation
