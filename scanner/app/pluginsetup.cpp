/*
 * Runs the plug-in set-up under the suite folder's lock: it removes the previous registration,
 * listing and completion mark, writes a two-line batch that lists the drive and then writes the
 * mark, runs it to its end, and only then starts the detector tweak. In a terminal the detector
 * shares the terminal and is waited for, its failure becoming the outcome; otherwise it is started
 * detached and the set-up returns once it has started. After the wait notice has been sent, every
 * return first sends an empty notice to clear it.
 */
#include "scanner/app/pluginsetup.h"

#include "formats/exchange.h"
#include "platform/childprocess.h"
#include "platform/process.h"
#include "platform/suitelock.h"
#include "platform/textfile.h"
#include "scanner/engine/scan.h"

#include <QFile>

namespace scanner {

namespace {

const QString Batch = QStringLiteral("map2.bat");
const QString Listing = QLatin1String(formats::ListingFile);
const QString Mark = QLatin1String(formats::ListingDoneFile);
// The registration: command lines, their enabled marks and product names,
// kept in step by the detector, so they go together.
const QString Registration[] = {QLatin1String(formats::CommandLineFile),
                                QLatin1String(formats::StatusFile),
                                QLatin1String(formats::ProductsFile)};

PluginSetupOutcome failed(const QString& why)
{
    return {false, why};
}

} // namespace

QList<QByteArray> pluginBatchLines(const QString& driveText)
{
    const QByteArray drive = driveText.toLatin1();
    return {"dir " + drive + "\\*.* /b /a /s >" + formats::ListingFile,
            "dir " + drive + "\\*.asdfgh >" + formats::ListingDoneFile};
}

PluginSetupOutcome runPluginSetup(const PluginSetupRequest& request, PluginSetupEvents& events)
{
    platform::SuiteLock lock;
    QString error;
    if (!lock.tryLock(&error))
        return failed(error);

    // Removing the old files first keeps a mark or listing left by an earlier run from passing the
    // check after the batch.
    for (const QString& file : Registration)
        QFile::remove(file);
    QFile::remove(Listing);
    QFile::remove(Mark);
    events.notice(QStringLiteral(
        "Please wait while Ovrel Sentry detects other scanners you have installed."));
    QFile::remove(Batch);
    if (!platform::writeLines(Batch, pluginBatchLines(request.drive.letter), &error)) {
        events.notice({});
        return failed(
            QStringLiteral("The listing batch %1 could not be written: %2").arg(Batch, error));
    }

    // The listing is complete when the interpreter has ended: it writes the
    // completion mark only after the listing, and nothing else is waited for.
    platform::ChildProcess listing;
    startListingBatch(listing, request.drive, Batch);
    listing.wait();
    // Both a successful end of the interpreter and the mark are needed: a batch that stopped early
    // leaves no mark.
    if (!listing.succeeded() || !QFile::exists(Mark)) {
        QString why = QString::fromLocal8Bit(listing.takeStandardError()).trimmed();
        // A child that never started reports its start error in place of whatever it wrote to
        // standard error.
        if (listing.startFailed())
            why = listing.startError();
        if (why.isEmpty())
            why = QStringLiteral("the listing was not completed");
        events.notice({});
        return failed(QStringLiteral("The drive %1 could not be listed for the plug-in set-up: %2")
                          .arg(request.drive.letter, why));
    }

    const QString detector = platform::suiteProgram(QStringLiteral("tweak"));
    QStringList arguments;
    if (request.acceptAll)
        arguments << QStringLiteral("--accept-all");
    // In a terminal the empty notice goes out before the outcome is judged, so it clears the line
    // on failure and success alike.
    if (request.inTerminal) {
        // The questions are asked on this terminal: the detector shares it.
        platform::ChildProcess tweak;
        tweak.start(detector, arguments, platform::ChildProcess::Channels::Terminal);
        tweak.wait();
        events.notice({});
        if (tweak.startFailed())
            return failed(QStringLiteral("The plug-in detector tweak could not be started: %1")
                              .arg(tweak.startError()));
        if (!tweak.succeeded())
            return failed(QString::fromLocal8Bit(tweak.endText("The plug-in detector tweak")) +
                          QLatin1Char('.'));
        return {true, {}};
    }
    if (!platform::startDetached({detector, arguments}, &error)) {
        events.notice({});
        return failed(
            QStringLiteral("The plug-in detector tweak could not be started: %1").arg(error));
    }
    events.notice({});
    return {true, {}};
}

} // namespace scanner
