#include "platform/settings.h"

#include <QSettings>

namespace platform {

QString settingsFile()
{
    return QStringLiteral("settings.ini");
}

QVariant setting(const QString& key, const QVariant& fallback)
{
    QSettings s(settingsFile(), QSettings::IniFormat);
    return s.value(key, fallback);
}

QString textSetting(const QString& key)
{
    return setting(key).toString().trimmed();
}

QString missingSettingText(const QString& key)
{
    return QStringLiteral("The setting %1 is missing from %2 ([General] group).")
        .arg(key, settingsFile());
}

} // namespace platform
