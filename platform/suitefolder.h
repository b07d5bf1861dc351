#pragma once

// The suite folder: the working directory every program of the suite runs
// in, holding its settings, data files, working files and quarantine.
//
// Built, the programs sit in their suite folder (build/suite/) and run where
// they are started, as always. Installed, the programs sit together in
// <prefix>/lib/ovrel-sentry/ and the delivered data files in
// <prefix>/share/ovrel-sentry/; nobody may write there, so every user gets a
// suite folder of their own, made on the first start and filled from the
// delivered files, and each program moves into it before it does anything.
// An installed suite keeps the user's settings and the scanner's caches
// apart from it, where the XDG base directories put such files: the
// settings in $XDG_CONFIG_HOME/ovrel-sentry/, the caches in
// $XDG_CACHE_HOME/ovrel-sentry/.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

/// Whether `folder` looks like a suite folder: it holds settings.ini or the
/// extension list EXTSARC.DAT.
bool isSuiteFolder(const QString& folder);

/// Nothing when the working directory is a suite folder. Otherwise what to
/// tell the user: that `program` was started outside one, and where its
/// own suite folder is (the folder of its binary, when that is one).
std::optional<QString> outsideSuiteFolderText(const QString& program);

/// The folder of the running program's binary, links resolved.
QString programFolder();

/// The delivered data files of an installed suite, when the running program
/// is installed: the folder share/ovrel-sentry/ of its prefix, found from
/// the program's own folder, so an installed tree can move (DESTDIR, any
/// prefix). Nothing when the program sits in a suite folder of its own.
std::optional<QString> installedDataFolder();

/// The prefix of an installed suite (the folder holding its lib/ and
/// share/), found as installedDataFolder() is. Nothing when the running
/// program sits in a suite folder of its own.
std::optional<QString> installedPrefix();

/// Whether the running program is installed (installedDataFolder() says
/// so), asked once: the answer holds for the whole run.
bool runsInstalled();

/// The user's suite folder of an installed suite: "ovrel-sentry" in
/// $XDG_DATA_HOME, or in ~/.local/share when that is unset or no absolute
/// path. Empty when neither names a folder (no HOME).
QString userSuiteFolder();

/// The folder of the user's settings of an installed suite: "ovrel-sentry"
/// in $XDG_CONFIG_HOME, or in ~/.config, as userSuiteFolder() chooses.
QString userConfigFolder();

/// The folder of the scanner's caches of an installed suite:
/// "ovrel-sentry" in $XDG_CACHE_HOME, or in ~/.cache, as userSuiteFolder()
/// chooses.
QString userCacheFolder();

/// Where the scanner keeps its caches: userCacheFolder() for an installed
/// program; empty for a program in a suite folder of its own, whose caches
/// stay in the working directory.
QString suiteCacheFolder();

/// The quarantine folder, as every program reaches it from the suite folder:
/// the setting QuarantineDir when given (absolute, or relative to the suite
/// folder), else formats::QuarantineFolder. Native bytes.
QByteArray quarantineFolder();

/// Opens the quarantine folder at `folder` for reading. A symbolic link in
/// its place is never followed, for writing and reading alike (errno ELOOP):
/// whoever can replace the folder by a link would choose where copies go and
/// whose copies are restored; the setting QuarantineDir is the way to keep
/// the quarantine elsewhere. -1 with errno set on failure.
int openQuarantineFolder(const QByteArray& folder);

/// Why the quarantine folder could not be opened, for errno `error` of
/// openQuarantineFolder(): "the folder F does not exist", "the folder F is a
/// symbolic link ...", "F is not a folder", "the folder F cannot be opened:
/// <reason>".
QString quarantineFolderFailureText(const QByteArray& folder, int error);

/// The working folders every suite folder holds, made when missing.
QStringList workingFolders();

/// The list in a suite folder of the delivered files copied into it, with
/// the digest each had when it was copied.
inline constexpr char DeliveredListFile[] = ".delivered";

/// Makes `folder` a suite folder: makes it (private to the user) when
/// missing, copies every file of `dataFolder` (folders included) that it
/// lacks, and makes the working folders it lacks. A delivered file is
/// brought up to date as a package manager treats its configuration files:
/// while the copy is still what was delivered (DeliveredListFile keeps its
/// digest) a newer delivered file replaces it; a copy the user changed stays,
/// and `notes` gets one line saying so, once for each newer delivered file.
/// What the suite did not deliver is left alone: the Exclusions file, the
/// quarantine, the logs. Copies are private to the user and appear whole or
/// not at all, so a start that is cut short or that races another program's
/// start leaves no half file behind.
/// The delivered settings.ini goes to `settingsFolder` instead when one is
/// given (made private to the user when missing), under the same rules; the
/// list in the suite folder keeps its digest.
bool prepareSuiteFolder(const QString& folder, const QString& dataFolder, QString* error,
                        QStringList* notes = nullptr, const QString& settingsFolder = {});

/// Moves the settings.ini an earlier version kept in the suite folder
/// `folder` to `settingsFolder`, once: renamed, or across file systems
/// copied, synced and put in place before the old one is removed, never over
/// a settings.ini already there. `notes` gets "Moved <old> to <new>.", or,
/// when both are there, that the old one is no longer read. False, with the
/// reason, when it is there but could not be moved.
bool moveOldSettingsFile(const QString& folder, const QString& settingsFolder, QStringList* notes,
                         QString* error);

/// Why `path` cannot be trusted with what decides what the suite runs or
/// restores: it belongs to another user than the effective one (or root), or
/// its group or others may change it. A symbolic link is judged by its own
/// owner and by what it names. The text says what to change. Nothing when
/// the path is trustworthy or not there.
std::optional<QString> untrustedPathProblem(const QString& path);

/// untrustedPathProblem() for a suite folder itself and what in it decides
/// what runs or is restored: the user's settings file (platform::
/// settingsFile(), and its folder when that is another), the folder
/// "plugins" and the registered command lines, the quarantine folder and
/// its records (where QuarantineDir puts them, read from the settings of
/// the working directory, which is `folder`), and the cache folder of an
/// installed suite, whose verdicts a scan takes as its own.
std::optional<QString> suiteFolderTrustProblem(const QString& folder);

/// Why the system settings file at `path` is not read: it belongs to
/// another user than root or the effective one, or its group or others may
/// change it, or the same of the folder that holds it (a link judged by
/// its own owner and by what it names), or it is no regular file. Nothing
/// when it may be read or is not there.
std::optional<QString> untrustedSystemFileProblem(const QString& path);

/// For an installed program: makes the user's configuration and cache
/// folders (userConfigFolder(), userCacheFolder()), moves a settings.ini of
/// an earlier version there (moveOldSettingsFile()), prepares the user's
/// suite folder with the delivered settings.ini in the configuration folder,
/// and makes the suite folder the working directory. For a program in a
/// suite folder of its own: does nothing, so it runs where it was started,
/// as from build/suite/. False, with the reason, when one of the folders
/// cannot be made or entered or cannot be trusted
/// (suiteFolderTrustProblem()). What preparing the folders has to tell the
/// user goes to standard error.
bool enterSuiteFolder(QString* error);

/// The arguments with every relative path among them made absolute from
/// `startFolder`. A value names a path when it follows one of `pathOptions`
/// (given without dashes: "scan" for "--scan x" and "--scan=x"), or, with
/// `plainValuesArePaths`, when it is no option at all (or follows "--"). A
/// drive text ("c:")
/// and an empty value stay as they are.
QStringList absolutePathArguments(const QStringList& arguments, const QStringList& pathOptions,
                                  bool plainValuesArePaths, const QString& startFolder);

/// absolutePathArguments() from the current folder when enterSuiteFolder()
/// will move the program into the user's suite folder, so a path on the
/// command line keeps meaning what the user typed; unchanged otherwise.
QStringList argumentsForSuiteFolder(const QStringList& arguments, const QStringList& pathOptions,
                                    bool plainValuesArePaths = false);

/// Writes "<program>: <problem>" to standard error; returns 2, the status of
/// an error before any work began.
int reportSuiteFolderProblem(const QString& program, const QString& problem);

} // namespace platform
