#pragma once

// The headless scan's output for programs: one JSON object per line.
//
//   {"type":"finding","check":"blacklist","path":"/d/x.exe","digest":"…",
//    "name":"EICAR","action":"copied","copy":"/suite/quarantine/…"}
//   {"type":"not_scanned","path":"/d/y","reason":"Permission denied"}
//   {"type":"note","text":"Plug-in command line 1 was not started (…)"}
//   {"type":"summary","result":"complete","files_listed":12,…}
//
// Text is UTF-8. A path or text whose bytes are not valid UTF-8 keeps its
// field, each invalid byte shown as U+FFFD, and gets a second field of the
// same name ending in "_base64" with its exact bytes: a reader that needs
// the file takes that one when it is there. The README documents every
// field.

#include "scanner/findings.h"

#include <QByteArray>

namespace scanner {

struct ScanOutcome;

/// The lines of one piece of pane text: a finding or a file not scanned is
/// one line; a note gives a line per line of its text.
QByteArray jsonLines(const PaneEntry& entry);

/// The last line of a scan: its figures.
QByteArray jsonSummary(const ScanOutcome& outcome);

} // namespace scanner
