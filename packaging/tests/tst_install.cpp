// The installed suite, as a new user meets it: `cmake --install` into a
// temporary prefix under DESTDIR, the installed scanner run by a user with an
// empty home folder from another folder, the desktop entries and systemd
// units checked by their own tools, and the uninstall.

#include "testsupport/httptestserver.h"
#include "testsupport/programs.h"
#include "testsupport/testfiles.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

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
QMap<QString, QString> snapshot(const QString& root, const QString& leftOut = {})
{
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        if (!leftOut.isEmpty() &&
            (info.filePath() == leftOut || info.filePath().startsWith(leftOut + QLatin1Char('/'))))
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
    void desktopEntriesAreValid();
    void systemdUnitsVerify();
    void uninstallLeavesPrefixEmpty();

private:
    QString root() const { return m_destDir + m_prefix; }
    /// A user with an empty home folder and no display.
    QProcessEnvironment userEnvironment() const;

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
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), m_tmp.filePath(QStringLiteral("home")));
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
    const QString scanner = m_prefix + QStringLiteral("/bin/ovrel-scanner");

    // The first start makes the suite folder from the delivered files; its
    // settings.ini names no server yet, and the scan says which file to edit.
    Run first = run(scanner, {QStringLiteral("--scan"), QStringLiteral("drive")}, elsewhere,
                    userEnvironment());
    QCOMPARE(first.status, 2);
    QVERIFY2(first.err.contains(QFile::encodeName(suite + QStringLiteral("/settings.ini"))),
             first.err.constData());
    QVERIFY(QFileInfo(suite + QStringLiteral("/EXTSARC.DAT")).isFile());
    QVERIFY(QFileInfo(suite + QStringLiteral("/quarantine")).isDir());
    QCOMPARE(QFileInfo(suite).permissions() & (QFile::ReadOther | QFile::ReadGroup),
             QFileDevice::Permissions());
    // Outside the suite folder only its parents were made.
    const QStringList made = snapshot(home, suite).keys();
    QCOMPARE(made, QStringList(
                       {home + QStringLiteral("/.local"), home + QStringLiteral("/.local/share")}));
    const QMap<QString, QString> before = snapshot(m_tmp.path(), suite);
    const QByteArray delivered = testsupport::readAll(suite + QStringLiteral("/settings.ini"));
    QVERIFY(delivered.contains(";ServerBaseUrl="));

    // The user names a server; the next start keeps that settings.ini, and a
    // relative path on the command line is still read from where it started.
    testsupport::HttpTestServer server;
    server.setBody("blacklist/0/0000", "\n");
    const QByteArray digest = md5(testsupport::publishedTestFile());
    server.setBody("blacklist/" + testsupport::bucketOf(digest), digest.mid(5) + "EICAR\n");
    const QByteArray edited =
        delivered + "\n[General]\nServerBaseUrl=" + server.baseUrl().toUtf8() + "\n";
    QVERIFY(testsupport::writeFile(suite + QStringLiteral("/settings.ini"), edited));
    QVERIFY(QFile::remove(suite + QStringLiteral("/EXTSARC.DAT")));
    const Run second = run(scanner, {QStringLiteral("--scan"), QStringLiteral("drive")}, elsewhere,
                           userEnvironment());
    QVERIFY2(second.status == 1, second.out + second.err);
    QVERIFY2(second.out.contains("eicar.com"), second.out.constData());
    QCOMPARE(testsupport::readAll(suite + QStringLiteral("/settings.ini")), edited);
    QVERIFY2(QFileInfo(suite + QStringLiteral("/EXTSARC.DAT")).isFile(),
             "a missing file is refilled");
    QVERIFY(
        QFileInfo(suite + QStringLiteral("/quarantine/") + QString::fromLatin1(digest)).isFile());
    // Nothing outside the suite folder changed: not the folder it was
    // started in, not the scanned drive, not the installed tree.
    const QMap<QString, QString> after = snapshot(m_tmp.path(), suite);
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
