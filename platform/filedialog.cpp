/*
 * Shows the suite's file dialogs through Qt, unless a handler set by setFileDialogHandler()
 * answers them instead. The handler lives in a function-local static, so it exists on first use
 * and stays until replaced. Pipe-form filters are turned into Qt's ";;"-separated list before an
 * open or save dialog.
 */
#include "platform/filedialog.h"

#include <QFileDialog>
#include <QStringList>

namespace platform {

namespace {
FileDialogHandler& handler()
{
    static FileDialogHandler h;
    return h;
}
} // namespace

QString qtFilterFromPipeFilter(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList entries;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts.at(i).isEmpty())
            continue;
        // "*.*" means every file on the system the filters were written for.
        QString pattern = parts.at(i + 1);
        pattern.replace(QStringLiteral("*.*"), QStringLiteral("*"));
        pattern.replace(QLatin1Char(';'), QLatin1Char(' '));
        entries << QStringLiteral("%1 (%2)").arg(parts.at(i), pattern);
    }
    return entries.join(QStringLiteral(";;"));
}

QString fileDialog(const FileDialogRequest& request, QWidget* parent)
{
    if (handler())
        return handler()(request);

    if (request.kind == FileDialogRequest::Kind::Folder)
        return QFileDialog::getExistingDirectory(parent, request.title, request.fileName);
    const QString filter = qtFilterFromPipeFilter(request.filter);
    if (request.kind == FileDialogRequest::Kind::Open)
        return QFileDialog::getOpenFileName(parent, request.title, request.fileName, filter);
    QFileDialog::Options options;
    if (!request.confirmOverwrite)
        options |= QFileDialog::DontConfirmOverwrite;
    return QFileDialog::getSaveFileName(parent, request.title, request.fileName, filter, nullptr,
                                        options);
}

void setFileDialogHandler(FileDialogHandler h)
{
    handler() = std::move(h);
}

} // namespace platform
