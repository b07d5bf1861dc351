#include "platform/suitefolder.h"

#include "formats/exchange.h"
#include "platform/settings.h"
#include "platform/textfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef OVREL_DATA_FROM_PROGRAMS
#error "OVREL_DATA_FROM_PROGRAMS names the installed data folder, seen from the programs' folder"
#endif

namespace platform {

namespace {

constexpr char SuiteFolderName[] = "ovrel-sentry";

/// Makes a folder and any missing parents, each one private to the user
/// (as the XDG base directories ask for the folders a program makes).
bool makePrivateFolder(const QString& path, QString* error)
{
    const QString clean = QDir::cleanPath(path);
    qsizetype at = 0;
    while (at >= 0) {
        at = clean.indexOf(QLatin1Char('/'), at + 1);
        const QString part = at < 0 ? clean : clean.left(at);
        if (part.isEmpty())
            continue;
        const QByteArray native = QFile::encodeName(part);
        if (::mkdir(native.constData(), 0700) == 0 || errno != EEXIST)
            continue;
        struct stat st;
        if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        *error = QStringLiteral("%1 is there but is no folder").arg(part);
        return false;
    }
    if (!QFileInfo(clean).isDir()) {
        *error = QStringLiteral("the folder %1 could not be made").arg(clean);
        return false;
    }
    return true;
}

bool lacks(const QString& path)
{
    const QFileInfo info(path);
    return !info.exists() && !info.isSymLink();
}

/// Copies a delivered file to a place that lacks it. The copy is written
/// under a temporary name and linked into place, which never replaces a file
/// that appeared meanwhile.
bool copyWhenMissing(const QString& from, const QString& to, QString* error)
{
    QByteArray bytes;
    QString why;
    if (!readDataFile(from, &bytes, &why, 256 * 1024 * 1024)) {
        *error = QStringLiteral("%1 could not be read: %2").arg(from, why);
        return false;
    }
    QTemporaryFile part(QFileInfo(to).dir().filePath(QStringLiteral(".part-XXXXXX")));
    if (!part.open() || part.write(bytes) != bytes.size() || !part.flush()) {
        *error = QStringLiteral("%1 could not be written: %2").arg(to, part.errorString());
        return false;
    }
    if (::link(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(to).constData()) !=
            0 &&
        errno != EEXIST) {
        *error = QStringLiteral("%1 could not be written: %2").arg(to, qt_error_string(errno));
        return false;
    }
    return true;
}

/// A copy cut off by a kill leaves its temporary file behind; one older
/// than any start still under way can only be such a leftover.
void removeStaleParts(const QDir& folder)
{
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-60);
    const QFileInfoList parts = folder.entryInfoList({QStringLiteral(".part-*")},
                                                     QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& part : parts) {
        if (part.lastModified().toUTC() < before)
            QFile::remove(part.filePath());
    }
}

bool copyMissing(const QDir& from, const QDir& to, QString* error)
{
    removeStaleParts(to);
    const QFileInfoList entries = from.entryInfoList(
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString target = to.filePath(entry.fileName());
        if (entry.isDir()) {
            if (!makePrivateFolder(target, error) ||
                !copyMissing(QDir(entry.filePath()), QDir(target), error))
                return false;
        } else if (lacks(target) && !copyWhenMissing(entry.filePath(), target, error)) {
            return false;
        }
    }
    return true;
}

bool isDriveText(const QString& value)
{
    return value.size() == 2 && value.at(1) == QLatin1Char(':') && value.at(0).isLetter();
}

QString absoluteFrom(const QString& startFolder, const QString& value)
{
    if (value.isEmpty() || isDriveText(value) || QDir::isAbsolutePath(value))
        return value;
    return QDir::cleanPath(QDir(startFolder).absoluteFilePath(value));
}

} // namespace

bool isSuiteFolder(const QString& folder)
{
    const QDir dir(folder);
    return QFileInfo::exists(dir.filePath(settingsFile())) ||
           QFileInfo::exists(dir.filePath(QStringLiteral("EXTSARC.DAT")));
}

std::optional<QString> outsideSuiteFolderText(const QString& program)
{
    const QString here = QDir::currentPath();
    if (isSuiteFolder(here))
        return std::nullopt;
    QString text = QStringLiteral("%1 was started outside a suite folder: %2 holds neither %3 "
                                  "nor EXTSARC.DAT, and nothing was written there.")
                       .arg(program, here, settingsFile());
    const QString own = QCoreApplication::applicationDirPath();
    if (isSuiteFolder(own))
        text += QStringLiteral(" Its suite folder is %1: start it there.").arg(own);
    else
        text += QStringLiteral(" Start it in the suite folder, the folder that holds %1 and "
                               "EXTSARC.DAT.")
                    .arg(settingsFile());
    return text;
}

QString programFolder()
{
    // Also before the application object exists: the programs choose their
    // kind of application only after they looked at their arguments.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).path();
}

std::optional<QString> installedDataFolder()
{
    const QString programs = programFolder();
    if (isSuiteFolder(programs))
        return std::nullopt;
    const QString data =
        QDir::cleanPath(QDir(programs).filePath(QStringLiteral(OVREL_DATA_FROM_PROGRAMS)));
    if (!QFileInfo(QDir(data).filePath(QStringLiteral("EXTSARC.DAT"))).isFile())
        return std::nullopt;
    return data;
}

QString userSuiteFolder()
{
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (QDir::isAbsolutePath(dataHome))
        return QDir(dataHome).filePath(QLatin1String(SuiteFolderName));
    const QString home = qEnvironmentVariable("HOME");
    if (!QDir::isAbsolutePath(home))
        return {};
    return QDir(home).filePath(QStringLiteral(".local/share/") + QLatin1String(SuiteFolderName));
}

QByteArray quarantineFolder()
{
    const QString chosen = textSetting(Setting::QuarantineDir);
    return chosen.isEmpty() ? QByteArray(formats::QuarantineFolder) : QFile::encodeName(chosen);
}

int openQuarantineFolder(const QByteArray& folder)
{
    if (folder.isEmpty() || folder.contains('\0')) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    // O_DIRECTORY may say ENOTDIR for a link before O_NOFOLLOW says ELOOP.
    const int error = errno;
    struct stat st;
    errno = ::lstat(folder.constData(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : error;
    return -1;
}

QString quarantineFolderFailureText(const QByteArray& folder, int error)
{
    const QString shown = QFile::decodeName(folder);
    switch (error) {
    case ENOENT:
        return QStringLiteral("the folder %1 does not exist").arg(shown);
    case ELOOP:
        return QStringLiteral("the folder %1 is a symbolic link, which the quarantine never "
                              "follows: make it a folder, or name the folder to use in the "
                              "setting %2 of %3")
            .arg(shown, settingKey(Setting::QuarantineDir), settingsFile());
    case ENOTDIR:
        return QStringLiteral("%1 is not a folder").arg(shown);
    default:
        return QStringLiteral("the folder %1 cannot be opened: %2")
            .arg(shown, qt_error_string(error));
    }
}

QStringList workingFolders()
{
    return {QStringLiteral("plugins"), QStringLiteral("quarantine"), QStringLiteral("logs"),
            QStringLiteral("WrapscanResults"), QStringLiteral("images")};
}

bool prepareSuiteFolder(const QString& folder, const QString& dataFolder, QString* error)
{
    QString why;
    const auto fail = [&] {
        if (error)
            *error =
                QStringLiteral("The suite folder %1 could not be prepared: %2.").arg(folder, why);
        return false;
    };
    if (!makePrivateFolder(folder, &why))
        return fail();
    const QDir dir(folder);
    for (const QString& name : workingFolders()) {
        if (!makePrivateFolder(dir.filePath(name), &why))
            return fail();
    }
    if (!copyMissing(QDir(dataFolder), dir, &why))
        return fail();
    return true;
}

bool enterSuiteFolder(QString* error)
{
    const std::optional<QString> data = installedDataFolder();
    if (!data)
        return true;
    const QString folder = userSuiteFolder();
    if (folder.isEmpty()) {
        if (error)
            *error = QStringLiteral("Neither XDG_DATA_HOME nor HOME names a folder, so there is "
                                    "no place for the user's suite folder.");
        return false;
    }
    if (!prepareSuiteFolder(folder, *data, error))
        return false;
    if (!QDir::setCurrent(folder)) {
        if (error)
            *error = QStringLiteral("The suite folder %1 could not be entered.").arg(folder);
        return false;
    }
    return true;
}

QStringList absolutePathArguments(const QStringList& arguments, const QStringList& pathOptions,
                                  bool plainValuesArePaths, const QString& startFolder)
{
    QStringList out;
    out.reserve(arguments.size());
    bool valueIsPath = false;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        if (valueIsPath) {
            out << absoluteFrom(startFolder, argument);
            valueIsPath = false;
            continue;
        }
        if (optionsEnded || !argument.startsWith(QLatin1Char('-'))) {
            out << (plainValuesArePaths ? absoluteFrom(startFolder, argument) : argument);
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            out << argument;
            continue;
        }
        const QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = name.indexOf(QLatin1Char('='));
        if (equals < 0) {
            valueIsPath = pathOptions.contains(name);
            out << argument;
        } else if (pathOptions.contains(name.left(equals))) {
            out << argument.left(argument.size() - name.size() + equals + 1) +
                       absoluteFrom(startFolder, name.mid(equals + 1));
        } else {
            out << argument;
        }
    }
    return out;
}

QStringList argumentsForSuiteFolder(const QStringList& arguments, const QStringList& pathOptions,
                                    bool plainValuesArePaths)
{
    if (!installedDataFolder())
        return arguments;
    return absolutePathArguments(arguments, pathOptions, plainValuesArePaths, QDir::currentPath());
}

int reportSuiteFolderProblem(const QString& program, const QString& problem)
{
    std::fprintf(stderr, "%s: %s\n", program.toLocal8Bit().constData(),
                 problem.toLocal8Bit().constData());
    return 2;
}

} // namespace platform
