// Form1 and the port rules on a folder laid out like the proc filesystem:
// every owner, path and table line is chosen by the case, so the lines and
// boxes expected are exact.

#include "connmap/form1.h"
#include "connmap/portmapper.h"
#include "formats/exchange.h"
#include "platform/commandline.h"
#include "platform/messagebox.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <unistd.h>

namespace {

// One socket of the fake tables and the descriptor that holds it.
struct FakeSocket
{
    // Names the fake table file the row goes to. The suffix 6 selects a 32-digit address.
    const char* table; // "tcp", "tcp6", "udp", "udp6"
    // 0 or less: the row is written with no descriptor linking to it.
    int pid;
    int fd;
    int port;
};

// Builds one row in the kernel table layout, with the inode as the tenth field. For slot 0, port
// 8080 and inode 5000, it yields "   0: 0100007F:1F90 …" followed by 5000, since the port is
// upper-case hex padded to 4 digits.
QByteArray tableLine(int slot, int port, int inode, bool v6)
{
    const QByteArray address = v6 ? QByteArray(32, '0') : QByteArray("0100007F");
    return QByteArray::number(slot).rightJustified(4) + ": " + address + ':' +
           QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + ' ' + address +
           ":0000 0A 00000000:00000000 00:00000000 00000000     0        0 " +
           QByteArray::number(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// A fake proc folder: net/<table>, <pid>/fd/<n> and <pid>/exe links, and
// self/status.
class FakeProc
{
public:
    FakeProc()
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("net"));
        QDir(m_dir.path()).mkpath(QStringLiteral("self"));
        // The default mask has bit 19 (CAP_SYS_PTRACE) set, so LoadPrivilege passes unless a case
        // replaces it.
        setCapabilities("000001ffffffffff");
        // Each table starts with the kernel's heading line, which the parser must pass over
        // because "sl" is no slot.
        for (const char* table : {"tcp", "tcp6", "udp", "udp6"})
            m_tables[table] = "  sl  local_address rem_address   st tx_queue rx_queue tr "
                              "tm->when retrnsmt   uid  timeout inode\n";
    }

    QByteArray root() const { return QFile::encodeName(m_dir.path()); }

    void setCapabilities(const QByteArray& hex)
    {
        writeFile("self/status", "Name:\tConnMap\nCapEff:\t" + hex + "\n");
    }

    void process(int pid, const QByteArray& exe)
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("%1/fd").arg(pid));
        // An empty exe leaves no link, so ProcessPathByPID cannot read a path for that process.
        if (!exe.isEmpty())
            link(QByteArray::number(pid) + "/exe", exe);
    }

    void descriptor(int pid, int fd, const QByteArray& target)
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("%1/fd").arg(pid));
        link(QByteArray::number(pid) + "/fd/" + QByteArray::number(fd), target);
    }

    // Every socket gets a fresh inode from 5000 upward and the next slot number, and its
    // descriptor link names that inode.
    void socket(const FakeSocket& s)
    {
        const int inode = m_nextInode++;
        QByteArray& table = m_tables[s.table];
        table += tableLine(m_slot++, s.port, inode, QByteArray(s.table).endsWith('6'));
        if (s.pid > 0)
            descriptor(s.pid, s.fd, "socket:[" + QByteArray::number(inode) + ']');
    }

    // Lets a case add malformed rows after the real ones.
    void appendToTable(const char* table, const QByteArray& text) { m_tables[table] += text; }

    // Tables are only written here, so every socket must be added before this is called.
    void writeTables()
    {
        for (auto it = m_tables.cbegin(); it != m_tables.cend(); ++it)
            writeFile("net/" + it.key(), it.value());
    }

private:
    void writeFile(const QByteArray& name, const QByteArray& bytes)
    {
        QFile f(m_dir.filePath(QString::fromLatin1(name)));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    void link(const QByteArray& name, const QByteArray& target)
    {
        const QByteArray path = root() + '/' + name;
        // The symlink target is the raw byte string, so paths with line breaks or TABs reach
        // readlink unchanged.
        QCOMPARE(::symlink(target.constData(), path.constData()), 0);
    }

    QTemporaryDir m_dir;
    QMap<QByteArray, QByteArray> m_tables;
    int m_nextInode = 5000;
    int m_slot = 0;
};

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // The marker makes a missing file compare unequal to an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The expected file text: each line ended by CR LF.
QByteArray joinLines(const QList<QByteArray>& lines)
{
    QByteArray text;
    for (const QByteArray& l : lines)
        text += l + "\r\n";
    return text;
}

} // namespace

class TestForm1 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void rules_data();
    void rules();
    void boxBeforeEachAppend();
    void pathThatWouldForgeALine();
    void privilegeMissing_data();
    void privilegeMissing();

private:
    // Runs Form1's load handler on the fake tree, answering every box.
    int load(const FakeProc& proc, std::FILE* report = nullptr);

    // A fresh working folder per case. ports.map is a relative name, so each case writes its own.
    std::unique_ptr<QTemporaryDir> m_work;
    QString m_previousDir;
    QList<platform::MessageRequest> m_boxes;
    // Holds the file text read at each box, which shows whether a line was appended before or
    // after its box.
    QList<QByteArray> m_fileAtBox; // ports.map as it stood when each box was shown
};

void TestForm1::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_work->path()));
    m_boxes.clear();
    m_fileAtBox.clear();
    // Every box is recorded and answered OK at once. The file is snapshotted inside the handler,
    // at the moment the box appears.
    platform::setMessageBoxHandler([this](const platform::MessageRequest& request) {
        m_boxes.append(request);
        m_fileAtBox.append(readAll(QStringLiteral("ports.map")));
        return platform::MessageAnswer::Ok;
    });
}

void TestForm1::cleanup()
{
    // The handler captures this object, so it is removed before the next case can reuse the
    // global.
    platform::setMessageBoxHandler({});
    QDir::setCurrent(m_previousDir);
}

int TestForm1::load(const FakeProc& proc, std::FILE* report)
{
    connmap::Form1 form(proc.root());
    if (report)
        form.setReportStream(report);
    // Runs with the fake tree as proc root, so no real process or socket takes part.
    return form.Form_Load();
}

void TestForm1::rules_data()
{
    QTest::addColumn<QList<FakeSocket>>("sockets");
    QTest::addColumn<QList<QByteArray>>("lines");

    // Processes: 7 /usr/bin/seven, 200 /opt/two hundred/bin, 1000 /srv/thousand,
    // 31 /opt/SYSTEM/held, 32 /opt/System/held, 33 without a readable path.
    QTest::newRow("later process in id order wins, not in name order")
        << QList<FakeSocket>{{"udp", 1000, 3, 5353}, {"udp", 200, 4, 5353}}
        << QList<QByteArray>{"5353\t/srv/thousand"};
    QTest::newRow("IPv6 and IPv4 owners of one port and kind share a cell")
        << QList<FakeSocket>{{"tcp6", 7, 5, 8080}, {"tcp", 200, 3, 8080}}
        << QList<QByteArray>{"8080\t/opt/two hundred/bin"};
    QTest::newRow("kind 0 before kind 1, identical lines both written")
        << QList<FakeSocket>{{"udp6", 7, 4, 53},
                             {"tcp", 200, 3, 53},
                             {"udp", 200, 9, 7},
                             {"tcp6", 200, 8, 7}}
        << QList<QByteArray>{"7\t/opt/two hundred/bin", "7\t/opt/two hundred/bin",
                             "53\t/opt/two hundred/bin", "53\t/usr/bin/seven"};
    QTest::newRow("ascending ports across the tables")
        << QList<FakeSocket>{{"udp6", 7, 3, 65535},
                             {"tcp", 7, 4, 443},
                             {"udp", 7, 5, 1},
                             {"tcp6", 7, 6, 32768}}
        << QList<QByteArray>{"1\t/usr/bin/seven", "443\t/usr/bin/seven", "32768\t/usr/bin/seven",
                             "65535\t/usr/bin/seven"};
    QTest::newRow("port 0 never counts, not even over an earlier owner")
        << QList<FakeSocket>{{"udp", 7, 3, 0}, {"tcp", 7, 4, 0}} << QList<QByteArray>{};
    QTest::newRow("SYSTEM in the path drops the line, System does not")
        << QList<FakeSocket>{{"tcp", 31, 3, 1001}, {"tcp", 32, 3, 1002}}
        << QList<QByteArray>{"1002\t/opt/System/held"};
    QTest::newRow("a process whose path cannot be read has no line")
        << QList<FakeSocket>{{"udp", 33, 3, 1003}, {"udp", 7, 3, 1004}}
        << QList<QByteArray>{"1004\t/usr/bin/seven"};
    QTest::newRow("a SYSTEM owner hides the earlier owner of its port")
        << QList<FakeSocket>{{"tcp", 7, 3, 1005}, {"tcp", 31, 4, 1005}} << QList<QByteArray>{};
    QTest::newRow("a socket no descriptor holds has no owner")
        << QList<FakeSocket>{{"tcp", 0, 0, 1006}} << QList<QByteArray>{};
    QTest::newRow("nothing found: empty file") << QList<FakeSocket>{} << QList<QByteArray>{};
}

void TestForm1::rules()
{
    QFETCH(QList<FakeSocket>, sockets);
    QFETCH(QList<QByteArray>, lines);

    FakeProc proc;
    proc.process(7, "/usr/bin/seven");
    proc.process(200, "/opt/two hundred/bin");
    proc.process(1000, "/srv/thousand");
    proc.process(31, "/opt/SYSTEM/held");
    proc.process(32, "/opt/System/held");
    proc.process(33, {});
    // What every process also holds and what the walk must pass over.
    proc.descriptor(7, 0, "/dev/null");
    proc.descriptor(7, 1, "pipe:[5000]");
    proc.descriptor(200, 1, "socket:[999999]"); // a socket of no table (a local socket)
    QDir(QString::fromLocal8Bit(proc.root())).mkpath(QStringLiteral("sys/fd"));
    QDir(QString::fromLocal8Bit(proc.root())).mkpath(QStringLiteral("4294967296/fd"));
    for (const FakeSocket& s : sockets)
        proc.socket(s);
    // Both added rows have fewer than ten fields and are skipped.
    proc.appendToTable("tcp", "garbage line\n   9: 0100007F:XYZW 00000000:0000 0A\n");
    proc.writeTables();

    // A file of an earlier run, with wider permissions: replaced, not appended to.
    QFile old(QStringLiteral("ports.map"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("21\t/old/run\r\n");
    old.close();
    // The wider permission must not carry over, because the file is removed and recreated.
    QVERIFY(old.setPermissions(old.permissions() | QFileDevice::ReadOther));

    QCOMPARE(load(proc), int(platform::ExitSuccess));
    QCOMPARE(readAll(QStringLiteral("ports.map")), joinLines(lines));
    // Only the owner's read and write bits remain.
    QCOMPARE(QFile::permissions(QStringLiteral("ports.map")),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                 QFileDevice::WriteUser);
    // Exactly one box per written line, with no other messages.
    QCOMPARE(m_boxes.size(), lines.size());
}

void TestForm1::boxBeforeEachAppend()
{
    FakeProc proc;
    proc.process(7, "/usr/bin/seven");
    proc.process(200, "/opt/two hundred/bin");
    proc.socket({"tcp", 7, 3, 80});
    proc.socket({"udp", 200, 3, 80});
    proc.socket({"udp6", 7, 4, 5000});
    proc.writeTables();

    QCOMPARE(load(proc), int(platform::ExitSuccess));
    const QList<QByteArray> lines{"80\t/usr/bin/seven", "80\t/opt/two hundred/bin",
                                  "5000\t/usr/bin/seven"};
    QCOMPARE(m_boxes.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i) {
        QCOMPARE(m_boxes[i].text, QString::fromLatin1(lines[i]));
        QCOMPARE(m_boxes[i].title, QStringLiteral("ConnMap"));
        QCOMPARE(m_boxes[i].buttons, platform::MessageButtons::Ok);
        // The line is written only once its box is confirmed.
        QCOMPARE(m_fileAtBox[i], joinLines(lines.mid(0, i)));
    }
    QCOMPARE(readAll(QStringLiteral("ports.map")), joinLines(lines));
}

void TestForm1::pathThatWouldForgeALine()
{
    // A program's path can hold a line break and a TAB; written as it is it
    // would add a line naming another port and program.
    FakeProc proc;
    proc.process(7, "/usr/bin/seven");
    // Written as is, this path would add a line "4444\t/usr/bin/seven".
    proc.process(40, "/srv/a\n4444\t/usr/bin/seven");
    proc.process(41, "/srv/b\rc");
    proc.socket({"tcp", 40, 3, 8080});
    proc.socket({"udp", 41, 3, 8081});
    proc.socket({"tcp", 7, 3, 9000});
    proc.writeTables();

    // The scanner that started the mapper reads what was left out from its
    // standard error: the box alone never reaches the scan's results.
    std::FILE* report = std::tmpfile();
    QVERIFY(report);
    const auto closeReport = qScopeGuard([report] { std::fclose(report); });
    QCOMPARE(load(proc, report), int(platform::ExitSuccess));
    QCOMPARE(readAll(QStringLiteral("ports.map")), QByteArray("9000\t/usr/bin/seven\r\n"));
    // Two left-out boxes come first in port order (8080, 8081), then the one line for 9000.
    QCOMPARE(m_boxes.size(), 3);
    const QString first = QStringLiteral("8080 is left out: the path of its program holds a "
                                         "line break or TAB: /srv/a\\n4444\\t/usr/bin/seven");
    const QString second = QStringLiteral("8081 is left out: the path of its program holds a "
                                          "line break or TAB: /srv/b\\rc");
    QCOMPARE(m_boxes[0].text, first);
    QCOMPARE(m_boxes[1].text, second);
    QCOMPARE(m_boxes[2].text, QStringLiteral("9000\t/usr/bin/seven"));
    std::rewind(report);
    QByteArray reported(4096, '\0');
    reported.resize(qsizetype(std::fread(reported.data(), 1, size_t(reported.size()), report)));
    // Each left-out text also goes to the report stream, one per line, in the same order as the
    // boxes.
    QCOMPARE(reported, (first + QLatin1Char('\n') + second + QLatin1Char('\n')).toLatin1());
    for (const QString& text : {first, second})
        QVERIFY(formats::isPortLeftOutText(text.toLatin1()));
    QVERIFY(!formats::isPortLeftOutText("9000\t/usr/bin/seven"));
}

void TestForm1::privilegeMissing_data()
{
    QTest::addColumn<QByteArray>("status"); // CapEff digits; empty: no status file
    QTest::addColumn<QString>("message");

    // Bit 19 is clear in this mask, so the check fails with EPERM, shown as 1.
    QTest::newRow("no CAP_SYS_PTRACE")
        << QByteArray("000001fffff7ffff") << QStringLiteral("AdjustTokenPrivileges, Error: 1");
    QTest::newRow("no capabilities at all")
        << QByteArray("0000000000000000") << QStringLiteral("AdjustTokenPrivileges, Error: 1");
    // With the status file removed, the open fails with ENOENT, shown as 2.
    QTest::newRow("capability sets unreadable")
        << QByteArray() << QStringLiteral("OpenProcessToken, Error: 2");
}

void TestForm1::privilegeMissing()
{
    QFETCH(QByteArray, status);
    QFETCH(QString, message);

    FakeProc proc;
    if (status.isEmpty())
        QVERIFY(QFile::remove(QString::fromLocal8Bit(proc.root() + "/self/status")));
    else
        proc.setCapabilities(status);
    proc.process(7, "/usr/bin/seven");
    proc.socket({"tcp", 7, 3, 80});
    proc.writeTables();
    QFile old(QStringLiteral("ports.map"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("21\t/old/run\r\n");
    old.close();

    QCOMPARE(load(proc), int(platform::ExitFailure));
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].text, message);
    QCOMPARE(m_boxes[0].title, QStringLiteral("ConnMap"));
    // The file was emptied before the privilege was looked at.
    QCOMPARE(m_fileAtBox[0], QByteArray());
    // The old line is gone even though the run failed: the file was recreated empty before the
    // privilege check.
    QCOMPARE(readAll(QStringLiteral("ports.map")), QByteArray());
}

QTEST_MAIN(TestForm1)
#include "tst_form1.moc"
