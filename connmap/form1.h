#pragma once

#include <QByteArray>
#include <QWidget>
#include <cstdio>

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
    /// box first. A port left out of it is said in a box and written to the
    /// report stream too, where the scanner that started the program reads
    /// it. Returns the program's exit status (platform::ExitCode).
    int Form_Load();

    /// Where the lines about ports left out go besides their boxes
    /// (standard error unless set).
    void setReportStream(std::FILE* stream) { m_report = stream; }

private:
    QByteArray m_procRoot;
    std::FILE* m_report = stderr;
};

} // namespace connmap
