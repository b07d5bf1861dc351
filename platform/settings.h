#pragma once

#include <QString>
#include <QVariant>

namespace platform {

/// Every key of the [General] group of settings.ini. A key is spelled only in
/// settingKey(), so a program cannot ask for a name that no other part writes
/// or documents.
enum class Setting
{
    /// The reputation server's address (http:// or https://).
    ServerBaseUrl,
    /// The vendor's web address, named by the scanner's "About".
    VendorWebAddress,
    /// Where Uplift sends the quarantine, and as whom.
    FtpServerUrl,
    FtpUserName,
    /// Whether an FTP upload must be protected by TLS.
    FtpRequireTls,
    /// The time limit of one FTP request, in milliseconds.
    FtpTimeoutMs,
    /// A CA file trusted besides the system's CAs, for HTTPS and FTP over TLS.
    CaFile,
    /// The limits of one HTTP fetch: whole time, time without progress, body.
    FetchTimeoutMs,
    FetchStallMs,
    FetchMaxBytes,
    /// How many lookups run side by side.
    LookupConnections,
    /// How long the port scan waits for the port mapper.
    PortScanTimeoutMs,
    /// "1": every scan digests every regular file, not only those whose
    /// extension EXTSARC.DAT lists.
    AllFiles,
    /// "0": every file is read again at every scan, instead of taking the
    /// digest of an unchanged file from the suite folder's digest cache.
    DigestCache,
    /// "0": every file is looked up at every scan, instead of taking a clean
    /// verdict from the verdict cache while the server's tree has not
    /// changed it.
    VerdictCache,
    /// Where the quarantine is kept: a folder (absolute, or relative to the
    /// suite folder); "quarantine" in the suite folder when not given.
    QuarantineDir,
};

/// The key as it stands in settings.ini.
QString settingKey(Setting key);

/// The settings file of the suite: "settings.ini" in the working directory.
QString settingsFile();

/// False when an INI file is there but is no regular file (a FIFO, a
/// device): it is then not read at all, so it cannot hold the program up.
bool isUsableSettingsFile(const QString& path);

/// A value of the [General] group of settings.ini; `fallback` when absent
/// or when settings.ini cannot be used.
QVariant setting(Setting key, const QVariant& fallback = {});

/// A text setting that has no built-in value: empty when missing. The caller
/// names the setting to the user with missingSettingText().
QString textSetting(Setting key);

/// "The setting <key> is missing from <full path of settings.ini> ([General]
/// group).", and " The file does not exist." when it does not.
QString missingSettingText(Setting key);

} // namespace platform
