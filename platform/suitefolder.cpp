#include "platform/suitefolder.h"

#include "platform/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace platform {

bool isSuiteFolder(const QString& folder)
{
    const QDir dir(folder);
    return QFileInfo::exists(dir.filePath(settingsFile())) ||
           QFileInfo::exists(dir.filePath(QStringLiteral("EXTSARC.DAT")));
}

std::optional<QString> outsideSuiteFolderText(const QString& program)
{
    const QString here = QDir::currentPath();
    if (isSuiteFolder(here))
        return std::nullopt;
    QString text = QStringLiteral("%1 was started outside a suite folder: %2 holds neither %3 "
                                  "nor EXTSARC.DAT, and nothing was written there.")
                       .arg(program, here, settingsFile());
    const QString own = QCoreApplication::applicationDirPath();
    if (isSuiteFolder(own))
        text += QStringLiteral(" Its suite folder is %1: start it there.").arg(own);
    else
        text += QStringLiteral(" Start it in the suite folder, the folder that holds %1 and "
                               "EXTSARC.DAT.")
                    .arg(settingsFile());
    return text;
}

} // namespace platform
