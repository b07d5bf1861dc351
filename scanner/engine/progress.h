#pragma once

// What the bar and the labels show while the inventory and the walk run,
// refreshed at most about ten times a second, and the turns the event loop
// gets meanwhile, so a window stays responsive without the scan waiting on
// it for every file. One lives as long as its engine: what it showed last
// stays known from one scan to the next.

#include "scanner/engine/scanevents.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>

namespace scanner {

class ProgressShown
{
public:
    /// `listingRunning` says whether the listing the inventory reads may
    /// still grow.
    ProgressShown(ScanEvents& events, std::function<bool()> listingRunning);

    /// The bar starts again from nothing.
    void restart() { m_byteCounter = 0; }
    /// The inventory begins: the bar measures the listing `listing`, as far
    /// as it has been written.
    void beginInventory(const QString& listing);
    /// The walk begins: the bar measures the digest list of `length` bytes.
    void beginWalk(qint64 length);
    /// A line of the list the bar measures is done.
    void lineDone(const QByteArray& line) { m_byteCounter += line.size() + 2; }
    /// The file the walk is at.
    void atFile(const QByteArray& path) { m_file = path; }
    /// A file of `size` bytes was digested (inventory) or looked up (walk).
    void fileDone(qint64 size)
    {
        ++m_progress.files;
        m_progress.bytes += size;
    }

    /// Shows the status, the bar and the current file when a refresh is due
    /// (or at once with `now`).
    void show(bool now = false);
    /// Lets the event loop run when its turn has come (every few
    /// milliseconds).
    void pace();
    /// A turn of the event loop now, as a wait for an answer takes it, after
    /// a refresh when one is due.
    void waitTurn();

private:
    ScanEvents& m_events;
    std::function<bool()> m_listingRunning;
    qint64 m_byteCounter = 0;
    qint64 m_listLength = 0;
    QString m_prefix;
    QByteArray m_file;
    QByteArray m_shownFile;
    ScanProgress m_progress;
    QString m_listingFile;
    bool m_listLengthFinal = false;
    std::chrono::steady_clock::time_point m_lastShown;
    std::chrono::steady_clock::time_point m_lastYield;
};

} // namespace scanner
