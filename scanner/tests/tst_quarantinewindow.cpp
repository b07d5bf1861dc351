// The quarantine's window, offscreen, on a real quarantine: a row for every
// place a copy came from, and its buttons doing what the command line does.

#include "platform/filedialog.h"
#include "platform/messagebox.h"
#include "platform/safefile.h"
#include "scanner/gui/quarantinewindow.h"
#include "scanner/quarantine/actions.h"
#include "testsupport/testfiles.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <sys/stat.h>

using namespace scanner;

// Each slot works in a fresh temporary folder made current, so relative paths such as quarantine/
// and drive/ resolve inside it; message boxes are answered with m_answer and recorded in
// m_messages.
class TestQuarantineWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void rowsAndButtons();

private:
    /// Puts content at drive/<name> and moves it into the quarantine.
    bool quarantine(const QString& name, const QByteArray& content, const QByteArray& id);
    QString path(const QString& name) const { return m_work->filePath(name); }

    // Made anew by init and released by cleanup, only after the current folder has been moved back
    // out of it.
    std::unique_ptr<QTemporaryDir> m_work;
    QString m_previousDir;
    QList<platform::MessageRequest> m_messages;
    // The answer the message box handler gives; a slot may change it between calls, as the Delete
    // steps do.
    platform::MessageAnswer m_answer = platform::MessageAnswer::Yes;
};

void TestQuarantineWindow::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    m_previousDir = QDir::currentPath();
    // Made current before the folders below, since mkpath creates them relative to it.
    QVERIFY(QDir::setCurrent(m_work->path()));
    QVERIFY(QDir().mkpath(QStringLiteral("quarantine")));
    QVERIFY(QDir().mkpath(QStringLiteral("drive")));
    QVERIFY(QDir().mkpath(QStringLiteral("elsewhere")));
    m_messages.clear();
    // Every message box request that reaches the handler is recorded, then answered with whatever
    // m_answer holds at that moment.
    platform::setMessageBoxHandler([this](const platform::MessageRequest& request) {
        m_messages << request;
        return m_answer;
    });
}

void TestQuarantineWindow::cleanup()
{
    // Both handlers are cleared before the folder goes, so no lambda that captured this outlives
    // the test.
    platform::setMessageBoxHandler({});
    platform::setFileDialogHandler({});
    // Leaves the temporary folder before reset removes it.
    QDir::setCurrent(m_previousDir);
    m_work.reset();
}

bool TestQuarantineWindow::quarantine(const QString& name, const QByteArray& content,
                                      const QByteArray& id)
{
    // Encoded once, so lstat and actOnDetectedFile are given the same bytes for the path.
    const QByteArray file = QFile::encodeName(path(QStringLiteral("drive/") + name));
    if (!testsupport::writeFile(QFile::decodeName(file), content))
        return false;
    struct stat st;
    ::lstat(file.constData(), &st);
    // The record's id, check and detection name; the window later shows Demo.Window in column 0 of
    // its row.
    const ActionRecord record{id, "scan", "blacklist", "Demo.Window"};
    // Moves the file into the quarantine folder, passing its identity and digest; success means
    // the action reported no problems.
    return actOnDetectedFile(file, platform::identityOf(st), testsupport::md5(content),
                             MalwareAction::Move, formats::QuarantineFolder, &record)
        .problems.isEmpty();
}

// Two places of one copy and a copy of unknown origin make three rows;
// Restore puts the selected one back, Restore To… the unknown one into the
// folder chosen, Delete asks and removes a copy for good.
void TestQuarantineWindow::rowsAndButtons()
{
    const QByteArray twice = "MZ twice";
    // Same content under two names: one copy in the quarantine with two recorded places, so two
    // rows.
    QVERIFY(quarantine(QStringLiteral("one.exe"), twice, "s.1"));
    QVERIFY(quarantine(QStringLiteral("two.exe"), twice, "s.2"));
    const QByteArray older = "MZ from before records";
    // Written straight into quarantine under its digest name with no record, which gives the
    // origin unknown row.
    QVERIFY(testsupport::writeFile(
        path(QStringLiteral("quarantine/")) + QLatin1String(testsupport::md5(older)), older));

    QuarantineWindow window;
    window.show();
    auto* table = window.findChild<QTableWidget*>(QStringLiteral("QuarantineTable"));
    auto* restore = window.findChild<QPushButton*>(QStringLiteral("RestoreButton"));
    QVERIFY(table && restore);
    // 3 rows: the two places of the one copy plus the copy without a record.
    QCOMPARE(table->rowCount(), 3);
    QStringList places;
    for (int row = 0; row < table->rowCount(); ++row)
        places << table->item(row, 1)->text();
    QVERIFY2(places.contains(path(QStringLiteral("drive/one.exe"))),
             qPrintable(places.join(QLatin1Char(' '))));
    QVERIFY(places.contains(path(QStringLiteral("drive/two.exe"))));
    QVERIFY(places.contains(QStringLiteral("origin unknown")));
    QVERIFY(!restore->isEnabled()); // nothing selected

    // Restore where it was.
    const int two = int(places.indexOf(path(QStringLiteral("drive/two.exe"))));
    table->selectRow(two);
    QCOMPARE(table->item(two, 0)->text(), QStringLiteral("Demo.Window"));
    QVERIFY(restore->isEnabled());
    // Restoring to the recorded place asks nothing, so no message is recorded and the row leaves
    // the table.
    QTest::mouseClick(restore, Qt::LeftButton);
    QCOMPARE(m_messages.size(), 0);
    QVERIFY(QFile::exists(path(QStringLiteral("drive/two.exe"))));
    QCOMPARE(table->rowCount(), 2);

    // The unknown one only elsewhere.
    int unknown = -1;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 1)->text() == QStringLiteral("origin unknown"))
            unknown = row;
    }
    table->selectRow(unknown);
    // With the row of unknown origin selected, Restore stays disabled; only restoreSelectedTo can
    // place it.
    QVERIFY(!restore->isEnabled());
    // Folder requests are answered with the elsewhere folder; any other kind gets an empty string.
    platform::setFileDialogHandler([this](const platform::FileDialogRequest& request) {
        return request.kind == platform::FileDialogRequest::Kind::Folder
                   ? path(QStringLiteral("elsewhere"))
                   : QString();
    });
    window.restoreSelectedTo();
    QVERIFY(
        QFile::exists(path(QStringLiteral("elsewhere/")) + QLatin1String(testsupport::md5(older))));
    QCOMPARE(table->rowCount(), 1);

    // Delete: "No" keeps it, "Yes" removes it; then a refused restore is said.
    table->selectRow(0);
    m_answer = platform::MessageAnswer::No;
    // With No, the copy stays, but the question was asked once, with Yes and No buttons.
    window.deleteSelected();
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().buttons, platform::MessageButtons::YesNo);
    // A file already at one.exe makes the restore refuse, which shows as the second message.
    QVERIFY(testsupport::writeFile(path(QStringLiteral("drive/one.exe")), "in the way"));
    window.restoreSelected();
    QCOMPARE(m_messages.size(), 2);
    QVERIFY2(m_messages.last().text.contains(QStringLiteral("already exists")),
             qPrintable(m_messages.last().text));
    m_answer = platform::MessageAnswer::Yes;
    // Yes removes the last copy for good: the digest file of the twice content is gone from the
    // quarantine.
    window.deleteSelected();
    QCOMPARE(table->rowCount(), 0);
    QVERIFY(!QFile::exists(path(QStringLiteral("quarantine/")) +
                           QLatin1String(testsupport::md5(twice))));
}

// QTEST_MAIN creates the application object that the window's widgets need.
QTEST_MAIN(TestQuarantineWindow)
#include "tst_quarantinewindow.moc"
