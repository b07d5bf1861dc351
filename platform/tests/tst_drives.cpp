/*
 * Checks how Unix mount points become drive letters: parsing mount table text with its octal
 * escapes, building a lettered table from mounts and letter overrides, reading those overrides
 * from INI settings files, finding a drive by its letter text and picking the drive that holds a
 * working directory. parseMounts yields mount entries, buildDriveTable turns them and the
 * overrides into Drive records, and findDrive, driveRootText, driveListEntry and currentDriveIndex
 * work on such a table. Most tests feed literal tables; others write settings files in temporary
 * folders, and two change the current directory or HOME, which a guard restores.
 */
#include "platform/drives.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using platform::Drive;
using platform::MountEntry;

namespace {

using Mounts = QList<MountEntry>;
using Overrides = QMap<QString, QByteArray>;

// "c:=/" per drive: one readable string for a whole table.
QStringList describe(const QList<Drive>& table)
{
    QStringList out;
    for (const Drive& d : table)
        out.append(d.letter + QLatin1Char('=') + QString::fromUtf8(d.root));
    return out;
}

// Restores the current directory when a test that changes it ends early.
class CurrentDirGuard
{
public:
    // Saves the current path at construction; the destructor sets it back however the scope ends,
    // including an early return from a failed check.
    CurrentDirGuard() : m_saved(QDir::currentPath()) {}
    ~CurrentDirGuard() { QDir::setCurrent(m_saved); }
    // Not copyable, so only one guard restores the saved path.
    CurrentDirGuard(const CurrentDirGuard&) = delete;
    CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;

private:
    QString m_saved;
};

} // namespace

class TestDrives : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsesMountTable_data();
    void parsesMountTable();
    void buildsDriveTable_data();
    void buildsDriveTable();
    void lettersRunOutAtZ();
    void readsOverridesFromSettings();
    void overridesFromBothFilesAndHome_data();
    void overridesFromBothFilesAndHome();
    void driveTableUsesSettingsOfCurrentDirectory();
    void findsDriveByText_data();
    void findsDriveByText();
    void rootAndListTexts_data();
    void rootAndListTexts();
    void currentDriveIsLongestRoot_data();
    void currentDriveIsLongestRoot();
};

void TestDrives::parsesMountTable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Mounts>("expected");

    // Each line lists device, mount point and type first; only the mount point and the type are
    // kept.
    QTest::newRow("plain lines") << QByteArray("/dev/vda / ext4 rw,relatime 0 0\n"
                                               "proc /proc proc rw 0 0\n")
                                 << Mounts{{"/", "ext4"}, {"/proc", "proc"}};
    // The octal escapes \040, \011, \012 and \134 in a mount point decode to a blank, a tab, a
    // line feed and a backslash.
    QTest::newRow("escaped blank, tab, line feed, backslash")
        << QByteArray("/dev/sdb1 /media/usb\\040stick\\011a\\012b\\134c vfat rw 0 0\n")
        << Mounts{{"/media/usb stick\ta\nb\\c", "vfat"}};
    // A backslash not followed by octal digits is kept as it stands.
    QTest::newRow("backslash without octal digits stays")
        << QByteArray("x /mnt/a\\9b ext4 rw 0 0\n") << Mounts{{"/mnt/a\\9b", "ext4"}};
    // Blank lines and lines with fewer than three fields give no entry, and the last line needs no
    // closing line feed.
    QTest::newRow("short and empty lines passed over")
        << QByteArray("\n/dev/x /only\n/dev/y /mnt/y xfs rw 0 0") << Mounts{{"/mnt/y", "xfs"}};
}

void TestDrives::parsesMountTable()
{
    QFETCH(QByteArray, text);
    QFETCH(Mounts, expected);
    QCOMPARE(platform::parseMounts(text), expected);
}

void TestDrives::buildsDriveTable_data()
{
    QTest::addColumn<Mounts>("mounts");
    QTest::addColumn<Overrides>("overrides");
    QTest::addColumn<QStringList>("expected");

    // Every mount here except / has a type the table leaves out, so c: for / is all that remains.
    const Mounts pseudo = {{"/", "ext4"},
                           {"/proc", "proc"},
                           {"/sys", "sysfs"},
                           {"/dev", "devtmpfs"},
                           {"/dev/pts", "devpts"},
                           {"/dev/shm", "tmpfs"},
                           {"/run", "tmpfs"},
                           {"/sys/fs/cgroup/cpu", "cgroup"},
                           {"/sys/fs/cgroup/unified", "cgroup2"},
                           {"/proc/sys/fs/binfmt_misc", "binfmt_misc"},
                           {"/dev/mqueue", "mqueue"}};
    QTest::newRow("pseudo file systems get no letter")
        << pseudo << Overrides{} << QStringList{QStringLiteral("c:=/")};

    // Letters follow the sorted mount points, not the order of the table; c: is / even where no
    // mount lists it, as the rows without mounts show, unless an override takes c.
    QTest::newRow("real mounts in mount-point order")
        << Mounts{{"/srv/b", "ext4"}, {"/", "ext4"}, {"/home", "btrfs"}, {"/srv/a", "xfs"}}
        << Overrides{}
        << QStringList{QStringLiteral("c:=/"), QStringLiteral("d:=/home"),
                       QStringLiteral("e:=/srv/a"), QStringLiteral("f:=/srv/b")};

    // A mount point listed twice takes one letter, and /mnt/y/ loses its closing slash.
    QTest::newRow("a mount point mounted twice takes one letter")
        << Mounts{{"/mnt/x", "ext4"}, {"/mnt/x", "ext4"}, {"/mnt/y/", "nfs4"}} << Overrides{}
        << QStringList{QStringLiteral("c:=/"), QStringLiteral("d:=/mnt/x"),
                       QStringLiteral("e:=/mnt/y")};

    QTest::newRow("mount point with a blank")
        << Mounts{{"/media/usb stick", "vfat"}} << Overrides{}
        << QStringList{QStringLiteral("c:=/"), QStringLiteral("d:=/media/usb stick")};

    // An override letter without a colon gets one in the table, and its root loses the closing
    // slash.
    QTest::newRow("override adds a letter, closing slash dropped")
        << Mounts{{"/home", "ext4"}} << Overrides{{QStringLiteral("t"), "/srv/share/"}}
        << QStringList{QStringLiteral("c:=/"), QStringLiteral("d:=/home"),
                       QStringLiteral("t:=/srv/share")};

    // Override letters may be written D: or e, in either case; the mounts take the next free
    // letters after them, here f: and g:.
    QTest::newRow("override keeps its letter, mounts move on")
        << Mounts{{"/home", "ext4"}, {"/mnt", "ext4"}}
        << Overrides{{QStringLiteral("D:"), "/srv"}, {QStringLiteral("e"), "/data"}}
        << QStringList{QStringLiteral("c:=/"), QStringLiteral("d:=/srv"),
                       QStringLiteral("e:=/data"), QStringLiteral("f:=/home"),
                       QStringLiteral("g:=/mnt")};

    // A mount whose point an override already names, once the closing slash is dropped, gets no
    // letter of its own.
    QTest::newRow("mount already named by an override gets no second letter")
        << Mounts{{"/home", "ext4"}, {"/mnt/usb", "vfat"}}
        << Overrides{{QStringLiteral("u"), "/mnt/usb/"}}
        << QStringList{QStringLiteral("c:=/"), QStringLiteral("d:=/home"),
                       QStringLiteral("u:=/mnt/usb")};

    // An override for c replaces the root drive.
    QTest::newRow("override replaces c")
        << Mounts{} << Overrides{{QStringLiteral("c"), "/srv/root"}}
        << QStringList{QStringLiteral("c:=/srv/root")};

    // An override is dropped when its key is not one ASCII letter, as with a digit, two letters or
    // an accented letter, or when its root is empty or not absolute.
    QTest::newRow("unusable overrides passed over")
        << Mounts{}
        << Overrides{{QStringLiteral("1"), "/x"},
                     {QStringLiteral("ab"), "/y"},
                     {QStringLiteral("q"), "relative/path"},
                     {QStringLiteral("r"), ""},
                     {QStringLiteral("\u00e9"), "/z"}}
        << QStringList{QStringLiteral("c:=/")};
}

void TestDrives::buildsDriveTable()
{
    QFETCH(Mounts, mounts);
    QFETCH(Overrides, overrides);
    QFETCH(QStringList, expected);
    QCOMPARE(describe(platform::buildDriveTable(mounts, overrides)), expected);
}

void TestDrives::lettersRunOutAtZ()
{
    Mounts mounts;
    // The points /mnt/m100 to /mnt/m129 all have three digits, so sorting them as text keeps their
    // numeric order.
    for (int i = 0; i < 30; ++i)
        mounts.append({QByteArray("/mnt/m") + QByteArray::number(100 + i), "ext4"});
    const QList<Drive> table = platform::buildDriveTable(mounts, {});
    QCOMPARE(table.size(), 24); // c: and d: to z:
    QCOMPARE(table.last().letter, QStringLiteral("z:"));
    // c: is /, so the mounts take d: to z:, 23 letters, which reach /mnt/m122; the seven mounts
    // after it get no letter.
    QCOMPARE(table.last().root, QByteArray("/mnt/m122"));
}

void TestDrives::readsOverridesFromSettings()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Only the Drives group yields overrides; the other group in the same file is left out.
    file.write("[General]\nServerBaseUrl=http://127.0.0.1:1/\n\n"
               "[Drives]\nt=/srv/share\nu=/srv/a,b\n");
    file.close();

    const Overrides overrides = platform::readDriveOverrides(path);
    // A comma must not split a root into a list.
    QCOMPARE(overrides,
             (Overrides{{QStringLiteral("t"), "/srv/share"}, {QStringLiteral("u"), "/srv/a,b"}}));
    // A missing file gives no overrides rather than an error.
    QVERIFY(platform::readDriveOverrides(dir.filePath(QStringLiteral("missing.ini"))).isEmpty());
}

// The system file gives every user drives in their own home; the user's
// file wins for a letter both give, however the letter is written.
void TestDrives::overridesFromBothFilesAndHome_data()
{
    QTest::addColumn<QByteArray>("home"); // empty: unset
    QTest::addColumn<Overrides>("expected");
    // Keys come back in lower case with a colon however the file wrote them (T, t:, s); the user's
    // T wins over the system's t:, and the line starting with ; is a comment. With HOME set, ~ and
    // a leading ~/ expand and the closing slash is dropped, while ~other stays as written.
    QTest::newRow("home") << QByteArray("/home/u")
                          << Overrides{{QStringLiteral("s:"), "/srv/system"},
                                       {QStringLiteral("t:"), "/srv/mine"},
                                       {QStringLiteral("u:"), "/home/u"},
                                       {QStringLiteral("v:"), "~other/x"},
                                       {QStringLiteral("w:"), "/home/u/Downloads"}};
    // Without a home folder "~" stays, and the drive table passes it over
    // as any root that is not absolute.
    QTest::newRow("no home") << QByteArray()
                             << Overrides{{QStringLiteral("s:"), "/srv/system"},
                                          {QStringLiteral("t:"), "/srv/mine"},
                                          {QStringLiteral("u:"), "~"},
                                          {QStringLiteral("v:"), "~other/x"},
                                          {QStringLiteral("w:"), "~/Downloads/"}};
}

void TestDrives::overridesFromBothFilesAndHome()
{
    QFETCH(QByteArray, home);
    QFETCH(Overrides, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString user = dir.filePath(QStringLiteral("user.ini"));
    const QString system = dir.filePath(QStringLiteral("system.ini"));
    QFile userFile(user);
    QVERIFY(userFile.open(QIODevice::WriteOnly));
    userFile.write("[Drives]\nT=/srv/mine\n;s=/srv/commented\n");
    userFile.close();
    QFile systemFile(system);
    QVERIFY(systemFile.open(QIODevice::WriteOnly));
    systemFile.write("[Drives]\nu=~\nw=~/Downloads/\nt:=/srv/system-t\ns=/srv/system\n"
                     "v=~other/x\n");
    systemFile.close();

    // The scope guard puts HOME back even when a check fails.
    const QByteArray oldHome = qgetenv("HOME");
    const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });
    // An empty row value unsets HOME rather than setting it to an empty value.
    home.isEmpty() ? qunsetenv("HOME") : qputenv("HOME", home);
    // The user file comes first in the list, the one that wins for a letter both files give.
    const Overrides overrides = platform::driveOverrides({user, system});
    QCOMPARE(overrides, expected);
    // With no mounts the table holds c: and the usable overrides: u: only when ~ was expanded to
    // an absolute path, and v: never, since ~other/x is not absolute.
    const QList<Drive> table = platform::buildDriveTable({}, overrides);
    const auto u = platform::findDrive(table, QStringLiteral("u:"));
    QCOMPARE(u.has_value(), !home.isEmpty());
    QVERIFY(!platform::findDrive(table, QStringLiteral("v:")));
}

void TestDrives::driveTableUsesSettingsOfCurrentDirectory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("settings.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The root is written with a closing slash, which the table drops, so t: must equal the folder
    // path itself.
    file.write("[Drives]\nt=" + QFile::encodeName(dir.path()) + "/\n");
    file.close();

    // Made before changing directory so the old one comes back on any exit from the test.
    CurrentDirGuard guard;
    QVERIFY(QDir::setCurrent(dir.path()));
    // driveTable takes no arguments and is expected to read settings.ini from the current
    // directory together with the machine's own mounts; hence c: must be / and no root may lie
    // under /proc.
    const QList<Drive> table = platform::driveTable();
    QVERIFY(!table.isEmpty());
    QCOMPARE(table.first(), (Drive{QStringLiteral("c:"), "/"}));
    const auto t = platform::findDrive(table, QStringLiteral("t:"));
    QVERIFY(t.has_value());
    QCOMPARE(t->root, QFile::encodeName(dir.path()));
    for (const Drive& d : table)
        QVERIFY2(!d.root.startsWith("/proc"), d.root.constData());
}

void TestDrives::findsDriveByText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("root"); // empty: not found

    QTest::newRow("lower case") << QStringLiteral("c:") << QByteArray("/");
    QTest::newRow("upper case") << QStringLiteral("T:") << QByteArray("/srv/share");
    QTest::newRow("unknown letter") << QStringLiteral("x:") << QByteArray();
    // A letter without its colon is not found.
    QTest::newRow("no colon") << QStringLiteral("c") << QByteArray();
    // The text of the root of c: names a folder, not the drive, so the lookup fails.
    QTest::newRow("root text is no drive text") << QStringLiteral("c:\\") << QByteArray();
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestDrives::findsDriveByText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, root);
    // Drives are held in lower case; the T: row finds t:, so the lookup ignores case.
    const QList<Drive> table = {{QStringLiteral("c:"), "/"}, {QStringLiteral("t:"), "/srv/share"}};
    const auto drive = platform::findDrive(table, text);
    QCOMPARE(drive.has_value(), !root.isEmpty());
    if (drive)
        QCOMPARE(drive->root, root);
}

void TestDrives::rootAndListTexts_data()
{
    QTest::addColumn<QString>("letter");
    QTest::addColumn<QByteArray>("root");
    // The root text ends in a slash, except for /, which already does.
    QTest::addColumn<QByteArray>("rootText");
    // The list entry is the letter, a blank and the root in square brackets.
    QTest::addColumn<QString>("listEntry");

    QTest::newRow("root filesystem")
        << QStringLiteral("c:") << QByteArray("/") << QByteArray("/") << QStringLiteral("c: [/]");
    QTest::newRow("share") << QStringLiteral("t:") << QByteArray("/srv/share")
                           << QByteArray("/srv/share/") << QStringLiteral("t: [/srv/share]");
    QTest::newRow("blank in root")
        << QStringLiteral("d:") << QByteArray("/media/usb stick") << QByteArray("/media/usb stick/")
        << QStringLiteral("d: [/media/usb stick]");
}

void TestDrives::rootAndListTexts()
{
    QFETCH(QString, letter);
    QFETCH(QByteArray, root);
    QFETCH(QByteArray, rootText);
    QFETCH(QString, listEntry);
    const Drive drive{letter, root};
    QCOMPARE(platform::driveRootText(drive), rootText);
    QCOMPARE(platform::driveListEntry(drive), listEntry);
    // The list entry starts with the letter text exactly.
    QCOMPARE(platform::driveListEntry(drive).left(2), letter);
}

void TestDrives::currentDriveIsLongestRoot_data()
{
    QTest::addColumn<QByteArray>("workingDir");
    // Position of the expected drive in the table below, or -1 when no drive holds the path.
    QTest::addColumn<int>("index");

    // Only / holds /home/user/suite, so c: at index 0 answers.
    QTest::newRow("below root only") << QByteArray("/home/user/suite") << 0;
    // A path equal to a root belongs to that drive.
    QTest::newRow("the root of a drive itself") << QByteArray("/srv") << 1;
    // /srv/share/suite lies under /, /srv and /srv/share; the longest root, e: at index 2, wins.
    QTest::newRow("longest root wins") << QByteArray("/srv/share/suite") << 2;
    // /srv/shared is not inside /srv/share, since the root must be followed by a slash, so /srv at
    // index 1 answers.
    QTest::newRow("name prefix is no folder") << QByteArray("/srv/shared/suite") << 1;
    // /srvx/a lies under /srvx at index 3, not under /srv, despite the common prefix.
    QTest::newRow("sibling with common prefix") << QByteArray("/srvx/a") << 3;
    // A relative path lies under no root, not even /.
    QTest::newRow("relative path") << QByteArray("srv/share") << -1;
}

void TestDrives::currentDriveIsLongestRoot()
{
    QFETCH(QByteArray, workingDir);
    QFETCH(int, index);
    const QList<Drive> table = {{QStringLiteral("c:"), "/"},
                                {QStringLiteral("d:"), "/srv"},
                                {QStringLiteral("e:"), "/srv/share"},
                                {QStringLiteral("f:"), "/srvx"}};
    QCOMPARE(platform::currentDriveIndex(table, workingDir), index);
}

QTEST_GUILESS_MAIN(TestDrives)
#include "tst_drives.moc"
