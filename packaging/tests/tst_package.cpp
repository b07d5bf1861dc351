// The Debian package: built by CPack from the build, it names the packages
// the suite needs, holds the installed layout, installs with dpkg into a
// fresh root and runs from there, and lintian finds no error in it.

#include "testsupport/programs.h"

#include <QDir>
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

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void namesItsDependencies_data();
    void namesItsDependencies();
    void holdsTheInstalledLayout();
    void installsIntoAFreshRoot();
    void lintianFindsNoError();

private:
    QTemporaryDir m_tmp;
    QString m_deb;
};

void TestPackage::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("dpkg-deb")).isEmpty())
        QSKIP("dpkg-deb is not installed: this is no Debian system");
    QVERIFY(m_tmp.isValid());
    const Run cpack =
        run(QStringLiteral(OVREL_CPACK_COMMAND),
            {QStringLiteral("--config"), QStringLiteral(OVREL_BUILD_DIR "/CPackConfig.cmake"),
             QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), m_tmp.path()},
            m_tmp.path());
    QVERIFY2(cpack.status == 0, cpack.out + cpack.err);
    const QStringList debs = QDir(m_tmp.path()).entryList({QStringLiteral("*.deb")});
    QCOMPARE(debs.size(), 1);
    m_deb = m_tmp.filePath(debs.first());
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
    const Run depends =
        run(QStringLiteral("dpkg-deb"),
            {QStringLiteral("--field"), m_deb, QStringLiteral("Depends")}, m_tmp.path());
    QCOMPARE(depends.status, 0);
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
    for (const char* path :
         {" ./usr/bin/ovrel-scanner -> ../lib/ovrel-sentry/scanner",
          " ./usr/lib/ovrel-sentry/scanner\n", " ./usr/lib/ovrel-sentry/batchrun\n",
          " ./usr/lib/ovrel-sentry/scanner-window\n", " ./usr/lib/ovrel-sentry/tweak-window\n",
          " ./usr/share/ovrel-sentry/EXTSARC.DAT\n", " ./usr/share/ovrel-sentry/settings.ini\n",
          " ./usr/share/man/man1/ovrel-scanner.1.gz\n",
          " ./usr/share/applications/ovrel-sentry-scanner.desktop\n",
          " ./usr/share/icons/hicolor/48x48/apps/ovrel-sentry.png\n",
          " ./usr/lib/systemd/user/ovrel-sentry-scan@.timer\n",
          " ./usr/share/doc/ovrel-sentry/copyright\n"})
        QVERIFY2(contents.out.contains(path), path);
    QVERIFY2(!contents.out.contains("./usr/local/"), contents.out.constData());
}

void TestPackage::installsIntoAFreshRoot()
{
    // dpkg with a root and a package database of its own: nothing of this
    // system's is touched, and the dependencies are only reported.
    const QString root = m_tmp.filePath(QStringLiteral("root"));
    const QString admin = root + QStringLiteral("/var/lib/dpkg");
    QVERIFY(QDir().mkpath(admin + QStringLiteral("/updates")));
    QVERIFY(QDir().mkpath(admin + QStringLiteral("/info")));
    QFile status(admin + QStringLiteral("/status"));
    QVERIFY(status.open(QIODevice::WriteOnly));
    status.close();
    const Run install =
        run(QStringLiteral("dpkg"),
            {QStringLiteral("--instdir=") + root, QStringLiteral("--admindir=") + admin,
             QStringLiteral("--force-not-root"), QStringLiteral("--force-depends"),
             QStringLiteral("--install"), m_deb},
            m_tmp.path());
    QVERIFY2(install.status == 0, install.out + install.err);
    QVERIFY2(install.err.contains("depends on libqt6core6"), install.err.constData());
    // The stripped programs run from where the package put them.
    const Run version = run(root + QStringLiteral("/usr/bin/ovrel-scanner"),
                            {QStringLiteral("--version")}, m_tmp.path());
    QCOMPARE(version.status, 0);
    QVERIFY2(version.out.startsWith("scanner "), version.out.constData());
    const QByteArray unit = [&] {
        QFile f(root + QStringLiteral("/usr/lib/systemd/user/ovrel-sentry-scan@.service"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    QVERIFY2(unit.contains("ExecStart=/usr/bin/ovrel-scanner --scan %f\n"), unit.constData());
}

void TestPackage::lintianFindsNoError()
{
    const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
    if (lintian.isEmpty())
        QSKIP("lintian is not installed (package lintian)");
    const Run check = run(lintian, {m_deb}, m_tmp.path());
    QVERIFY2(!check.out.contains("E: "), check.out.constData());
    QVERIFY2(check.status == 0, check.out + check.err);
}

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
