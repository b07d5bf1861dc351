// The keys of settings.ini as a program reads them: what a missing key, a
// settings file that cannot be used and each way of writing a value give.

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
    explicit SettingsFolder(const std::optional<QByteArray>& ini = std::nullopt)
        : m_previous(QDir::currentPath())
    {
        m_ready = m_dir.isValid();
        if (m_ready && ini) {
            QFile file(m_dir.filePath(QStringLiteral("settings.ini")));
            m_ready = file.open(QIODevice::WriteOnly) && file.write(*ini) == ini->size();
        }
        m_ready = m_ready && QDir::setCurrent(m_dir.path());
    }
    ~SettingsFolder() { QDir::setCurrent(m_previous); }
    SettingsFolder(const SettingsFolder&) = delete;
    SettingsFolder& operator=(const SettingsFolder&) = delete;

    bool ready() const { return m_ready; }

private:
    QTemporaryDir m_dir;
    QString m_previous;
    bool m_ready = false;
};

} // namespace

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
};

void TestSettings::everyKeyHasItsOwnName()
{
    QSet<QString> names;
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
    SettingsFolder folder(hasFile ? std::optional<QByteArray>("[General]\nOther=1\n")
                                  : std::nullopt);
    QVERIFY(folder.ready());
    QCOMPARE(platform::flagSetting(Setting::AllFiles), false);
    QCOMPARE(platform::flagSetting(Setting::DigestCache), true);
    QCOMPARE(platform::flagSetting(Setting::VerdictCache), true);
    QCOMPARE(platform::flagSetting(Setting::FtpRequireTls), false);
    QCOMPARE(platform::flagSetting(Setting::QualifyByContent), false);
    QCOMPARE(platform::setting(Setting::PortScanTimeoutMs).toLongLong(), 600000);
    QCOMPARE(platform::positiveSetting(Setting::FtpTimeoutMs, 1000000), 60000);
    bool ok = false;
    QCOMPARE(platform::setting(Setting::LookupConnections).toInt(&ok), 0);
    QVERIFY(ok);
    QCOMPARE(platform::textSetting(Setting::ServerBaseUrl), QString());
    QVERIFY(platform::setting(Setting::QuarantineDir).isNull());
}

void TestSettings::flags_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("set");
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
    QTest::newRow("above the most") << QByteArray("99999999999") << qint64(2000000);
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
    QCOMPARE(::mkfifo("settings.ini", 0600), 0);
    QCOMPARE(platform::flagSetting(Setting::DigestCache), true);
    QCOMPARE(platform::setting(Setting::PortScanTimeoutMs).toLongLong(), 600000);
    QCOMPARE(platform::textSetting(Setting::CaFile), QString());
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
