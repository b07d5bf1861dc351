#include "platform/settings.h"

#include <QFile>
#include <QSettings>
#include <sys/stat.h>

namespace platform {

QString settingsFile()
{
    return QStringLiteral("settings.ini");
}

bool isUsableSettingsFile(const QString& path)
{
    // The INI reader would wait for ever on a FIFO put in the file's place.
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return true; // missing: every value takes its fallback
    return S_ISREG(st.st_mode);
}

QVariant setting(const QString& key, const QVariant& fallback)
{
    if (!isUsableSettingsFile(settingsFile()))
        return fallback;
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
