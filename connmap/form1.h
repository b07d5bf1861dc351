#pragma once

#include <QByteArray>
#include <QWidget>

namespace connmap {

/// The program's one window. It is never shown: its load handler does the
/// whole job, showing each result line in a message box titled "ConnMap".
class Form1 : public QWidget
{
    Q_OBJECT

public:
    /// procRoot is the proc filesystem; a test hands a folder laid out like it.
    explicit Form1(QByteArray procRoot = QByteArrayLiteral("/proc"), QWidget* parent = nullptr);

    /// Writes ports.map in the working directory, confirming every line in a
    /// box first. Returns the program's exit status (connmap::ExitCode).
    int Form_Load();

private:
    QByteArray m_procRoot;
};

} // namespace connmap
