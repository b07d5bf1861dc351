/*
 * Runs a scan with no window. ConsoleEvents answers the engine by dropping status, file and
 * progress updates, streaming the results pane to out and failures to err, and never asking to
 * cancel. resolveScanTarget turns a target into a drive, either one from the table or a folder
 * under a free letter, and runHeadlessScan makes one engine run and maps its outcome to an exit
 * status.
 */
#include "scanner/headless.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace scanner {

namespace {

class ConsoleEvents : public ScanEvents
{
public:
    ConsoleEvents(std::FILE* out, std::FILE* err) : m_out(out), m_err(err) {}

    void statusText(const QString&) override {}
    void currentFile(const QByteArray&) override {}
    void progress(int) override {}
    void paneCleared() override {}
    void paneText(const QByteArray& text) override
    {
        QByteArray line = text;
        // The pane's CRLF line ends become plain LF before writing.
        line.replace("\r\n", "\n");
        std::fwrite(line.constData(), 1, size_t(line.size()), m_out);
        // Flushed after each piece, so the output appears while the scan is still running.
        std::fflush(m_out);
    }
    void failure(const QString& reason) override
    {
        std::fprintf(m_err, "%s\n", reason.toLocal8Bit().constData());
        std::fflush(m_err);
    }
    bool cancelRequested() override { return false; }

private:
    std::FILE* m_out;
    std::FILE* m_err;
};

} // namespace

std::optional<platform::Drive>
resolveScanTarget(const QString& target, const QList<platform::Drive>& table, QString* error)
{
    // Only an exact letter-and-colon matches; "c:\" or "c:x" falls through to the folder branch.
    static const QRegularExpression driveText(QStringLiteral("^[A-Za-z]:$"));
    if (driveText.match(target).hasMatch()) {
        const auto drive = platform::findDrive(table, target);
        if (!drive)
            *error = QStringLiteral("The drive %1 is not in the drive table.").arg(target);
        return drive;
    }
    const QFileInfo folder(target);
    if (!folder.isDir()) {
        *error =
            QStringLiteral("%1 is neither a drive text (such as c:) nor a folder.").arg(target);
        return std::nullopt;
    }
    // Letters are tried from z down to d, and the first one absent from the table is used; with
    // c:, z: and y: in the table, the folder becomes x:. It is stored by its canonical path.
    for (char letter = 'z'; letter >= 'd'; --letter) {
        const QString text = QLatin1Char(letter) + QStringLiteral(":");
        if (platform::findDrive(table, text))
            continue;
        return platform::Drive{text, QFile::encodeName(folder.canonicalFilePath())};
    }
    *error = QStringLiteral("No free drive letter is left for %1.").arg(target);
    return std::nullopt;
}

int runHeadlessScan(const ScanRequest& request, std::FILE* out, std::FILE* err)
{
    ConsoleEvents events(out, err);
    ScanEngine engine(events);
    const ScanOutcome outcome = engine.run(request);
    // Any result other than Complete gives 2, even when findings were counted.
    if (outcome.result != ScanResult::Complete)
        return 2;
    return outcome.findings > 0 ? 1 : 0;
}

} // namespace scanner
