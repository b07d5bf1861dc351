// Updating a reputation tree in place: only the buckets that change are
// rewritten, each whole, and every build and update leaves a generation and
// a change list a client can go by.

#include "formats/generation.h"
#include "reputation/digestlists.h"
#include "reputation/treebuilder.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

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

// Every regular file below `root`, by relative path.
Files treeOf(const QString& root, const QString& prefix = QString())
{
    Files files;
    const QStringList entries =
        QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : entries) {
        const QString path = root + u'/' + name;
        if (QFileInfo(path).isDir())
            files.insert(treeOf(path, prefix + name + u'/'));
        else
            files.insert(prefix + name, readFile(path));
    }
    return files;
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

bool update(const QString& tree, const Lists& lists, reputation::TreeUpdate* result, QString* error)
{
    reputation::ReputationLists spool;
    addLists(spool, lists);
    QStringList warnings;
    return reputation::updateTree(tree, spool, &warnings, result, error);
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

} // namespace

class TestRepUpdate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void generationAndChangeLists();
    void updateNeedsATree();
    void treeWithoutGeneration();
    void updateWhileServing();
};

void TestRepUpdate::generationAndChangeLists()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");

    reputation::ReputationLists first;
    addLists(first, {"0123456789ABCDEF0123456789ABCDEF\n01234AAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
                     "01234BBBBBBBBBBBBBBBBBBBBBBBBBBB:1:Demo.B\n"
                     "000000000000000000000000DEADBEEF Demo.Probe\n",
                     {},
                     {}});
    QStringList warnings;
    QString error;
    reputation::TreeBuild build;
    QVERIFY2(reputation::buildTree(tree, first, {}, &warnings, &build, &error), qPrintable(error));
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
             "blacklist/0/1234\nwhitelist/0/1234\n");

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
         "blacklist/0/1234\nwhitelist/0/1234\n"},
        {QStringLiteral("changes/") + line + QStringLiteral("/3"),
         "blacklist/0/0000\nblacklist/0/1234\nwhitelist/0/1234\nwhitelist/F/FFFF\n"}};
    // Nothing else is left in the tree: no temporary files.
    QCOMPARE(treeOf(tree), expected);
    QCOMPARE(QFileInfo(tree + QStringLiteral("/whitelist/F/FFFF")).permissions() & QFile::ReadOther,
             QFile::ReadOther);

    // A full build replaces all of it and starts another line.
    reputation::ReputationLists again;
    QVERIFY2(reputation::buildTree(tree, again, {}, &warnings, &build, &error), qPrintable(error));
    QVERIFY(build.generation.line != third.generation.line);
    QCOMPARE(treeOf(tree),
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
    QCOMPARE(treeOf(tmp.path()), (Files{{QStringLiteral("notes.txt"), "precious"}}));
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
    QCOMPARE(treeOf(tmp.path()),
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

QTEST_GUILESS_MAIN(TestRepUpdate)
#include "tst_repupdate.moc"
