#pragma once

#include <QString>
#include <QVariant>
#include <QtGlobal>

namespace platform {

/// Every key of the [General] group of settings.ini. A key is spelled, and
/// its built-in value given, only in SettingTable, so a program cannot ask for
/// a name that no other part writes or documents, nor assume another value
/// for one that is missing.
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
    /// "1": the scanner's Exit starts Uplift only when FtpServerUrl is set,
    /// rather than for every quarantine that holds files.
    UploadOnlyWhenConfigured,
};

/// How a key's value is read.
enum class SettingKind
{
    /// Text, trimmed. None is built in: a missing one reads as empty, and a
    /// program that cannot go on without it names it with
    /// missingSettingText().
    Text,
    /// "1" or "0" ("true" and "false" too).
    Flag,
    /// A whole number.
    Number,
};

/// One key of settings.ini and what stands for it when it is not given.
struct SettingDefinition
{
    Setting key;
    /// The key as it stands in settings.ini.
    const char* name;
    SettingKind kind;
    /// The value of a missing key: 0 or 1 for a flag, the number for a
    /// number; 0 for text, which has none.
    qint64 fallback;
};

/// Every key of Setting, in its order, with its built-in value.
inline constexpr SettingDefinition SettingTable[] = {
    {Setting::ServerBaseUrl, "ServerBaseUrl", SettingKind::Text, 0},
    {Setting::VendorWebAddress, "VendorWebAddress", SettingKind::Text, 0},
    {Setting::FtpServerUrl, "FtpServerUrl", SettingKind::Text, 0},
    {Setting::FtpUserName, "FtpUserName", SettingKind::Text, 0},
    {Setting::FtpRequireTls, "FtpRequireTls", SettingKind::Flag, 0},
    {Setting::FtpTimeoutMs, "FtpTimeoutMs", SettingKind::Number, 60000},
    {Setting::CaFile, "CaFile", SettingKind::Text, 0},
    {Setting::FetchTimeoutMs, "FetchTimeoutMs", SettingKind::Number, 30000},
    {Setting::FetchStallMs, "FetchStallMs", SettingKind::Number, 10000},
    {Setting::FetchMaxBytes, "FetchMaxBytes", SettingKind::Number, 64 * 1024 * 1024},
    // 0: as many as the round trip to the server calls for.
    {Setting::LookupConnections, "LookupConnections", SettingKind::Number, 0},
    {Setting::PortScanTimeoutMs, "PortScanTimeoutMs", SettingKind::Number, 600000},
    {Setting::AllFiles, "AllFiles", SettingKind::Flag, 0},
    {Setting::DigestCache, "DigestCache", SettingKind::Flag, 1},
    {Setting::VerdictCache, "VerdictCache", SettingKind::Flag, 1},
    // The suite folder's "quarantine" (platform/suitefolder.h).
    {Setting::QuarantineDir, "QuarantineDir", SettingKind::Text, 0},
    {Setting::UploadOnlyWhenConfigured, "UploadOnlyWhenConfigured", SettingKind::Flag, 0},
};

constexpr const SettingDefinition& settingDefinition(Setting key)
{
    return SettingTable[int(key)];
}

/// The built-in value of a number or a flag.
constexpr qint64 settingDefault(Setting key)
{
    return settingDefinition(key).fallback;
}

/// The key as it stands in settings.ini.
QString settingKey(Setting key);

/// The settings file of the suite: "settings.ini" in the working directory.
QString settingsFile();

/// False when an INI file is there but is no regular file (a FIFO, a
/// device): it is then not read at all, so it cannot hold the program up.
bool isUsableSettingsFile(const QString& path);

/// A value of the [General] group of settings.ini as it is written; the
/// key's built-in value when absent or when settings.ini cannot be used.
QVariant setting(Setting key);

/// A flag (SettingKind::Flag): any text but "0", "false" and the empty one
/// sets it.
bool flagSetting(Setting key);

/// A number (SettingKind::Number) above zero, at most `most`; the built-in
/// value when it is missing, no whole number, or not above zero.
qint64 positiveSetting(Setting key, qint64 most);

/// A text setting (SettingKind::Text): empty when missing.
QString textSetting(Setting key);

/// "The setting <key> is missing from <full path of settings.ini> ([General]
/// group).", and " The file does not exist." when it does not.
QString missingSettingText(Setting key);

} // namespace platform
