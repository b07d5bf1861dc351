// Updating a reputation tree in place: only the buckets that change are
// rewritten, each whole, and every build and update leaves a generation and
// a change list a client can go by.

#include "formats/generation.h"
#include "reputation/lists/digestlists.h"
#include "reputation/tree/treebuilder.h"
#include "testsupport/testfiles.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>

using Files = QMap<QString, QByteArray>;

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString program(const char* name)
{
    return qEnvironmentVariable("OVREL_SUITE_DIR") + u'/' + QString::fromLatin1(name);
}

struct Lists
{
    QByteArray good;
    QByteArray bad;
    QByteArray removeGood;
    QByteArray removeBad;
};

// Reads `lists` into `into` as the command line would.
void addLists(reputation::ReputationLists& into, const Lists& lists)
{
    const auto add = [&into](const QByteArray& text, reputation::ListRole role,
                             const QString& source) {
        if (text.isNull())
            return;
        QBuffer buffer;
        buffer.setData(text);
        buffer.open(QIODevice::ReadOnly);
        QStringList warnings;
        QString error;
        QVERIFY2(into.addList(buffer, source, role, reputation::ListFormat::Auto,
                              reputation::DefaultMalwareName, &warnings, &error),
                 qPrintable(error));
    };
    add(lists.good, reputation::ListRole::KnownGood, QStringLiteral("good"));
    add(lists.bad, reputation::ListRole::KnownBad, QStringLiteral("bad"));
    add(lists.removeGood, reputation::ListRole::RemoveGood, QStringLiteral("remove-good"));
    add(lists.removeBad, reputation::ListRole::RemoveBad, QStringLiteral("remove-bad"));
}

bool update(const QString& tree, const Lists& lists, reputation::TreeUpdate* result, QString* error,
            QStringList* warnings = nullptr)
{
    reputation::TreeLock lock;
    if (!lock.tryLock(tree, error))
        return false;
    reputation::ReputationLists spool;
    addLists(spool, lists);
    QStringList ignored;
    return reputation::updateTree(lock, spool, warnings ? warnings : &ignored, result, error);
}

bool build(const QString& tree, const Lists& lists, reputation::TreeBuild* result, QString* error)
{
    reputation::TreeLock lock;
    if (!lock.tryLock(tree, error))
        return false;
    reputation::ReputationLists spool;
    addLists(spool, lists);
    QStringList warnings;
    return reputation::buildTree(lock, spool, {}, &warnings, result, error);
}

// A GET on loopback; the status and the body.
QByteArray get(QNetworkAccessManager& network, quint16 port, const QByteArray& path, int* status)
{
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port) + QString::fromLatin1(path)));
    QNetworkReply* reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

const QByteArray Probe = QByteArrayLiteral("\n");

// Whether the process `pid` is stopped, as OVREL_REPBUILD_PAUSE_AFTER stops
// repbuild.
bool isStopped(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.mid(close + 2, 1) == "T";
}

// Starts repbuild with `arguments`; with `pauseAfter`, it stops itself once
// that many files are written or buckets put in place, and this returns
// when it has.
void startRepbuild(QProcess& process, const QStringList& arguments, int pauseAfter = 0)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (pauseAfter > 0)
        environment.insert(QStringLiteral("OVREL_REPBUILD_PAUSE_AFTER"),
                           QString::number(pauseAfter));
    process.setProcessEnvironment(environment);
    process.start(program("repbuild"), arguments);
    QVERIFY(process.waitForStarted());
    if (pauseAfter > 0) {
        QTRY_VERIFY_WITH_TIMEOUT(
            isStopped(process.processId()) || process.state() == QProcess::NotRunning, 60000);
        QVERIFY2(process.state() == QProcess::Running, process.readAllStandardError().constData());
    }
}

// Runs repbuild to its end; its exit code, and its standard error in
// `errors`.
int runRepbuild(const QStringList& arguments, QString* errors = nullptr)
{
    QProcess process;
    process.start(program("repbuild"), arguments);
    if (!process.waitForFinished(60000))
        return -1;
    if (errors)
        *errors = QString::fromLocal8Bit(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The bucket files of a tree that differ between two of its states.
QList<QByteArray> bucketsChanged(const Files& before, const Files& after)
{
    QSet<QString> paths;
    for (const Files* files : {&before, &after}) {
        for (auto it = files->cbegin(); it != files->cend(); ++it) {
            if (it.key().startsWith(QStringLiteral("whitelist/")) ||
                it.key().startsWith(QStringLiteral("blacklist/")))
                paths.insert(it.key());
        }
    }
    QList<QByteArray> changed;
    for (const QString& path : std::as_const(paths)) {
        if (before.value(path, "<none>") != after.value(path, "<none>"))
            changed.append(path.toLatin1());
    }
    std::sort(changed.begin(), changed.end());
    return changed;
}

// Lists of `count` digests, each in a bucket of its own ("0/0000",
// "0/0001", ...): known good and known bad for a build, and for an update
// more known bad in the same buckets and the known good taken out again
// (which empties their buckets).
struct SpreadLists
{
    QByteArray good;
    QByteArray bad;
    QByteArray moreBad;
};
SpreadLists spreadLists(int count)
{
    SpreadLists lists;
    for (int i = 0; i < count; ++i) {
        const QByteArray bucket =
            QByteArray::number(i * 4099 % 0x100000, 16).toUpper().rightJustified(5, '0');
        lists.good += bucket + QByteArray(27, 'A') + '\n';
        lists.bad += bucket + QByteArray(27, 'B') + " Demo.Old\n";
        lists.moreBad += bucket + QByteArray(27, 'C') + " Demo.New\n";
    }
    return lists;
}

} // namespace

class TestRepUpdate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void generationAndChangeLists();
    void updateNeedsATree();
    void treeWithoutGeneration();
    void updateWhileServing();
    void stoppedUpdateNamesEveryChange_data();
    void stoppedUpdateNamesEveryChange();
    void halfChangeListStartsALine();
    void failedUpdateChangesNothing();
    void buildBesideUpdate();
    void stoppedBuildLeftoversRemoved();
    void stoppedWriteTemporariesRemoved_data();
    void stoppedWriteTemporariesRemoved();
};

void TestRepUpdate::generationAndChangeLists()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");

    QString error;
    reputation::TreeBuild build;
    QVERIFY2(::build(tree,
                     {"0123456789ABCDEF0123456789ABCDEF\n01234AAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
                      "01234BBBBBBBBBBBBBBBBBBBBBBBBBBB:1:Demo.B\n"
                      "000000000000000000000000DEADBEEF Demo.Probe\n",
                      {},
                      {}},
                     &build, &error),
             qPrintable(error));
    QCOMPARE(build.generation.number, 1u);
    QCOMPARE(formats::parseGeneration(readFile(tree + QStringLiteral("/generation"))),
             build.generation);
    // The first generation of a line has no change list.
    QVERIFY(!QFileInfo::exists(tree + QStringLiteral("/changes")));
    const QString line = QString::fromLatin1(build.generation.line);

    // First update: one bucket gains a digest, another loses one; a removal
    // of a digest not in the tree changes nothing.
    reputation::TreeUpdate second;
    QVERIFY2(update(tree,
                    {{},
                     "01234CCCCCCCCCCCCCCCCCCCCCCCCCCC Demo.C\n",
                     "0123456789ABCDEF0123456789ABCDEF\nF0000000000000000000000000000000\n",
                     {}},
                    &second, &error),
             qPrintable(error));
    QCOMPARE(second.generation, formats::nextGeneration(build.generation));
    QCOMPARE(readFile(tree + QStringLiteral("/blacklist/0/1234")),
             "BBBBBBBBBBBBBBBBBBBBBBBBBBBDemo.B\nCCCCCCCCCCCCCCCCCCCCCCCCCCCDemo.C\n");
    QCOMPARE(readFile(tree + QStringLiteral("/whitelist/0/1234")), "AAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
    QCOMPARE(readFile(tree + QStringLiteral("/changes/") + line + QStringLiteral("/2")),
             formats::changeListBody({"blacklist/0/1234", "whitelist/0/1234"}));

    // Second update: a bucket emptied is removed, one in a new folder made,
    // the probe bucket emptied keeps its line feed, and a removal and an
    // addition of one digest renames it.
    reputation::TreeUpdate third;
    QVERIFY2(update(tree,
                    {"FFFFF000000000000000000000000000\n",
                     "01234CCCCCCCCCCCCCCCCCCCCCCCCCCC Demo.C.Renamed\n",
                     "01234AAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
                     "01234BBBBBBBBBBBBBBBBBBBBBBBBBBB\n01234CCCCCCCCCCCCCCCCCCCCCCCCCCC\n"
                     "000000000000000000000000DEADBEEF\n"},
                    &third, &error),
             qPrintable(error));
    QCOMPARE(third.generation.number, 3u);
    QCOMPARE(third.generation.line, build.generation.line);
    Files expected{
        {QStringLiteral("blacklist/0/0000"), Probe},
        {QStringLiteral("blacklist/0/1234"), "CCCCCCCCCCCCCCCCCCCCCCCCCCCDemo.C.Renamed\n"},
        {QStringLiteral("whitelist/F/FFFF"), "000000000000000000000000000\n"},
        {QStringLiteral("generation"), formats::generationBody(third.generation)},
        {QStringLiteral("changes/") + line + QStringLiteral("/2"),
         formats::changeListBody({"blacklist/0/1234", "whitelist/0/1234"})},
        {QStringLiteral("changes/") + line + QStringLiteral("/3"),
         formats::changeListBody(
             {"blacklist/0/0000", "blacklist/0/1234", "whitelist/0/1234", "whitelist/F/FFFF"})}};
    // Nothing else is left in the tree (no temporary files, no staging
    // folder), nor beside it (no spool, no lock file).
    QCOMPARE(testsupport::filesBelow(tree), expected);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("tree")});
    QCOMPARE(QFileInfo(tree + QStringLiteral("/whitelist/F/FFFF")).permissions() & QFile::ReadOther,
             QFile::ReadOther);

    // A full build replaces all of it and starts another line.
    QVERIFY2(::build(tree, {}, &build, &error), qPrintable(error));
    QVERIFY(build.generation.line != third.generation.line);
    QCOMPARE(testsupport::filesBelow(tree),
             (Files{{QStringLiteral("blacklist/0/0000"), Probe},
                    {QStringLiteral("generation"), formats::generationBody(build.generation)}}));
}

void TestRepUpdate::updateNeedsATree()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/notes.txt"), "precious"));
    reputation::TreeUpdate result;
    QString error;
    QVERIFY(
        !update(tmp.path(), {"0123456789ABCDEF0123456789ABCDEF\n", {}, {}, {}}, &result, &error));
    QVERIFY2(error.contains(QStringLiteral("no reputation tree")), qPrintable(error));
    QCOMPARE(testsupport::filesBelow(tmp.path()),
             (Files{{QStringLiteral("notes.txt"), "precious"}}));
}

void TestRepUpdate::treeWithoutGeneration()
{
    // A tree written before generations were kept: the update starts a line.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/blacklist/0")));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/blacklist/0/0000"), Probe));
    reputation::TreeUpdate result;
    QString error;
    QVERIFY2(
        update(tmp.path(), {"0123456789ABCDEF0123456789ABCDEF\n", {}, {}, {}}, &result, &error),
        qPrintable(error));
    QCOMPARE(result.generation.number, 1u);
    QCOMPARE(testsupport::filesBelow(tmp.path()),
             (Files{{QStringLiteral("blacklist/0/0000"), Probe},
                    {QStringLiteral("whitelist/0/1234"), "56789ABCDEF0123456789ABCDEF\n"},
                    {QStringLiteral("generation"), formats::generationBody(result.generation)}}));
}

void TestRepUpdate::updateWhileServing()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");
    // Bodies of some size, so that a half-written one could be seen.
    QByteArray bad;
    QByteArray good;
    for (int i = 0; i < 3000; ++i) {
        const QByteArray tail = QByteArray::number(i, 16).toUpper().rightJustified(27, '0');
        bad += "01234" + tail + " Demo.Old." + QByteArray::number(i) + '\n';
        good += "56789" + tail + '\n';
    }
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/bad.txt"), bad));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/good.txt"), good));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/add.txt"),
                      "01234FFFFFFFFFFFFFFFFFFFFFFFFFFF Demo.New\n"
                      "5678AFFFFFFFFFFFFFFFFFFFFFFFFFFF Demo.Elsewhere\n"));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/remove.txt"),
                      "01234000000000000000000000000000\n"
                      "01234000000000000000000000000001\n"));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/remove-good.txt"),
                      "56789000000000000000000000000002\n"));

    QProcess repbuild;
    repbuild.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    repbuild.start(program("repbuild"),
                   {QStringLiteral("--known-good"), tmp.path() + QStringLiteral("/good.txt"),
                    QStringLiteral("--known-bad"), tmp.path() + QStringLiteral("/bad.txt"), tree});
    QVERIFY(repbuild.waitForFinished(60000));
    QCOMPARE(repbuild.exitCode(), 0);
    const QByteArray oldBlack = readFile(tree + QStringLiteral("/blacklist/0/1234"));
    const QByteArray oldWhite = readFile(tree + QStringLiteral("/whitelist/5/6789"));
    const auto generation =
        formats::parseGeneration(readFile(tree + QStringLiteral("/generation")));
    QVERIFY(generation.has_value());

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString portFile = tmp.path() + QStringLiteral("/port");
    server.start(program("repserve"), {QStringLiteral("--port"), QStringLiteral("0"),
                                       QStringLiteral("--port-file"), portFile, tree});
    QVERIFY(server.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(portFile).size() > 0, 10000);
    const quint16 port = readFile(portFile).trimmed().toUShort();
    QVERIFY(port > 0);

    QProcess updater;
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    updater.start(program("repbuild"),
                  {QStringLiteral("--update"), QStringLiteral("--known-bad"),
                   tmp.path() + QStringLiteral("/add.txt"), QStringLiteral("--remove-bad"),
                   tmp.path() + QStringLiteral("/remove.txt"), QStringLiteral("--remove-good"),
                   tmp.path() + QStringLiteral("/remove-good.txt"), tree});
    QVERIFY(updater.waitForStarted());

    // Ask for the two buckets while the update runs, and once after it:
    // every answer is the old body or the new one, whole.
    QNetworkAccessManager network;
    QList<QByteArray> blackAnswers;
    QList<QByteArray> whiteAnswers;
    bool finished = false;
    for (;;) {
        finished = updater.state() == QProcess::NotRunning;
        int status = 0;
        blackAnswers.append(get(network, port, "blacklist/0/1234", &status));
        QCOMPARE(status, 200);
        whiteAnswers.append(get(network, port, "whitelist/5/6789", &status));
        QCOMPARE(status, 200);
        if (finished)
            break;
        updater.waitForFinished(0);
    }
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 0);

    QByteArray newBlack = oldBlack;
    newBlack.remove(0, 2 * QByteArray("000000000000000000000000000Demo.Old.0\n").size());
    QCOMPARE(newBlack.left(27), QByteArray("000000000000000000000000002"));
    newBlack += "FFFFFFFFFFFFFFFFFFFFFFFFFFFDemo.New\n";
    QByteArray newWhite = oldWhite;
    newWhite.remove(2 * 28, 28);
    QCOMPARE(readFile(tree + QStringLiteral("/blacklist/0/1234")), newBlack);
    QCOMPARE(readFile(tree + QStringLiteral("/whitelist/5/6789")), newWhite);
    for (const QByteArray& answer : std::as_const(blackAnswers))
        QVERIFY2(answer == oldBlack || answer == newBlack, answer.left(200).constData());
    for (const QByteArray& answer : std::as_const(whiteAnswers))
        QVERIFY2(answer == oldWhite || answer == newWhite, answer.left(200).constData());
    QCOMPARE(blackAnswers.last(), newBlack);
    QCOMPARE(whiteAnswers.last(), newWhite);

    // The server gives the new generation and its change list too.
    int status = 0;
    const auto served = formats::parseGeneration(get(network, port, "generation", &status));
    QCOMPARE(served, formats::nextGeneration(*generation));
    QCOMPARE(
        formats::parseChangeList(get(network, port, formats::changeListPath(*served), &status)),
        (QList<QByteArray>{"blacklist/0/1234", "blacklist/5/678A", "whitelist/5/6789"}));

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
}

void TestRepUpdate::stoppedUpdateNamesEveryChange_data()
{
    QTest::addColumn<int>("stopAfter");
    // Of the 120 buckets the update changes (60 known-good ones emptied, 60
    // known-bad ones gaining a digest).
    QTest::newRow("after the first bucket") << 1;
    QTest::newRow("half-way") << 60;
    QTest::newRow("before the last bucket") << 119;
}

// An update stopped half-way (killed) leaves changed buckets and the
// generation unmoved; the update run again must still name every bucket
// that changed, also those the first run already changed, or a client
// would keep a clean verdict the tree no longer gives.
void TestRepUpdate::stoppedUpdateNamesEveryChange()
{
    QFETCH(int, stopAfter);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");
    const SpreadLists lists = spreadLists(60);
    QString error;
    reputation::TreeBuild built;
    QVERIFY2(::build(tree, {lists.good, lists.bad, {}, {}}, &built, &error), qPrintable(error));
    const Files before = testsupport::filesBelow(tree);
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/bad.txt"), lists.moreBad));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/revoked.txt"), lists.good));
    const QStringList arguments{QStringLiteral("--update"),
                                QStringLiteral("--known-bad"),
                                tmp.path() + QStringLiteral("/bad.txt"),
                                QStringLiteral("--remove-good"),
                                tmp.path() + QStringLiteral("/revoked.txt"),
                                tree};

    QProcess stopped;
    startRepbuild(stopped, arguments, stopAfter);
    if (QTest::currentTestFailed())
        return;
    ::kill(pid_t(stopped.processId()), SIGKILL);
    QVERIFY(stopped.waitForFinished(10000));
    const Files killed = testsupport::filesBelow(tree);
    QCOMPARE(bucketsChanged(before, killed).size(), stopAfter);
    QCOMPARE(killed.value(QStringLiteral("generation")),
             before.value(QStringLiteral("generation")));

    QString errors;
    QCOMPARE(runRepbuild(arguments, &errors), 0);
    const Files after = testsupport::filesBelow(tree);
    const formats::TreeGeneration next = formats::nextGeneration(built.generation);
    QCOMPARE(after.value(QStringLiteral("generation")), formats::generationBody(next));
    const QList<QByteArray> changed = bucketsChanged(before, after);
    QCOMPARE(changed.size(), 120);
    QCOMPARE(
        formats::parseChangeList(after.value(QString::fromLatin1(formats::changeListPath(next)))),
        changed);
    // The run again removed what the stopped one left: its staging folder in
    // the tree, its spool beside it.
    QVERIFY2(errors.contains(QStringLiteral(".spool-")), qPrintable(errors));
    for (const QString& path : after.keys()) {
        QVERIFY2(path.startsWith(QStringLiteral("whitelist/")) ||
                     path.startsWith(QStringLiteral("blacklist/")) ||
                     path.startsWith(QStringLiteral("changes/")) ||
                     path == QStringLiteral("generation"),
                 qPrintable(path));
    }
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("bad.txt"), QStringLiteral("revoked.txt"),
                          QStringLiteral("tree")}));
}

// A next change list that is there but not whole cannot tell which buckets
// an earlier update changed: the update starts a new line, which clients
// take as a change of everything.
void TestRepUpdate::halfChangeListStartsALine()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");
    QString error;
    reputation::TreeBuild built;
    QVERIFY2(::build(tree, {"0123456789ABCDEF0123456789ABCDEF\n", {}, {}, {}}, &built, &error),
             qPrintable(error));
    const formats::TreeGeneration next = formats::nextGeneration(built.generation);
    const QString list = tree + u'/' + QString::fromLatin1(formats::changeListPath(next));
    QVERIFY(QDir().mkpath(QFileInfo(list).path()));
    QVERIFY(writeFile(list, "whitelist/0/1234\nwhitelist/0/12"));

    reputation::TreeUpdate result;
    QStringList warnings;
    QVERIFY2(update(tree, {"F123456789ABCDEF0123456789ABCDEF\n", {}, {}, {}}, &result, &error,
                    &warnings),
             qPrintable(error));
    QVERIFY(result.generation.line != built.generation.line);
    QCOMPARE(result.generation.number, 1u);
    QCOMPARE(readFile(tree + QStringLiteral("/generation")),
             formats::generationBody(result.generation));
    QVERIFY2(warnings.join(u'\n').contains(QStringLiteral("is not a whole change list")),
             qPrintable(warnings.join(u'\n')));
}

// An update whose disk fails while it makes the new bodies (here a limit on
// the size of files it writes) leaves every bucket, the generation and the
// change lists as they were, and nothing of its own behind.
void TestRepUpdate::failedUpdateChangesNothing()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");
    // A bucket of 200 digests, more than the limit below once rewritten.
    QByteArray good;
    for (int i = 0; i < 200; ++i)
        good += "FFFFF" + QByteArray::number(i).rightJustified(27, '0') + '\n';
    QString error;
    reputation::TreeBuild built;
    QVERIFY2(::build(tree, {good, {}, {}, {}}, &built, &error), qPrintable(error));
    const Files before = testsupport::filesBelow(tree);
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/more.txt"),
                      "00001000000000000000000000000000\nFFFFFAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"));

    QProcess updater;
    updater.setChildProcessModifier([] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    updater.start(program("repbuild"), {QStringLiteral("--update"), QStringLiteral("--known-good"),
                                        tmp.path() + QStringLiteral("/more.txt"), tree});
    QVERIFY(updater.waitForFinished(60000));
    const QString errors = QString::fromLocal8Bit(updater.readAllStandardError());
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 1);
    QVERIFY2(errors.contains(QStringLiteral("whitelist/F/FFFF")), qPrintable(errors));
    QCOMPARE(testsupport::filesBelow(tree), before);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("more.txt"), QStringLiteral("tree")}));
}

// Builds and updates of one tree take one lock beside it: a full build or
// another update beside a running update is refused. An update whose tree
// is swapped for another under its name meanwhile (by a tool that takes no
// lock) publishes nothing in the new one.
void TestRepUpdate::buildBesideUpdate()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");
    const SpreadLists lists = spreadLists(20);
    QString error;
    reputation::TreeBuild built;
    QVERIFY2(::build(tree, {lists.good, lists.bad, {}, {}}, &built, &error), qPrintable(error));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/bad.txt"), lists.moreBad));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/good.txt"), lists.good));

    QProcess updater;
    startRepbuild(updater,
                  {QStringLiteral("--update"), QStringLiteral("--known-bad"),
                   tmp.path() + QStringLiteral("/bad.txt"), tree},
                  1);
    if (QTest::currentTestFailed())
        return;
    const auto stopUpdater = qScopeGuard([&updater] {
        if (updater.state() != QProcess::NotRunning) {
            ::kill(pid_t(updater.processId()), SIGKILL);
            updater.waitForFinished(10000);
        }
    });

    QString errors;
    QCOMPARE(runRepbuild(
                 {QStringLiteral("--known-good"), tmp.path() + QStringLiteral("/good.txt"), tree},
                 &errors),
             1);
    QVERIFY2(errors.contains(QStringLiteral("another build or update of ") + tree),
             qPrintable(errors));
    QCOMPARE(runRepbuild({QStringLiteral("--update"), QStringLiteral("--known-good"),
                          tmp.path() + QStringLiteral("/good.txt"), tree},
                         &errors),
             1);
    QVERIFY2(errors.contains(QStringLiteral("another build or update of ") + tree),
             qPrintable(errors));
    QCOMPARE(readFile(tree + QStringLiteral("/generation")),
             formats::generationBody(built.generation));

    // Another tree swapped in under the name while the update waits.
    const QString other = tmp.path() + QStringLiteral("/other");
    reputation::TreeBuild otherBuilt;
    QVERIFY2(::build(other, {lists.good, {}, {}, {}}, &otherBuilt, &error), qPrintable(error));
    const Files otherFiles = testsupport::filesBelow(other);
    QVERIFY(QDir().rename(tree, tmp.path() + QStringLiteral("/aside")));
    QVERIFY(QDir().rename(other, tree));
    ::kill(pid_t(updater.processId()), SIGCONT);
    QVERIFY(updater.waitForFinished(60000));
    QCOMPARE(updater.exitCode(), 1);
    const QString updaterErrors = QString::fromLocal8Bit(updater.readAllStandardError());
    QVERIFY2(updaterErrors.contains(QStringLiteral("was replaced while this update ran")),
             qPrintable(updaterErrors));
    QCOMPARE(testsupport::filesBelow(tree), otherFiles);
}

// A full build stopped half-way leaves its spool and its new tree beside
// the target; the next build or update removes them, and nothing else. While
// it runs, an update of the same tree is refused.
void TestRepUpdate::stoppedBuildLeftoversRemoved()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");
    const SpreadLists lists = spreadLists(50);
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/good.txt"), lists.good));
    const QStringList arguments{QStringLiteral("--known-good"),
                                tmp.path() + QStringLiteral("/good.txt"), tree};
    // Names that only look like ours are not ours.
    QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/tree.spool-kept")));
    QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/tree.new-1234567")));
    QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/othertree.new-abcdef")));

    QProcess stopped;
    startRepbuild(stopped, arguments, 10);
    if (QTest::currentTestFailed())
        return;
    // An update beside the running build is refused.
    QString errors;
    QCOMPARE(runRepbuild({QStringLiteral("--update"), QStringLiteral("--known-good"),
                          tmp.path() + QStringLiteral("/good.txt"), tree},
                         &errors),
             1);
    QVERIFY2(errors.contains(QStringLiteral("another build or update of ") + tree),
             qPrintable(errors));
    ::kill(pid_t(stopped.processId()), SIGKILL);
    QVERIFY(stopped.waitForFinished(10000));
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot;
    QCOMPARE(QDir(tmp.path()).entryList({QStringLiteral("tree.spool-??????")}, all).size(), 1);
    QCOMPARE(QDir(tmp.path()).entryList({QStringLiteral("tree.new-??????")}, all).size(), 1);

    QCOMPARE(runRepbuild(arguments, &errors), 0);
    QCOMPARE(errors.count(QStringLiteral("left by an earlier run that was stopped")), 2);
    QCOMPARE(QDir(tmp.path()).entryList(all),
             (QStringList{QStringLiteral("good.txt"), QStringLiteral("othertree.new-abcdef"),
                          QStringLiteral("tree"), QStringLiteral("tree.new-1234567"),
                          QStringLiteral("tree.spool-kept")}));
    QCOMPARE(readFile(tree + QStringLiteral("/whitelist/0/0000")), QByteArray(27, 'A') + '\n');
}

// A file replaced in the tree is written beside it first; an update killed
// in between leaves that temporary, and the next update removes it. Names
// that only look like one are kept.
void TestRepUpdate::stoppedWriteTemporariesRemoved_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");

    QTest::newRow("16 digits, as earlier versions wrote")
        << QStringLiteral("generation.tmp-0123456789abcdef") << true;
    QTest::newRow("fewer digits") << QStringLiteral("generation.tmp-9f") << true;
    QTest::newRow("in a bucket folder") << QStringLiteral("blacklist/0/1234.tmp-1") << true;
    QTest::newRow("17 digits") << QStringLiteral("generation.tmp-0123456789abcdef0") << false;
    QTest::newRow("upper-case digits") << QStringLiteral("generation.tmp-ABC") << false;
    QTest::newRow("no digits") << QStringLiteral("generation.tmp-") << false;
    QTest::newRow("no name before") << QStringLiteral(".tmp-abc") << false;
}

void TestRepUpdate::stoppedWriteTemporariesRemoved()
{
    QFETCH(QString, name);
    QFETCH(bool, removed);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");
    QString error;
    reputation::TreeBuild built;
    QVERIFY2(::build(tree, {"0123456789ABCDEF0123456789ABCDEF\n", {}, {}, {}}, &built, &error),
             qPrintable(error));
    QVERIFY(writeFile(tree + u'/' + name, "left"));
    reputation::TreeUpdate updated;
    QVERIFY2(update(tree, {"1123456789ABCDEF0123456789ABCDEF\n", {}, {}, {}}, &updated, &error),
             qPrintable(error));
    QCOMPARE(QFileInfo::exists(tree + u'/' + name), !removed);
}

QTEST_GUILESS_MAIN(TestRepUpdate)
#include "tst_repupdate.moc"
