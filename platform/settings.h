#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>

namespace platform {

/// Every key of the [General] group of settings.ini. A key is spelled, and
/// its built-in value given, only in SettingTable, so a program cannot ask for
/// a name that no other part writes or documents, nor assume another value
/// for one that is missing.
enum class Setting
{
    /// The reputation server's address (http:// or https://), or a
    /// reputation tree in a local folder (file:///path/to/tree/).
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
    /// "1": a file whose extension EXTSARC.DAT does not list is digested
    /// still when its first bytes mark a program or an archive.
    QualifyByContent,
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
    {Setting::QualifyByContent, "QualifyByContent", SettingKind::Flag, 0},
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

/// The name of the settings file.
inline constexpr char SettingsFileName[] = "settings.ini";

/// The user's settings file, the one the user edits: for a program in a
/// suite folder of its own, "settings.ini" in the working directory; for an
/// installed one, settings.ini in the user's configuration folder
/// (platform::userConfigFolder()), a full path.
QString settingsFile();

/// <sysconfdir>/ovrel-sentry for an installed program, where sysconfdir is
/// /etc for the prefix /usr, <dir>/etc for a prefix <dir>/usr (a tree
/// installed under DESTDIR), and <prefix>/etc for any other prefix. Empty
/// for a program in a suite folder of its own: it reads no system file.
QString systemConfigFolder();

/// systemConfigFolder() without its last part, for the prefix `prefix`.
QString systemConfigFolderOf(const QString& prefix);

/// The system-wide settings: settings.ini in systemConfigFolder(); empty for
/// a program in a suite folder of its own.
QString systemSettingsFile();

/// False when an INI file is there but is no regular file (a FIFO, a
/// device): it is then not read at all, so it cannot hold the program up.
bool isUsableSettingsFile(const QString& path);

/// The settings files read, in the order a key is looked for: the user's
/// file, then the system file when there is one and it may be trusted
/// (platform::untrustedSystemFileProblem()). A system file that is there
/// but is passed over is said once on standard error.
QStringList settingsFilesRead();

/// The value of `key` in the [General] group of the first of `files` that
/// holds it; the key's built-in value when none does. A key commented out
/// is not held, and a file that cannot be used holds nothing.
QVariant settingIn(const QStringList& files, Setting key);

/// The file the value of `key` is read from: the first of
/// settingsFilesRead() that holds it; the user's file when none does, as
/// that is where the user would write it.
QString settingSource(Setting key);

/// A value of the [General] group as it is written, read from
/// settingsFilesRead() key by key; the key's built-in value when absent.
QVariant setting(Setting key);

/// A flag (SettingKind::Flag): any text but "0", "false" and the empty one
/// sets it.
bool flagSetting(Setting key);

/// A number (SettingKind::Number) above zero, at most `most`; the built-in
/// value when it is missing, no whole number, or not above zero.
qint64 positiveSetting(Setting key, qint64 most);

/// A text setting (SettingKind::Text): empty when missing.
QString textSetting(Setting key);

/// "The setting <key> is missing from <full path of the user's settings
/// file> ([General] group).", and " The file does not exist." when it does
/// not: the user's file, as that is where the user adds it.
QString missingSettingText(Setting key);

} // namespace platform
