// The keys of settings.ini as a program reads them: what a missing key, a
// settings file that cannot be used and each way of writing a value give;
// the user's file read first and the system's key by key; where the system
// file of an installed suite is.

#include "platform/settings.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <sys/stat.h>

using platform::Setting;

namespace {

// Runs in a new folder, holding settings.ini with `ini` when it is given,
// and goes back where it was when it ends.
class SettingsFolder
{
public:
    // Readiness is built up in steps: the temporary folder exists, then settings.ini is written in
    // full, then the folder becomes current. If any step fails, ready() stays false and the test
    // stops at its QVERIFY.
    explicit SettingsFolder(const std::optional<QByteArray>& ini = std::nullopt)
        : m_previous(QDir::currentPath())
    {
        m_ready = m_dir.isValid();
        if (m_ready && ini) {
            QFile file(m_dir.filePath(QStringLiteral("settings.ini")));
            // A short write counts as a failure, since the bytes written must equal the size of
            // `ini`.
            m_ready = file.open(QIODevice::WriteOnly) && file.write(*ini) == ini->size();
        }
        // The folder is made current last, so that a relative "settings.ini" (the name
        // settingsFile() gives below) resolves inside it.
        m_ready = m_ready && QDir::setCurrent(m_dir.path());
    }
    // The destructor body runs before m_dir is destroyed, so the process leaves the temporary
    // folder before that folder is removed.
    ~SettingsFolder() { QDir::setCurrent(m_previous); }
    // There is one owner of the folder and of the return to m_previous, so that the previous
    // folder is restored only once.
    SettingsFolder(const SettingsFolder&) = delete;
    SettingsFolder& operator=(const SettingsFolder&) = delete;

    bool ready() const { return m_ready; }

private:
    // The QTemporaryDir is removed when the object ends, along with the settings.ini or FIFO made
    // in it.
    QTemporaryDir m_dir;
    QString m_previous;
    bool m_ready = false;
};

} // namespace

// Each private slot is one test. A slot ending in _data supplies the rows that its namesake reads
// with QFETCH.
class TestSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyKeyHasItsOwnName();
    void missingKeysTakeTheirBuiltInValue_data();
    void missingKeysTakeTheirBuiltInValue();
    void flags_data();
    void flags();
    void positiveNumbers_data();
    void positiveNumbers();
    void aFileThatIsNoRegularFileIsNotRead();
    void systemFileFallsBehindTheUsers_data();
    void systemFileFallsBehindTheUsers();
    void systemConfigFolderOfPrefix_data();
    void systemConfigFolderOfPrefix();
    void aStagedProgramReadsNoSystemFile();
};

void TestSettings::everyKeyHasItsOwnName()
{
    QSet<QString> names;
    // Each row of SettingTable must have a non-empty key name that no earlier row used. QVERIFY2
    // prints the name that repeats.
    for (const platform::SettingDefinition& row : platform::SettingTable) {
        const QString name = platform::settingKey(row.key);
        QVERIFY(!name.isEmpty());
        QVERIFY2(!names.contains(name), qPrintable(name));
        names.insert(name);
    }
}

// Without settings.ini, and with one that leaves the key out, alike.
void TestSettings::missingKeysTakeTheirBuiltInValue_data()
{
    QTest::addColumn<bool>("hasFile");
    QTest::newRow("no file") << false;
    QTest::newRow("key left out") << true;
}

void TestSettings::missingKeysTakeTheirBuiltInValue()
{
    QFETCH(bool, hasFile);
    // "Other=1" gives the file a [General] group without any of the keys that are checked, so both
    // rows must give the same built-in values.
    SettingsFolder folder(hasFile ? std::optional<QByteArray>("[General]\nOther=1\n")
                                  : std::nullopt);
    QVERIFY(folder.ready());
    QCOMPARE(platform::flagSetting(Setting::AllFiles), false);
    QCOMPARE(platform::flagSetting(Setting::DigestCache), true);
    QCOMPARE(platform::flagSetting(Setting::VerdictCache), true);
    QCOMPARE(platform::flagSetting(Setting::FtpRequireTls), false);
    QCOMPARE(platform::flagSetting(Setting::QualifyByContent), false);
    QCOMPARE(platform::setting(Setting::PortScanTimeoutMs).toLongLong(), 600000);
    // The second argument is an upper bound, as positiveNumbers shows. Here 60000 is below
    // 1000000, so the built-in value is returned unchanged.
    QCOMPARE(platform::positiveSetting(Setting::FtpTimeoutMs, 1000000), 60000);
    bool ok = false;
    // The ok check shows that the built-in value is a real 0, not a missing value converted to 0.
    QCOMPARE(platform::setting(Setting::LookupConnections).toInt(&ok), 0);
    QVERIFY(ok);
    QCOMPARE(platform::textSetting(Setting::ServerBaseUrl), QString());
    // A null QVariant shows that this key has no built-in value at all.
    QVERIFY(platform::setting(Setting::QuarantineDir).isNull());
}

void TestSettings::flags_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("set");
    // Only "0", "false" and an empty value read as off. Any other text, such as "yes", reads as
    // on.
    QTest::newRow("1") << QByteArray("1") << true;
    QTest::newRow("0") << QByteArray("0") << false;
    QTest::newRow("true") << QByteArray("true") << true;
    QTest::newRow("false") << QByteArray("false") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("other text") << QByteArray("yes") << true;
}

// The same text reads the same for a flag that is off and one that is on
// when missing.
void TestSettings::flags()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, set);
    // AllFiles is off when missing and DigestCache is on when missing. Giving both the same text
    // means a row passes only if the text decides the result, not the built-in value.
    SettingsFolder folder("[General]\nAllFiles=" + value + "\nDigestCache=" + value + "\n");
    QVERIFY(folder.ready());
    QCOMPARE(platform::flagSetting(Setting::AllFiles), set);
    QCOMPARE(platform::flagSetting(Setting::DigestCache), set);
}

void TestSettings::positiveNumbers_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("read");
    QTest::newRow("number") << QByteArray("1500") << qint64(1500);
    // For example, 99999999999 exceeds the bound of 2000000 passed in positiveNumbers() and is
    // read as 2000000, not rejected.
    QTest::newRow("above the most") << QByteArray("99999999999") << qint64(2000000);
    // Zero, a negative number and text that is not a number all fall back to 60000, the value a
    // missing key gives.
    QTest::newRow("zero") << QByteArray("0") << qint64(60000);
    QTest::newRow("negative") << QByteArray("-5") << qint64(60000);
    QTest::newRow("no number") << QByteArray("soon") << qint64(60000);
}

void TestSettings::positiveNumbers()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, read);
    SettingsFolder folder("[General]\nFtpTimeoutMs=" + value + "\n");
    QVERIFY(folder.ready());
    QCOMPARE(platform::positiveSetting(Setting::FtpTimeoutMs, 2000000), read);
}

void TestSettings::aFileThatIsNoRegularFileIsNotRead()
{
    SettingsFolder folder;
    QVERIFY(folder.ready());
    // With no writer, a plain open of a FIFO for reading would block. Returning the built-in
    // values at all shows the file was passed over, not read.
    QCOMPARE(::mkfifo("settings.ini", 0600), 0);
    QCOMPARE(platform::flagSetting(Setting::DigestCache), true);
    QCOMPARE(platform::setting(Setting::PortScanTimeoutMs).toLongLong(), 600000);
    QCOMPARE(platform::textSetting(Setting::CaFile), QString());
}

// The user's file (first) and the system's, read key by key.
void TestSettings::systemFileFallsBehindTheUsers_data()
{
    // Only the user file is left out when this is empty. The "empty value" row still writes a user
    // file that holds "ServerBaseUrl=".
    QTest::addColumn<QByteArray>("user"); // empty: no user file
    QTest::addColumn<QByteArray>("system");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("fromSystem"); // settingSource() names the system file
    const QByteArray system = "[General]\nServerBaseUrl=https://system/\n";
    QTest::newRow("only the system's")
        << QByteArray() << system << QStringLiteral("https://system/") << true;
    QTest::newRow("the user's lacks it") << QByteArray("[General]\nAllFiles=1\n") << system
                                         << QStringLiteral("https://system/") << true;
    QTest::newRow("commented out in the user's")
        << QByteArray("[General]\n;ServerBaseUrl=https://user/\n") << system
        << QStringLiteral("https://system/") << true;
    QTest::newRow("the user's wins") << QByteArray("[General]\nServerBaseUrl=https://user/\n")
                                     << system << QStringLiteral("https://user/") << false;
    QTest::newRow("the user's empty value wins")
        << QByteArray("[General]\nServerBaseUrl=\n") << system << QString() << false;
    QTest::newRow("only in another group of the user's")
        << QByteArray("[Drives]\nServerBaseUrl=https://user/\n") << system
        << QStringLiteral("https://system/") << true;
    // The system file has a different key, so neither file gives ServerBaseUrl and the result is
    // empty.
    QTest::newRow("neither") << QByteArray("[General]\nAllFiles=1\n")
                             << QByteArray("[General]\nCaFile=/x\n") << QString() << false;
}

void TestSettings::systemFileFallsBehindTheUsers()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, system);
    QFETCH(QString, server);
    QFETCH(bool, fromSystem);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString userFile = dir.filePath(QStringLiteral("user.ini"));
    const QString systemFile = dir.filePath(QStringLiteral("system.ini"));
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    QVERIFY(user.isEmpty() || write(userFile, user));
    QVERIFY(write(systemFile, system));
    // The user file comes first, so a key present in it is taken before the system file is looked
    // at.
    const QStringList files{userFile, systemFile};
    QCOMPARE(platform::settingIn(files, Setting::ServerBaseUrl).toString(), server);
    // The other keys are not taken from the system file with this one.
    QCOMPARE(platform::settingIn(files, Setting::DigestCache).toBool(), true);

    // A FIFO in the place of either file is passed over without waiting.
    QVERIFY(QFile::remove(systemFile));
    // Replacing system.ini with a FIFO removes every value that came from it, without making it
    // block.
    QCOMPARE(::mkfifo(QFile::encodeName(systemFile).constData(), 0644), 0);
    // Rows whose value came from the system file now expect an empty string. Rows answered by the
    // user file keep their value.
    const QString fromUser = fromSystem ? QString() : server;
    QCOMPARE(platform::settingIn(files, Setting::ServerBaseUrl).toString(), fromUser);
}

void TestSettings::systemConfigFolderOfPrefix_data()
{
    // A prefix whose last component is exactly "usr" maps to the sibling etc, and a trailing slash
    // is ignored. For example, /tmp/dest/usr gives /tmp/dest/etc, while /srv/myusr gives
    // /srv/myusr/etc.
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("folder");
    QTest::newRow("/usr") << QStringLiteral("/usr") << QStringLiteral("/etc");
    QTest::newRow("/usr/") << QStringLiteral("/usr/") << QStringLiteral("/etc");
    QTest::newRow("under DESTDIR")
        << QStringLiteral("/tmp/dest/usr") << QStringLiteral("/tmp/dest/etc");
    QTest::newRow("/usr/local") << QStringLiteral("/usr/local") << QStringLiteral("/usr/local/etc");
    QTest::newRow("/opt") << QStringLiteral("/opt/ovrel") << QStringLiteral("/opt/ovrel/etc");
    QTest::newRow("a name ending in usr")
        << QStringLiteral("/srv/myusr") << QStringLiteral("/srv/myusr/etc");
    QTest::newRow("/") << QStringLiteral("/") << QStringLiteral("/etc");
}

void TestSettings::systemConfigFolderOfPrefix()
{
    QFETCH(QString, prefix);
    QFETCH(QString, folder);
    QCOMPARE(platform::systemConfigFolderOf(prefix), folder);
}

// The test program sits in no installed tree: it reads ./settings.ini and
// nothing else, as a program started from build/suite/ does.
void TestSettings::aStagedProgramReadsNoSystemFile()
{
    SettingsFolder folder("[General]\nAllFiles=1\n");
    QVERIFY(folder.ready());
    // Run from its build location, the test program has no system settings file and no system
    // config folder. Both come back empty.
    QCOMPARE(platform::systemSettingsFile(), QString());
    QCOMPARE(platform::systemConfigFolder(), QString());
    QCOMPARE(platform::settingsFile(), QStringLiteral("settings.ini"));
    // The list of files read holds only the relative settings.ini of the current folder.
    QCOMPARE(platform::settingsFilesRead(), QStringList{QStringLiteral("settings.ini")});
    QCOMPARE(platform::settingSource(Setting::AllFiles), QStringLiteral("settings.ini"));
    // The text for a missing key names settings.ini by its absolute path in the current folder.
    QVERIFY(platform::missingSettingText(Setting::ServerBaseUrl)
                .contains(QDir::current().filePath(QStringLiteral("settings.ini"))));
}

// This supplies main() without a GUI application. The .moc include is needed because Q_OBJECT is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
