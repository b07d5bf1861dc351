#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace platform {

struct FileDialogRequest
{
    enum class Kind
    {
        Open,
        Save,
        Folder // an existing folder; `filter` is not used
    };
    Kind kind = Kind::Open;
    QString title;
    /// Filter in the pipe form "Description|pattern|Description|pattern|".
    QString filter;
    /// File name the dialog starts with (may be empty).
    QString fileName;
    /// Ask before an existing file is chosen (save dialogs).
    bool confirmOverwrite = false;
};

/// Shows a modal file dialog; gives the chosen path, or an empty string when
/// the user cancelled. Every file dialog of the suite goes through here so
/// that a test can answer it.
QString fileDialog(const FileDialogRequest& request, QWidget* parent = nullptr);

/// Turns "All Files (*.*)|*.*|" into the Qt filter list "All Files (*.*) (*)".
QString qtFilterFromPipeFilter(const QString& filter);

using FileDialogHandler = std::function<QString(const FileDialogRequest&)>;
void setFileDialogHandler(FileDialogHandler handler);

} // namespace platform
