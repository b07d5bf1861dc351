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
#include <QList>
#include <QString>

namespace scanner {

struct ScanOutcome;

/// A JSON string of valid UTF-8 text.
QByteArray jsonString(const QByteArray& utf8);

/// One object, its fields in the order they are added.
class JsonObject
{
public:
    JsonObject() = default;
    /// An object whose first field is "type".
    explicit JsonObject(const char* type);

    /// Native bytes: as UTF-8, with the exact bytes beside in "<key>_base64"
    /// when they are none.
    JsonObject& bytes(const char* key, const QByteArray& value);
    JsonObject& text(const char* key, const QString& value);
    JsonObject& number(const char* key, qint64 value);
    /// A field whose value is JSON already.
    JsonObject& field(const QByteArray& key, const QByteArray& json);
    QByteArray json() const { return m_text + '}'; }
    /// The object and a line feed.
    QByteArray line() const { return json() + '\n'; }

private:
    QByteArray m_text = "{";
};

/// A JSON array of values that are JSON already.
QByteArray jsonArray(const QList<QByteArray>& items);

/// The lines of one piece of pane text: a finding or a file not scanned is
/// one line; a note gives a line per line of its text.
QByteArray jsonLines(const PaneEntry& entry);

/// The last line of a scan: its figures.
QByteArray jsonSummary(const ScanOutcome& outcome);

} // namespace scanner
