/*
 * Builds the quarantine's window: a five-column table filled from listQuarantine, with one row for
 * each recorded origin of every stored copy, or a single row when a copy has none. m_rows runs
 * parallel to the table, holding each row's digest and 1-based origin, and selectedRow maps the
 * table's selection back to it. Restoring and deleting take the suite lock, call restoreCopy or
 * deleteCopy, and then reload, so the table and m_rows match the store again. updateButtons runs
 * on every selection change and after each reload.
 */
#include "scanner/gui/quarantinewindow.h"

#include "platform/filedialog.h"
#include "platform/messagebox.h"
#include "platform/suitefolder.h"
#include "platform/suitelock.h"
#include "scanner/version.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace scanner {

namespace {

const QString Title = QStringLiteral("Quarantine");

QTableWidgetItem* item(const QString& text)
{
    auto* cell = new QTableWidgetItem(text);
    // ItemIsEditable is left out, so a cell can be selected but never edited in place.
    cell->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return cell;
}

QString dateText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace

QuarantineWindow::QuarantineWindow(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QuarantineWindow"));
    setWindowTitle(Title + QStringLiteral(" - ") + versionText());
    m_table = new QTableWidget(0, 5, this);
    m_table->setObjectName(QStringLiteral("QuarantineTable"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Original path"),
                                        QStringLiteral("Found by"), QStringLiteral("Date"),
                                        QStringLiteral("Size")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_table->setWordWrap(false);

    m_restore = new QPushButton(QStringLiteral("Restore"), this);
    m_restore->setObjectName(QStringLiteral("RestoreButton"));
    m_restoreTo = new QPushButton(QStringLiteral("Restore To…"), this);
    m_restoreTo->setObjectName(QStringLiteral("RestoreToButton"));
    m_delete = new QPushButton(QStringLiteral("Delete"), this);
    m_delete->setObjectName(QStringLiteral("DeleteButton"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_restore);
    buttons->addWidget(m_restoreTo);
    buttons->addStretch();
    buttons->addWidget(m_delete);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    layout->addLayout(buttons);
    resize(760, 360);

    connect(m_restore, &QPushButton::clicked, this, &QuarantineWindow::restoreSelected);
    connect(m_restoreTo, &QPushButton::clicked, this, &QuarantineWindow::restoreSelectedTo);
    connect(m_delete, &QPushButton::clicked, this, &QuarantineWindow::deleteSelected);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &QuarantineWindow::updateButtons);
    reload();
}

void QuarantineWindow::reload()
{
    QList<QuarantinedCopy> copies;
    QString error;
    // A failed listing is shown, but the table is still cleared and refilled from whatever
    // listQuarantine left in copies.
    if (!listQuarantine(&copies, &error))
        showError(error);
    // m_rows is emptied together with the table, so entry i of m_rows always describes table row
    // i.
    m_rows.clear();
    m_table->setRowCount(0);
    const QLocale locale;
    // With no origin, the name column shows the digest, the path column shows "origin unknown",
    // "Found by" stays empty and the date is the copy's own time; n becomes the row's origin
    // number.
    const auto addRow = [&](const QuarantinedCopy& copy, const QuarantineRecord* origin, int n) {
        const int row = m_table->rowCount();
        m_table->insertRow(row);
        m_table->setItem(
            row, 0,
            item(origin ? QString::fromUtf8(origin->name) : QString::fromLatin1(copy.digest)));
        m_table->setItem(
            row, 1,
            item(origin ? QFile::decodeName(origin->path) : QStringLiteral("origin unknown")));
        m_table->setItem(row, 2, item(origin ? QString::fromUtf8(origin->check) : QString()));
        m_table->setItem(row, 3, item(dateText(origin ? origin->time : copy.copyTime)));
        m_table->setItem(row, 4, item(locale.formattedDataSize(copy.size)));
        // The digest goes in the path cell's tooltip, so rows that share one copy can be told
        // apart by it.
        m_table->item(row, 1)->setToolTip(QString::fromLatin1(copy.digest));
        m_rows.append({copy.digest, n});
    };
    // A copy with two origins gives two rows carrying the same digest with origins 1 and 2; a copy
    // with none gives one row with origin 0.
    for (const QuarantinedCopy& copy : std::as_const(copies)) {
        if (copy.origins.isEmpty())
            addRow(copy, nullptr, 0);
        for (int i = 0; i < copy.origins.size(); ++i)
            addRow(copy, &copy.origins.at(i), i + 1);
    }
    m_table->resizeColumnToContents(0);
    updateButtons();
}

const QuarantineWindow::Row* QuarantineWindow::selectedRow() const
{
    const QList<QTableWidgetItem*> selected = m_table->selectedItems();
    if (selected.isEmpty())
        return nullptr;
    // With SelectRows and SingleSelection, the first selected item's row is the selected row; the
    // bounds check keeps a row outside m_rows from being indexed.
    const int row = selected.first()->row();
    return row < m_rows.size() ? &m_rows.at(row) : nullptr;
}

void QuarantineWindow::updateButtons()
{
    const Row* row = selectedRow();
    // A copy whose origin is unknown can only go elsewhere.
    m_restore->setEnabled(row && row->origin > 0);
    m_restoreTo->setEnabled(row != nullptr);
    m_delete->setEnabled(row != nullptr);
}

void QuarantineWindow::showError(const QString& text)
{
    platform::messageBox(
        {text, Title, platform::MessageButtons::Ok, platform::MessageIcon::Warning}, this);
}

void QuarantineWindow::restore(const QByteArray& to)
{
    const Row* row = selectedRow();
    if (!row)
        return;
    // When the current folder has a problem reported by suiteFolderTrustProblem, its text is shown
    // and nothing is locked or restored.
    if (const auto problem = platform::suiteFolderTrustProblem(QDir::currentPath())) {
        showError(*problem);
        return;
    }
    platform::SuiteLock lock;
    QString error;
    RestoreResult result;
    // The lock is tried first; if it fails, restoreCopy never runs and error holds the lock's
    // reason. A row with origin 0 is passed as origin 1, and restoreSelected passes an empty
    // destination.
    if (!lock.tryLock(&error) ||
        !restoreCopy({row->digest, to, row->origin > 0 ? row->origin : 1}, &result, &error)) {
        showError(error);
        return;
    }
    // A warning does not undo the restore; it is shown, and the table is then reloaded.
    if (!result.warning.isEmpty())
        showError(result.warning);
    reload();
}

void QuarantineWindow::restoreSelected()
{
    restore({});
}

void QuarantineWindow::restoreSelectedTo()
{
    // Checked first, so no folder is asked for when nothing is selected.
    if (!selectedRow())
        return;
    platform::FileDialogRequest request;
    request.kind = platform::FileDialogRequest::Kind::Folder;
    request.title = QStringLiteral("Restore To");
    const QString folder = platform::fileDialog(request, this);
    if (!folder.isEmpty())
        restore(QFile::encodeName(folder));
}

void QuarantineWindow::deleteSelected()
{
    const Row* row = selectedRow();
    if (!row)
        return;
    // The digest is kept as its own value, so deleteCopy does not read through the pointer into
    // m_rows after the question box has run.
    const QByteArray digest = row->digest;
    if (platform::messageBox({QStringLiteral("Delete the copy %1 for good? It cannot be restored "
                                             "afterwards.")
                                  .arg(QLatin1String(digest)),
                              Title, platform::MessageButtons::YesNo,
                              platform::MessageIcon::Question},
                             this) != platform::MessageAnswer::Yes)
        return;
    platform::SuiteLock lock;
    QString error;
    if (!lock.tryLock(&error) || !deleteCopy(digest, &error))
        showError(error);
    // Reloaded even after a failure, so the table shows what the store actually holds.
    reload();
}

} // namespace scanner
