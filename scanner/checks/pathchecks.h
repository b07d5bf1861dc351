#pragma once

// The two checks that look only at the text of the current line, never at
// the file: parental-control words (PCS_Process) and common install paths
// (SCIP_Process). Both match the whole current line, digest included, and
// name the whole current line in their findings.

#include "scanner/checks/checkcontext.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace scanner {

/// The entries of the word list found in the current line upper-cased (ASCII
/// letters only), in list order, one per matching entry (an entry listed
/// twice is found twice). Entries are compared as they stand, so one holding
/// a lower-case letter never matches; empty entries are skipped.
QList<QByteArray> parentalMatches(const QList<QByteArray>& words, const QByteArray& currentLine);

/// One line of installation.db: the line as read and its path text (field 1).
struct InstallPathEntry
{
    QByteArray line;
    QByteArray pathText;
};

/// The lines of installation.db in order; empty lines and lines without a TAB
/// are skipped.
QList<InstallPathEntry> parseInstallPaths(const QByteArray& bytes);

/// True when the path text first occurs in the current line (exact case)
/// after its first character; an empty path text never matches.
bool installPathMatches(const QByteArray& pathText, const QByteArray& currentLine);

/// PCS_Process for one scan. offensive.dat is read at the first line; when
/// it cannot be read the check says so once in the pane, naming the file,
/// and is off for the rest of the scan. Each finding is appended to
/// Parental_Control_Scan.txt as its own line (opened, written, closed).
class ParentalCheck
{
public:
    explicit ParentalCheck(CheckContext& ctx);

    /// Checks one digest-list line; gives the number of findings.
    int process(const QByteArray& currentLine);

private:
    CheckContext& m_ctx;
    bool m_loaded = false;
    bool m_off = false;
    bool m_writeFailureShown = false;
    QList<QByteArray> m_words;
};

/// SCIP_Process for one scan. installation.db is fetched when absent (a
/// cancelled download leaves no file and is tried again at the next line; a
/// failed one is said once in the pane and tried again at the next scan) and
/// read once. Each finding goes to the pane, and its installation.db line to
/// errors_installation.txt. The cancel flag is polled at every list line.
class InstallPathCheck
{
public:
    explicit InstallPathCheck(CheckContext& ctx);

    /// Checks one digest-list line; gives the number of findings.
    int process(const QByteArray& currentLine);

private:
    CheckContext& m_ctx;
    bool m_loaded = false;
    bool m_off = false;
    bool m_writeFailureShown = false;
    QList<InstallPathEntry> m_entries;
};

} // namespace scanner
