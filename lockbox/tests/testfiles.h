#pragma once

// Whole-file reads and writes for the utility's tests, and the destinations
// of every kind that the commands must write to or refuse.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// What stands at path, looked at without following a link. A regular file
/// is told by its inode as well as its content and mode, so that a file
/// replaced by an equal one does not pass for untouched.
inline QString describeEntry(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        return QStringLiteral("nothing");
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t length = ::readlink(native.constData(), target, sizeof(target));
        return QStringLiteral("link to ") +
               QFile::decodeName(QByteArray(target, length > 0 ? int(length) : 0));
    }
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("folder");
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("fifo");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("other");
    return QStringLiteral("file %1 mode %2 holding %3")
        .arg(st.st_ino)
        .arg(st.st_mode & 07777, 0, 8)
        .arg(QString::fromLatin1(readFile(path).toHex()));
}

/// Every entry under root, hidden ones included, as "relative path: what"
/// in a fixed order; links are listed, never followed.
inline QStringList treeOf(const QString& root)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        lines << base.relativeFilePath(path) + QStringLiteral(": ") + describeEntry(path);
    }
    lines.sort();
    return lines;
}

/// tree without the line of the entry at relativePath.
inline QStringList withoutEntry(QStringList tree, const QString& relativePath)
{
    tree.removeIf(
        [&](const QString& line) { return line.startsWith(relativePath + QStringLiteral(": ")); });
    return tree;
}

/// Makes a destination of the named kind at path. What a link leads to lies
/// in the folder outside, which is made here: "target.txt", a file, and
/// "folder", an empty folder; a dangling link names "nothing.txt" there.
inline bool makeDestination(const QString& kind, const QString& path, const QString& outside)
{
    if (!QDir().mkpath(outside + QStringLiteral("/folder")) ||
        !writeFile(outside + QStringLiteral("/target.txt"), "outside content"))
        return false;
    if (kind == QLatin1String("missing"))
        return true;
    if (kind == QLatin1String("regular file"))
        return writeFile(path, "old destination");
    if (kind == QLatin1String("dangling link"))
        return QFile::link(outside + QStringLiteral("/nothing.txt"), path);
    if (kind == QLatin1String("link to a file"))
        return QFile::link(outside + QStringLiteral("/target.txt"), path);
    if (kind == QLatin1String("link to a folder"))
        return QFile::link(outside + QStringLiteral("/folder"), path);
    if (kind == QLatin1String("folder"))
        return QDir().mkdir(path);
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
    return false;
}

/// The table of destination kinds, for encryption and decryption, with and
/// without overwriting: whether the command is done, and when not, what its
/// message says besides the destination's name.
inline void destinationKindRows()
{
    QTest::addColumn<bool>("decrypt");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QString>("reason");
    const struct
    {
        const char* kind;
        bool overwrite;
        bool done;
        const char* reason;
    } rows[] = {
        {"missing", false, true, ""},
        {"missing", true, true, ""},
        {"regular file", false, false, "exists already"},
        {"regular file", true, true, ""},
        {"dangling link", false, false, "is a symbolic link"},
        {"dangling link", true, false, "is a symbolic link"},
        {"link to a file", false, false, "is a symbolic link"},
        {"link to a file", true, false, "is a symbolic link"},
        {"link to a folder", false, false, "is a symbolic link"},
        {"link to a folder", true, false, "is a symbolic link"},
        {"folder", false, false, "is a folder"},
        {"folder", true, false, "is a folder"},
        {"fifo", false, false, "is not a regular file"},
        {"fifo", true, false, "is not a regular file"},
    };
    for (const bool decrypt : {false, true}) {
        for (const auto& row : rows)
            QTest::addRow("%s, %s, %s", decrypt ? "decrypt" : "encrypt", row.kind,
                          row.overwrite ? "overwrite" : "keep")
                << decrypt << QString::fromLatin1(row.kind) << row.overwrite << row.done
                << QString::fromLatin1(row.reason);
    }
}
