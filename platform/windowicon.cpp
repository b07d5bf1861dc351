/*
 * Sets the application-wide window icon from the suite's picture file, falling back to a theme
 * icon; with neither, the icon is left unchanged.
 */
#include "platform/windowicon.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>

namespace platform {

void applySuiteIcon()
{
    const QString picture = QStringLiteral("images/ovrel.png");
    QIcon icon = QFileInfo(picture).isFile() ? QIcon(picture) : QIcon();
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("ovrel-sentry"));
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);
}

} // namespace platform
