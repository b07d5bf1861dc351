/*
 * Keeps the counts the bar shows, and paces screen refreshes (100 ms) and event-loop yields (15
 * ms) by steady_clock time stamps. During the inventory the bar compares the bytes of listing
 * lines done with the listing's size. That size is measured again on each refresh while the
 * listing may still grow; beginWalk fixes the length to the digest list's size.
 */
#include "scanner/engine/progress.h"

#include "platform/process.h"
#include "scanner/engine/inventory.h"

#include <QFileInfo>

namespace scanner {

ProgressShown::ProgressShown(ScanEvents& events, std::function<bool()> listingRunning)
    : m_events(events), m_listingRunning(std::move(listingRunning))
{}

void ProgressShown::beginInventory(const QString& listing)
{
    m_prefix = QStringLiteral("Initializing... %");
    m_progress = {};
    m_listingFile = listing;
    m_listLength = 0;
    m_listLengthFinal = false;
}

void ProgressShown::beginWalk(qint64 length)
{
    m_listLength = length;
    m_listLengthFinal = true;
    m_prefix = QStringLiteral("Scanning... %");
    m_progress = {true, 0, 0, 0};
    m_shownFile.clear();
}

void ProgressShown::pace()
{
    // Often enough for a click or a key to feel immediate.
    constexpr auto Turn = std::chrono::milliseconds(15);
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastYield < Turn)
        return;
    platform::yield();
    // Taken after the yield, so the time spent in it does not shorten the next turn.
    m_lastYield = std::chrono::steady_clock::now();
}

void ProgressShown::show(bool now)
{
    // What a person can read: about ten times a second.
    constexpr auto Refresh = std::chrono::milliseconds(100);
    const auto time = std::chrono::steady_clock::now();
    if (!now && time - m_lastShown < Refresh)
        return;
    m_lastShown = time;
    // A listing still being written has grown since it was last measured.
    if (!m_listLengthFinal) {
        // Whether the listing still runs is read before its size, so the last measurement is taken
        // after it ended and is the whole length.
        m_listLengthFinal = !m_listingRunning();
        m_listLength = QFileInfo(m_listingFile).size();
    }
    // For example, 5,700 bytes of lines done in a listing of 10,000 bytes show 57.
    const int percent = wholePercent(m_byteCounter, m_listLength);
    m_events.statusText(percentText(m_prefix, percent));
    m_events.progress(percent);
    // The current file is sent only when it has changed since it was last shown.
    if (m_file != m_shownFile) {
        m_shownFile = m_file;
        m_events.currentFile(m_shownFile);
    }
    m_progress.percent = percent;
    m_events.progressDetail(m_progress);
}

void ProgressShown::waitTurn()
{
    // Refreshes only when one is due, since now is not passed.
    show();
    platform::yield();
    m_lastYield = std::chrono::steady_clock::now();
}

} // namespace scanner
