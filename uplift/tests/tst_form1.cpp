#include "layout/upliftlayout.h"
#include "platform/messagebox.h"
#include "platform/windowstyle.h"
#include "testsupport/ftptestserver.h"
#include "uplift/form1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <sys/stat.h>

using testsupport::FtpTestServer;

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

class TestForm1 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void windowAsDrawn();
    void startedMinimisedByTheScanner_data();
    void startedMinimisedByTheScanner();
    void reportsTheOutcome_data();
    void reportsTheOutcome();
    void missingSettingSendsNothing();
    void closingDuringATransferEndsIt();

private:
    /// Points settings.ini and the netrc file at server, with password.
    void configure(const FtpTestServer& server, const QByteArray& password, int timeoutMs = 0);
    QString path(const QString& name) const { return m_dir->filePath(name); }
    platform::PasswordLookupOptions lookup() const
    {
        platform::PasswordLookupOptions options;
        options.netrcPath = path(QStringLiteral("netrc"));
        options.askKeyring = false;
        return options;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QList<platform::MessageRequest> m_messages;
};

void TestForm1::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("quarantine")));
    QVERIFY(QDir::setCurrent(m_dir->path()));
    m_messages.clear();
    platform::setMessageBoxHandler([this](const platform::MessageRequest& request) {
        m_messages << request;
        return platform::MessageAnswer::Ok;
    });
}

void TestForm1::cleanup()
{
    platform::setMessageBoxHandler({});
}

void TestForm1::configure(const FtpTestServer& server, const QByteArray& password, int timeoutMs)
{
    QByteArray ini = "[General]\nFtpServerUrl=" + server.url().toUtf8() +
                     "\nFtpUserName=" + server.userName().toUtf8() + "\n";
    if (timeoutMs > 0)
        ini += "FtpTimeoutMs=" + QByteArray::number(timeoutMs) + "\n";
    QVERIFY(writeFile(path(QStringLiteral("settings.ini")), ini));
    QVERIFY(writeFile(path(QStringLiteral("netrc")),
                      "machine 127.0.0.1 login sentry password " + password + "\n"));
    QCOMPARE(::chmod(QFile::encodeName(path(QStringLiteral("netrc"))).constData(), 0600), 0);
}

void TestForm1::windowAsDrawn()
{
    uplift::Form1 form(lookup());
    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Malware Submission Tool - Harrowgate Labs"));
    QCOMPARE(form.size(), QSize(479, 47));
    // Resizable, with the usual title-bar buttons.
    QVERIFY(form.minimumSize() != form.maximumSize());
    QVERIFY(!(form.windowFlags() & Qt::FramelessWindowHint));

    auto* label = form.findChild<QLabel*>(QStringLiteral("Label1"));
    auto* bar = form.findChild<QProgressBar*>(QStringLiteral("ProgressBar1"));
    auto* command = form.findChild<QPushButton*>(QStringLiteral("Command1"));
    QVERIFY(label && bar && command);
    QCOMPARE(label->geometry(), QRect(8, 8, 465, 17));
    QCOMPARE(label->alignment(), Qt::AlignCenter);
    QVERIFY(label->text().isEmpty());
    QCOMPARE(bar->geometry(), QRect(8, 32, 465, 9));
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(command->text(), QStringLiteral("Upload"));

    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(!command->isVisible());
    form.resize(700, 200);
    QCOMPARE(label->geometry(), QRect(8, 8, 465, 17));
}

void TestForm1::startedMinimisedByTheScanner_data()
{
    QTest::addColumn<bool>("fromExit");
    QTest::newRow("started by the scanner's Exit") << true;
    QTest::newRow("started by hand") << false;
}

void TestForm1::startedMinimisedByTheScanner()
{
    QFETCH(bool, fromExit);
    FtpTestServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    configure(server, server.password());
    QVERIFY(writeFile(path(QStringLiteral("quarantine/A1")), "A1"));
    // What the scanner's Exit puts in this program's environment.
    if (fromExit)
        qputenv(platform::WindowStyleVariable, "minimized");

    // As main() shows the window, then the load handler shows it again.
    const platform::WindowStyle style = platform::takeWindowStyle();
    uplift::Form1 form(lookup());
    platform::showWindow(&form, style);
    form.Form_Load();

    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages[0].text, QStringLiteral("Malware submission completed successfully."));
    QVERIFY(form.isVisible());
    QCOMPARE(bool(form.windowState() & Qt::WindowMinimized), fromExit);
    QVERIFY(!qEnvironmentVariableIsSet(platform::WindowStyleVariable));
}

void TestForm1::reportsTheOutcome_data()
{
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QList<int>>("bar");
    QTest::newRow("all sent") << true << "Malware submission completed successfully."
                              << QList<int>{34, 67, 100};
    QTest::newRow("log-in refused")
        << false << "Malware submission failed: 0 of 3 files were sent." << QList<int>{};
}

void TestForm1::reportsTheOutcome()
{
    QFETCH(bool, rightPassword);
    QFETCH(QString, message);
    QFETCH(QList<int>, bar);

    FtpTestServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    configure(server, rightPassword ? server.password() : QByteArray("wrong-secret-9x"));
    for (const char* name : {"A1", "B2", "C3"})
        QVERIFY(writeFile(path(QStringLiteral("quarantine/")) + QLatin1String(name), name));

    uplift::Form1 form(lookup());
    auto* progressBar = form.findChild<QProgressBar*>(QStringLiteral("ProgressBar1"));
    QList<int> shown;
    connect(progressBar, &QProgressBar::valueChanged, this,
            [&shown](int value) { shown << value; });
    form.Form_Load();

    QCOMPARE(m_messages.size(), 1);
    QVERIFY2(m_messages[0].text.startsWith(message), qPrintable(m_messages[0].text));
    QCOMPARE(m_messages[0].title, QStringLiteral("Uplift"));
    QVERIFY(!m_messages[0].text.contains(QString::fromLatin1(server.password())));
    QCOMPARE(shown, bar);
    // The window stays open, showing the last status line.
    QVERIFY(form.isVisible());
    const QString last = rightPassword ? QStringLiteral("C3") : QStringLiteral("A1");
    QCOMPARE(form.findChild<QLabel*>(QStringLiteral("Label1"))->text(),
             QStringLiteral("Submitting %1...").arg(last));
    QCOMPARE(server.storedFiles().size(), rightPassword ? 3 : 0);
}

void TestForm1::missingSettingSendsNothing()
{
    FtpTestServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    configure(server, server.password());
    QVERIFY(writeFile(path(QStringLiteral("settings.ini")), "[General]\nFtpUserName=sentry\n"));
    QVERIFY(writeFile(path(QStringLiteral("quarantine/A1")), "A1"));

    uplift::Form1 form(lookup());
    form.Form_Load();
    QCOMPARE(m_messages.size(), 1);
    QVERIFY2(m_messages[0].text.contains(QLatin1String("FtpServerUrl")) &&
                 m_messages[0].text.contains(QLatin1String("settings.ini")),
             qPrintable(m_messages[0].text));
    QCOMPARE(m_messages[0].title, QStringLiteral("Uplift"));
    QVERIFY(server.storedFiles().isEmpty());
}

void TestForm1::closingDuringATransferEndsIt()
{
    // A server that never answers holds the transfer for the whole minute;
    // the window must still repaint, take the close and end the wait.
    FtpTestServer::Options options;
    options.mode = FtpTestServer::Mode::Silent;
    FtpTestServer server(options);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    configure(server, server.password());
    QVERIFY(writeFile(path(QStringLiteral("quarantine/A1")), "A1"));
    QVERIFY(writeFile(path(QStringLiteral("quarantine/B2")), "B2"));

    uplift::Form1 form(lookup());
    auto* label = form.findChild<QLabel*>(QStringLiteral("Label1"));
    QTimer closer;
    connect(&closer, &QTimer::timeout, &form, [&] {
        if (label->text() == QLatin1String("Submitting A1..."))
            form.close();
    });
    closer.start(10);
    form.Form_Load();

    QVERIFY(!form.isVisible());
    QVERIFY(form.lastReport().cancelled);
    QCOMPARE(form.lastReport().sent, 0);
    QVERIFY(m_messages.isEmpty());
}

QTEST_MAIN(TestForm1)
#include "tst_form1.moc"
