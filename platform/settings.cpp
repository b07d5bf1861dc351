#include "platform/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <sys/stat.h>

namespace platform {

QString settingKey(Setting key)
{
    switch (key) {
    case Setting::ServerBaseUrl:
        return QStringLiteral("ServerBaseUrl");
    case Setting::VendorWebAddress:
        return QStringLiteral("VendorWebAddress");
    case Setting::FtpServerUrl:
        return QStringLiteral("FtpServerUrl");
    case Setting::FtpUserName:
        return QStringLiteral("FtpUserName");
    case Setting::FtpRequireTls:
        return QStringLiteral("FtpRequireTls");
    case Setting::FtpTimeoutMs:
        return QStringLiteral("FtpTimeoutMs");
    case Setting::CaFile:
        return QStringLiteral("CaFile");
    case Setting::FetchTimeoutMs:
        return QStringLiteral("FetchTimeoutMs");
    case Setting::FetchStallMs:
        return QStringLiteral("FetchStallMs");
    case Setting::FetchMaxBytes:
        return QStringLiteral("FetchMaxBytes");
    case Setting::LookupConnections:
        return QStringLiteral("LookupConnections");
    case Setting::PortScanTimeoutMs:
        return QStringLiteral("PortScanTimeoutMs");
    case Setting::AllFiles:
        return QStringLiteral("AllFiles");
    case Setting::DigestCache:
        return QStringLiteral("DigestCache");
    case Setting::VerdictCache:
        return QStringLiteral("VerdictCache");
    case Setting::QuarantineDir:
        return QStringLiteral("QuarantineDir");
    }
    return {};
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

QVariant setting(Setting key, const QVariant& fallback)
{
    if (!isUsableSettingsFile(settingsFile()))
        return fallback;
    QSettings s(settingsFile(), QSettings::IniFormat);
    return s.value(settingKey(key), fallback);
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
