#pragma once

// Small file helpers the tests share: fixtures are made at run time in a
// temporary folder, and what the programs wrote is read back.

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

/// The digest text of the bytes: 32 upper-case hexadecimal digits.
inline QByteArray md5(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper();
}

/// The server path part of a digest: its first character, "/", characters 2 to 5.
inline QByteArray bucketOf(const QByteArray& digest)
{
    return digest.left(1) + '/' + digest.mid(1, 4);
}

/// Gives `path` the mode `mode` and the owner `owner` (the group stays);
/// -1 leaves either as it is. False when either change failed.
inline bool setModeAndOwner(const QString& path, int mode, int owner)
{
    const QByteArray native = QFile::encodeName(path);
    return (mode < 0 || ::chmod(native.constData(), mode_t(mode)) == 0) &&
           (owner < 0 || ::chown(native.constData(), uid_t(owner), gid_t(-1)) == 0);
}

/// The whole file; empty when it cannot be read.
inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// Writes the file whole, making its folders first.
inline bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

/// Every file below `root` with its bytes, by its path relative to `root`:
/// a whole tree to compare at once.
inline QMap<QString, QByteArray> filesBelow(const QString& root, const QString& prefix = {})
{
    QMap<QString, QByteArray> files;
    const QStringList entries =
        QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : entries) {
        const QString path = root + u'/' + name;
        if (QFileInfo(path).isDir())
            files.insert(filesBelow(path, prefix + name + u'/'));
        else
            files.insert(prefix + name, readAll(path));
    }
    return files;
}

/// A template for QTemporaryDir in the test program's own folder of the
/// build tree instead of the system's temporary folder, which may be memory
/// (tmpfs): for files that must lie on a disk, as those whose digests the
/// scanner keeps between scans.
inline QString diskTemporaryTemplate(const QString& name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name +
           QStringLiteral("-XXXXXX");
}

/// The published 68-byte anti-virus test file, made when needed and never
/// kept in the repository.
inline QByteArray publishedTestFile()
{
    return QByteArrayLiteral(
        "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
}

/// A shell script that stands in for a program the code under test starts.
inline bool writeScript(const QString& path, const QByteArray& body)
{
    if (!writeFile(path, "#!/bin/sh\n" + body))
        return false;
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
}

} // namespace testsupport
