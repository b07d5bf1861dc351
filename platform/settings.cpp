#include "platform/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>
#include <iterator>
#include <sys/stat.h>

namespace platform {

namespace {

constexpr bool tableFollowsEnum()
{
    int index = 0;
    for (const SettingDefinition& row : SettingTable) {
        if (int(row.key) != index++)
            return false;
    }
    return true;
}

constexpr bool fallbacksFitKinds()
{
    for (const SettingDefinition& row : SettingTable) {
        const bool fits = row.kind == SettingKind::Flag   ? row.fallback == 0 || row.fallback == 1
                          : row.kind == SettingKind::Text ? row.fallback == 0
                                                          : row.fallback >= 0;
        if (!fits)
            return false;
    }
    return true;
}

// settingDefinition() finds a row by its key's number.
static_assert(tableFollowsEnum(), "SettingTable must list every Setting in its order");
static_assert(std::size(SettingTable) == size_t(Setting::UploadOnlyWhenConfigured) + 1,
              "SettingTable must end with the last Setting");
static_assert(fallbacksFitKinds(), "a flag falls back to 0 or 1, text to nothing");

QVariant builtInValue(Setting key)
{
    const SettingDefinition& row = settingDefinition(key);
    switch (row.kind) {
    case SettingKind::Flag:
        return row.fallback != 0;
    case SettingKind::Number:
        return row.fallback;
    case SettingKind::Text:
        break;
    }
    return {};
}

} // namespace

QString settingKey(Setting key)
{
    return QLatin1String(settingDefinition(key).name);
}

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

QVariant setting(Setting key)
{
    if (!isUsableSettingsFile(settingsFile()))
        return builtInValue(key);
    QSettings s(settingsFile(), QSettings::IniFormat);
    return s.value(settingKey(key), builtInValue(key));
}

bool flagSetting(Setting key)
{
    return setting(key).toBool();
}

qint64 positiveSetting(Setting key, qint64 most)
{
    bool ok = false;
    const qint64 value = setting(key).toLongLong(&ok);
    if (!ok || value <= 0)
        return settingDefault(key);
    return std::min(value, most);
}

QString textSetting(Setting key)
{
    return setting(key).toString().trimmed();
}

QString missingSettingText(Setting key)
{
    // The whole path: a program started in another folder than the one
    // meant reads another settings file.
    const QFileInfo file(settingsFile());
    QString text = QStringLiteral("The setting %1 is missing from %2 ([General] group).")
                       .arg(settingKey(key), file.absoluteFilePath());
    if (!file.exists())
        text += QStringLiteral(" The file does not exist.");
    return text;
}

} // namespace platform
