/*
 * Reads the [General] values from the user's settings.ini and, for an installed program, from a
 * system-wide one that passes the ownership and mode checks. Each lookup builds the file list,
 * opens the files afresh in that order and takes the first that holds the key; when none holds it,
 * the key's row in SettingTable gives the value. Compile-time checks keep that table indexable by
 * the enum. The typed readers turn the raw QVariant into a flag, a bounded number or trimmed text.
 */
#include "platform/settings.h"

#include "platform/suitefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <sys/stat.h>

namespace platform {

namespace {

// settingDefinition() indexes SettingTable by the enum's number, so each row must sit at its key's
// index; this walk is evaluated by a static_assert.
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
        // Number rows may fall back to 0 (LookupConnections does), so only negatives are refused
        // there.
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

// Text yields an invalid QVariant, which toString() turns into an empty string.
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
    const QString name = QLatin1String(SettingsFileName);
    if (!runsInstalled())
        return name;
    // Without a folder the program stops in enterSuiteFolder(), which says
    // why; until then the name alone reads as nothing.
    const QString folder = userConfigFolder();
    return folder.isEmpty() ? name : QDir(folder).filePath(name);
}

QString systemConfigFolderOf(const QString& prefix)
{
    // cleanPath turns "/usr/" into "/usr" and "/opt/x/usr/" into "/opt/x/usr", which then gives
    // "/opt/x/etc"; "/usr/local" gives "/usr/local/etc".
    const QString clean = QDir::cleanPath(prefix);
    if (clean == QLatin1String("/usr"))
        return QStringLiteral("/etc");
    if (clean.endsWith(QLatin1String("/usr")))
        return clean.chopped(4) + QStringLiteral("/etc");
    // The root prefix gets "/etc", not "//etc".
    return clean == QLatin1String("/") ? QStringLiteral("/etc") : clean + QStringLiteral("/etc");
}

QString systemConfigFolder()
{
    // Worked out once per process on first call.
    static const QString folder = [] {
        const std::optional<QString> prefix = installedPrefix();
        return prefix ? systemConfigFolderOf(*prefix) + QStringLiteral("/ovrel-sentry") : QString();
    }();
    return folder;
}

QString systemSettingsFile()
{
    const QString folder = systemConfigFolder();
    return folder.isEmpty() ? QString()
                            : folder + QLatin1Char('/') + QLatin1String(SettingsFileName);
}

bool isUsableSettingsFile(const QString& path)
{
    // The INI reader would wait for ever on a FIFO put in the file's place.
    struct stat st;
    // A stat() failure is taken as a missing file.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return true; // missing: every value takes its fallback
    return S_ISREG(st.st_mode);
}

QStringList settingsFilesRead()
{
    QStringList files{settingsFile()};
    const QString system = systemSettingsFile();
    if (system.isEmpty())
        return files;
    if (const auto problem = untrustedSystemFileProblem(system)) {
        // The atomic exchange lets one caller print the warning, even when several threads read
        // settings at once; the user's file alone is still returned each time.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            std::fprintf(stderr, "%s\n", problem->toLocal8Bit().constData());
        return files;
    }
    files << system;
    return files;
}

QVariant settingIn(const QStringList& files, Setting key)
{
    const QString name = settingKey(key);
    for (const QString& file : files) {
        if (!isUsableSettingsFile(file))
            continue;
        // The key is held in no group, so QSettings looks it up in [General].
        QSettings s(file, QSettings::IniFormat);
        // A key written with an empty value is held: the user's empty
        // value can take back one of the system file's.
        if (s.contains(name))
            return s.value(name);
    }
    return builtInValue(key);
}

QString settingSource(Setting key)
{
    const QStringList files = settingsFilesRead();
    for (const QString& file : files) {
        if (isUsableSettingsFile(file) &&
            QSettings(file, QSettings::IniFormat).contains(settingKey(key)))
            return file;
    }
    // Never empty: settingsFilesRead() always puts the user's file first.
    return files.first();
}

QVariant setting(Setting key)
{
    return settingIn(settingsFilesRead(), key);
}

bool flagSetting(Setting key)
{
    return setting(key).toBool();
}

qint64 positiveSetting(Setting key, qint64 most)
{
    bool ok = false;
    const qint64 value = setting(key).toLongLong(&ok);
    // Example: "abc", "0" or "-5" give settingDefault(), such as 10000 for FetchStallMs; "999999"
    // with most 60000 gives 60000.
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
    // absoluteFilePath() resolves a bare "settings.ini" against the working directory, showing
    // which file was read.
    QString text = QStringLiteral("The setting %1 is missing from %2 ([General] group).")
                       .arg(settingKey(key), file.absoluteFilePath());
    if (!file.exists())
        text += QStringLiteral(" The file does not exist.");
    return text;
}

} // namespace platform
