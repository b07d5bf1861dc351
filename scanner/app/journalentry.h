#pragma once

// The headless scan's entries for the systemd journal (--journal): one per
// finding and per file not scanned, and one for the summary, each with a
// fixed MESSAGE_ID by kind so that `journalctl MESSAGE_ID=…` lists them, and
// the finding's parts as fields of their own:
//
//   MESSAGE        the pane line (a one-line summary for the summary)
//   PRIORITY       4 (warning) for a finding or a file not scanned, 5 (notice)
//                  for the summary
//   OVREL_PATH     the file (the scanned target for the summary)
//   OVREL_DIGEST   its digest, when the check had one
//   OVREL_CHECK    blacklist, api, parental, install-path, packer or port
//   OVREL_NAME     the malware name (or the code, word, path, packer, port)
//   OVREL_ACTION   copied, moved, deleted or none
//   OVREL_RECORD   the quarantine record's id, when there is one
//   OVREL_REASON   why a file was not scanned
//   OVREL_RESULT, OVREL_FINDINGS, OVREL_NOT_SCANNED   of the summary

#include "platform/journal.h"
#include "scanner/findings.h"

#include <QList>

namespace scanner {

struct ScanOutcome;

/// The MESSAGE_ID of each kind of entry; fixed for good, as scripts and
/// journal catalogues match on them.
inline constexpr char JournalFindingId[] = "5d173d1459aa4ff4b0cf20f8193933ae";
inline constexpr char JournalNotScannedId[] = "5e5261e63d9c4235ba98dfd3135972d1";
inline constexpr char JournalSummaryId[] = "d2148934911742cba1061ae53456689c";

/// The name of a check in OVREL_CHECK.
QByteArray journalCheckName(Check check);

/// The fields of the entry for a finding or a file not scanned; none for a
/// note, which the journal does not get.
QList<platform::JournalField> journalFields(const PaneEntry& entry);

/// The fields of the summary's entry for a scan of `target`.
QList<platform::JournalField> journalSummaryFields(const ScanOutcome& outcome,
                                                   const QByteArray& target);

} // namespace scanner
