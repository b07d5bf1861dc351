#pragma once

// What the results pane is made of, for output that programs read: each
// piece of pane text comes with what it says (a finding, a file not
// scanned, a note), so the headless scan can write it as JSON as well as
// text.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace scanner {

/// The check that made a finding.
enum class Check
{
    Blacklist,
    Api,
    ParentalControl,
    InstallPath,
    Packer,
    Port
};

/// The name of a check in the JSON output: "blacklist", "api",
/// "parental_control", "install_path", "packer", "port".
QByteArray checkName(Check check);

/// One finding: what was found where, and what was done about it.
struct Finding
{
    Check check = Check::Blacklist;
    QByteArray path;   // native bytes
    QByteArray digest; // the digest text, when the check had one
    /// The malware name (blacklist), the code (API, "API_12"), the word
    /// (parental control), the install path, the packer, or the port.
    QByteArray name;
    /// What was done with the file: "copied", "moved", "deleted", or
    /// "none" (a check that only reports, or an action that failed).
    QByteArray action = "none";
    /// Where the quarantine copy went (native bytes); empty without one.
    QByteArray copy;
    /// What failed in the action, one line each.
    QStringList problems;
    /// The id of the action's line in the quarantine's record file.
    QByteArray record;

    static Finding of(Check check, const QByteArray& path, const QByteArray& digest,
                      const QByteArray& name)
    {
        Finding finding;
        finding.check = check;
        finding.path = path;
        finding.digest = digest;
        finding.name = name;
        return finding;
    }
};

/// A piece of results-pane text and what it says.
struct PaneEntry
{
    enum class Kind
    {
        Note,       // any other line: a plug-in not started, a check not run
        Finding,    // `finding`
        NotScanned, // `path` could not be scanned for `reason`
    };
    Kind kind = Kind::Note;
    /// The text for the pane, as it has always been shown (it may be empty:
    /// a finding the pane does not show, which goes to its own file).
    QByteArray text;
    Finding finding;
    QByteArray path;
    QString reason;

    static PaneEntry note(const QByteArray& text) { return {Kind::Note, text, {}, {}, {}}; }
    static PaneEntry found(const Finding& finding, const QByteArray& text = {})
    {
        return {Kind::Finding, text, finding, {}, {}};
    }
};

} // namespace scanner
