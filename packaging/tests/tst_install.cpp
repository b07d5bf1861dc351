// The installed suite, as a new user meets it: `cmake --install` into a
// temporary prefix under DESTDIR, the installed scanner run by a user with an
// empty home folder from another folder, the system settings file read
// behind the user's, the XDG places of settings and caches and the move of
// an earlier version's settings, the desktop entries and systemd units
// checked by their own tools, and the uninstall.

#include "testsupport/httptestserver.h"
#include "testsupport/programs.h"
#include "testsupport/testfiles.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using testsupport::md5;

namespace {

using Run = testsupport::ProgramRun;

Run run(const QString& program, const QStringList& arguments, const QString& folder,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    return testsupport::runProgram(program, arguments, folder, env);
}

/// Every entry below root with its kind, size and time, except those below
/// `leftOut`: what a run changed shows as a difference.
QMap<QString, QString> snapshot(const QString& root, const QStringList& leftOut = {})
{
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        if (std::any_of(leftOut.cbegin(), leftOut.cend(), [&](const QString& out) {
                return info.filePath() == out || info.filePath().startsWith(out + QLatin1Char('/'));
            }))
            continue;
        entries.insert(info.filePath(),
                       QStringLiteral("%1 %2 %3")
                           .arg(info.isDir() ? QStringLiteral("dir") : QStringLiteral("file"))
                           .arg(info.isDir() ? 0 : info.size())
                           .arg(info.lastModified().toMSecsSinceEpoch()));
    }
    return entries;
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void installLaysOutTheSuite_data();
    void installLaysOutTheSuite();
    void userGetsOwnSuiteFolder();
    void systemSettingsFile_data();
    void systemSettingsFile();
    void settingsAndCachesMoveOut();
    void untrustedPlacesAreRefused_data();
    void untrustedPlacesAreRefused();
    void desktopEntriesAreValid();
    void systemdUnitsVerify();
    void uninstallLeavesPrefixEmpty();

private:
    QString root() const { return m_destDir + m_prefix; }
    /// A user with an empty home folder and no display.
    QProcessEnvironment userEnvironment() const;
    QProcessEnvironment environmentOf(const QString& home) const;
    /// The system settings file of the installed tree.
    QString systemSettings() const
    {
        return root() + QStringLiteral("/etc/ovrel-sentry/settings.ini");
    }

    QTemporaryDir m_tmp;
    QString m_destDir;
    QString m_prefix;
    QString m_manifest;
};

void TestInstall::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_destDir = m_tmp.filePath(QStringLiteral("dest"));
    m_prefix = m_tmp.filePath(QStringLiteral("prefix"));
    // Only the component's lists are written, so the build folder's own
    // (of a real `make install`) stay as they are.
    m_manifest = QStringLiteral(OVREL_BUILD_DIR "/ovrel_install_manifest_Unspecified.txt");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), m_destDir);
    // Twice, as a user who installs an update does: the uninstall at the end
    // must still remove the folders the first install made.
    for (int i = 0; i < 2; ++i) {
        const Run install = run(QStringLiteral(OVREL_CMAKE_COMMAND),
                                {QStringLiteral("--install"), QStringLiteral(OVREL_BUILD_DIR),
                                 QStringLiteral("--prefix"), m_prefix,
                                 QStringLiteral("--component"), QStringLiteral("Unspecified")},
                                m_tmp.path(), env);
        QVERIFY2(install.status == 0, install.err.constData());
    }
    // The prefix named inside the installed files (the systemd units name
    // the scanner by its full path) leads to the staged tree.
    QVERIFY(QFile::link(root(), m_prefix));
}

QProcessEnvironment TestInstall::userEnvironment() const
{
    return environmentOf(m_tmp.filePath(QStringLiteral("home")));
}

QProcessEnvironment TestInstall::environmentOf(const QString& home) const
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    return env;
}

void TestInstall::installLaysOutTheSuite_data()
{
    QTest::addColumn<QString>("path");
    for (const char* program :
         {"scanner", "lockbox", "ConnMap", "Uplift", "Wrapscan", "tweak", "invoke", "batchrun",
          "repbuild", "repserve", "scanner-window", "tweak-window"})
        QTest::newRow(program) << QStringLiteral("lib/ovrel-sentry/") + QLatin1String(program);
    for (const char* command :
         {"ovrel-scanner", "ovrel-lockbox", "ovrel-connmap", "ovrel-uplift", "ovrel-wrapscan",
          "ovrel-tweak", "ovrel-invoke", "ovrel-repbuild", "ovrel-repserve"}) {
        QTest::addRow("bin %s", command) << QStringLiteral("bin/") + QLatin1String(command);
        QTest::addRow("man %s", command)
            << QStringLiteral("share/man/man1/%1.1.gz").arg(QLatin1String(command));
    }
    for (const char* file :
         {"EXTSARC.DAT", "AVSupport.dat", "packer.db", "offensive.dat", "settings.ini",
          "images/interface.bmp", "images/bfencinterface.bmp", "images/ovrel.png"})
        QTest::newRow(file) << QStringLiteral("share/ovrel-sentry/") + QLatin1String(file);
    QTest::newRow("scanner entry") << QStringLiteral("share/applications/"
                                                     "ovrel-sentry-scanner.desktop");
    QTest::newRow("lockbox entry") << QStringLiteral("share/applications/"
                                                     "ovrel-sentry-lockbox.desktop");
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        QTest::addRow("icon %d", size)
            << QStringLiteral("share/icons/hicolor/%1x%1/apps/ovrel-sentry.png").arg(size);
    QTest::newRow("service") << QStringLiteral("lib/systemd/user/ovrel-sentry-scan@.service");
    QTest::newRow("timer") << QStringLiteral("lib/systemd/user/ovrel-sentry-scan@.timer");
    QTest::newRow("update service") << QStringLiteral("lib/systemd/system/"
                                                      "ovrel-sentry-update.service");
    QTest::newRow("update timer") << QStringLiteral("lib/systemd/system/ovrel-sentry-update.timer");
    QTest::newRow("copyright") << QStringLiteral("share/doc/ovrel-sentry/copyright");
    QTest::newRow("README") << QStringLiteral("share/doc/ovrel-sentry/README.md.gz");
    QTest::newRow("starter list") << QStringLiteral("share/ovrel-sentry-feeds/"
                                                    "starter-known-bad.txt");
    // A prefix that does not end in /usr keeps its system files inside.
    QTest::newRow("system settings") << QStringLiteral("etc/ovrel-sentry/settings.ini");
}

void TestInstall::installLaysOutTheSuite()
{
    QFETCH(QString, path);
    const QFileInfo info(QDir(root()).filePath(path));
    QVERIFY2(info.isFile(), qPrintable(path));
    if (path.startsWith(QLatin1String("bin/"))) {
        // A command is a relative link, so the tree can move (DESTDIR, a package).
        QVERIFY(info.isSymLink());
        QVERIFY(info.symLinkTarget().startsWith(QDir(root()).filePath(QStringLiteral("lib/"))));
    }
    if (path.startsWith(QLatin1String("lib/ovrel-sentry/")))
        QVERIFY(info.isExecutable());
}

void TestInstall::userGetsOwnSuiteFolder()
{
    const QString home = m_tmp.filePath(QStringLiteral("home"));
    const QString elsewhere = m_tmp.filePath(QStringLiteral("elsewhere"));
    const QString drive = m_tmp.filePath(QStringLiteral("elsewhere/drive"));
    QVERIFY(QDir().mkpath(home));
    QVERIFY(testsupport::writeFile(drive + QStringLiteral("/Downloads/eicar.com"),
                                   testsupport::publishedTestFile()));
    QVERIFY(testsupport::writeFile(drive + QStringLiteral("/Downloads/notes.exe"), "MZ clean"));
    const QString suite = home + QStringLiteral("/.local/share/ovrel-sentry");
    const QString config = home + QStringLiteral("/.config/ovrel-sentry");
    const QString settings = config + QStringLiteral("/settings.ini");
    const QString cache = home + QStringLiteral("/.cache/ovrel-sentry");
    const QString scanner = m_prefix + QStringLiteral("/bin/ovrel-scanner");

    // Without the machine's settings (which name the tree the update
    // service keeps) the first start makes the suite folder from the
    // delivered files and the settings folder with the delivered
    // settings.ini; it names no server yet, and the scan says which file to
    // edit.
    const QString aside = systemSettings() + QStringLiteral(".aside");
    QVERIFY(QFile::rename(systemSettings(), aside));
    const auto restore = qScopeGuard([&] { QFile::rename(aside, systemSettings()); });
    Run first = run(scanner, {QStringLiteral("--scan"), QStringLiteral("drive")}, elsewhere,
                    userEnvironment());
    QCOMPARE(first.status, 2);
    QVERIFY2(first.err.contains(QFile::encodeName(settings)), first.err.constData());
    QVERIFY(QFileInfo(suite + QStringLiteral("/EXTSARC.DAT")).isFile());
    QVERIFY(QFileInfo(suite + QStringLiteral("/quarantine")).isDir());
    QVERIFY(!QFileInfo::exists(suite + QStringLiteral("/settings.ini")));
    for (const QString& folder : {suite, config, cache})
        QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions());
    // Outside those folders only their parents were made.
    const QStringList made = snapshot(home, {suite, settings}).keys();
    QCOMPARE(made, QStringList({home + QStringLiteral("/.cache"), cache,
                                home + QStringLiteral("/.config"), config,
                                home + QStringLiteral("/.local"),
                                home + QStringLiteral("/.local/share")}));
    const QMap<QString, QString> before = snapshot(m_tmp.path(), {suite, cache, settings});
    const QByteArray delivered = testsupport::readAll(settings);
    QVERIFY(delivered.contains(";ServerBaseUrl="));

    // The user names a server; the next start keeps that settings.ini, and a
    // relative path on the command line is still read from where it started.
    testsupport::HttpTestServer server;
    server.setBody("blacklist/0/0000", "\n");
    const QByteArray digest = md5(testsupport::publishedTestFile());
    server.setBody("blacklist/" + testsupport::bucketOf(digest), digest.mid(5) + "EICAR\n");
    const QByteArray edited =
        delivered + "\n[General]\nServerBaseUrl=" + server.baseUrl().toUtf8() + "\n";
    QVERIFY(testsupport::writeFile(settings, edited));
    QVERIFY(QFile::remove(suite + QStringLiteral("/EXTSARC.DAT")));
    const Run second = run(scanner, {QStringLiteral("--scan"), QStringLiteral("drive")}, elsewhere,
                           userEnvironment());
    QVERIFY2(second.status == 1, second.out + second.err);
    QVERIFY2(second.out.contains("eicar.com"), second.out.constData());
    QCOMPARE(testsupport::readAll(settings), edited);
    QVERIFY(QFileInfo(cache + QStringLiteral("/digest.cache")).isFile());
    QVERIFY(!QFileInfo::exists(suite + QStringLiteral("/digest.cache")));
    QVERIFY2(QFileInfo(suite + QStringLiteral("/EXTSARC.DAT")).isFile(),
             "a missing file is refilled");
    QVERIFY(
        QFileInfo(suite + QStringLiteral("/quarantine/") + QString::fromLatin1(digest)).isFile());
    // Nothing outside the suite folder, the caches and the settings the user
    // edited changed: not the folder it was started in, not the scanned
    // drive, not the installed tree.
    const QMap<QString, QString> after = snapshot(m_tmp.path(), {suite, cache, settings});
    QStringList changed;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (before.value(it.key()) != it.value())
            changed << it.key();
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            changed << it.key();
    }
    QVERIFY2(changed.isEmpty(), qPrintable(changed.join(QLatin1Char('\n'))));
}

// <prefix>/etc/ovrel-sentry/settings.ini, as /etc/ovrel-sentry/settings.ini
// for the prefix /usr: read key by key where the user's settings lack one,
// and only while nobody but root (or the user) may change it.
void TestInstall::systemSettingsFile_data()
{
    QTest::addColumn<QByteArray>("system"); // "LIVE" and "DEAD" name servers
    QTest::addColumn<QString>("kind");      // "file", "group-writable", "foreign", "fifo"
    QTest::addColumn<QByteArray>("user");   // empty: as delivered
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said"); // on standard error, once
    const QByteArray live = "[General]\nServerBaseUrl=LIVE\n";
    const QByteArray drives = "[Drives]\nw=~/Downloads\nh=~\n";
    QTest::newRow("the system's key") << live + drives << QStringLiteral("file") << QByteArray()
                                      << QStringLiteral("w:") << 1 << QByteArray();
    QTest::newRow("the user's key wins")
        << QByteArray("[General]\nServerBaseUrl=DEAD\n") << QStringLiteral("file")
        << QByteArray("[General]\nServerBaseUrl=LIVE\n") << QStringLiteral("Downloads") << 1
        << QByteArray();
    QTest::newRow("a key commented out falls through")
        << live << QStringLiteral("file") << QByteArray("[General]\n;ServerBaseUrl=DEAD\n")
        << QStringLiteral("Downloads") << 1 << QByteArray();
    QTest::newRow("the user's drive letter wins")
        << live + "[Drives]\nw=/nowhere\n"
        << QStringLiteral("file") << QByteArray("[Drives]\nw=~/Downloads\n") << QStringLiteral("w:")
        << 1 << QByteArray();
    QTest::newRow("writable by its group")
        << live << QStringLiteral("group-writable") << QByteArray() << QStringLiteral("Downloads")
        << 2 << QByteArray("chmod go-w");
    QTest::newRow("another user's")
        << live << QStringLiteral("foreign") << QByteArray() << QStringLiteral("Downloads") << 2
        << QByteArray("belongs to user 65534");
    QTest::newRow("a FIFO") << QByteArray() << QStringLiteral("fifo") << QByteArray()
                            << QStringLiteral("Downloads") << 2 << QByteArray("is no regular file");
}

void TestInstall::systemSettingsFile()
{
    QFETCH(QByteArray, system);
    QFETCH(QString, kind);
    QFETCH(QByteArray, user);
    QFETCH(QString, target);
    QFETCH(int, status);
    QFETCH(QByteArray, said);
    if (kind == QLatin1String("foreign") && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    testsupport::HttpTestServer server;
    server.setBody("blacklist/0/0000", "\n");
    const QByteArray digest = md5(testsupport::publishedTestFile());
    server.setBody("blacklist/" + testsupport::bucketOf(digest), digest.mid(5) + "EICAR\n");
    const auto servers = [&](QByteArray text) {
        return text.replace("LIVE", server.baseUrl().toUtf8())
            .replace("DEAD", "http://127.0.0.1:1/");
    };

    // An install may bring a system file of its own: it is put back after.
    const QString file = systemSettings();
    const bool had = QFileInfo::exists(file);
    const QByteArray kept = testsupport::readAll(file);
    const auto restore = qScopeGuard([&] {
        QFile::remove(file);
        if (had)
            testsupport::writeFile(file, kept);
        else
            QDir().rmpath(QFileInfo(file).path());
    });
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QFile::remove(file);
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0644), 0);
    else
        QVERIFY(testsupport::writeFile(file, servers(system)));
    QVERIFY(testsupport::setModeAndOwner(file,
                                         kind == QLatin1String("group-writable") ? 0664 : 0644,
                                         kind == QLatin1String("foreign") ? 65534 : -1));

    const QString home = m_tmp.filePath(
        QStringLiteral("system-") +
        QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    QVERIFY(testsupport::writeFile(home + QStringLiteral("/Downloads/eicar.com"),
                                   testsupport::publishedTestFile()));
    const QString settings = home + QStringLiteral("/.config/ovrel-sentry/settings.ini");
    if (!user.isEmpty())
        QVERIFY(testsupport::writeFile(settings, servers(user)));
    const Run scan = run(m_prefix + QStringLiteral("/bin/ovrel-scanner"),
                         {QStringLiteral("--scan"), target}, home, environmentOf(home));
    QVERIFY2(scan.status == status, scan.out + scan.err);
    if (status == 1)
        QVERIFY2(scan.out.contains("eicar.com"), scan.out.constData());
    if (said.isEmpty()) {
        QVERIFY2(!scan.err.contains(QFile::encodeName(file)), scan.err.constData());
    } else {
        // Once, however often the settings are read; the scan then names the
        // user's file as the one that lacks the server.
        QCOMPARE(scan.err.count(said), 1);
        QVERIFY2(scan.err.contains(QFile::encodeName(file) + ' '), scan.err.constData());
        QVERIFY2(scan.err.contains("missing from " + QFile::encodeName(settings)),
                 scan.err.constData());
    }
}

// An earlier version kept settings.ini and the caches in the suite folder:
// the settings move to the settings folder once, the caches go to the cache
// folder, and a rescan takes its verdicts from there. A relative
// XDG_CONFIG_HOME is no place: ~/.config is used.
void TestInstall::settingsAndCachesMoveOut()
{
    testsupport::HttpTestServer server;
    server.setBody("blacklist/0/0000", "\n");
    server.setBody("generation", "0123456789ABCDEF 1\n");
    const QByteArray digest = md5(testsupport::publishedTestFile());
    server.setBody("blacklist/" + testsupport::bucketOf(digest), digest.mid(5) + "EICAR\n");
    const QByteArray clean = "MZ clean";
    const QByteArray cleanBucket = "/blacklist/" + testsupport::bucketOf(md5(clean));

    const QString home = m_tmp.filePath(QStringLiteral("upgraded"));
    const QString suite = home + QStringLiteral("/.local/share/ovrel-sentry");
    const QString old = suite + QStringLiteral("/settings.ini");
    const QString settings = home + QStringLiteral("/.config/ovrel-sentry/settings.ini");
    const QString cache = m_tmp.filePath(QStringLiteral("xdg-cache/ovrel-sentry"));
    const QByteArray mine = "[General]\nServerBaseUrl=" + server.baseUrl().toUtf8() + "\n";
    QVERIFY(testsupport::writeFile(old, mine));
    QVERIFY(testsupport::writeFile(suite + QStringLiteral("/digest.cache"), "an older cache"));
    QVERIFY(testsupport::writeFile(home + QStringLiteral("/Downloads/eicar.com"),
                                   testsupport::publishedTestFile()));
    QVERIFY(testsupport::writeFile(home + QStringLiteral("/Downloads/notes.exe"), clean));
    QVERIFY(QFile::setPermissions(suite, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment env = environmentOf(home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_tmp.filePath(QStringLiteral("xdg-cache")));
    const QString scanner = m_prefix + QStringLiteral("/bin/ovrel-scanner");
    const QStringList scan{QStringLiteral("--scan"), QStringLiteral("Downloads")};

    const Run first = run(scanner, scan, home, env);
    QVERIFY2(first.status == 1, first.out + first.err);
    QVERIFY2(first.err.contains(QStringLiteral("Moved %1 to %2.").arg(old, settings).toLocal8Bit()),
             first.err.constData());
    QCOMPARE(testsupport::readAll(settings), mine);
    QVERIFY(!QFileInfo::exists(old));
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/config")));
    QVERIFY(!QFileInfo::exists(suite + QStringLiteral("/digest.cache")));
    QVERIFY(QFileInfo(cache + QStringLiteral("/verdict.cache")).isFile());
    QVERIFY(QFileInfo(cache + QStringLiteral("/digest.cache")).isFile());
    QVERIFY(!QFileInfo::exists(suite + QStringLiteral("/verdict.cache")));

    // The next start says nothing of the move, and the clean file's verdict
    // comes from the cache folder.
    server.clearPaths();
    const Run second = run(scanner, scan, home, env);
    QVERIFY2(second.status == 1, second.out + second.err);
    QVERIFY2(!second.err.contains("Moved"), second.err.constData());
    QVERIFY(!server.paths().isEmpty());
    QVERIFY(!server.paths().contains(cleanBucket));

    // A settings.ini put back in the suite folder is not read, and is named.
    QVERIFY(testsupport::writeFile(old, "[General]\nServerBaseUrl=http://127.0.0.1:1/\n"));
    const Run third = run(scanner, scan, home, env);
    QVERIFY2(third.status == 1, third.out + third.err);
    QVERIFY2(third.err.contains(QFile::encodeName(old) + " is no longer read"),
             third.err.constData());
    QCOMPARE(testsupport::readAll(settings), mine);
}

// The settings file and the cache folder, away from the suite folder, must
// be the user's own as it must.
void TestInstall::untrustedPlacesAreRefused_data()
{
    QTest::addColumn<QString>("path"); // in the home folder
    QTest::addColumn<int>("mode");
    QTest::newRow("settings writable by its group")
        << QStringLiteral(".config/ovrel-sentry/settings.ini") << 0664;
    QTest::newRow("settings folder writable by others")
        << QStringLiteral(".config/ovrel-sentry") << 0707;
    QTest::newRow("cache folder writable by others")
        << QStringLiteral(".cache/ovrel-sentry") << 0777;
}

void TestInstall::untrustedPlacesAreRefused()
{
    QFETCH(QString, path);
    QFETCH(int, mode);
    const QString home = m_tmp.filePath(
        QStringLiteral("untrusted-") +
        QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    QVERIFY(QDir().mkpath(home));
    const QString scanner = m_prefix + QStringLiteral("/bin/ovrel-scanner");
    const QStringList scan{QStringLiteral("--scan"), home};
    const Run first = run(scanner, scan, home, environmentOf(home));
    QCOMPARE(first.status, 2); // no server named yet
    const QString changed = home + QLatin1Char('/') + path;
    QVERIFY(testsupport::setModeAndOwner(changed, mode, -1));
    const Run second = run(scanner, scan, home, environmentOf(home));
    QCOMPARE(second.status, 2);
    QVERIFY2(second.err.contains(QFile::encodeName(changed) + " can be changed by others") &&
                 second.err.contains("chmod go-w " + QFile::encodeName(changed)),
             second.err.constData());
}

void TestInstall::desktopEntriesAreValid()
{
    const QString validate =
        QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validate.isEmpty())
        QSKIP("desktop-file-validate is not installed (package desktop-file-utils)");
    const Run result = run(validate,
                           {root() + QStringLiteral("/share/applications/"
                                                    "ovrel-sentry-scanner.desktop"),
                            root() + QStringLiteral("/share/applications/"
                                                    "ovrel-sentry-lockbox.desktop")},
                           m_tmp.path());
    QVERIFY2(result.status == 0, result.out + result.err);
    QVERIFY2(!result.out.contains("error") && !result.out.contains("warning"),
             result.out.constData());
}

void TestInstall::systemdUnitsVerify()
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed (package systemd)");
    // An instance of each template, as the README enables them; the manual
    // page the units name is looked up in the installed tree.
    const QString units = m_prefix + QStringLiteral("/lib/systemd/user/");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANPATH"), m_prefix + QStringLiteral("/share/man"));
    QStringList verified = {units + QStringLiteral("ovrel-sentry-scan@home-me-Downloads.service"),
                            units + QStringLiteral("ovrel-sentry-scan@home-me-Downloads.timer")};
    // The system units are verified only with the updater they start: the
    // verification fails on a program that is not there.
    const QString system = m_prefix + QStringLiteral("/lib/systemd/system/");
    if (QFileInfo(m_prefix + QStringLiteral("/bin/ovrel-update")).isExecutable())
        verified << system + QStringLiteral("ovrel-sentry-update.service")
                 << system + QStringLiteral("ovrel-sentry-update.timer");
    const Run result =
        run(analyze, QStringList{QStringLiteral("verify")} + verified, m_tmp.path(), env);
    QVERIFY2(result.status == 0, result.out + result.err);
    QVERIFY2(result.err.isEmpty(), result.err.constData());
    const QByteArray service =
        testsupport::readAll(units + QStringLiteral("ovrel-sentry-scan@.service"));
    QVERIFY2(service.contains("ExecStart=" + QFile::encodeName(m_prefix) +
                              "/bin/ovrel-scanner --scan %f --wait-lock 1800 --journal\n"),
             service.constData());
    const QByteArray update =
        testsupport::readAll(system + QStringLiteral("ovrel-sentry-update.service"));
    QVERIFY2(update.contains("ExecStart=" + QFile::encodeName(m_prefix) + "/bin/ovrel-update\n"),
             update.constData());
    QVERIFY(update.contains("\nUser=ovrel-sentry\n"));
}

void TestInstall::uninstallLeavesPrefixEmpty()
{
    QVERIFY(QFile::remove(m_prefix));
    const Run result = run(QStringLiteral(OVREL_CMAKE_COMMAND),
                           {QStringLiteral("-DMANIFEST=") + m_manifest, QStringLiteral("-P"),
                            QStringLiteral(OVREL_SOURCE_DIR "/cmake/OvrelUninstall.cmake")},
                           m_tmp.path());
    QVERIFY2(result.status == 0, result.out + result.err);
    QVERIFY(QFileInfo(root()).isDir());
    const QMap<QString, QString> left = snapshot(root());
    QVERIFY2(left.isEmpty(), qPrintable(QStringList(left.keys()).join(QLatin1Char('\n'))));
    QVERIFY(!QFileInfo::exists(m_manifest));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
