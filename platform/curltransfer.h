#pragma once

// One libcurl transfer driven from the calling thread: the window's thread
// keeps handling clicks while it waits, and a cancel ends the wait at once.
// The HTTP fetches and the FTP uploads share this loop; each prepares its own
// easy handle (address, callbacks, protocol options) before running it.

#include <QString>
#include <chrono>
#include <curl/curl.h>
#include <functional>
#include <optional>

namespace platform {

/// Runs curl_global_init once; false when libcurl could not be set up.
/// Call before creating any libcurl handle.
bool curlReady();

/// How the wait for one transfer behaves.
struct TransferControl
{
    /// Called once per pass of the wait, about every 20 ms. Empty: the
    /// application's pending events are processed when a QCoreApplication
    /// exists.
    std::function<void()> yield;
    /// Asked right after each yield; true drops the transfer at once.
    std::function<bool()> cancelled;
    /// The whole transfer; 0 or less: no limit of the loop's own.
    int timeoutMs = 0;
    /// No progress for this long ends the transfer; 0 or less: no limit.
    int stallMs = 0;
    /// When the transfer last made progress, or nullopt while the stall limit
    /// does not apply (while connecting, say). Empty: progress is any change
    /// in the bytes sent or received, headers included, counted from the
    /// start of the transfer.
    std::function<std::optional<std::chrono::steady_clock::time_point>()> lastProgress;
};

struct TransferOutcome
{
    enum class End
    {
        Finished,  // libcurl ended the transfer; `code` says how
        Cancelled, // `cancelled` said so
        TimedOut,  // the loop's whole-transfer limit passed
        Stalled,   // no progress within the stall limit
        NotRun     // the transfer could not be started or driven
    };
    End end = End::NotRun;
    /// libcurl's result when Finished; CURLE_OPERATION_TIMEDOUT when the
    /// loop's own limits ended it, CURLE_ABORTED_BY_CALLBACK when cancelled.
    CURLcode code = CURLE_FAILED_INIT;
    /// Plain words for the user, empty when the transfer finished with
    /// CURLE_OK. Never holds the address: it may carry a name and password.
    QString error;

    bool ok() const { return end == End::Finished && code == CURLE_OK; }
    bool cancelled() const { return end == End::Cancelled; }
};

/// Adds the prepared easy handle to the multi handle, drives it until it
/// ends, and removes it again, whatever the end, so both handles can be used
/// for the next transfer (connections stay open in the multi handle). Each
/// pass: perform, then the limits, then a wait of up to 20 ms for the
/// sockets, then the yield, then the cancel question. Neither the yield nor
/// `cancelled` may destroy the handles.
TransferOutcome runTransfer(CURLM* multi, CURL* easy, const TransferControl& control);

/// Plain words for a libcurl result, given the operating system's error
/// number of the failed call (CURLINFO_OS_ERRNO) where there was one.
QString curlFailureText(CURLcode code, long osErrno = 0);

/// True when a limit of `limitMs` (0 or less: none) has passed between
/// `since` and `now`.
bool limitExceeded(std::chrono::steady_clock::time_point since,
                   std::chrono::steady_clock::time_point now, int limitMs);

/// Sets an easy handle's certificate trust: the system's CAs always, and the
/// file `caFile` names besides when it is not empty.
void trustCaFile(CURL* easy, const QString& caFile);

/// "0.3 s": a time limit as the messages give it.
QString secondsText(int ms);

} // namespace platform
