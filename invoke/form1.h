#pragma once

#include <QStringList>
#include <QWidget>

namespace invoke {

/// The launcher's one window: a small blank square, centred, that stands on
/// the screen while the enabled plug-ins are started and goes with the
/// program.
class Form1 : public QWidget
{
    Q_OBJECT

public:
    explicit Form1(QWidget* parent = nullptr);

    /// Shows the window, starts the enabled plug-ins on the target and
    /// unloads the window. A failure is shown in a message box. Returns the
    /// exit status: platform::ExitSuccess when the enabled commands were
    /// started (one that could not be is only named in `notes`),
    /// platform::ExitFailure when nothing was (a plug-in file could not be
    /// read, or the target names no drive of the table).
    int Form_Load(const QString& target, QStringList* notes);
};

} // namespace invoke
