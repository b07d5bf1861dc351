#include "scanner/checks/pathchecks.h"

#include "formats/servertree.h"
#include "platform/process.h"
#include "platform/textfile.h"
#include "scanner/digestlist.h"

namespace scanner {

namespace {

const QString WordListFile = QStringLiteral("offensive.dat");
const QString ParentalFindings = QStringLiteral("Parental_Control_Scan.txt");
const QString InstallListFile = QStringLiteral("installation.db");
const QString InstallFindings = QStringLiteral("errors_installation.txt");
// The bound every data file of the suite folder has: a larger list is
// refused, and not kept.
constexpr qint64 MaxInstallListBytes = 16 * 1024 * 1024;

// The install-path list is gone through for every file; letting the window
// run after every one of its lines would cost more than the matching.
constexpr int LinesPerYield = 256;

/// Appends a finding's line to its file; the first failure of a scan is said
/// in the pane, so a findings file that stays incomplete is known.
void appendFinding(CheckContext& ctx, const QString& file, const QByteArray& line, bool* shown)
{
    QString error;
    if (platform::appendLine(file, line, &error) || *shown)
        return;
    *shown = true;
    ctx.pane(QStringLiteral("%1 could not be written: %2\n").arg(file, error).toLocal8Bit());
}

} // namespace

QList<QByteArray> parentalMatches(const QList<QByteArray>& words, const QByteArray& currentLine)
{
    // ASCII letters only: QByteArray leaves every other byte as it is.
    const QByteArray upper = currentLine.toUpper();
    QList<QByteArray> found;
    for (const QByteArray& word : words) {
        if (!word.isEmpty() && upper.contains(word))
            found.append(word);
    }
    return found;
}

QList<InstallPathEntry> parseInstallPaths(const QByteArray& bytes)
{
    QList<InstallPathEntry> entries;
    for (const QByteArray& line : platform::splitLines(bytes)) {
        QByteArray first;
        QByteArray pathText;
        if (line.isEmpty() || !checks::splitListLine(line, &first, &pathText))
            continue;
        entries.append({line, pathText});
    }
    return entries;
}

bool installPathMatches(const QByteArray& pathText, const QByteArray& currentLine)
{
    // Only the first occurrence counts, and not when it begins the line.
    return !pathText.isEmpty() && currentLine.indexOf(pathText) > 0;
}

ParentalCheck::ParentalCheck(CheckContext& ctx) : m_ctx(ctx) {}

int ParentalCheck::process(const QByteArray& currentLine)
{
    if (!m_loaded) {
        m_loaded = true;
        QByteArray bytes;
        QString error;
        if (!platform::readDataFile(WordListFile, &bytes, &error)) {
            m_off = true;
            checks::reportNotRun(
                m_ctx, QStringLiteral("The parental control check is off for this scan: its "
                                      "word list %1 could not be read: %2")
                           .arg(WordListFile, error));
        }
        m_words = platform::splitLines(bytes);
    }
    if (m_off)
        return 0;
    const QList<QByteArray> found = parentalMatches(m_words, currentLine);
    for (const QByteArray& word : found) {
        appendFinding(m_ctx, ParentalFindings, currentLine + " failed parental control name check.",
                      &m_writeFailureShown);
        // The pane never shows it: it goes to the findings file alone.
        m_ctx.found(PaneEntry::found(Finding::of(Check::ParentalControl, pathOfLine(currentLine),
                                                 digestOfLine(currentLine), word)));
    }
    return int(found.size());
}

InstallPathCheck::InstallPathCheck(CheckContext& ctx) : m_ctx(ctx) {}

int InstallPathCheck::process(const QByteArray& currentLine)
{
    if (m_off)
        return 0;
    if (!m_loaded) {
        bool cancelled = false;
        const QString who = QStringLiteral("install path check");
        if (checks::ensureList(m_ctx, who, formats::InstallListPath, InstallListFile,
                               MaxInstallListBytes, &cancelled) != checks::ListState::Present) {
            m_off = !cancelled;
            return 0;
        }
        QByteArray bytes;
        if (!checks::readList(m_ctx, who, InstallListFile, MaxInstallListBytes, &bytes)) {
            m_off = true;
            return 0;
        }
        m_entries = parseInstallPaths(bytes);
        m_loaded = true;
    }

    int findings = 0;
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (i > 0 && i % LinesPerYield == 0)
            platform::yield();
        if (m_ctx.cancelled())
            break;
        const InstallPathEntry& entry = m_entries.at(i);
        if (!installPathMatches(entry.pathText, currentLine))
            continue;
        m_ctx.found(PaneEntry::found(Finding::of(Check::InstallPath, pathOfLine(currentLine),
                                                 digestOfLine(currentLine), entry.pathText),
                                     currentLine + " is infected with " + entry.pathText + "\r\n"));
        appendFinding(m_ctx, InstallFindings, entry.line, &m_writeFailureShown);
        ++findings;
    }
    return findings;
}

} // namespace scanner
