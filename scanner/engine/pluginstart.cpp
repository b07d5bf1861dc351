/*
 * Reads the plug-in file and turns each non-blank line into a command, with the target in place of
 * the path marker. Each command is started without waiting for it. A line that could not be
 * started yields a pane line with its number from 1 and the reason.
 */
#include "scanner/engine/pluginstart.h"

#include "formats/exchange.h"
#include "platform/process.h"
#include "platform/textfile.h"

namespace scanner {

QList<QByteArray> startPlugins(const QString& target)
{
    QList<QByteArray> notStarted;
    QByteArray pluginLines;
    // With no plug-in file, or one that cannot be read, nothing is started and nothing is
    // reported.
    if (!platform::readDataFile(QLatin1String(formats::CommandLineFile), &pluginLines))
        return notStarted;
    const QList<QByteArray> lines = platform::splitLines(pluginLines);
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (line.trimmed().isEmpty())
            continue;
        const auto command = platform::parseCommandLine(platform::bytesAsText(line),
                                                        QLatin1String(formats::PathMarker), target);
        // This reason stands when the line parses to no command; startDetached may replace it with
        // its own.
        QString why = QStringLiteral("the line names no program");
        if (command && platform::startDetached(*command, &why))
            continue;
        notStarted.append(QStringLiteral("Plug-in command line %1 was not started (%2): ")
                              .arg(i + 1)
                              .arg(why)
                              .toLocal8Bit() +
                          line + '\n');
    }
    return notStarted;
}

} // namespace scanner
