// The feed updater, run as the installed service runs it: repupdate with a
// feeds.conf, against a web server on 127.0.0.1 that answers conditional
// requests and records the headers it was sent.

#include "formats/bucket.h"
#include "formats/generation.h"
#include "platform/suitelock.h"
#include "reputation/feeds/feedconfig.h"
#include "testsupport/testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <httplib.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using Files = QMap<QString, QByteArray>;

namespace {

// Three digests of 32 hexadecimal digits used as feed entries. The tests expect the first digit to
// name the bucket folder and the next four the bucket file: Eicar lands in blacklist/4/4D88, Demo
// in blacklist/0/1234 and Other in blacklist/F/EDCB, so each sits in its own bucket.
const QByteArray Eicar = QByteArrayLiteral("44D88612FEA8A8F36DE82E1278ABB02F");
const QByteArray Demo = QByteArrayLiteral("0123456789ABCDEF0123456789ABCDEF");
const QByteArray Other = QByteArrayLiteral("FEDCBA9876543210FEDCBA9876543210");

// A file that cannot be opened reads as the text "<missing>". lookup compares against that text,
// and comparisons of whole files then fail with a readable value instead of an empty one.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Lower-case hex text of 64 characters. Rows that expect a mismatch print it as the computed
// digest, and the published-checksum row upper-cases it to show that case does not matter.
QByteArray sha256(const QByteArray& body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

// The malware name a scanner reading the tree through file:// gets for
// `digest`: its blacklist bucket, searched for the digest's tail as the
// scanner does. Empty when not listed.
QByteArray lookup(const QString& tree, const QByteArray& digest)
{
    // The bucket file's path is the tree's blacklist folder plus digestBucket(digest). For Demo
    // that is <tree>/blacklist/0/1234.
    const QByteArray body = readFile(tree + QStringLiteral("/blacklist/") +
                                     QString::fromLatin1(formats::digestBucket(digest)));
    // A bucket file that is absent means no digest in that bucket is listed, so the result is
    // empty, the same as an unlisted digest.
    if (body == "<missing>")
        return {};
    // The bucket body has its tails upper-cased before malwareName searches it for the digest's
    // tail. trimmed() drops the line end, so a result compares equal to a bare name such as
    // "Demo.Old".
    return formats::malwareName(formats::withUpperCaseTails(body), formats::digestTail(digest))
        .trimmed();
}

// Empty when parseGeneration rejects the text, including the "<missing>" text of a tree that has
// no generation file. The tests check this with QVERIFY before using the result.
std::optional<formats::TreeGeneration> generationOf(const QString& tree)
{
    return formats::parseGeneration(readFile(tree + QStringLiteral("/generation")));
}

// A feed host: "/feed.txt" answers the current body with an ETag and a
// Last-Modified, and 304 to a request whose If-None-Match names the
// current ETag; "/feed.sha256" the checksum text set; "/moved" redirects
// to the feed, "/to-file" to a file:// address. Every request's
// validators are recorded.
class FeedHost
{
public:
    // Binds to a free loopback port first, then listens on its own thread. It polls every
    // millisecond until the server reports it is running, so a test never starts the updater
    // against a host that is not yet serving.
    FeedHost()
    {
        m_server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        });
        // bind_to_any_port returns the port the system chose; url() builds every address from it.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() must come before join(): listen_after_bind returns only once the server is stopped,
    // so joining first would block forever.
    ~FeedHost()
    {
        m_server.stop();
        m_thread.join();
    }

    QByteArray url(const char* path) const
    {
        return "http://127.0.0.1:" + QByteArray::number(m_port) + path;
    }

    // Each call bumps the version, so the ETag changes even when the same body is set again. After
    // the first setFeed the tag is "v1", quotes included.
    void setFeed(const QByteArray& body)
    {
        const std::lock_guard lock(m_mutex);
        m_body = body;
        ++m_version;
    }
    void setChecksum(const QByteArray& text)
    {
        const std::lock_guard lock(m_mutex);
        m_checksum = text;
    }

    // The validators one request carried. A header the request lacked is recorded as empty, which
    // is how the first run is shown to send no If-None-Match.
    struct Asked
    {
        QByteArray path;
        QByteArray ifNoneMatch;
        QByteArray ifModifiedSince;
    };
    // Returned by value under the lock, because the server thread appends to the list while the
    // test reads it.
    QList<Asked> asked() const
    {
        const std::lock_guard lock(m_mutex);
        return m_asked;
    }
    void clearAsked()
    {
        const std::lock_guard lock(m_mutex);
        m_asked.clear();
    }
    // Built the same way as the tag that answer() sends for /feed.txt; the two must stay in step,
    // or the conditionalUpdates comparison fails.
    QByteArray etag() const
    {
        const std::lock_guard lock(m_mutex);
        return "\"v" + QByteArray::number(m_version) + '"';
    }

private:
    // Holds the mutex for the whole answer, so the recorded requests, body and version form one
    // consistent view. Only the stalled path lets go of it.
    void answer(const httplib::Request& request, httplib::Response& response)
    {
        std::unique_lock lock(m_mutex);
        const auto header = [&request](const char* name) {
            return QByteArray::fromStdString(request.get_header_value(name));
        };
        // Recorded before the path is dispatched, so redirects and 404s count too. A fetch through
        // /moved therefore leaves two entries.
        m_asked.append({QByteArray::fromStdString(request.path), header("If-None-Match"),
                        header("If-Modified-Since")});
        if (request.path == "/moved") {
            response.set_redirect("/feed.txt");
        } else if (request.path == "/to-file") {
            // The updater must refuse to follow an HTTP redirect to a file address; the test
            // expects "unsupported kind of address".
            response.set_redirect("file:///etc/passwd");
        } else if (request.path == "/stalled") {
            // A host that takes the request and then sends nothing for
            // longer than the updater's stall limit in the test (1 s).
            lock.unlock();
            // The lock is released during the sleep so the test thread and other requests are not
            // blocked. Three seconds is well past the 1-second stall limit that refusedDownloads
            // configures.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            lock.lock();
            response.set_content(m_body.toStdString(), "text/plain");
        } else if (request.path == "/feed.sha256") {
            response.set_content(m_checksum.toStdString(), "text/plain");
        } else if (request.path == "/feed.txt") {
            // The tag depends only on the version, e.g. "\"v2\"" after two setFeed calls.
            const QByteArray etag = "\"v" + QByteArray::number(m_version) + '"';
            response.set_header("ETag", etag.toStdString());
            // A fixed Last-Modified, which the next run must echo back as If-Modified-Since.
            response.set_header("Last-Modified", "Tue, 15 Dec 2026 01:00:00 GMT");
            // The comparison is byte for byte. Only the exact current tag gets 304 with no body;
            // anything else gets the full feed.
            if (header("If-None-Match") == etag)
                response.status = 304;
            else
                response.set_content(m_body.toStdString(), "text/plain");
        } else {
            // Any unknown path, such as /gone.txt or /nothing.sha256, gets 404, which the updater
            // reports as "the server answered 404".
            response.status = 404;
            response.set_content("<!DOCTYPE html><p>not here</p>", "text/html");
        }
    }

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    QByteArray m_body;
    int m_version = 0;
    QByteArray m_checksum;
    QList<Asked> m_asked;
};

// A port nothing listens on: taken, then given back.
int closedPort()
{
    // The system picks a free port, and the listening socket closes when the server goes out of
    // scope at return, so a connection to that port is refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// status stays -1 when the process does not finish within two minutes or does not exit normally.
// In the timeout case output and errors stay empty.
struct Run
{
    int status = -1;
    QString output;
    QString errors;
};

// A tree, its state folder and a feeds.conf in a temporary folder.
class Fixture
{
public:
    // Only paths are set here; nothing below the temporary folder is created. The updater makes
    // var/tree and var/feeds itself, and configErrorIsUsage relies on the state folder not
    // existing after a rejected configuration.
    Fixture()
        : tree(m_dir.path() + QStringLiteral("/var/tree")),
          state(m_dir.path() + QStringLiteral("/var/feeds")),
          config(m_dir.path() + QStringLiteral("/feeds.conf"))
    {}

    bool valid() const { return m_dir.isValid(); }
    QString path(const char* name) const { return m_dir.path() + u'/' + QLatin1String(name); }

    // feeds.conf with the fixture's Tree and State, then `feeds`.
    bool configure(const QByteArray& feeds, int stallSeconds = 5) const
    {
        return testsupport::writeFile(
            config, "# written by the test\nTree = " + QFile::encodeName(tree) +
                        "\nState = " + QFile::encodeName(state) +
                        "\nConnectTimeout = 5\nStallTimeout = " + QByteArray::number(stallSeconds) +
                        "\n\n" + feeds);
    }

    Run run(QStringList arguments = {}) const
    {
        arguments.prepend(config);
        arguments.prepend(QStringLiteral("--config"));
        QProcess process;
        // The updater binary comes from the OVREL_SUITE_DIR environment variable.
        process.start(qEnvironmentVariable("OVREL_SUITE_DIR") + QStringLiteral("/repupdate"),
                      arguments);
        Run run;
        if (!process.waitForFinished(120000))
            return run;
        // A crash gives -1, not an exit code, so a crash can never be mistaken for success (0), a
        // failed feed (1) or a usage error (2).
        run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output = QString::fromLocal8Bit(process.readAllStandardOutput());
        run.errors = QString::fromLocal8Bit(process.readAllStandardError());
        return run;
    }

private:
    // Made first: the paths below are in it.
    QTemporaryDir m_dir;

public:
    QString tree;
    QString state;
    QString config;
};

// The section is always named web, so the updater's state files are web.feed, web.state and
// web.applied. extra must end in a line break when given.
QByteArray webFeed(const QByteArray& url, const QByteArray& extra = {})
{
    return "[web]\nurl = " + url + "\nkind = known-bad\n" + extra;
}

} // namespace

class TestFeeds : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void conditionalUpdates();
    void refusedDownloads_data();
    void refusedDownloads();
    void offlineFileFeed();
    void feedRemovedFromConfig();
    void unreadableCopyKeepsTheTree();
    void configErrors_data();
    void configErrors();
    void configErrorIsUsage();
    void shippedExample();
    void installedReadsItsSystemFile();
    void runsKeptApart();
};

// Four runs against one host: a first download, a 304 that leaves the tree untouched, a changed
// feed that bumps the generation, and a forced rebuild.
void TestFeeds::conditionalUpdates()
{
    Fixture fixture;
    QVERIFY(fixture.valid());
    FeedHost host;
    const QByteArray firstBody = Eicar + " Eicar-Test-Signature\n" + Demo + " Demo.Old\n";
    host.setFeed(firstBody);
    // Configured through /moved, so every fetch first follows a redirect to /feed.txt.
    QVERIFY(fixture.configure(webFeed(host.url("/moved"))));

    // However strict the service's umask, every user's scanner reads the tree.
    const mode_t umaskBefore = ::umask(077);
    // With umask 077, files would otherwise be created 0600. The mode checks below show the
    // updater sets 0644 and 0755 itself, and the previous umask is restored at once so the test's
    // own files are unaffected.
    const Run first = fixture.run();
    ::umask(umaskBefore);
    QCOMPARE(first.status, 0);
    QVERIFY2(first.output.contains(
                 QStringLiteral("feed web: updated, %1 bytes\n").arg(firstBody.size())),
             qPrintable(first.output));
    QVERIFY2(first.output.contains(QStringLiteral("tree %1: built, generation ").arg(fixture.tree)),
             qPrintable(first.output));
    QCOMPARE(lookup(fixture.tree, Eicar), QByteArray("Eicar-Test-Signature"));
    QCOMPARE(lookup(fixture.tree, Demo), QByteArray("Demo.Old"));
    struct stat info
    {
    };
    // Eicar's bucket file and its folder, blacklist/4/4D88 and blacklist/4.
    QCOMPARE(::stat(QFile::encodeName(fixture.tree + QStringLiteral("/blacklist/4/4D88")), &info),
             0);
    QCOMPARE(info.st_mode & 07777, mode_t(0644));
    QCOMPARE(::stat(QFile::encodeName(fixture.tree + QStringLiteral("/blacklist/4")), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0755));
    // Nothing is kept before the first run, so its first request has no If-None-Match.
    QCOMPARE(host.asked().constFirst().ifNoneMatch, QByteArray());
    const auto built = generationOf(fixture.tree);
    QVERIFY(built);

    // Nothing changed: the request carries the kept copy's validators, the
    // answer is 304 and the tree is not touched.
    host.clearAsked();
    // A snapshot of every file below the tree, compared after the 304 run to show nothing was
    // rewritten.
    const Files before = testsupport::filesBelow(fixture.tree);
    const Run second = fixture.run();
    QCOMPARE(second.status, 0);
    QVERIFY2(second.output.contains(QStringLiteral("feed web: unchanged\n")),
             qPrintable(second.output));
    QVERIFY2(second.output.contains(QStringLiteral("tree %1: unchanged").arg(fixture.tree)),
             qPrintable(second.output));
    const QList<FeedHost::Asked> asked = host.asked();
    QCOMPARE(asked.size(), 2); // the redirect, then the feed
    QCOMPARE(asked.last().path, QByteArray("/feed.txt"));
    // setFeed has been called once, so the tag echoed back is "v1", quotes included.
    QCOMPARE(asked.last().ifNoneMatch, host.etag());
    QCOMPARE(asked.last().ifModifiedSince, QByteArray("Tue, 15 Dec 2026 01:00:00 GMT"));
    QCOMPARE(testsupport::filesBelow(fixture.tree), before);

    // The feed changes: one digest goes, one comes, one is renamed. The
    // tree gets the next generation and holds exactly the new feed.
    const QByteArray thirdBody = Eicar + " Eicar-Test-Signature\n" + Other + " Demo.New\n";
    host.setFeed(thirdBody);
    const Run third = fixture.run();
    QCOMPARE(third.status, 0);
    QVERIFY2(third.output.contains(
                 QStringLiteral("feed web: updated, %1 bytes\n").arg(thirdBody.size())),
             qPrintable(third.output));
    const auto updated = generationOf(fixture.tree);
    QVERIFY(updated);
    // The generation keeps its line and its number goes up by exactly one.
    QCOMPARE(updated->line, built->line);
    QCOMPARE(updated->number, built->number + 1);
    QVERIFY2(third.output.contains(QStringLiteral("tree %1: updated to generation %2 %3")
                                       .arg(fixture.tree, QString::fromLatin1(updated->line))
                                       .arg(updated->number)),
             qPrintable(third.output));
    QCOMPARE(lookup(fixture.tree, Eicar), QByteArray("Eicar-Test-Signature"));
    QCOMPARE(lookup(fixture.tree, Other), QByteArray("Demo.New"));
    QCOMPARE(lookup(fixture.tree, Demo), QByteArray());
    // The change list names what a scanner's cache must drop.
    const QByteArray changes = readFile(fixture.tree + QStringLiteral("/") +
                                        QString::fromLatin1(formats::changeListPath(*updated)));
    // Demo was dropped and Other added, so their buckets 0/1234 and F/EDCB must both be listed.
    QVERIFY2(changes.contains("blacklist/0/1234\n") && changes.contains("blacklist/F/EDCB\n"),
             changes.constData());

    // --force updates from the copies kept without a change.
    const Run forced = fixture.run({QStringLiteral("--force")});
    QCOMPARE(forced.status, 0);
    QCOMPARE(generationOf(fixture.tree)->number, updated->number + 1);
    QCOMPARE(lookup(fixture.tree, Other), QByteArray("Demo.New"));
}

void TestFeeds::refusedDownloads_data()
{
    // %CLOSED% in a section stands for closedPort().
    QTest::addColumn<QByteArray>("section"); // %URL% stands for the host's address
    QTest::addColumn<QByteArray>("checksum");
    QTest::addColumn<QString>("reason"); // empty: the new copy is taken

    // The body the host serves after the first run; checksums in the rows are computed from it.
    const QByteArray next = Other + " Demo.Next\n";
    QTest::newRow("fixed checksum matches")
        << webFeed("%URL%/feed.txt", "sha256 = " + sha256(next) + '\n') << QByteArray()
        << QString();
    // The published text gives the digest in upper case followed by "  feed.txt", and the updater
    // is expected to accept it.
    QTest::newRow("published checksum matches")
        << webFeed("%URL%/feed.txt", "sha256-url = %URL%/feed.sha256\n")
        << QByteArray(sha256(next).toUpper() + "  feed.txt\n") << QString();
    // 64 'a' characters form a well-formed checksum that cannot match, so the reason shows the
    // computed digest first and the published one second.
    QTest::newRow("fixed checksum differs")
        << webFeed("%URL%/feed.txt", "sha256 = " + QByteArray(64, 'a') + '\n') << QByteArray()
        << QStringLiteral("its SHA-256 is %1, not the published %2")
               .arg(QString::fromLatin1(sha256(next)), QString(64, u'a'));
    QTest::newRow("published checksum differs")
        << webFeed("%URL%/feed.txt", "sha256-url = %URL%/feed.sha256\n")
        << QByteArray(QByteArray(64, 'b') + "  feed.txt\n")
        << QStringLiteral("its SHA-256 is %1, not the published %2")
               .arg(QString::fromLatin1(sha256(next)), QString(64, u'b'));
    QTest::newRow("published checksum missing")
        << webFeed("%URL%/feed.txt", "sha256-url = %URL%/nothing.sha256\n") << QByteArray()
        << QStringLiteral("the published checksum: the server answered 404");
    // The served body is 32 digits + " Demo.Next\n" = 43 bytes, three over the bound of 40.
    QTest::newRow("body over max-bytes")
        << webFeed("%URL%/feed.txt", "max-bytes = 40\n") << QByteArray()
        << QStringLiteral("the body is larger than its bound of 40 bytes");
    QTest::newRow("server down") << webFeed("http://127.0.0.1:%CLOSED%/feed.txt") << QByteArray()
                                 << QStringLiteral("connection refused");
    QTest::newRow("not found") << webFeed("%URL%/gone.txt") << QByteArray()
                               << QStringLiteral("the server answered 404");
    // Works together with the 1-second stall limit set in refusedDownloads and the host's 3-second
    // sleep.
    QTest::newRow("server stalls")
        << webFeed("%URL%/stalled") << QByteArray() << QStringLiteral("time limit reached");
    QTest::newRow("redirect to a local file") << webFeed("%URL%/to-file") << QByteArray()
                                              << QStringLiteral("unsupported kind of address");
}

// Builds a tree from a first feed, then reconfigures the section for the row and runs again. It
// checks that the new copy is either taken or refused with the row's reason.
void TestFeeds::refusedDownloads()
{
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, checksum);
    QFETCH(QString, reason);

    Fixture fixture;
    QVERIFY(fixture.valid());
    FeedHost host;
    const QByteArray first = Eicar + " Eicar-Test-Signature\n";
    host.setFeed(first);
    QVERIFY(fixture.configure(webFeed(host.url("/feed.txt"))));
    // The first run leaves web.feed holding `first`, which is the copy kept from before.
    QCOMPARE(fixture.run().status, 0);
    const auto built = generationOf(fixture.tree);
    QVERIFY(built);
    const Files before = testsupport::filesBelow(fixture.tree);

    host.setFeed(Other + " Demo.Next\n");
    host.setChecksum(checksum);
    // url("") has no trailing slash, so "%URL%/feed.txt" becomes a complete address.
    section.replace("%URL%", host.url(""));
    section.replace("%CLOSED%", QByteArray::number(closedPort()));
    // A stall limit of 1 second, so the stalled row fails within the test's time.
    QVERIFY(fixture.configure(section, 1));
    const Run run = fixture.run();
    const QString copy = fixture.state + QStringLiteral("/web.feed");
    if (reason.isEmpty()) {
        QCOMPARE(run.status, 0);
        // The new body lists only Other, so once it is taken Eicar must be gone from the tree.
        QCOMPARE(lookup(fixture.tree, Other), QByteArray("Demo.Next"));
        QCOMPARE(lookup(fixture.tree, Eicar), QByteArray());
        return;
    }
    // The copy from before stays and so does the tree; the run says why.
    QCOMPARE(run.status, 1);
    QVERIFY2(run.output.contains(QStringLiteral("feed web: failed: %1; the copy kept from "
                                                "before is used\n")
                                     .arg(reason)),
             qPrintable(run.output));
    QVERIFY2(run.output.contains(QStringLiteral("tree %1: unchanged").arg(fixture.tree)),
             qPrintable(run.output));
    QCOMPARE(readFile(copy), first);
    QCOMPARE(testsupport::filesBelow(fixture.tree), before);
    // Nothing half-downloaded is left in the state folder.
    QCOMPARE(QDir(fixture.state).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{QStringLiteral("update.lock"), QStringLiteral("web.applied"),
                          QStringLiteral("web.feed"), QStringLiteral("web.state")}));
}

void TestFeeds::offlineFileFeed()
{
    Fixture fixture;
    QVERIFY(fixture.valid());
    FeedHost host;
    host.setFeed(Other + " Demo.Web\n");
    const QString starter = fixture.path("starter.csv");
    // A CSV feed whose Demo row has "n/a" as its signature. The test expects that row to take the
    // section's name, Starter.Listed, while the Eicar row keeps its own.
    QVERIFY(testsupport::writeFile(starter, "md5_hash,signature\n" + Eicar +
                                                ",Eicar-Test-Signature\n" + Demo + ",n/a\n"));
    const QString good = fixture.path("good.md5");
    // A known-good MD5 line. Its digest is expected under whitelist/B/1946, with the remaining 27
    // digits as an upper-cased tail.
    QVERIFY(testsupport::writeFile(good, "b1946ac92492d2347c6235b4d2611184  hello\n"));
    QVERIFY(fixture.configure("[starter]\nurl = " + QUrl::fromLocalFile(starter).toEncoded() +
                              "\nkind = known-bad\nformat = csv\nname = Starter.Listed\n"
                              "[good]\nurl = " +
                              QUrl::fromLocalFile(good).toEncoded() + "\nkind = known-good\n" +
                              webFeed(host.url("/feed.txt"))));

    // --offline reads the file feeds and never contacts the web host, which is why the host's
    // request list stays empty.
    const Run run = fixture.run({QStringLiteral("--offline")});
    QCOMPARE(run.status, 0);
    QVERIFY2(run.output.startsWith(QStringLiteral("feed starter: updated, ")),
             qPrintable(run.output));
    QVERIFY2(run.output.contains(QStringLiteral("feed web: not fetched (offline); no copy is "
                                                "kept\n")),
             qPrintable(run.output));
    QVERIFY(host.asked().isEmpty());
    QCOMPARE(lookup(fixture.tree, Eicar), QByteArray("Eicar-Test-Signature"));
    QCOMPARE(lookup(fixture.tree, Demo), QByteArray("Starter.Listed"));
    QCOMPARE(readFile(fixture.tree + QStringLiteral("/whitelist/B/1946")),
             QByteArray("AC92492D2347C6235B4D2611184\n"));

    // Online, the web feed joins the tree made offline.
    const Run online = fixture.run();
    QCOMPARE(online.status, 0);
    QVERIFY2(online.output.contains(QStringLiteral("feed starter: unchanged\n")),
             qPrintable(online.output));
    QCOMPARE(lookup(fixture.tree, Other), QByteArray("Demo.Web"));
    QCOMPARE(lookup(fixture.tree, Eicar), QByteArray("Eicar-Test-Signature"));
}

void TestFeeds::feedRemovedFromConfig()
{
    Fixture fixture;
    QVERIFY(fixture.valid());
    const QString one = fixture.path("one.txt");
    const QString two = fixture.path("two.txt");
    QVERIFY(testsupport::writeFile(one, Eicar + " Eicar-Test-Signature\n" + Demo + " Demo.One\n"));
    QVERIFY(testsupport::writeFile(two, Demo + " Demo.Two\n"));
    const QByteArray oneSection =
        "[one]\nurl = " + QUrl::fromLocalFile(one).toEncoded() + "\nkind = known-bad\n";
    const QByteArray twoSection =
        "[two]\nurl = " + QUrl::fromLocalFile(two).toEncoded() + "\nkind = known-bad\n";
    QVERIFY(fixture.configure(oneSection + twoSection));
    QCOMPARE(fixture.run().status, 0);
    QCOMPARE(lookup(fixture.tree, Demo), QByteArray("Demo.One"));

    // A feed disabled takes out what only it listed; what another feed
    // lists too stays, under that feed's name.
    QVERIFY(fixture.configure(oneSection + "enabled = no\n" + twoSection));
    const Run run = fixture.run();
    QCOMPARE(run.status, 0);
    QVERIFY2(run.output.contains(QStringLiteral("feed one: disabled\n")), qPrintable(run.output));
    QCOMPARE(lookup(fixture.tree, Eicar), QByteArray());
    QCOMPARE(lookup(fixture.tree, Demo), QByteArray("Demo.Two"));
}

void TestFeeds::unreadableCopyKeepsTheTree()
{
    Fixture fixture;
    QVERIFY(fixture.valid());
    const QString list = fixture.path("list.txt");
    QVERIFY(testsupport::writeFile(list, Eicar + " Eicar-Test-Signature\n"));
    QVERIFY(fixture.configure("[list]\nurl = " + QUrl::fromLocalFile(list).toEncoded() +
                              "\nkind = known-bad\n"));
    QCOMPARE(fixture.run().status, 0);

    // A new copy that yields no digest is kept but not used: the tree keeps
    // the digests of the copy before it.
    QVERIFY(testsupport::writeFile(list, "nonsense\nmore nonsense\n"));
    const Run run = fixture.run();
    QCOMPARE(run.status, 1);
    QVERIFY2(run.output.contains(QStringLiteral("feed list: updated, 23 bytes; not used in the "
                                                "tree: cannot use ")),
             qPrintable(run.output));
    QCOMPARE(lookup(fixture.tree, Eicar), QByteArray("Eicar-Test-Signature"));
    // Grouped, as the journal wants it.
    QVERIFY2(run.errors.contains(QStringLiteral("repupdate: warning: no digest of 32 hexadecimal "
                                                "digits: 2 warnings; the first: ")),
             qPrintable(run.errors));
}

void TestFeeds::configErrors_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");

    const QByteArray top = "Tree = /srv/tree\nState = /srv/feeds\n";
    const QByteArray feed = "[f]\nurl = https://example.org/list.txt\nkind = known-bad\n";
    QTest::newRow("not a key and value") << top + "Tree /srv\n" << QStringLiteral("3: expected");
    QTest::newRow("unknown key in a feed") << top + feed + "urls = x\n"
                                           << QStringLiteral("6: unknown key \"urls\"");
    QTest::newRow("unknown key before the feeds")
        << "Cache = /x\n" + top << QStringLiteral("1: unknown key \"cache\" before");
    QTest::newRow("relative tree") << QByteArray("Tree = tree\n") << QStringLiteral("1: tree must");
    QTest::newRow("wrong kind") << top + "[f]\nurl = https://e.org/l\nkind = bad\n"
                                << QStringLiteral("5: kind must be");
    QTest::newRow("wrong scheme") << top + "[f]\nurl = ftp://e.org/l\nkind = known-bad\n"
                                  << QStringLiteral("4: url must be");
    QTest::newRow("relative file address") << top + "[f]\nurl = file:list.txt\nkind = known-bad\n"
                                           << QStringLiteral("4: url must be");
    QTest::newRow("blank inside the address")
        << top + "[f]\nurl = https://e.org/a b\nkind = known-bad\n"
        << QStringLiteral("4: url must be");
    QTest::newRow("wrong format") << top + feed + "format = xml\n"
                                  << QStringLiteral("6: format must be");
    QTest::newRow("short checksum") << top + feed + "sha256 = abc\n"
                                    << QStringLiteral("6: sha256 must be");
    QTest::newRow("both checksums")
        << top + feed + "sha256 = " + QByteArray(64, 'a') + "\nsha256-url = https://e.org/s\n"
        << QStringLiteral("3: the feed [f] gives both");
    QTest::newRow("zero max-bytes") << top + feed + "max-bytes = 0\n"
                                    << QStringLiteral("6: max-bytes must be");
    QTest::newRow("enabled maybe") << top + feed + "enabled = maybe\n"
                                   << QStringLiteral("6: enabled must be");
    QTest::newRow("key given twice") << top + feed + "kind = known-good\n"
                                     << QStringLiteral("6: kind is given twice");
    QTest::newRow("feed named twice") << top + feed + feed
                                      << QStringLiteral("6: the feed [f] is "
                                                        "named twice");
    QTest::newRow("feed without a url") << top + "[f]\nkind = known-bad\n[g]\n"
                                        << QStringLiteral("3: the feed [f] has no url");
    QTest::newRow("name on a known-good feed")
        << top + "[f]\nurl = https://e.org/l\nkind = known-good\nname = X\n"
        << QStringLiteral("3: the feed [f] is known-good");
    QTest::newRow("feed name that is a path") << top + "[../etc]\n"
                                              << QStringLiteral("3: a feed's name is");
    // This error has no line number, so the expected text already starts with the file name.
    QTest::newRow("no state") << QByteArray("Tree = /srv/tree\n")
                              << QStringLiteral("feeds.conf: Tree and State must both be given");
}

void TestFeeds::configErrors()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QString problem;
    QVERIFY(!reputation::parseUpdaterConfig(text, QStringLiteral("feeds.conf"), &problem));
    // "feeds.conf:" is prefixed unless the expected text already starts with it, e.g. "3:
    // expected" becomes "feeds.conf:3: expected". Only a prefix is compared.
    QVERIFY2(problem.startsWith(error.startsWith(QStringLiteral("feeds.conf"))
                                    ? error
                                    : QStringLiteral("feeds.conf:") + error),
             qPrintable(problem));
}

void TestFeeds::configErrorIsUsage()
{
    Fixture fixture;
    QVERIFY(fixture.valid());
    QVERIFY(fixture.configure("[web]\nurl = https://example.org/list.txt\nkind = known-bad\n"
                              "max-bytes = lots\n"));
    const Run run = fixture.run();
    // Exit status 2 means the configuration was refused before anything ran, so the state folder
    // is never made.
    QCOMPARE(run.status, 2);
    QVERIFY2(run.errors.contains(fixture.config + QStringLiteral(":10: max-bytes must be")),
             qPrintable(run.errors));
    QVERIFY(!QFileInfo::exists(fixture.state));

    // A configuration others may change says where the updater writes.
    QVERIFY(fixture.configure("[web]\nurl = https://example.org/list.txt\nkind = known-bad\n"));
    // Adding write permission for others must be enough for the updater to refuse a configuration
    // that is otherwise valid.
    QVERIFY(QFile::setPermissions(fixture.config,
                                  QFile::permissions(fixture.config) | QFileDevice::WriteOther));
    const Run open = fixture.run();
    QCOMPARE(open.status, 2);
    QVERIFY2(open.errors.contains(QStringLiteral("may be changed by others")),
             qPrintable(open.errors));
}

void TestFeeds::runsKeptApart()
{
    Fixture fixture;
    QVERIFY(fixture.valid());
    const QString list = fixture.path("list.txt");
    QVERIFY(testsupport::writeFile(list, Eicar + " Eicar-Test-Signature\n"));
    QVERIFY(fixture.configure("[list]\nurl = " + QUrl::fromLocalFile(list).toEncoded() +
                              "\nkind = known-bad\n"));
    QVERIFY(QDir().mkpath(fixture.state));
    platform::FileLockFailure failure{};
    // The test takes the lock file the updater uses, so the updater run below finds it held.
    platform::Descriptor held = platform::takeFileLock(
        QFile::encodeName(fixture.state + QStringLiteral("/update.lock")), &failure);
    QVERIFY(held.valid());
    const Run run = fixture.run();
    QCOMPARE(run.status, 1);
    QVERIFY2(run.errors.contains(QStringLiteral("another update is running")),
             qPrintable(run.errors));
    // A run that finds the lock held stops before building, so the tree is never created.
    QVERIFY(!QFileInfo::exists(fixture.tree));
    // Releasing the descriptor frees the lock for the next run.
    held.reset();

    // What a run that was killed left in the state folder goes with the next.
    const QString leftover = fixture.state + QStringLiteral("/.list.download-1A2B3C");
    QVERIFY(testsupport::writeFile(leftover, "half a feed"));
    const Run next = fixture.run();
    QCOMPARE(next.status, 0);
    QVERIFY2(
        next.errors.contains(
            QStringLiteral("removed %1, left by an earlier run that was stopped").arg(leftover)),
        qPrintable(next.errors));
    QVERIFY(!QFileInfo::exists(leftover));
    QCOMPARE(lookup(fixture.tree, Eicar), QByteArray("Eicar-Test-Signature"));
}

void TestFeeds::shippedExample()
{
    // The file the package installs as /etc/ovrel-sentry/feeds.conf.
    QString error;
    // Reads the feeds.conf kept in the source tree, located through OVREL_SOURCE_DIR.
    const auto config =
        reputation::parseUpdaterConfig(readFile(qEnvironmentVariable("OVREL_SOURCE_DIR") +
                                                QStringLiteral("/reputation/feeds/feeds.conf")),
                                       QStringLiteral("feeds.conf"), &error);
    QVERIFY2(config, qPrintable(error));
    QCOMPARE(config->tree, QStringLiteral("/var/lib/ovrel-sentry/tree"));
    QCOMPARE(config->state, QStringLiteral("/var/lib/ovrel-sentry/feeds"));
    // Exactly two feeds: an enabled file feed first and a disabled one second.
    QCOMPARE(config->feeds.size(), 2);
    QVERIFY(config->feeds.at(0).isFile() && config->feeds.at(0).enabled);
    QVERIFY(!config->feeds.at(1).enabled);
}

void TestFeeds::installedReadsItsSystemFile()
{
    // An installed tree under a DESTDIR: <dir>/usr/lib/ovrel-sentry/repupdate
    // reads <dir>/etc/ovrel-sentry/feeds.conf.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The binary is copied into a folder layout under the temporary folder; the program is
    // expected to find the configuration under the same root.
    const QString program = dir.path() + QStringLiteral("/usr/lib/ovrel-sentry/repupdate");
    QVERIFY(QDir().mkpath(QFileInfo(program).path()));
    QVERIFY(QFile::copy(qEnvironmentVariable("OVREL_SUITE_DIR") + QStringLiteral("/repupdate"),
                        program));
    QVERIFY(testsupport::writeFile(
        dir.path() + QStringLiteral("/usr/share/ovrel-sentry/EXTSARC.DAT"), "x\n"));
    const QString list = dir.path() + QStringLiteral("/usr/share/ovrel-sentry/starter.txt");
    QVERIFY(testsupport::writeFile(list, Eicar + " Eicar-Test-Signature\n"));
    // An installer may have made the tree's folder already: an empty one
    // takes the first tree.
    const QString tree = dir.path() + QStringLiteral("/var/lib/ovrel-sentry/tree");
    QVERIFY(QDir().mkpath(tree));
    QVERIFY(testsupport::writeFile(
        dir.path() + QStringLiteral("/etc/ovrel-sentry/feeds.conf"),
        "Tree = " + QFile::encodeName(tree) + "\nState = " + QFile::encodeName(dir.path()) +
            "/var/lib/ovrel-sentry/feeds\n" +
            "[starter]\nurl = " + QUrl::fromLocalFile(list).toEncoded() + "\nkind = known-bad\n"));

    QProcess process;
    process.start(program, {QStringLiteral("--offline")});
    QVERIFY(process.waitForFinished(60000));
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    QCOMPARE(lookup(tree, Eicar), QByteArray("Eicar-Test-Signature"));

    // Runs with nothing changed, the tree made again or not, leave nothing
    // behind for the next to clear.
    for (const char* force : {"--force", "--offline"}) {
        process.start(program, {QStringLiteral("--offline"), QLatin1String(force)});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        const QByteArray said = process.readAllStandardError();
        QVERIFY2(!said.contains("left by an earlier run"), said.constData());
    }
    // No *.tmp-link files may remain in the state folder after these runs.
    QCOMPARE(QDir(dir.path() + QStringLiteral("/var/lib/ovrel-sentry/feeds"))
                 .entryList({QStringLiteral("*.tmp-link")}, QDir::Files | QDir::Hidden),
             QStringList());

    // Started from the build folder, it names the option it needs.
    process.start(qEnvironmentVariable("OVREL_SUITE_DIR") + QStringLiteral("/repupdate"), {});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardError().contains("give --config FILE"));
}

QTEST_GUILESS_MAIN(TestFeeds)
#include "tst_feeds.moc"
