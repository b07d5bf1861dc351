#pragma once

// The scanner's actions on a blacklisted file: copy it into the quarantine
// folder under its digest text, move it there, or delete it.
//
// A scanned drive may belong to someone else, who can swap a detected file or
// one of its folders for a symbolic link between the digest and the action.
// Every action therefore reaches the file without following any link, acts
// only while it is still the file that was digested, and copies from the
// descriptor it checked, never from the path again.

#include "formats/exchange.h"
#include "platform/safefile.h"
#include "platform/suitefolder.h"

#include <QByteArray>
#include <QStringList>
#include <optional>

namespace scanner {

class DeferredSyncs;

enum class MalwareAction
{
    Copy,
    Move,
    Delete
};

struct ActionOutcome
{
    bool copied = false;  // the quarantine folder holds the complete copy under the digest name
    bool deleted = false; // the detected file is gone
    QStringList problems; // one results-pane line each: what failed, and why
    QByteArray recordId;  // the record written of the action; empty without one
    /// The file is no longer what was judged: it changed since it was
    /// digested (its identity moved, or the bytes copied give another
    /// digest). It was left where it is, and what it holds now had no
    /// verdict.
    bool changed = false;
};

/// What the record of an action says beyond the file: see quarantinerecords.h.
struct ActionRecord
{
    QByteArray id;
    QByteArray scan;
    QByteArray check;
    QByteArray name;
};

/// Copies, moves or deletes the detected file at path (absolute native path),
/// which must still be `expected`. quarantineDir is relative to the working
/// directory and is never created here (nor followed when it is a symbolic
/// link). A copy is hashed as it is made and lands under its digest name
/// only once complete and holding exactly the bytes of `digestText`,
/// replacing an older copy of that digest; a move deletes only after its
/// copy is complete. With a `record`, the action is appended to the
/// quarantine's record file (synced) once its copy is complete and before
/// the original is removed; a move or delete whose record cannot be kept is
/// refused before it begins. A copy of a file whose identical copy and
/// origin are recorded already adds no record (the outcome names that one).
/// With `later`, a copy that removes nothing and its record are synced by it
/// instead of at once.
ActionOutcome actOnDetectedFile(const QByteArray& path, const platform::FileIdentity& expected,
                                const QByteArray& digestText, MalwareAction action,
                                const QByteArray& quarantineDir = platform::quarantineFolder(),
                                const ActionRecord* record = nullptr,
                                DeferredSyncs* later = nullptr);

} // namespace scanner
