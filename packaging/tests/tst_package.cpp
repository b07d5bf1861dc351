// The Debian package: built by CPack from the build, it names the packages
// the suite needs, holds the installed layout, its maintainer scripts and
// its conffiles, installs with dpkg into a fresh root, runs from there and
// is purged without a trace, and lintian finds no error in it and no
// program without Debian's hardening.

#include "testsupport/programs.h"
#include "testsupport/testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Run = testsupport::ProgramRun;

Run run(const QString& program, const QStringList& arguments, const QString& folder)
{
    return testsupport::runProgram(program, arguments, folder,
                                   QProcessEnvironment::systemEnvironment(), 300000);
}

// Every path below root, folders too, relative to it.
QStringList treeOf(const QString& root)
{
    QStringList paths;
    // Hidden and System make dot files, sockets, devices and broken symbolic links count as well,
    // so a purge that leaves any of them behind is still caught; NoDotAndDotDot keeps the "." and
    // ".." entries out.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(root).relativeFilePath(it.next());
    // Sorted so a list of leftovers always reads in the same order.
    paths.sort();
    return paths;
}

} // namespace

// QTest runs the private slots in the order they are declared, and the later ones depend on the
// earlier ones. initTestCase builds the package once into m_deb and unpacks its control files into
// m_control. installsIntoAFreshRoot creates the root that purgeLeavesNothing then removes from and
// checks.
class TestPackage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void namesItsDependencies_data();
    void namesItsDependencies();
    void holdsTheInstalledLayout();
    void holdsItsScriptsAndConffiles_data();
    void holdsItsScriptsAndConffiles();
    void everyFileOfEtcIsAConffile();
    void installsIntoAFreshRoot();
    void purgeLeavesNothing();
    void lintianFindsNoError();

private:
    // The install root lives inside the temporary folder, so everything dpkg writes goes away with
    // m_tmp.
    QString root() const { return m_tmp.filePath(QStringLiteral("root")); }
    // The dpkg database of that root; installsIntoAFreshRoot creates it before the first dpkg
    // call.
    QString admin() const { return root() + QStringLiteral("/var/lib/dpkg"); }
    Run dpkg(const QStringList& arguments) const;

    // Holds the built package, its unpacked control folder and the install root for the whole run.
    QTemporaryDir m_tmp;
    QString m_deb;
    QString m_control;
};

// dpkg with a root and a package database of its own: nothing of this
// system's is touched, and the dependencies are only reported. The
// maintainer scripts run on this system, told the root in DPKG_ROOT (a root
// without a shell could not run them), and must leave this system alone.
Run TestPackage::dpkg(const QStringList& arguments) const
{
    return run(QStringLiteral("dpkg"),
               QStringList{QStringLiteral("--instdir=") + root(),
                           QStringLiteral("--admindir=") + admin(),
                           QStringLiteral("--force-not-root"), QStringLiteral("--force-depends"),
                           QStringLiteral("--force-script-chrootless")} +
                   arguments,
               m_tmp.path());
}

void TestPackage::initTestCase()
{
    // Without dpkg-deb none of the slots can work, so the whole suite is skipped rather than
    // failed.
    if (QStandardPaths::findExecutable(QStringLiteral("dpkg-deb")).isEmpty())
        QSKIP("dpkg-deb is not installed: this is no Debian system");
    QVERIFY(m_tmp.isValid());
    // CPack runs on the build's own configuration with the DEB generator and writes into the empty
    // temporary folder, so the one .deb found there is this build's.
    const Run cpack =
        run(QStringLiteral(OVREL_CPACK_COMMAND),
            {QStringLiteral("--config"), QStringLiteral(OVREL_BUILD_DIR "/CPackConfig.cmake"),
             QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), m_tmp.path()},
            m_tmp.path());
    QVERIFY2(cpack.status == 0, cpack.out + cpack.err);
    const QStringList debs = QDir(m_tmp.path()).entryList({QStringLiteral("*.deb")});
    QCOMPARE(debs.size(), 1);
    m_deb = m_tmp.filePath(debs.first());
    m_control = m_tmp.filePath(QStringLiteral("control"));
    // Unpacks the control archive: the maintainer scripts, conffiles and control file that the
    // later slots read from m_control.
    const Run control = run(QStringLiteral("dpkg-deb"),
                            {QStringLiteral("--control"), m_deb, m_control}, m_tmp.path());
    QVERIFY2(control.status == 0, control.err.constData());
}

void TestPackage::namesItsDependencies_data()
{
    QTest::addColumn<QByteArray>("package");
    // Found by dpkg-shlibdeps from the programs' libraries.
    QTest::newRow("Qt Core") << QByteArray("libqt6core6");
    QTest::newRow("Qt Widgets") << QByteArray("libqt6widgets6");
    QTest::newRow("keychain") << QByteArray("libqt6keychain1");
    QTest::newRow("curl") << QByteArray("libcurl4");
    QTest::newRow("OpenSSL") << QByteArray("libssl3");
    // Named by hand: loaded at run time, not linked.
    QTest::newRow("display plug-ins") << QByteArray("qt6-qpa-plugins");
    QTest::newRow("fonts") << QByteArray("fonts-liberation2");
}

void TestPackage::namesItsDependencies()
{
    QFETCH(QByteArray, package);
    // dpkg-deb prints the package's Depends field, for example "libc6 (>= 2.34), libqt6core6 (>=
    // 6.2.4)".
    const Run depends =
        run(QStringLiteral("dpkg-deb"),
            {QStringLiteral("--field"), m_deb, QStringLiteral("Depends")}, m_tmp.path());
    QCOMPARE(depends.status, 0);
    // Each comma-separated entry is reduced to its first word, so "libqt6core6 (>= 6.2.4)" matches
    // the row "libqt6core6" whatever version is required. Of an alternative "a | b", only "a" is
    // compared.
    const QList<QByteArray> names = depends.out.trimmed().split(',');
    bool named = false;
    for (const QByteArray& entry : names)
        named = named || entry.trimmed().split(' ').first() == package;
    QVERIFY2(named, depends.out.constData());
}

void TestPackage::holdsTheInstalledLayout()
{
    const Run contents =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), m_deb}, m_tmp.path());
    QCOMPARE(contents.status, 0);
    // Each path starts with a space and ends in a newline, so it must match a whole entry of the
    // listing. For example, "./usr/lib/ovrel-sentry/scanner\n" is not satisfied by the
    // scanner-window line. The symbolic link's line is matched up to its target.
    for (const char* path :
         {" ./usr/bin/ovrel-scanner -> ../lib/ovrel-sentry/scanner",
          " ./usr/lib/ovrel-sentry/scanner\n", " ./usr/lib/ovrel-sentry/batchrun\n",
          " ./usr/lib/ovrel-sentry/scanner-window\n", " ./usr/lib/ovrel-sentry/tweak-window\n",
          " ./usr/share/ovrel-sentry/EXTSARC.DAT\n", " ./usr/share/ovrel-sentry/settings.ini\n",
          " ./usr/share/man/man1/ovrel-scanner.1.gz\n",
          " ./usr/share/applications/ovrel-sentry-scanner.desktop\n",
          " ./usr/share/icons/hicolor/48x48/apps/ovrel-sentry.png\n",
          " ./usr/lib/systemd/user/ovrel-sentry-scan@.timer\n",
          " ./usr/lib/systemd/system/ovrel-sentry-update.service\n",
          " ./usr/lib/systemd/system/ovrel-sentry-update.timer\n",
          " ./usr/share/ovrel-sentry-feeds/starter-known-bad.txt\n",
          " ./etc/ovrel-sentry/settings.ini\n", " ./usr/share/doc/ovrel-sentry/copyright\n",
          " ./usr/share/doc/ovrel-sentry/README.md.gz\n"})
        QVERIFY2(contents.out.contains(path), path);
    // Nothing may be installed under /usr/local.
    QVERIFY2(!contents.out.contains("./usr/local/"), contents.out.constData());
    // Every file of share/ovrel-sentry/ goes into each user's suite folder.
    QVERIFY2(!contents.out.contains("./usr/share/ovrel-sentry/starter"), contents.out.constData());
}

void TestPackage::holdsItsScriptsAndConffiles_data()
{
    // Each row names one unpacked control file and a piece of text it must contain.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("holds");
    QTest::newRow("postinst") << QStringLiteral("postinst") << QByteArray("ovrel-update --offline");
    QTest::newRow("prerm") << QStringLiteral("prerm") << QByteArray("stop ovrel-sentry-update");
    QTest::newRow("postrm") << QStringLiteral("postrm") << QByteArray("rm -rf \"$state\"");
    QTest::newRow("conffiles") << QStringLiteral("conffiles")
                               << QByteArray("/etc/ovrel-sentry/settings.ini\n");
}

void TestPackage::holdsItsScriptsAndConffiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, holds);
    const QString path = m_control + QLatin1Char('/') + name;
    const QByteArray text = testsupport::readAll(path);
    QVERIFY2(text.contains(holds), text.constData());
    // Only the nine mode bits are kept; the ReadUser-style flags, which depend on who runs the
    // test, are masked out.
    const QFile::Permissions all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                   QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                   QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    const QFile::Permissions mode = QFileInfo(path).permissions() & all;
    if (name == QLatin1String("conffiles")) {
        // conffiles must be 0644, while each script, checked below, must be 0755.
        QCOMPARE(mode, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        return;
    }
    QCOMPARE(mode, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                       QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    // Every script must run under /bin/sh and stop at its first failing command.
    QVERIFY2(text.startsWith("#!/bin/sh\n"), text.constData());
    QVERIFY2(text.contains("\nset -e\n"), text.constData());
    // A root given to dpkg is never this system's.
    QVERIFY2(text.contains("DPKG_ROOT"), text.constData());
    // shellcheck is optional. When it is present, "-s sh" checks each script as POSIX sh, matching
    // its first line.
    const QString shellcheck = QStandardPaths::findExecutable(QStringLiteral("shellcheck"));
    if (!shellcheck.isEmpty()) {
        const Run check =
            run(shellcheck, {QStringLiteral("-s"), QStringLiteral("sh"), path}, m_tmp.path());
        QVERIFY2(check.status == 0, check.out.constData());
    }
}

void TestPackage::everyFileOfEtcIsAConffile()
{
    // Otherwise an upgrade overwrites what the administrator changed there.
    const Run contents =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), m_deb}, m_tmp.path());
    QCOMPARE(contents.status, 0);
    QStringList inEtc;
    // Each line of the listing starts with a mode string, so a leading "d" marks a folder. at + 2
    // drops the space and the dot, so "... ./etc/ovrel-sentry/settings.ini" becomes
    // "/etc/ovrel-sentry/settings.ini", the form conffiles uses.
    for (const QByteArray& line : contents.out.split('\n')) {
        const qsizetype at = line.indexOf(" ./etc/");
        if (at >= 0 && !line.startsWith('d'))
            inEtc << QString::fromUtf8(line.mid(at + 2));
    }
    // An empty list would otherwise compare equal to an empty conffiles and prove nothing.
    QVERIFY(!inEtc.isEmpty());
    QStringList conffiles =
        QString::fromUtf8(testsupport::readAll(m_control + QStringLiteral("/conffiles")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    inEtc.sort();
    conffiles.sort();
    // Both lists are sorted, so only their contents count. A file missing from either list, or
    // listed twice, fails.
    QCOMPARE(conffiles, inEtc);
}

void TestPackage::installsIntoAFreshRoot()
{
    // A new dpkg database needs its updates and info folders and an empty status file before dpkg
    // will install into it.
    QVERIFY(QDir().mkpath(admin() + QStringLiteral("/updates")));
    QVERIFY(QDir().mkpath(admin() + QStringLiteral("/info")));
    QVERIFY(testsupport::writeFile(admin() + QStringLiteral("/status"), QByteArray()));
    // Records whether this system already has the state folder, so the check below shows the
    // maintainer scripts did not create it outside the root.
    const bool stateBefore = QFileInfo::exists(QStringLiteral("/var/lib/ovrel-sentry"));
    const Run install = dpkg({QStringLiteral("--install"), m_deb});
    QVERIFY2(install.status == 0, install.out + install.err);
    // With --force-depends dpkg still installs but reports each unmet dependency. This message
    // shows the Depends field was read.
    QVERIFY2(install.err.contains("depends on libqt6core6"), install.err.constData());
    QCOMPARE(QFileInfo::exists(QStringLiteral("/var/lib/ovrel-sentry")), stateBefore);
    // The stripped programs run from where the package put them.
    const Run version = run(root() + QStringLiteral("/usr/bin/ovrel-scanner"),
                            {QStringLiteral("--version")}, m_tmp.path());
    QCOMPARE(version.status, 0);
    QVERIFY2(version.out.startsWith("scanner "), version.out.constData());
    const QByteArray unit =
        testsupport::readAll(root() + QStringLiteral("/usr/lib/systemd/user/"
                                                     "ovrel-sentry-scan@.service"));
    // The unit's paths are those of an installed system, not of the test root.
    QVERIFY2(unit.contains("ExecStart=/usr/bin/ovrel-scanner --scan %f --wait-lock 1800 "
                           "--journal\n"),
             unit.constData());
    const QByteArray update =
        testsupport::readAll(root() + QStringLiteral("/usr/lib/systemd/system/"
                                                     "ovrel-sentry-update.service"));
    QVERIFY2(update.contains("ExecStart=/usr/bin/ovrel-update\n"), update.constData());
    const QByteArray settings =
        testsupport::readAll(root() + QStringLiteral("/etc/ovrel-sentry/settings.ini"));
    // The shipped settings point the server at a file URL under the package's state folder.
    QVERIFY2(settings.contains("\nServerBaseUrl=file:///var/lib/ovrel-sentry/tree/\n"),
             settings.constData());
}

void TestPackage::purgeLeavesNothing()
{
    // An administrator's change to a conffile survives a removal; the purge
    // takes it too, and everything else the package brought.
    const QString settings = root() + QStringLiteral("/etc/ovrel-sentry/settings.ini");
    QVERIFY(testsupport::writeFile(settings, "[General]\nAllFiles=1\n"));
    // A removal keeps conffiles, so the changed settings must survive byte for byte while the
    // programs go.
    const Run remove = dpkg({QStringLiteral("--remove"), QStringLiteral("ovrel-sentry")});
    QVERIFY2(remove.status == 0, remove.out + remove.err);
    QCOMPARE(testsupport::readAll(settings), QByteArray("[General]\nAllFiles=1\n"));
    QVERIFY(!QFileInfo::exists(root() + QStringLiteral("/usr/bin/ovrel-scanner")));
    // A purge also deletes the conffiles and runs postrm's purge step.
    const Run purge = dpkg({QStringLiteral("--purge"), QStringLiteral("ovrel-sentry")});
    QVERIFY2(purge.status == 0, purge.out + purge.err);
    QStringList left;
    // Only dpkg's own database and its parent folders var and var/lib belong to the test. Anything
    // else, for example "etc/ovrel-sentry", is left over and reported.
    for (const QString& path : treeOf(root())) {
        if (!path.startsWith(QLatin1String("var/lib/dpkg")) && path != QLatin1String("var/lib") &&
            path != QLatin1String("var"))
            left << path;
    }
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char('\n'))));
}

void TestPackage::lintianFindsNoError()
{
    // lintian is optional; without it only this slot is skipped.
    const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
    if (lintian.isEmpty())
        QSKIP("lintian is not installed (package lintian)");
    // -I: the hardening tags are informational ones.
    const Run check = run(lintian, {QStringLiteral("-I"), m_deb}, m_tmp.path());
    // Lines tagged "E: " are lintian errors.
    QVERIFY2(!check.out.contains("E: "), check.out.constData());
    // The two hardening tags are informational, shown only because of -I, and are checked by name.
    QVERIFY2(!check.out.contains("hardening-no-bindnow"), check.out.constData());
    QVERIFY2(!check.out.contains("hardening-no-fortify-functions"), check.out.constData());
    // A failing lintian run fails the slot even without an error line in its output.
    QVERIFY2(check.status == 0, check.out + check.err);
}

// The tests need a QCoreApplication but no display.
QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
