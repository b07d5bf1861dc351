#pragma once

#include <QString>
#include <QVariant>

namespace platform {

/// The settings file of the suite: "settings.ini" in the working directory.
QString settingsFile();

/// A value of the [General] group of settings.ini; `fallback` when absent.
QVariant setting(const QString& key, const QVariant& fallback = {});

/// A text setting that has no built-in value: empty when missing. The caller
/// names the setting to the user with missingSettingText().
QString textSetting(const QString& key);

/// "The setting <key> is missing from settings.ini ([General] group)."
QString missingSettingText(const QString& key);

} // namespace platform
