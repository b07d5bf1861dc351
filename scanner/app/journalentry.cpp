/*
 * Builds the systemd journal fields of a headless scan: journalFields maps one pane entry (a
 * finding or a file not scanned) to an entry, journalSummaryFields makes one for the whole scan,
 * and journalCheckName gives a check's field value. When the pane line is empty, MESSAGE is made
 * from the entry's own parts, so each such entry carries a readable message.
 */
#include "scanner/app/journalentry.h"

#include "scanner/engine/scan.h"

namespace scanner {

namespace {

// The pane's line without its line end.
QByteArray message(QByteArray text)
{
    // Strips every trailing LF and CR, so "x\r\n" gives "x"; MESSAGE takes no line end.
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    return text;
}

} // namespace

QByteArray journalCheckName(Check check)
{
    switch (check) {
    case Check::Blacklist:
        return "blacklist";
    case Check::Api:
        return "api";
    case Check::ParentalControl:
        return "parental";
    case Check::InstallPath:
        return "install-path";
    case Check::Packer:
        return "packer";
    case Check::Port:
        return "port";
    }
    // Reached only for a value outside the listed checks, which gives an empty name.
    return {};
}

QList<platform::JournalField> journalFields(const PaneEntry& entry)
{
    using platform::JournalField;
    switch (entry.kind) {
    case PaneEntry::Kind::Note:
        return {};
    case PaneEntry::Kind::NotScanned: {
        QByteArray text = message(entry.text);
        if (text.isEmpty())
            text = entry.path + " was not scanned: " + entry.reason.toLocal8Bit();
        return {{"MESSAGE_ID", JournalNotScannedId},
                {"MESSAGE", text},
                {"PRIORITY", platform::JournalWarning},
                {"OVREL_PATH", entry.path},
                {"OVREL_REASON", entry.reason.toUtf8()}};
    }
    case PaneEntry::Kind::Finding:
        break;
    }
    const Finding& finding = entry.finding;
    QByteArray text = message(entry.text);
    // A finding the pane does not show still gets a line of its own.
    if (text.isEmpty())
        text = finding.path + ": " + journalCheckName(finding.check) + " finding " + finding.name;
    QList<JournalField> fields{{"MESSAGE_ID", JournalFindingId},
                               {"MESSAGE", text},
                               {"PRIORITY", platform::JournalWarning},
                               {"OVREL_PATH", finding.path}};
    // Digest and record are left out when empty, not sent as empty fields.
    if (!finding.digest.isEmpty())
        fields.append({"OVREL_DIGEST", finding.digest});
    fields.append({"OVREL_CHECK", journalCheckName(finding.check)});
    fields.append({"OVREL_NAME", finding.name});
    fields.append({"OVREL_ACTION", finding.action});
    if (!finding.record.isEmpty())
        fields.append({"OVREL_RECORD", finding.record});
    return fields;
}

QList<platform::JournalField> journalSummaryFields(const ScanOutcome& outcome,
                                                   const QByteArray& target)
{
    const QByteArray result = resultName(outcome.result);
    const QByteArray findings = QByteArray::number(outcome.findings);
    const QByteArray notScanned = QByteArray::number(outcome.notScanned);
    // MESSAGE reads "Scan of", the target, the result name, then the counts of findings and of
    // files not scanned; the same figures are also fields of their own, for queries.
    return {{"MESSAGE_ID", JournalSummaryId},
            {"MESSAGE", "Scan of " + target + ' ' + result + ": " + findings + " found, " +
                            notScanned + " not scanned"},
            {"PRIORITY", platform::JournalNotice},
            {"OVREL_PATH", target},
            {"OVREL_RESULT", result},
            {"OVREL_FINDINGS", findings},
            {"OVREL_NOT_SCANNED", notScanned}};
}

} // namespace scanner
