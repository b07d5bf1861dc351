#pragma once

// Entries for the systemd journal, where a scan run by a systemd unit leaves
// what it found for journalctl and the desktop's log viewers to show.

#include <QByteArray>
#include <QList>
#include <QString>

namespace platform {

/// One field of a journal entry: its name (capital letters, digits and
/// '_', as the journal wants them) and its value, any bytes but NUL.
struct JournalField
{
    QByteArray name;
    QByteArray value;

    bool operator==(const JournalField&) const = default;
};

/// The journal's priorities that the suite uses (syslog's numbers).
inline constexpr char JournalWarning[] = "4";
inline constexpr char JournalNotice[] = "5";

/// Sends one entry to the journal. Each field goes as a separate piece
/// (sd_journal_sendv), so a value holding a line feed or '=' stays inside its
/// own field and can never add another. False, with the reason, when the
/// journal did not take it (no journald running, say).
bool sendToJournal(const QList<JournalField>& fields, QString* error);

} // namespace platform
