/*
 * Helpers the list-based checks share to get a list file onto disk, read it and refuse it.
 * ensureList fetches a list only when no entry of its name exists, and writes it whole. readList
 * then reads it within a size bound. refuseList removes a list whose content a check cannot use,
 * so the next scan fetches it again. Each failure goes through reportNotRun, which writes the line
 * to the pane and, when the notRun callback is set, passes the line to it.
 */
#include "scanner/checks/checkcontext.h"

#include "formats/bucket.h"
#include "platform/textfile.h"

#include <QFile>
#include <QSaveFile>
#include <sys/stat.h>

namespace scanner::checks {

namespace {

bool writeList(const QString& file, const QByteArray& body, QString* error)
{
    // Written whole or not at all: a list cut short by a full disk would be
    // kept for good, since a present list is never fetched again.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(platform::PrivateFile)) {
        *error = out.errorString();
        return false;
    }
    // This appended line end is what ensureList counts on top of the body, so a written list never
    // exceeds the bound that readList applies.
    const QByteArray bytes = body + platform::LineEnd;
    if (out.write(bytes) != bytes.size() || !out.commit()) {
        *error = out.errorString();
        return false;
    }
    return true;
}

QString sizeText(qint64 maxBytes)
{
    return QStringLiteral("it is larger than %1 bytes, more than any real list").arg(maxBytes);
}

} // namespace

void reportNotRun(CheckContext& ctx, const QString& line)
{
    ctx.pane((line + QLatin1Char('\n')).toLocal8Bit());
    if (ctx.notRun)
        ctx.notRun(line);
}

bool entryExists(const QString& file)
{
    struct stat st;
    // lstat counts any entry as present, a folder or a dangling link included, and a present list
    // is never fetched again; readList then deals with whatever is there.
    return ::lstat(QFile::encodeName(file).constData(), &st) == 0;
}

bool splitListLine(const QByteArray& line, QByteArray* field0, QByteArray* field1)
{
    const qsizetype tab = line.indexOf('\t');
    if (tab < 0)
        return false;
    // Field 1 runs to the next TAB or to the line end, so a line of three fields gives its first
    // two.
    const qsizetype next = line.indexOf('\t', tab + 1);
    *field0 = line.left(tab);
    *field1 = next < 0 ? line.mid(tab + 1) : line.mid(tab + 1, next - tab - 1);
    return true;
}

ListState ensureList(CheckContext& ctx, const QString& who, const QByteArray& resource,
                     const QString& file, qint64 maxBytes, bool* cancelled)
{
    *cancelled = false;
    if (entryExists(file))
        return ListState::Present;

    const platform::FetchResult result = ctx.fetch(resource);
    QString why;
    switch (result.status) {
    // A cancelled fetch is not reported and leaves the file absent, so the caller can try again.
    case platform::FetchStatus::Cancelled:
        *cancelled = true;
        return ListState::Unavailable;
    case platform::FetchStatus::Failed:
        why = result.error;
        break;
    case platform::FetchStatus::NotListed:
        why = QStringLiteral("the server does not have it (HTTP %1)").arg(result.httpStatus);
        break;
    case platform::FetchStatus::Ok:
        if (formats::isErrorPage(result.body))
            why = QStringLiteral("the server answered with an error page");
        else if (result.body.size() + qsizetype(sizeof platform::LineEnd - 1) > maxBytes)
            why = sizeText(maxBytes);
        else if (writeList(file, result.body, &why))
            return ListState::Present;
        else
            why = QStringLiteral("%1 could not be written: %2").arg(file, why);
        break;
    }
    // A failure that came without a message still gets a reason in the pane line.
    if (why.isEmpty())
        why = QStringLiteral("no usable answer");
    const QString line =
        QStringLiteral("The %1 could not get its list %2: %3. It tries again at the next scan.")
            .arg(who, QString::fromLatin1(resource), why);
    reportNotRun(ctx, line);
    return ListState::Unavailable;
}

bool readList(CheckContext& ctx, const QString& who, const QString& file, qint64 maxBytes,
              QByteArray* bytes)
{
    struct stat st;
    // An oversized regular file is refused and removed on its size alone, without being read; any
    // other entry is left to readDataFile, which gets the same bound.
    if (::lstat(QFile::encodeName(file).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > maxBytes) {
        refuseList(ctx, who, file, sizeText(maxBytes));
        return false;
    }
    QString error;
    if (platform::readDataFile(file, bytes, &error, maxBytes))
        return true;
    reportNotRun(ctx,
                 QStringLiteral("The %1 could not read its list %2: %3.").arg(who, file, error));
    return false;
}

void refuseList(CheckContext& ctx, const QString& who, const QString& file, const QString& reason)
{
    QString removed = QStringLiteral("It is removed and fetched again at the next scan.");
    // If removal fails, the file stays and ensureList keeps finding it present, hence the request
    // to delete it by hand.
    if (!QFile::remove(file))
        removed = QStringLiteral("It could not be removed: delete it by hand.");
    reportNotRun(
        ctx,
        QStringLiteral("The %1 does not use its list %2: %3. %4").arg(who, file, reason, removed));
}

} // namespace scanner::checks
