// The launcher's rules on plain data, and its window on the offscreen
// platform.

#include "invoke/form1.h"
#include "invoke/launcher.h"
#include "platform/messagebox.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Maps drive texts to folders: d: is a mount below the root, and e: has a blank in its folder. The
// root drive c: maps to "/", and the "root drive" row expects "/" and not "//".
const QList<platform::Drive> Drives = {
    {QStringLiteral("c:"), "/"},
    {QStringLiteral("d:"), "/srv/share"},
    {QStringLiteral("e:"), "/media/my disk"},
};

// Splits one literal into a file's lines at '|'. QByteArray::split keeps empty parts, so "|x|"
// gives three lines, the first and last empty.
QList<QByteArray> lines(const char* text)
{
    QList<QByteArray> out;
    for (const QByteArray& line : QByteArray(text).split('|'))
        out << line;
    return out;
}

} // namespace

class TestLauncher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void target_data();
    void target();
    void enabledLines_data();
    void enabledLines();
    void arguments_data();
    void arguments();
    void pluginFiles_data();
    void pluginFiles();
    void window();
};

// Each row gives an argument and the text expected back. A bare drive text, with or without a
// leading slash, a trailing slash or backslash, in either letter case, becomes the drive's folder
// with a trailing '/'. Every other argument comes back unchanged.
void TestLauncher::target_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("target");
    QTest::newRow("drive with slash and backslash") << "/d:\\"
                                                    << "/srv/share/";
    QTest::newRow("drive with backslash") << "d:\\"
                                          << "/srv/share/";
    QTest::newRow("drive text") << "d:"
                                << "/srv/share/";
    QTest::newRow("upper-case letter") << "D:"
                                       << "/srv/share/";
    QTest::newRow("drive with slash") << "d:/"
                                      << "/srv/share/";
    QTest::newRow("root drive") << "/c:"
                                << "/";
    QTest::newRow("root with a blank") << "e:\\"
                                       << "/media/my disk/";
    QTest::newRow("no argument") << ""
                                 << "";
    QTest::newRow("Linux path kept whole") << "/srv/other/dir"
                                           << "/srv/other/dir";
    QTest::newRow("relative path") << "in here"
                                   << "in here";
    // Only a bare drive text is mapped, so "d:\sub" is not turned into "/srv/share/sub".
    QTest::newRow("path below a drive text is no drive text") << "d:\\sub"
                                                              << "d:\\sub";
    // A second leading slash stops the drive text from being recognised, and the text is kept.
    QTest::newRow("two leading slashes") << "//d:"
                                         << "//d:";
    // Quotes and "$(...)" must come back character for character; nothing is unquoted or expanded.
    QTest::newRow("quotes and shell syntax") << "/tmp/a \"b\" '$(id)'"
                                             << "/tmp/a \"b\" '$(id)'";
}

void TestLauncher::target()
{
    QFETCH(QString, argument);
    QFETCH(QString, target);
    QString error;
    const std::optional<QString> text = invoke::targetText(argument, Drives, &error);
    // Every row expects a value; when none comes back, the error text is the failure message.
    QVERIFY2(text, qPrintable(error));
    QCOMPARE(*text, target);
}

void TestLauncher::enabledLines_data()
{
    QTest::addColumn<QList<QByteArray>>("commandLines");
    QTest::addColumn<QList<QByteArray>>("states");
    QTest::addColumn<QList<int>>("started");

    const QList<QByteArray> three = lines("a [path]|b [path]|c [path]");
    QTest::newRow("exactly //enabled")
        << three << lines("//enabled|x|//enabled") << QList<int>{1, 3};
    QTest::newRow("case counts") << three << lines("//Enabled|//ENABLED|//enabled")
                                 << QList<int>{3};
    // Blanks and tabs around the state are not trimmed, so none of the three lines is enabled.
    QTest::newRow("blanks count") << three << lines("//enabled |  //enabled|//enabled\t")
                                  << QList<int>{};
    QTest::newRow("empty state") << three << lines("|//enabled|") << QList<int>{2};
    QTest::newRow("status file shorter") << three << lines("//enabled") << QList<int>{1};
    // Status lines beyond the last command start nothing more.
    QTest::newRow("status file longer")
        << lines("a") << lines("//enabled|//enabled") << QList<int>{1};
}

void TestLauncher::enabledLines()
{
    QFETCH(QList<QByteArray>, commandLines);
    QFETCH(QList<QByteArray>, states);
    QFETCH(QList<int>, started);
    // The product names are not looked at: one line for three products.
    const invoke::PluginFiles files{commandLines, states, lines("one name")};
    QList<int> enabled;
    // Only which line numbers come back is checked, not the other fields of each command.
    for (const invoke::EnabledCommand& command :
         invoke::enabledCommands(files, QStringLiteral("/t/")))
        enabled << command.line;
    QCOMPARE(enabled, started);
}

// target is the parsed target and usageError is whether a usage message was set. "--" ends the
// options, so "-x" after it is a target, while "-x" alone is an unknown option. With two targets
// the first is kept and an error is still set.
void TestLauncher::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("usageError");
    QTest::newRow("none") << QStringList() << "" << false;
    QTest::newRow("target") << QStringList{QStringLiteral("/d:\\")} << "/d:\\" << false;
    QTest::newRow("empty target") << QStringList{QString()} << "" << false;
    QTest::newRow("dash target after --")
        << QStringList{QStringLiteral("--"), QStringLiteral("-x")} << "-x" << false;
    QTest::newRow("unknown option") << QStringList{QStringLiteral("-x")} << "" << true;
    QTest::newRow("two targets") << QStringList{QStringLiteral("/srv/my"), QStringLiteral("share")}
                                 << "/srv/my" << true;
}

void TestLauncher::arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, target);
    QFETCH(bool, usageError);
    const invoke::Options options = invoke::parseArguments(arguments);
    QCOMPARE(options.target, target);
    QCOMPARE(!options.usageError.isEmpty(), usageError);
}

// Each column holds the bytes written to one plugin file. "<missing>" leaves that file unwritten,
// and "<no folder>" in the first column leaves out the plugins folder itself. An empty error means
// reading succeeds.
void TestLauncher::pluginFiles_data()
{
    QTest::addColumn<QByteArray>("commandLines");
    QTest::addColumn<QByteArray>("states");
    QTest::addColumn<QByteArray>("names");
    QTest::addColumn<QString>("error");
    const QByteArray missing("<missing>");
    QTest::newRow("all there") << QByteArray("a\r\n") << QByteArray("//enabled\r\n")
                               << QByteArray("A\r\n") << "";
    QTest::newRow("empty command file, empty others")
        << QByteArray() << QByteArray() << QByteArray() << "";
    QTest::newRow("no command file")
        << missing << QByteArray() << QByteArray() << "plugins/commandline.dat: file not found";
    // The status file must exist even when the command file has no lines.
    QTest::newRow("no status file, empty command file")
        << QByteArray() << missing << QByteArray() << "plugins/status.dat: file not found";
    QTest::newRow("no product file") << QByteArray("a\r\n") << QByteArray("//enabled\r\n")
                                     << missing << "plugins/products.dat: file not found";
    QTest::newRow("no status line for the first command")
        << QByteArray("a\r\n") << QByteArray() << QByteArray("A\r\n")
        << "plugins/status.dat: input past end of file";
    QTest::newRow("no product line for the first command")
        << QByteArray("a\r\nb\r\n") << QByteArray("//enabled\r\n") << QByteArray()
        << "plugins/products.dat: input past end of file";
    // Without the folder, the command file's error reads "path not found" and not "file not
    // found".
    QTest::newRow("no plugins folder") << QByteArray("<no folder>") << missing << missing
                                       << "plugins/commandline.dat: path not found";
}

void TestLauncher::pluginFiles()
{
    QFETCH(QByteArray, commandLines);
    QFETCH(QByteArray, states);
    QFETCH(QByteArray, names);
    QFETCH(QString, error);
    QTemporaryDir dir;
    // Makes the fresh temporary folder current, so that the relative plugin paths resolve inside
    // it.
    QVERIFY(QDir::setCurrent(dir.path()));
    if (commandLines != "<no folder>") {
        QVERIFY(QDir().mkdir(QStringLiteral("plugins")));
        const QList<std::pair<QString, QByteArray>> files = {
            {invoke::CommandLineFile, commandLines},
            {invoke::StatusFile, states},
            {invoke::ProductsFile, names}};
        for (const auto& [name, bytes] : files) {
            if (bytes == "<missing>")
                continue;
            // The file is closed, and its bytes flushed, when it goes out of scope at the end of
            // each pass.
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
    }
    invoke::PluginFiles read;
    QString why;
    // The return value must match whether an error is expected, and why must equal the expected
    // text, empty on success.
    QCOMPARE(invoke::readPluginFiles(&read, &why), error.isEmpty());
    QCOMPARE(why, error);
}

void TestLauncher::window()
{
    QTemporaryDir dir;
    QVERIFY(QDir::setCurrent(dir.path()));
    QList<platform::MessageRequest> requests;
    bool shownWhileRunning = false;
    invoke::Form1 form;
    // Records each message instead of showing a box, answers Ok, and notes whether the form was
    // visible at that moment.
    platform::setMessageBoxHandler([&](const platform::MessageRequest& request) {
        requests << request;
        shownWhileRunning = form.isVisible();
        return platform::MessageAnswer::Ok;
    });
    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    // 645 × 465 twips at 15 to the pixel is 43 × 31 pixels.
    QCOMPARE(form.size(), QSize(43, 31));
    QVERIFY(form.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(form.windowFlags() & Qt::Tool);
    QStringList notes;
    // The current folder is empty, so the load meets the missing plugins folder and shows exactly
    // one message.
    QCOMPARE(form.Form_Load(QString(), &notes), 1);
    // Removed before the checks, because the handler captures requests and form by reference and
    // must not outlive them.
    platform::setMessageBoxHandler({});
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).text, QStringLiteral("plugins/commandline.dat: path not found"));
    QVERIFY(shownWhileRunning);
    // Unloaded at the end.
    QVERIFY(!form.isVisible());
}

QTEST_MAIN(TestLauncher)
#include "tst_launcher.moc"
