/*
 * Scans the files named in the list file for packer signatures and logs each hit. analyzeFileList
 * opens the list, reads it line by line and hands each path, with its line number, to AnalyzeFile.
 * AnalyzeFile opens the path as a regular file, reads its first HeaderLength bytes and passes over
 * any file not starting with "MZ". For the rest it reads and parses packer.db anew and tests each
 * signature with isFound. appendHit writes each hit to the log named for the current date. The
 * first failure stops the run, with a message naming the list line that was reached.
 */
#include "wrapscan/analyzer.h"

#include "formats/exchange.h"
#include "platform/clock.h"
#include "platform/io.h"
#include "platform/safefile.h"
#include "platform/textfile.h"
#include "wrapscan/packerdb.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <unistd.h>

namespace wrapscan {

namespace {

/// A listed path as it can stand in one line of a message: control
/// characters would break the line or reach a terminal as commands.
QString shownPath(const QByteArray& path)
{
    // Control bytes below 0x20 and 0x7f become "\x" and two hex digits, so a newline shows as
    // "\x0a". Bytes from 0x80 up pass through, so local 8-bit decoding keeps non-ASCII names
    // readable.
    QByteArray escaped;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            escaped += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        else
            escaped += c;
    }
    return QString::fromLocal8Bit(escaped);
}

QString listPlace(qint64 listLine)
{
    return QStringLiteral("%1 line %2").arg(QLatin1String(FileList)).arg(listLine);
}

// Lets a caller store the message and return false in one statement.
bool fail(QString* error, const QString& message)
{
    *error = message;
    return false;
}

/// Up to HeaderLength bytes from the file's start. A shorter file gives only
/// what it holds, so nothing can match past its end.
bool readHeader(int fd, QByteArray* header, QString* why)
{
    // The buffer is sized before the read so readFull has room to write into.
    header->resize(HeaderLength);
    const ssize_t have = platform::readFull(fd, header->data(), size_t(HeaderLength));
    if (have < 0) {
        *why = qt_error_string(errno);
        return false;
    }
    // Shrinks the buffer to what was read: a 300-byte file gives a 300-byte header.
    header->resize(have);
    return true;
}

bool appendHit(const QByteArray& path, const QByteArray& name, qint64 listLine, QString* error)
{
    // The date is taken for every line: a run that passes midnight goes on
    // in the next day's log.
    const QString log = logFileName(platform::now());
    QString why;
    if (platform::appendLine(log, formats::packerLogLine(path, name), &why))
        return true;
    // When the results folder itself is missing, that plainer reason replaces the system's.
    if (!QFileInfo(QLatin1String(ResultFolder)).isDir())
        why = QStringLiteral("Path not found: there is no folder %1/")
                  .arg(QLatin1String(ResultFolder));
    return fail(
        error,
        QStringLiteral("%1: %2 (the hit of %3 was not logged)").arg(log, why, listPlace(listLine)));
}

} // namespace

QString logFileName(const QDateTime& when)
{
    return QLatin1String(ResultFolder) + QLatin1Char('/') +
           when.date().toString(QStringLiteral("MM-dd-yyyy")) + QStringLiteral(".log");
}

bool AnalyzeFile(const QByteArray& path, qint64 listLine, QString* error)
{
    const platform::OpenedFile file = platform::openRegularFile(path);
    if (!file.isOpen()) {
        // Only a regular file reached without links is a file here; all
        // else counts as absent, as a missing file does.
        if (file.notRegular || file.error == ENOENT || file.error == ENOTDIR ||
            file.error == EINVAL || file.error == ELOOP)
            return true;
        // Any other open failure, such as a denied permission, ends the run.
        return fail(error, QStringLiteral("%1: %2: File cannot be opened: %3")
                               .arg(listPlace(listLine), shownPath(path), file.why));
    }
    QByteArray header;
    QString why;
    if (!readHeader(file.fd.get(), &header, &why))
        return fail(error, QStringLiteral("%1: %2: File cannot be read: %3")
                               .arg(listPlace(listLine), shownPath(path), why));
    // Files not starting with "MZ" are passed over before packer.db is read, so a missing or bad
    // packer.db only fails the run once such a file is met.
    if (!header.startsWith("MZ"))
        return true;

    const QString dbName = QLatin1String(SignatureList);
    QByteArray db;
    if (!platform::readDataFile(dbName, &db, &why)) {
        if (!QFileInfo::exists(dbName))
            why = QStringLiteral("File not found");
        return fail(error, QStringLiteral("%1: %2").arg(dbName, why));
    }
    const QList<QByteArray> lines = platform::splitLines(db);
    // The line number in a parse error is one-based. A bad line stops the check only after hits
    // for earlier lines have been logged.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        Signature signature;
        if (!parseSignatureLine(lines.at(i), &signature, &why))
            return fail(error, QStringLiteral("%1 line %2: %3").arg(dbName).arg(i + 1).arg(why));
        // Each matching signature is logged on its own, in packer.db order, so one file can give
        // several log lines.
        if (isFound(header, signature.bytes) && !appendHit(path, signature.name, listLine, error))
            return false;
    }
    return true;
}

bool analyzeFileList(QString* error, const std::function<void()>& beforeEachFile)
{
    const QString listName = QLatin1String(FileList);
    platform::OpenedFile opened = platform::openRegularFile(FileList);
    if (!opened.isOpen()) {
        const QString why = opened.error == ENOENT
                                ? QStringLiteral("File not found")
                                : QStringLiteral("File cannot be opened: ") + opened.why;
        return fail(error, QStringLiteral("%1: %2").arg(listName, why));
    }
    QFile list;
    // The descriptor is handed to QFile, which closes it when done.
    if (!list.open(opened.fd.release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return fail(
            error,
            QStringLiteral("%1: File cannot be opened: %2").arg(listName, list.errorString()));
    platform::LineReader reader(list);
    QByteArray path;
    qint64 listLine = 0;
    while (reader.readLine(&path)) {
        ++listLine;
        if (beforeEachFile)
            beforeEachFile();
        if (!AnalyzeFile(path, listLine, error))
            return false;
    }
    // The loop also ends on a read error, and this check tells such an error apart from the end of
    // the list.
    if (list.error() != QFileDevice::NoError)
        return fail(
            error, QStringLiteral("%1: File cannot be read: %2").arg(listName, list.errorString()));
    return true;
}

} // namespace wrapscan
