#pragma once

// Plain and hash-signature lists: one digest a line, plain ones with
// anything after a blank ignored, hash-signature ones as "DIGEST name" or
// "DIGEST:size:name".

#include "reputation/lists/intake.h"

#include <QIODevice>

namespace reputation {

/// Reads the lines of `list` (Plain or HashSig) into `intake`. False when
/// the list fails to read or a digest cannot be spooled, with the error.
bool readLineList(QIODevice& list, ListFormat format, ListState& state, Intake& intake,
                  QString* error);

} // namespace reputation
