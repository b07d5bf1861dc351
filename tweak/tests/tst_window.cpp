// The window path of tweak, in the test process on the offscreen platform:
// the questions and errors come as message boxes, answered here.

#include "platform/messagebox.h"
#include "tweak/form1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Each test runs in a fresh temporary folder that init() makes current. Every message box goes to
// a handler that records the request and answers it, so Form1's questions and errors are checked
// without a user.
class TestWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void questionsInMessageBoxes();
    void errorInAMessageBox();

private:
    void write(const char* name, const QByteArray& bytes);
    QByteArray read(const char* name);

    // Replaced in every init(), so each test starts in a new folder holding only plugins/ and
    // AVSupport.dat.
    std::unique_ptr<QTemporaryDir> m_dir;
    QList<platform::MessageRequest> m_requests;
    // One entry per request, kept in step with m_requests: whether any top-level widget was
    // visible when that box was asked.
    QList<bool> m_visibleWhileAsking;
};

void TestWindow::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
    QVERIFY(QDir().mkdir(QStringLiteral("plugins")));
    write("AVSupport.dat", "@ClamAV\r\nclamscan -r [path]\r\n@Fsav\r\nfsav\r\n");
    m_requests.clear();
    m_visibleWhileAsking.clear();
    // Installed before each test and cleared in cleanup(), so the handler that captures this is
    // only called during a test.
    platform::setMessageBoxHandler([this](const platform::MessageRequest& request) {
        m_requests << request;
        bool visible = false;
        for (QWidget* widget : QApplication::topLevelWidgets())
            visible = visible || widget->isVisible();
        m_visibleWhileAsking << visible;
        // Yes to the first question only.
        return m_requests.size() == 1 ? platform::MessageAnswer::Yes : platform::MessageAnswer::No;
    });
}

void TestWindow::cleanup()
{
    platform::setMessageBoxHandler({});
}

void TestWindow::write(const char* name, const QByteArray& bytes)
{
    QFile file(QString::fromLatin1(name));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A failed check here returns from this helper only; the calling test keeps running, though it
    // is already marked failed.
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray TestWindow::read(const char* name)
{
    QFile file(QString::fromLatin1(name));
    // An absent or unreadable file reads as "<missing>", so a failed comparison names the file
    // that was not written.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void TestWindow::questionsInMessageBoxes()
{
    write("c_drive.map", "/opt/clam/clamscan\r\n/opt/f-secure/fsav\r\n");
    tweak::Form1 form;
    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Ovrel Sentry Plugin Support"));
    QVERIFY(form.windowFlags() & Qt::Tool);
    QVERIFY(!(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    // The handler answers Yes to the ClamAV question and No to Fsav, so the plug-in files below
    // list ClamAV alone.
    QCOMPARE(form.Form_Load(), 0);

    QCOMPARE(m_requests.size(), 2);
    QCOMPARE(m_requests.at(0).text, QStringLiteral("Would you like to enable ClamAV as a plugin?"));
    QCOMPARE(m_requests.at(1).text, QStringLiteral("Would you like to enable Fsav as a plugin?"));
    for (const platform::MessageRequest& request : m_requests) {
        QCOMPARE(request.title, QStringLiteral("Ovrel Sentry Plugin"));
        QCOMPARE(request.buttons, platform::MessageButtons::YesNo);
        QCOMPARE(request.icon, platform::MessageIcon::None);
    }
    // The window is never shown: the user sees only the questions.
    QCOMPARE(m_visibleWhileAsking, QList<bool>({false, false}));
    // The listing's command "clamscan -r [path]" gets the path found in c_drive.map in place of
    // its bare program name, with its arguments kept.
    QCOMPARE(read("plugins/commandline.dat"), QByteArray("/opt/clam/clamscan -r [path]\r\n"));
    QCOMPARE(read("plugins/status.dat"), QByteArray("//enabled\r\n"));
    QCOMPARE(read("plugins/products.dat"), QByteArray("ClamAV\r\n"));
}

void TestWindow::errorInAMessageBox()
{
    tweak::Form1 form;
    // No c_drive.map is written in this test, so the load ends with status 1 after a single Ok box
    // naming the file.
    QCOMPARE(form.Form_Load(), 1);
    QCOMPARE(m_requests.size(), 1);
    QCOMPARE(m_requests.at(0).text, QStringLiteral("c_drive.map: file not found"));
    QCOMPARE(m_requests.at(0).buttons, platform::MessageButtons::Ok);
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
