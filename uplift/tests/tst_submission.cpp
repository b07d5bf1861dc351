#include "testsupport/ftptestserver.h"
#include "uplift/submission.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::FtpTestServer;

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray content(const QString& name, int size)
{
    QByteArray data;
    data.reserve(size);
    const QByteArray seed = name.toUtf8();
    for (int i = 0; data.size() < size; ++i)
        data += char(seed[i % seed.size()] + i * 7);
    return data.left(size);
}

/// Every entry of a folder with its bytes and modification time, to show
/// that an upload leaves the quarantine as it was.
QMap<QString, QByteArray> snapshot(const QString& folder)
{
    QMap<QString, QByteArray> state;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        QByteArray value = QByteArray::number(entry.lastModified().toMSecsSinceEpoch());
        QFile file(entry.filePath());
        if (entry.isFile() && file.open(QIODevice::ReadOnly))
            value += file.readAll();
        state.insert(entry.fileName(), value);
    }
    return state;
}

/// A loopback port where nothing listens.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

uplift::UploadSettings settingsFor(const QString& url, const QString& user,
                                   const QByteArray& password)
{
    uplift::UploadSettings settings;
    QString error;
    settings.server = *uplift::parseServerUrl(url, &error);
    settings.userName = user;
    settings.password = password;
    return settings;
}

/// What the upload routine told its caller.
struct Recorded
{
    QStringList statuses;
    QList<int> progress;

    uplift::UploadEvents events()
    {
        uplift::UploadEvents e;
        e.status = [this](const QString& text) { statuses << text; };
        e.progress = [this](int percent) { progress << percent; };
        return e;
    }
};

enum class Fault
{
    WrongPassword,
    RefusedUpload,
    DataCut,
    NothingListens,
    NeverAnswers,
    TlsRequiredButAbsent,
    CertificateNotTrusted
};

} // namespace

class TestSubmission : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void progress_data();
    void progress();
    void serverUrl_data();
    void serverUrl();
    void onlyPlainVisibleFilesCount();
    void sendsEveryFileUnderItsName();
    void oddNames_data();
    void oddNames();
    void nothingToSend_data();
    void nothingToSend();
    void quarantineLinkRefused();
    void failures_data();
    void failures();
    void tls_data();
    void tls();
    void settings_data();
    void settings();

private:
    QString quarantine() const { return m_dir->filePath(QStringLiteral("quarantine")); }
    void putFiles(const QStringList& names, int size);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSubmission::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("quarantine")));
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

void TestSubmission::putFiles(const QStringList& names, int size)
{
    for (const QString& name : names)
        QVERIFY(writeFile(quarantine() + QLatin1Char('/') + name, content(name, size)));
}

void TestSubmission::progress_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("stillToSend");
    QTest::addColumn<int>("expected");
    QTest::newRow("3 files, first sent") << 3 << 2 << 34;
    QTest::newRow("3 files, second sent") << 3 << 1 << 67;
    QTest::newRow("3 files, all sent") << 3 << 0 << 100;
    QTest::newRow("1 file, sent") << 1 << 0 << 100;
    QTest::newRow("nothing to send") << 0 << 0 << 0;
    // The quotient first: 29 / 100 * 100 is a hair below 29 in doubles.
    QTest::newRow("100 files, 29 left") << 100 << 29 << 72;
}

void TestSubmission::progress()
{
    QFETCH(int, count);
    QFETCH(int, stillToSend);
    QFETCH(int, expected);
    QCOMPARE(uplift::progressPercent(stillToSend, count), expected);
}

void TestSubmission::serverUrl_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QByteArray>("baseUrl"); // empty: refused
    QTest::addColumn<QString>("host");
    QTest::newRow("bare host") << "upload.example.org" << QByteArray("ftp://upload.example.org/")
                               << "upload.example.org";
    QTest::newRow("host, port and folder")
        << "upload.example.org:2121/incoming"
        << QByteArray("ftp://upload.example.org:2121/incoming/") << "upload.example.org";
    QTest::newRow("ftp with folder")
        << "ftp://h.example/in/" << QByteArray("ftp://h.example/in/") << "h.example";
    QTest::newRow("ftps, scheme in capitals")
        << "FTPS://h.example" << QByteArray("ftps://h.example/") << "h.example";
    QTest::newRow("folder with a blank")
        << "ftp://h.example/in box" << QByteArray("ftp://h.example/in%20box/") << "h.example";
    QTest::newRow("http") << "http://h.example/" << QByteArray() << QString();
    QTest::newRow("file") << "file:///tmp/" << QByteArray() << QString();
    QTest::newRow("account in the address")
        << "ftp://sentry:secret@h.example/" << QByteArray() << QString();
    QTest::newRow("query") << "ftp://h.example/?x=1" << QByteArray() << QString();
    QTest::newRow("blank") << "   " << QByteArray() << QString();
}

void TestSubmission::serverUrl()
{
    QFETCH(QString, setting);
    QFETCH(QByteArray, baseUrl);
    QFETCH(QString, host);
    QString error;
    const std::optional<uplift::ServerAddress> address = uplift::parseServerUrl(setting, &error);
    if (baseUrl.isEmpty()) {
        QVERIFY(!address);
        QVERIFY(!error.isEmpty());
        QVERIFY(!error.contains(QLatin1String("secret")));
        return;
    }
    QVERIFY2(address, qPrintable(error));
    QCOMPARE(address->baseUrl, baseUrl);
    QCOMPARE(address->host, host);
}

void TestSubmission::onlyPlainVisibleFilesCount()
{
    putFiles({QStringLiteral("B3F1"), QStringLiteral("a name with blanks"),
              QStringLiteral(".hidden"), QStringLiteral(".0AB1.partial"),
              QStringLiteral(".records")},
             10);
    QVERIFY(QDir(quarantine()).mkdir(QStringLiteral("folder")));
    QVERIFY(writeFile(quarantine() + QStringLiteral("/folder/inside"), "x"));
    QVERIFY(QFile::link(quarantine() + QStringLiteral("/B3F1"),
                        quarantine() + QStringLiteral("/link")));
    QCOMPARE(::mkfifo(QFile::encodeName(quarantine() + QStringLiteral("/fifo")).constData(), 0600),
             0);

    int yields = 0;
    const QStringList names = uplift::quarantineFiles(quarantine(), [&yields] { ++yields; });
    QCOMPARE(names, QStringList({QStringLiteral("B3F1"), QStringLiteral("a name with blanks")}));
    QVERIFY(yields >= names.size());
}

void TestSubmission::sendsEveryFileUnderItsName()
{
    FtpTestServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    const QStringList names = {QStringLiteral("0CC175B9C0F1B6A831C399E269772661"),
                               QStringLiteral("a name with blanks"), QStringLiteral("empty")};
    putFiles(names.mid(0, 2), 300 * 1024);
    putFiles(names.mid(2), 0);
    QVERIFY(writeFile(quarantine() + QStringLiteral("/.F00D.partial"), "half a copy"));
    const auto before = snapshot(quarantine());

    Recorded recorded;
    const uplift::UploadReport report = uplift::uploadQuarantine(
        quarantine(), settingsFor(server.url(), server.userName(), server.password()),
        recorded.events());

    QVERIFY2(report.allSent(), qPrintable(uplift::resultText(report)));
    QCOMPARE(report.count, 3);
    QCOMPARE(report.sent, 3);
    QCOMPARE(recorded.progress, QList<int>({0, 34, 67, 100}));
    QCOMPARE(recorded.statuses,
             QStringList({QStringLiteral("Submitting 0CC175B9C0F1B6A831C399E269772661..."),
                          QStringLiteral("Submitting a name with blanks..."),
                          QStringLiteral("Submitting empty...")}));
    QCOMPARE(uplift::resultText(report),
             QStringLiteral("Malware submission completed successfully."));
    QCOMPARE(server.storedFiles(), names);
    for (const QString& name : names)
        QCOMPARE(server.stored(name), content(name, name == names[2] ? 0 : 300 * 1024));
    QCOMPARE(snapshot(quarantine()), before);
}

void TestSubmission::oddNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");   // in the status line and the messages
    QTest::addColumn<QString>("refusal"); // empty: sent
    QTest::newRow("carriage return")
        << QStringLiteral("odd\rname") << QStringLiteral("odd\\x0dname") << "line break";
    QTest::newRow("line feed") << QStringLiteral("odd\nname") << QStringLiteral("odd\\x0aname")
                               << "line break";
    QTest::newRow("tab") << QStringLiteral("odd\tname") << QStringLiteral("odd\\x09name")
                         << "control character 0x09";
    QTest::newRow("escape") << QStringLiteral("odd\x1b[2Kname") << QStringLiteral("odd\\x1b[2Kname")
                            << "control character 0x1b";
    // These travel in a command; only the status line shows them escaped.
    QTest::newRow("DEL") << QStringLiteral("odd\x7fname") << QStringLiteral("odd\\x7fname")
                         << QString();
    QTest::newRow("C1 control") << QStringLiteral("odd\u009bname")
                                << QStringLiteral("odd\\xc2\\x9bname") << QString();
    QTest::newRow("backslash") << QStringLiteral("odd\\name") << QStringLiteral("odd\\\\name")
                               << QString();
}

void TestSubmission::oddNames()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QFETCH(QString, refusal);
    FtpTestServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    const QStringList names = {QStringLiteral("a first"), name, QStringLiteral("z last")};
    putFiles(names, 1000);

    Recorded recorded;
    const uplift::UploadReport report = uplift::uploadQuarantine(
        quarantine(), settingsFor(server.url(), server.userName(), server.password()),
        recorded.events());

    QCOMPARE(report.count, 3);
    // The bar moves on for the file left out as for any other.
    QCOMPARE(recorded.progress, QList<int>({0, 34, 67, 100}));
    if (refusal.isEmpty()) {
        QVERIFY2(report.allSent(), qPrintable(uplift::resultText(report)));
        QCOMPARE(recorded.statuses, QStringList({QStringLiteral("Submitting a first..."),
                                                 QStringLiteral("Submitting %1...").arg(shown),
                                                 QStringLiteral("Submitting z last...")}));
        QCOMPARE(server.stored(name), content(name, 1000));
        return;
    }
    // Refused before any command for it, and the files after it still sent.
    QCOMPARE(report.sent, 2);
    QCOMPARE(recorded.statuses, QStringList({QStringLiteral("Submitting a first..."),
                                             QStringLiteral("Submitting z last...")}));
    QCOMPARE(server.storedFiles(),
             QStringList({QStringLiteral("a first"), QStringLiteral("z last")}));
    QCOMPARE(report.failures.size(), 1);
    QCOMPARE(report.failures[0].name, name);
    QVERIFY2(report.failures[0].reason.contains(refusal), qPrintable(report.failures[0].reason));
    const QString message = uplift::resultText(report);
    QVERIFY2(
        message.startsWith(QLatin1String("Malware submission failed: 2 of 3 files were sent.")),
        qPrintable(message));
    QVERIFY2(message.contains(QLatin1Char('\n') + shown + QLatin1String(": ")),
             qPrintable(message));
    QVERIFY(!message.contains(name));
}

void TestSubmission::nothingToSend_data()
{
    QTest::addColumn<bool>("folderExists");
    QTest::addColumn<bool>("onlyHiddenAndFolders");
    QTest::newRow("empty folder") << true << false;
    QTest::newRow("only dot files and folders") << true << true;
    QTest::newRow("no folder") << false << false;
}

void TestSubmission::nothingToSend()
{
    QFETCH(bool, folderExists);
    QFETCH(bool, onlyHiddenAndFolders);
    FtpTestServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    if (!folderExists)
        QVERIFY(QDir(quarantine()).removeRecursively());
    if (onlyHiddenAndFolders) {
        putFiles({QStringLiteral(".hidden")}, 10);
        QVERIFY(QDir(quarantine()).mkdir(QStringLiteral("folder")));
    }

    Recorded recorded;
    const uplift::UploadReport report = uplift::uploadQuarantine(
        quarantine(), settingsFor(server.url(), server.userName(), server.password()),
        recorded.events());
    QVERIFY(report.allSent());
    QCOMPARE(report.count, 0);
    QCOMPARE(recorded.progress, QList<int>({0}));
    QVERIFY(recorded.statuses.isEmpty());
    QCOMPARE(uplift::resultText(report),
             QStringLiteral("Malware submission completed successfully."));
    QVERIFY(server.storedFiles().isEmpty());
}

// A link in the quarantine's place would send whatever folder it names.
void TestSubmission::quarantineLinkRefused()
{
    FtpTestServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir(m_dir->path()).rename(QStringLiteral("quarantine"), QStringLiteral("elsewhere")));
    QVERIFY(QFile::link(elsewhere, quarantine()));
    QVERIFY(writeFile(elsewhere + QStringLiteral("/private.txt"), "not for the server"));

    const uplift::UploadReport report = uplift::uploadQuarantine(
        quarantine(), settingsFor(server.url(), server.userName(), server.password()), {});
    QVERIFY(!report.allSent());
    QCOMPARE(report.sent, 0);
    QCOMPARE(report.failures.size(), 1);
    QVERIFY2(report.failures[0].reason.contains(QLatin1String("symbolic link")),
             qPrintable(report.failures[0].reason));
    QVERIFY(server.storedFiles().isEmpty());
}

void TestSubmission::failures_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("attempts"); // files the server was asked to take
    QTest::addColumn<QString>("reason");
    QTest::newRow("wrong password") << Fault::WrongPassword << 1 << "login refused";
    QTest::newRow("upload refused") << Fault::RefusedUpload << 2 << "upload refused";
    QTest::newRow("data connection cut") << Fault::DataCut << 2 << "";
    QTest::newRow("nothing listens") << Fault::NothingListens << 1 << "connection refused";
    QTest::newRow("never answers") << Fault::NeverAnswers << 1 << "no progress within 0.5 s";
    QTest::newRow("TLS required, server has none")
        << Fault::TlsRequiredButAbsent << 1 << "offers no TLS";
    QTest::newRow("certificate not trusted")
        << Fault::CertificateNotTrusted << 1 << "certificate not trusted";
}

void TestSubmission::failures()
{
    QFETCH(Fault, fault);
    QFETCH(int, attempts);
    QFETCH(QString, reason);

    FtpTestServer::Options options;
    options.mode = fault == Fault::RefusedUpload  ? FtpTestServer::Mode::RefuseUpload
                   : fault == Fault::DataCut      ? FtpTestServer::Mode::CutData
                   : fault == Fault::NeverAnswers ? FtpTestServer::Mode::Silent
                                                  : FtpTestServer::Mode::Normal;
    options.tls = fault == Fault::CertificateNotTrusted;
    FtpTestServer server(options);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));

    const QStringList names = {QStringLiteral("first file"), QStringLiteral("second")};
    putFiles(names, 512 * 1024);
    const auto before = snapshot(quarantine());

    const QByteArray password =
        fault == Fault::WrongPassword ? QByteArray("wrong-secret-9x") : server.password();
    const QString url = fault == Fault::NothingListens
                            ? QStringLiteral("ftp://127.0.0.1:%1/").arg(closedPort())
                            : server.url();
    uplift::UploadSettings settings = settingsFor(url, server.userName(), password);
    if (fault == Fault::NeverAnswers)
        settings.timeoutMs = 500;
    if (fault == Fault::TlsRequiredButAbsent)
        settings.tls = uplift::TlsUse::Require;

    Recorded recorded;
    const uplift::UploadReport report =
        uplift::uploadQuarantine(quarantine(), settings, recorded.events());

    QVERIFY(!report.allSent());
    QCOMPARE(report.count, 2);
    QCOMPARE(report.sent, 0);
    QCOMPARE(recorded.statuses.size(), attempts);
    QCOMPARE(report.failures.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(report.failures[i].name, names[i]);
        QVERIFY(!report.failures[i].reason.isEmpty());
    }
    QVERIFY2(report.failures[0].reason.contains(reason), qPrintable(report.failures[0].reason));
    if (attempts == 1)
        QVERIFY(report.failures[1].reason.startsWith(QLatin1String("not tried")));

    const QString message = uplift::resultText(report);
    QVERIFY2(
        message.startsWith(QLatin1String("Malware submission failed: 0 of 2 files were sent.")),
        qPrintable(message));
    for (const QString& name : names)
        QVERIFY(message.contains(name + QLatin1String(": ")));
    QVERIFY(!message.contains(QString::fromLatin1(password)));
    QVERIFY(!message.contains(QString::fromLatin1(server.password())));
    if (fault != Fault::DataCut)
        QVERIFY(server.storedFiles().isEmpty());
    QCOMPARE(snapshot(quarantine()), before);
}

void TestSubmission::tls_data()
{
    QTest::addColumn<uplift::TlsUse>("use");
    QTest::newRow("tried") << uplift::TlsUse::Try;
    QTest::newRow("required") << uplift::TlsUse::Require;
}

void TestSubmission::tls()
{
    QFETCH(uplift::TlsUse, use);
    FtpTestServer::Options options;
    options.tls = true;
    FtpTestServer server(options);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    putFiles({QStringLiteral("one"), QStringLiteral("two")}, 200 * 1024);

    uplift::UploadSettings settings =
        settingsFor(server.url(), server.userName(), server.password());
    settings.tls = use;
    settings.caFile = server.certificateFile();
    const uplift::UploadReport report = uplift::uploadQuarantine(quarantine(), settings, {});

    // The server refuses anything but TLS for the log-in and the data.
    QVERIFY2(report.allSent(), qPrintable(uplift::resultText(report)));
    QCOMPARE(server.storedFiles(), QStringList({QStringLiteral("one"), QStringLiteral("two")}));
    for (const QString& name : server.storedFiles()) {
        const QByteArray stored = server.stored(name);
        QCOMPARE(stored.size(), 200 * 1024);
        QVERIFY(stored == content(name, 200 * 1024));
    }
}

void TestSubmission::settings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QByteArray>("netrc"); // empty: no file
    QTest::addColumn<int>("netrcMode");
    QTest::addColumn<QString>("problem"); // empty: usable

    const QByteArray complete = "[General]\nFtpServerUrl=ftp://upload.example.org/in/\n"
                                "FtpUserName=sentry\n";
    const QByteArray entry = "machine upload.example.org login sentry password s3cret-pw\n";
    QTest::newRow("complete") << complete << entry << 0600 << QString();
    QTest::newRow("TLS required, short time-out")
        << complete + "FtpRequireTls=true\nFtpTimeoutMs=1500\n"
        << entry << 0600 << QString();
    QTest::newRow("server missing") << QByteArray("[General]\nFtpUserName=sentry\n") << entry
                                    << 0600 << "The setting FtpServerUrl is missing from /";
    QTest::newRow("user missing") << QByteArray("[General]\nFtpServerUrl=upload.example.org\n")
                                  << entry << 0600 << "The setting FtpUserName is missing from /";
    QTest::newRow("no settings at all") << QByteArray() << entry << 0600 << "FtpServerUrl";
    QTest::newRow("account in the address")
        << QByteArray("[General]\nFtpServerUrl=ftp://sentry:s3cret-pw@upload.example.org/\n"
                      "FtpUserName=sentry\n")
        << entry << 0600 << "FtpUserName";
    QTest::newRow("no password stored") << complete << QByteArray() << 0600 << "netrc";
    QTest::newRow("password for another host")
        << complete << QByteArray("machine other.example.org login sentry password s3cret-pw\n")
        << 0600 << "machine upload.example.org login sentry password";
    QTest::newRow("netrc readable by others") << complete << entry << 0644 << "chmod 600";
}

void TestSubmission::settings()
{
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, netrc);
    QFETCH(int, netrcMode);
    QFETCH(QString, problem);

    if (!ini.isEmpty())
        QVERIFY(writeFile(QStringLiteral("settings.ini"), ini));
    const QString netrcPath = m_dir->filePath(QStringLiteral("netrc"));
    if (!netrc.isEmpty()) {
        QVERIFY(writeFile(netrcPath, netrc));
        QCOMPARE(::chmod(QFile::encodeName(netrcPath).constData(), mode_t(netrcMode)), 0);
    }
    platform::PasswordLookupOptions lookup;
    lookup.netrcPath = netrcPath;
    lookup.askKeyring = false;

    QString found;
    const std::optional<uplift::UploadSettings> settings =
        uplift::loadUploadSettings(&found, lookup);
    QVERIFY(!found.contains(QLatin1String("s3cret-pw")));
    if (!problem.isEmpty()) {
        QVERIFY(!settings);
        QVERIFY2(found.contains(problem), qPrintable(found));
        return;
    }
    QVERIFY2(settings, qPrintable(found));
    QCOMPARE(settings->server.baseUrl, QByteArray("ftp://upload.example.org/in/"));
    QCOMPARE(settings->userName, QStringLiteral("sentry"));
    QCOMPARE(settings->password, QByteArray("s3cret-pw"));
    const bool strict = ini.contains("FtpRequireTls");
    QCOMPARE(settings->tls, strict ? uplift::TlsUse::Require : uplift::TlsUse::Try);
    QCOMPARE(settings->timeoutMs, strict ? 1500 : 60000);
}

QTEST_GUILESS_MAIN(TestSubmission)
#include "tst_submission.moc"
