// Looking up a stored password: the netrc entries that match a host and
// login, the file modes that make a netrc file usable, and the fall-back to
// the netrc file where no keyring runs. Real files in a temporary folder.

#include "platform/credentials.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using platform::PasswordSource;

namespace {

// The host and login every lookup below asks for; the rows of the entry table match their netrc
// lines against these two values.
const QString Host = QStringLiteral("ftp.example.org");
const QString User = QStringLiteral("sentry");

} // namespace

// Each test function, and each data row of a data-driven one, gets a fresh temporary folder from
// init and loses it in cleanup, so the netrc file written for one row never reaches the next.
class TestCredentials : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void netrcEntries_data();
    void netrcEntries();
    void netrcModes_data();
    void netrcModes();
    void netrcOfAnotherUserIsRefused();
    void missingNetrcSaysWhereToPutThePassword();
    void netrcInTheHomeFolderByDefault();
    void withoutKeyringTheNetrcFileAnswers_data();
    void withoutKeyringTheNetrcFileAnswers();

private:
    // Only valid between init and cleanup, since it goes through m_dir; the file need not exist,
    // as the missing-file test relies on.
    QString netrcPath() const { return m_dir->filePath(QStringLiteral("netrc")); }
    // Writes the bytes as the netrc file and then sets its mode, by default 0600, which the mode
    // table below shows is accepted, so only the text decides the result.
    void writeNetrc(const QByteArray& text, mode_t mode = 0600) const;
    // Looks up the password for Host and the given login in this test's netrc file with the
    // keyring turned off, so the answer depends on the file alone.
    platform::StoredPassword lookUp(const QString& user) const;

    // Owned temporary folder, remade for every test so that destroying it at cleanup deletes each
    // file a test wrote.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCredentials::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // Stops the test when no temporary folder could be made, since every later path points into
    // it.
    QVERIFY(m_dir->isValid());
}

void TestCredentials::cleanup()
{
    // Destroying the QTemporaryDir removes the folder together with the netrc file in it.
    m_dir.reset();
}

void TestCredentials::writeNetrc(const QByteArray& text, mode_t mode) const
{
    QFile file(netrcPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Checks that the whole text was written; an empty text writes zero bytes and still leaves an
    // empty file that exists.
    QCOMPARE(file.write(text), text.size());
    file.close();
    // The mode is set after writing and closing, by chmod on the encoded path, so the exact bits
    // asked for, such as 0644, apply whatever the umask left when the file was created.
    QCOMPARE(::chmod(QFile::encodeName(netrcPath()).constData(), mode), 0);
}

platform::StoredPassword TestCredentials::lookUp(const QString& user) const
{
    platform::PasswordLookupOptions options;
    options.netrcPath = netrcPath();
    // Turning the keyring off leaves the netrc file as the only source, so the result does not
    // depend on the desktop of the machine that runs the tests.
    options.askKeyring = false;
    return platform::lookUpPassword(Host, user, options);
}

void TestCredentials::netrcEntries_data()
{
    QTest::addColumn<QByteArray>("text");
    // The login asked for; an empty string asks for any login.
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("password"); // empty: none found
    // The login carried by the entry found, which may differ from the one asked for or be empty.
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<QString>("problem"); // a part of the reason when none is found

    // Shorthand for the empty password and login of the rows where nothing is found.
    const QByteArray none;
    QTest::newRow("matching machine")
        << QByteArray("machine ftp.example.org login sentry password s3cret-A\n") << User
        << QByteArray("s3cret-A") << QByteArray("sentry") << QString();
    // Host names match without regard to letter case.
    QTest::newRow("host in other letter case")
        << QByteArray("machine FTP.Example.ORG login sentry password s3cret-A\n") << User
        << QByteArray("s3cret-A") << QByteArray("sentry") << QString();
    // With no login asked for, the entry for the host answers and its own login comes back.
    QTest::newRow("any login when none is asked for")
        << QByteArray("machine ftp.example.org login other password s3cret-A\n") << QString()
        << QByteArray("s3cret-A") << QByteArray("other") << QString();
    // A default entry answers when no machine entry names the host.
    QTest::newRow("default entry")
        << QByteArray("machine other.example login sentry password s3cret-A\n"
                      "default login sentry password s3cret-B\n")
        << User << QByteArray("s3cret-B") << QByteArray("sentry") << QString();
    // A matching machine entry wins over default even when default comes first in the file.
    QTest::newRow("machine entry before default, wherever default stands")
        << QByteArray("default login sentry password s3cret-A\n"
                      "machine ftp.example.org login sentry password s3cret-B\n")
        << User << QByteArray("s3cret-B") << QByteArray("sentry") << QString();
    // Neither a longer name that starts with the host nor a shorter one that ends it counts as a
    // match, so the reason says the host has no entry.
    QTest::newRow("wrong host")
        << QByteArray("machine ftp.example.org.evil login sentry password s3cret-A\n"
                      "machine example.org login sentry password s3cret-B\n")
        << User << none << none << QStringLiteral("has no entry for ftp.example.org");
    // The host is listed, but only for another login; the reason then names the login that was
    // asked for.
    QTest::newRow("login mismatch")
        << QByteArray("machine ftp.example.org login someone password s3cret-A\n") << User << none
        << none << QStringLiteral("has no entry for the login sentry");
    // A mismatching login does not end the search; a later entry for the same host with the asked
    // login answers.
    QTest::newRow("later entry for the asked login")
        << QByteArray("machine ftp.example.org login someone password s3cret-A\n"
                      "machine ftp.example.org login sentry password s3cret-B\n")
        << User << QByteArray("s3cret-B") << QByteArray("sentry") << QString();
    // An entry with no login token matches any login asked for and gives back an empty login.
    QTest::newRow("entry without login serves any login")
        << QByteArray("machine ftp.example.org password s3cret-A\n") << User
        << QByteArray("s3cret-A") << QByteArray() << QString();
    // Tokens are split on any whitespace, tabs, CR LF and blank lines included, and the last token
    // needs no closing line feed.
    QTest::newRow("tokens across lines")
        << QByteArray("machine\nftp.example.org\n\tlogin\r\n  sentry\npassword\n\n s3cret-A")
        << User << QByteArray("s3cret-A") << QByteArray("sentry") << QString();
    // A machine token starts a new entry even in the middle of a line, so the second entry on the
    // line is found.
    QTest::newRow("entries on one line")
        << QByteArray("machine a.example login sentry password s3cret-A machine ftp.example.org "
                      "login sentry password s3cret-B")
        << User << QByteArray("s3cret-B") << QByteArray("sentry") << QString();
    // Inside double quotes a blank stays part of the password and a backslash escapes a quote or a
    // backslash, so the file's quoted token decodes to s3cret A followed by one quote and one
    // backslash.
    QTest::newRow("quoted password with blanks and escapes")
        << QByteArray("machine ftp.example.org login sentry password \"s3cret A\\\"\\\\\"\n")
        << User << QByteArray("s3cret A\"\\") << QByteArray("sentry") << QString();
    // The account token and its value are passed over rather than taken as the password.
    QTest::newRow("account token passed over")
        << QByteArray("machine ftp.example.org login sentry account acct password s3cret-A\n")
        << User << QByteArray("s3cret-A") << QByteArray("sentry") << QString();
    // An entry that matches but has no password gives no result and a reason of its own.
    QTest::newRow("missing password") << QByteArray("machine ftp.example.org login sentry\n")
                                      << User << none << none << QStringLiteral("has no password");
    // The # line is ignored, and macdef starts a macro whose body runs to the next empty line, so
    // the s3cret-B entry inside it is never read and the entry after the blank line answers.
    QTest::newRow("comment and macro passed over")
        << QByteArray("# machine ftp.example.org login sentry password s3cret-A\n"
                      "macdef init\nmachine ftp.example.org login sentry password s3cret-B\n\n"
                      "machine ftp.example.org login sentry password s3cret-C\n")
        << User << QByteArray("s3cret-C") << QByteArray("sentry") << QString();
    // A password token before any machine or default belongs to no entry, so the later entry is
    // reported as having no password.
    QTest::newRow("password outside any entry")
        << QByteArray("password s3cret-A\nmachine ftp.example.org login sentry\n") << User << none
        << none << QStringLiteral("has no password");
    // An empty file reads as having no entry for the host.
    QTest::newRow("empty file") << QByteArray() << User << none << none
                                << QStringLiteral("has no entry for ftp.example.org");
}

void TestCredentials::netrcEntries()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, user);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, login);
    QFETCH(QString, problem);
    // Every row writes the file with mode 0600, so only its text decides the result.
    writeNetrc(text);

    const platform::StoredPassword found = lookUp(user);

    QCOMPARE(found.password, password);
    QCOMPARE(found.login, login);
    // A non-empty expected password marks a row where the entry is found; the origin must then be
    // the file path and the reason must stay empty.
    if (!password.isEmpty()) {
        QCOMPARE(found.source, PasswordSource::Netrc);
        QCOMPARE(found.origin, netrcPath());
        QCOMPARE(found.problem, QString());
    } else {
        // Otherwise the source is None and the reason must contain the row's fragment; QVERIFY2
        // prints the whole reason when it does not.
        QCOMPARE(found.source, PasswordSource::None);
        QVERIFY2(found.problem.contains(problem), qPrintable(found.problem));
        // The reason names where the password belongs.
        QVERIFY2(found.problem.contains(netrcPath()), qPrintable(found.problem));
    }
    // No password of the file ever shows in a text meant for the user.
    for (const char* secret : {"s3cret-A", "s3cret-B", "s3cret-C"}) {
        // Both texts that can reach the user are checked against every password any row writes,
        // including the rows where the password was found.
        QVERIFY(!found.problem.contains(QLatin1String(secret)));
        QVERIFY(!found.origin.contains(QLatin1String(secret)));
    }
}

void TestCredentials::netrcModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("accepted");

    // Only owner read or owner read-write bits are accepted; any group or other bit, whether read
    // or write, makes the file refused.
    QTest::newRow("0600") << 0600 << true;
    QTest::newRow("0400") << 0400 << true;
    QTest::newRow("0644") << 0644 << false;
    QTest::newRow("0640") << 0640 << false;
    QTest::newRow("0620") << 0620 << false;
    QTest::newRow("0602") << 0602 << false;
}

void TestCredentials::netrcModes()
{
    QFETCH(int, mode);
    QFETCH(bool, accepted);
    // The row's mode reaches the file through writeNetrc, which applies it by chmod after writing.
    writeNetrc("machine ftp.example.org login sentry password s3cret-A\n", mode_t(mode));

    const platform::StoredPassword found = lookUp(User);

    QCOMPARE(found.found(), accepted);
    QCOMPARE(found.password, accepted ? QByteArray("s3cret-A") : QByteArray());
    if (!accepted) {
        // The row value is an octal literal, so 0644 is 420, which QString::number with base 8
        // prints as 644; with the added 0 the reason must show "mode 0644".
        const QString modeText = QStringLiteral("0") + QString::number(mode, 8);
        QVERIFY2(found.problem.contains(QStringLiteral("mode ") + modeText),
                 qPrintable(found.problem));
        // The reason must also give the command that makes the file acceptable, with the file's
        // own path.
        QVERIFY2(found.problem.contains(QStringLiteral("chmod 600 ") + netrcPath()),
                 qPrintable(found.problem));
        // A refused file must not leak the password it holds into the reason.
        QVERIFY(!found.problem.contains(QLatin1String("s3cret-A")));
    }
}

void TestCredentials::netrcOfAnotherUserIsRefused()
{
    // Giving a file to another owner takes root rights, so for any other user the test is skipped.
    if (::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    writeNetrc("machine ftp.example.org login sentry password s3cret-A\n");
    // Hands the file to uid and gid 65534 while its mode stays 0600, so only the ownership can
    // cause the refusal.
    QCOMPARE(::chown(QFile::encodeName(netrcPath()).constData(), 65534, 65534), 0);

    const platform::StoredPassword found = lookUp(User);

    QVERIFY(!found.found());
    QVERIFY(found.password.isEmpty());
    QVERIFY2(found.problem.contains(QStringLiteral("belongs to another user")),
             qPrintable(found.problem));
}

void TestCredentials::missingNetrcSaysWhereToPutThePassword()
{
    // No netrc file is written, so the path from netrcPath points at nothing.
    const platform::StoredPassword found = lookUp(User);

    QVERIFY(!found.found());
    // The reason must name the missing path and give the exact line to add, filled in with Host
    // and User and a placeholder for the password.
    QVERIFY2(found.problem.contains(netrcPath() + QStringLiteral(" does not exist")),
             qPrintable(found.problem));
    QVERIFY2(
        found.problem.contains(
            QStringLiteral("\"machine ftp.example.org login sentry password <password>\" in ") +
            netrcPath()),
        qPrintable(found.problem));
}

void TestCredentials::netrcInTheHomeFolderByDefault()
{
    // Kept so HOME can be put back right after the lookup, before any check that could end the
    // test.
    const QByteArray previousHome = qgetenv("HOME");
    // With no netrcPath in the options the lookup is expected to read .netrc in the HOME folder,
    // so the file is made under that name in the temporary folder.
    QFile file(m_dir->filePath(QStringLiteral(".netrc")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("machine ftp.example.org login sentry password s3cret-A\n");
    file.close();
    // Owner read and write only, the 0600 mode the mode table accepts.
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    // Points HOME at the temporary folder so the default path resolves there.
    qputenv("HOME", QFile::encodeName(m_dir->path()));

    platform::PasswordLookupOptions options;
    options.askKeyring = false;
    const platform::StoredPassword found = platform::lookUpPassword(Host, User, options);
    // HOME is put back before the checks, since a failing QCOMPARE returns from the test at once.
    qputenv("HOME", previousHome);

    QCOMPARE(found.source, PasswordSource::Netrc);
    QCOMPARE(found.password, QByteArray("s3cret-A"));
    // Compared as canonical paths so a different spelling of the same file, such as one through a
    // symlinked temporary folder, still passes.
    QCOMPARE(QFileInfo(found.origin).canonicalFilePath(), QFileInfo(file).canonicalFilePath());
}

void TestCredentials::withoutKeyringTheNetrcFileAnswers_data()
{
    // Value for DBUS_SESSION_BUS_ADDRESS; an empty value removes the variable.
    QTest::addColumn<QByteArray>("busAddress");

    // Nothing says where a session bus is, and none is at the usual place.
    QTest::newRow("no session bus named") << QByteArray();
    // A bus named but not there.
    QTest::newRow("session bus gone") << QByteArray("unix:path=/nonexistent/ovrel-test-bus");
}

void TestCredentials::withoutKeyringTheNetrcFileAnswers()
{
    QFETCH(QByteArray, busAddress);
    // Both variables are saved so that they can be put back after the two lookups.
    const QByteArray previousBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray previousRuntime = qgetenv("XDG_RUNTIME_DIR");
    if (busAddress.isEmpty())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress);
    // XDG_RUNTIME_DIR points at the temporary folder, which holds no bus socket, so no bus is
    // found at the usual place either.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir->path()));
    writeNetrc("machine ftp.example.org login sentry password s3cret-A\n");

    platform::PasswordLookupOptions options;
    // askKeyring keeps its default here, unlike in lookUp, so this lookup goes through the keyring
    // path and the netrc answer shows the fall-back.
    options.netrcPath = netrcPath();
    const platform::StoredPassword found = platform::lookUpPassword(Host, User, options);
    // A host the file lacks gives a reason, which must tell that no desktop keyring is running.
    const platform::StoredPassword missing =
        platform::lookUpPassword(QStringLiteral("other.example"), User, options);

    // Restored before the checks so that a failing check still leaves the environment as it was.
    qputenv("DBUS_SESSION_BUS_ADDRESS", previousBus);
    qputenv("XDG_RUNTIME_DIR", previousRuntime);
    // qgetenv gives a null array for an unset variable, and putting that back would leave the
    // variable set to an empty value, so it is removed again.
    if (previousBus.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (previousRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");

    QCOMPARE(found.source, PasswordSource::Netrc);
    QCOMPARE(found.password, QByteArray("s3cret-A"));
    QVERIFY2(missing.problem.contains(QStringLiteral("no desktop keyring is running")),
             qPrintable(missing.problem));
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestCredentials)
#include "tst_credentials.moc"
