/*
 * Writes the headless scan's JSON lines output: one object per finding, per file not scanned and
 * per note line, and one for the summary. JsonObject gathers fields as text already encoded as
 * JSON, each added through field with a comma between. jsonString escapes strings, and bytes adds
 * a base64 copy when a value is not valid UTF-8, so file names that are raw bytes survive exactly.
 */
#include "scanner/app/jsonoutput.h"

#include "formats/hex.h"
#include "platform/textfile.h"
#include "scanner/engine/scan.h"

#include <QStringDecoder>

namespace scanner {

/// A JSON string of valid UTF-8, its quotes, backslashes and control
/// characters escaped.
QByteArray jsonString(const QByteArray& utf8)
{
    QByteArray out;
    // Reserves the input size plus the two quotes; escapes only make it grow past that.
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                formats::appendHexByte(out, byte, formats::HexCase::Lower);
            }
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

namespace {

QByteArray textList(const QStringList& texts)
{
    QList<QByteArray> items;
    for (const QString& text : texts)
        items << jsonString(text.toUtf8());
    return jsonArray(items);
}

} // namespace

JsonObject::JsonObject(const char* type)
{
    field("type", jsonString(type));
}

JsonObject& JsonObject::bytes(const char* key, const QByteArray& value)
{
    // Stateless, so each call decodes its value on its own, with no bytes carried over from an
    // earlier call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(value);
    field(key, jsonString(text.toUtf8()));
    // Invalid UTF-8 leaves replacement characters in the text field and adds key_base64 with the
    // exact bytes: a path holding byte 0xFF gets both "path" and "path_base64".
    if (utf8.hasError())
        field(QByteArray(key) + "_base64", jsonString(value.toBase64()));
    return *this;
}

JsonObject& JsonObject::text(const char* key, const QString& value)
{
    return field(key, jsonString(value.toUtf8()));
}

JsonObject& JsonObject::number(const char* key, qint64 value)
{
    return field(key, QByteArray::number(value));
}

JsonObject& JsonObject::field(const QByteArray& key, const QByteArray& json)
{
    // The comma goes before every field but the first, told by m_text being longer than one byte.
    if (m_text.size() > 1)
        m_text += ',';
    m_text += jsonString(key) + ':' + json;
    return *this;
}

QByteArray jsonArray(const QList<QByteArray>& items)
{
    return '[' + items.join(',') + ']';
}

QByteArray jsonLines(const PaneEntry& entry)
{
    switch (entry.kind) {
    case PaneEntry::Kind::Finding: {
        const Finding& f = entry.finding;
        JsonObject object("finding");
        object.field("check", jsonString(checkName(f.check))).bytes("path", f.path);
        if (!f.digest.isEmpty())
            object.bytes("digest", f.digest);
        object.bytes("name", f.name).bytes("action", f.action);
        if (!f.copy.isEmpty())
            object.bytes("copy", f.copy);
        if (!f.record.isEmpty())
            object.bytes("record", f.record);
        if (!f.problems.isEmpty())
            object.field("problems", textList(f.problems));
        return object.line();
    }
    case PaneEntry::Kind::NotScanned:
        return JsonObject("not_scanned")
            .bytes("path", entry.path)
            .text("reason", entry.reason)
            .line();
    case PaneEntry::Kind::Note:
        break;
    }
    QByteArray lines;
    // A note's text is split into lines, each non-empty one an object of its own, so blank lines
    // make no objects.
    for (const QByteArray& line : platform::splitLines(entry.text)) {
        if (!line.isEmpty())
            lines += JsonObject("note").bytes("text", line).line();
    }
    return lines;
}

QByteArray jsonSummary(const ScanOutcome& outcome)
{
    const ScanSummary& s = outcome.summary;
    JsonObject summary("summary");
    summary.field("result", jsonString(resultName(outcome.result)));
    if (!outcome.error.isEmpty())
        summary.text("error", outcome.error);
    summary.number("files_listed", s.listed)
        .number("files_digested", s.digested)
        .number("bytes_digested", s.bytesDigested)
        .number("files_from_cache", s.fromCache)
        .number("verdicts_from_cache", s.verdictsFromCache)
        .number("files_passed_over", s.passedOver)
        .number("files_excluded", s.excluded)
        .number("files_not_scanned", outcome.notScanned)
        .number("actions_recorded", s.recorded);
    // One number per reason of files not scanned, with the reason text as its key.
    JsonObject reasons;
    for (auto reason = s.notScanned.cbegin(); reason != s.notScanned.cend(); ++reason)
        reasons.number(reason.key().toUtf8().constData(), reason.value());
    summary.field("not_scanned_reasons", reasons.json());
    JsonObject findings;
    // The keys come from checkName, the same names as a finding's check field.
    findings.number(checkName(Check::Blacklist).constData(), s.blacklist)
        .number(checkName(Check::Api).constData(), s.api)
        .number(checkName(Check::ParentalControl).constData(), s.parentalControl)
        .number(checkName(Check::InstallPath).constData(), s.installPath)
        .number(checkName(Check::Packer).constData(), s.packer)
        .number(checkName(Check::Port).constData(), s.port);
    summary.field("findings", findings.json())
        .field("checks_not_run", textList(outcome.checksNotRun))
        .number("elapsed_ms", s.elapsedMs);
    return summary.line();
}

} // namespace scanner
