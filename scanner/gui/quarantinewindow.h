#pragma once

// The quarantine's own window: a table of what it holds, a row for every
// place a copy came from, and the buttons to put a file back (where it was
// or elsewhere) or remove a copy for good. The rules are the command line's
// (quarantinestore.h); the window only wires the widgets to them.

#include "scanner/quarantine/store.h"

#include <QWidget>

class QPushButton;
class QTableWidget;

namespace scanner {

class QuarantineWindow : public QWidget
{
    Q_OBJECT

public:
    explicit QuarantineWindow(QWidget* parent = nullptr);

    /// Reads the quarantine again and fills the table.
    void reload();

    // The buttons' work, callable by tests.
    void restoreSelected();
    void restoreSelectedTo();
    void deleteSelected();

private:
    struct Row
    {
        QByteArray digest;
        int origin = 0; // 1-based; 0 for a copy whose origin is unknown
    };
    /// The selected row, or nothing.
    const Row* selectedRow() const;
    void restore(const QByteArray& to);
    void showError(const QString& text);
    void updateButtons();

    QTableWidget* m_table;
    QPushButton* m_restore;
    QPushButton* m_restoreTo;
    QPushButton* m_delete;
    QList<Row> m_rows;
};

} // namespace scanner
