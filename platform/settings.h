#pragma once

#include <QString>
#include <QVariant>

namespace platform {

/// The settings file of the suite: "settings.ini" in the working directory.
QString settingsFile();

/// False when an INI file is there but is no regular file (a FIFO, a
/// device): it is then not read at all, so it cannot hold the program up.
bool isUsableSettingsFile(const QString& path);

/// A value of the [General] group of settings.ini; `fallback` when absent
/// or when settings.ini cannot be used.
QVariant setting(const QString& key, const QVariant& fallback = {});

/// A text setting that has no built-in value: empty when missing. The caller
/// names the setting to the user with missingSettingText().
QString textSetting(const QString& key);

/// "The setting <key> is missing from settings.ini ([General] group)."
QString missingSettingText(const QString& key);

} // namespace platform
