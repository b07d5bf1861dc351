// ConnMap as a program, against sockets this test and its helper processes
// hold on loopback, on the machine's real proc filesystem.

#include "testsupport/programs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Holds the result of one ConnMap run. exitCode stays -1 when the program fails to start, runs
// past the wait, or crashes, so any comparison with 0, 1 or 2 then fails.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// readlink appends no terminating zero, so n sets the length of the result. A failure or an empty
// target gives an empty array, which callers check with isEmpty().
QByteArray linkTarget(const QByteArray& path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(path.constData(), buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

// This is the test binary's path as the kernel resolves it. Expected ConnMap lines for this
// process's sockets compare with it byte for byte.
QByteArray ownExecutable()
{
    return linkTarget("/proc/self/exe");
}

// Reads the CapEff mask from this process's status file as hexadecimal and tests bit 19,
// CAP_SYS_PTRACE in Linux's numbering. mid(7) skips the seven characters of "CapEff:". For
// example, "CapEff:\t000001ffffffffff" trims to a mask with bit 19 set, giving true. A missing
// file or line gives false.
bool hasSysPtrace()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("CapEff:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << 19);
    }
    return false;
}

// One socket this test holds, bound to the loopback address.
class Socket
{
public:
    // Port 0 lets the kernel pick a free port, which is read back through port(). A failed bind or
    // listen closes the descriptor and leaves m_fd at -1, so valid() reports it and the tests skip
    // or fail. TCP sockets listen with a backlog of 4.
    Socket(bool tcp, bool v6, quint16 port = 0, bool reusePort = false)
    {
        // Close-on-exec: a child started later (ConnMap itself, the helper)
        // would otherwise hold these sockets too, and later in the walk.
        m_fd =
            ::socket(v6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (m_fd < 0 ||
            (reusePort && ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0))
            return;
        // address() fills in the loopback address of the chosen family, and length() passes only
        // that family's structure size, not the size of sockaddr_storage.
        sockaddr_storage a = address(v6, port);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), length(v6)) != 0 ||
            (tcp && ::listen(m_fd, 4) != 0)) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    // A client connected to a listening socket.
    Socket(const Socket& server, bool v6)
    {
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port comes from getsockname on the server, so the server must already be bound, and
        // v6 must name the family it is bound to.
        sockaddr_storage a = address(v6, server.port());
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), length(v6)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    // Takes ownership of an already open descriptor such as accept4's result. A negative value
    // makes an invalid Socket, which valid() reports.
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Copying is removed because two copies would close the same descriptor twice; the tests keep
    // Sockets in shared_ptr instead.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Asks the kernel for the bound local port and converts it from network byte order. The port
    // field is chosen by the family getsockname reports. An invalid socket or a failed call gives
    // 0.
    quint16 port() const
    {
        sockaddr_storage a{};
        socklen_t n = sizeof a;
        if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return 0;
        return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }

private:
    static sockaddr_storage address(bool v6, quint16 port)
    {
        sockaddr_storage a{};
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            in6->sin6_port = htons(port);
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&a);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in4->sin_port = htons(port);
        }
        return a;
    }
    static socklen_t length(bool v6) { return v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    int m_fd = -1;
};

// The helper program holding sockets in a process of its own, from a copy of
// its binary wherever the case wants it.
class Holder
{
public:
    // Starts the helper with one argument per socket spec and reads its output line by line. Each
    // "tcp PORT" or "udp PORT" line adds its second word to m_ports in print order, until "ready"
    // returns true. A failed start, 30 seconds without data, or the helper ending before "ready"
    // (for example when its bind fails) makes the wait fail and returns false.
    bool start(const QString& program, const QStringList& sockets)
    {
        m_process.start(program, sockets);
        if (!m_process.waitForStarted())
            return false;
        for (;;) {
            // A line already buffered is read without waiting, and a partial line waits for more
            // data.
            if (!m_process.canReadLine() && !m_process.waitForReadyRead(30000))
                return false;
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                if (line == "ready")
                    return true;
                // For "udp 5000" this appends 5000. A line without a blank gives an empty second
                // word, which toUShort turns into 0.
                m_ports.append(line.split(' ').value(1).toUShort());
            }
        }
    }
    // Closing the helper's standard input ends its read loop so that it exits by itself. Only
    // after 30 seconds without exiting is it killed, and the last wait reaps it.
    ~Holder()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(30000))
            m_process.kill();
        m_process.waitForFinished();
    }
    // Ports come in the order the helper printed them; an index past the end gives 0.
    quint16 port(int i = 0) const { return m_ports.value(i); }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    QList<quint16> m_ports;
};

// Builds one expected map line without its CR, e.g. line(5000, "/bin/x") gives "5000\t/bin/x".
QByteArray line(quint16 port, const QByteArray& path)
{
    return QByteArray::number(port) + '\t' + path;
}

} // namespace

// init() gives each test function a fresh temporary directory. It is ConnMap's working directory,
// so ports.map appears there and never carries over from a previous test.
class TestProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void ownSockets_data();
    void ownSockets();
    void sharedPorts_data();
    void sharedPorts();
    void systemInPath();
    void withoutDisplay();
    void withoutSysPtrace_data();
    void withoutSysPtrace();
    void commandLine_data();
    void commandLine();

private:
    Run connMap(const QStringList& arguments, const QStringList& prefix = {});
    // Runs ConnMap --no-confirm and checks what every run must give: CR LF
    // lines, ascending ports, no port 0, at most two lines per port, the
    // same lines on standard output, a private file.
    QList<QByteArray> mapPorts();
    QList<QByteArray> linesFor(const QList<QByteArray>& lines, quint16 port) const;
    QString path(const QString& name) const { return m_dir->filePath(name); }

    // Replaced before every test. Destroying the previous QTemporaryDir removes the old directory
    // together with its ports.map.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// A QSKIP in initTestCase skips every test function of the class.
void TestProgram::initTestCase()
{
    if (!hasSysPtrace())
        QSKIP("ConnMap needs CAP_SYS_PTRACE, which this test run does not have");
}

void TestProgram::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Runs the built ConnMap with the working directory set to the test's temporary directory. A
// non-empty prefix becomes the program and its leading arguments: {"setpriv", opts…, "--"} runs
// setpriv opts… -- CONNMAP_PROGRAM arguments. The run may take up to two minutes.
Run TestProgram::connMap(const QStringList& arguments, const QStringList& prefix)
{
    QProcess process;
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(m_dir->path());
    if (prefix.isEmpty())
        process.start(QStringLiteral(CONNMAP_PROGRAM), arguments);
    else
        process.start(prefix.first(),
                      prefix.mid(1) + QStringList{QStringLiteral(CONNMAP_PROGRAM)} + arguments);
    Run run;
    if (!process.waitForStarted() || !process.waitForFinished(120000))
        return run;
    // exitCode() only has meaning after a normal exit, so a crash is recorded as -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QList<QByteArray> TestProgram::mapPorts()
{
    const Run run = connMap({QStringLiteral("--no-confirm")});
    // QCOMPARE and QVERIFY return from the enclosing function on failure, which is not possible in
    // a function returning a list. Each check therefore sits in a lambda returning void; QTest
    // still records the failure, and mapPorts carries on.
    [&] { QCOMPARE(run.exitCode, 0); }();
    QFile file(path(QStringLiteral("ports.map")));
    [&] {
        QVERIFY(file.open(QIODevice::ReadOnly));
        // With the per-user Read and Write flags masked out, the result must be exactly owner read
        // and write. Any execute bit, or any group or other bit, fails the check.
        QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }();
    const QByteArray text = file.readAll();
    QList<QByteArray> lines = text.split('\n');
    // When the file ends with LF, split leaves one empty last element, so a final line without LF
    // fails here. An empty file gives an empty list of lines.
    const QByteArray last = lines.takeLast();
    [&] { QCOMPARE(last, QByteArray()); }();
    int previous = 0;
    int samePort = 0;
    for (QByteArray& l : lines) {
        [&] {
            // Each line must end in exactly one CR, i.e. CR LF endings with no CR elsewhere; chop
            // then removes it.
            QVERIFY2(l.endsWith('\r') && l.count('\r') == 1, l.constData());
            l.chop(1);
            const qsizetype tab = l.indexOf('\t');
            QVERIFY2(tab > 0, l.constData());
            bool ok = false;
            const int port = l.left(tab).toInt(&ok);
            // The round trip through QByteArray::number rejects leading zeros, signs and blanks:
            // "0500" parses as 500 but prints as "500" and fails.
            QVERIFY2(ok && port > 0 && port < 65536 && QByteArray::number(port) == l.left(tab),
                     l.constData());
            QVERIFY2(port >= previous, l.constData());
            // samePort counts consecutive lines of one port. For 5000, 5000, 5000 it goes 1, 2, 3,
            // and the third line fails. previous starts at 0, which no valid port equals.
            samePort = port == previous ? samePort + 1 : 1;
            QVERIFY2(samePort <= 2, l.constData());
            QVERIFY2(!l.contains("SYSTEM"), l.constData());
            previous = port;
        }();
    }
    // Standard output must repeat the file's lines with LF only. The lines already had their CR
    // chopped, and removeLast drops the empty element after the final LF.
    QList<QByteArray> printed = run.out.split('\n');
    printed.removeLast();
    [&] { QCOMPARE(printed, lines); }();
    return lines;
}

// Keeps only lines whose path is this test binary, the helper binary, or anything under the
// temporary directory, such as the copies systemInPath makes. The trailing '/' marks the directory
// entry as a prefix; the other entries must match a whole line. Canonical paths resolve symbolic
// links on both sides of the comparison.
QList<QByteArray> TestProgram::linesFor(const QList<QByteArray>& lines, quint16 port) const
{
    // Other processes of a busy machine may hold a socket of the same number
    // (a client's port): only the lines of this test's own programs count.
    const QByteArray prefix = QByteArray::number(port) + '\t';
    const QList<QByteArray> ours = {
        prefix + ownExecutable(),
        prefix + QFile::encodeName(QFileInfo(QStringLiteral(CONNMAP_SOCKETS)).canonicalFilePath()),
        prefix + QFile::encodeName(QFileInfo(m_dir->path()).canonicalFilePath()) + '/'};
    QList<QByteArray> found;
    for (const QByteArray& l : lines) {
        for (const QByteArray& start : ours) {
            if (l == start || (start.endsWith('/') && l.startsWith(start))) {
                found.append(l);
                break;
            }
        }
    }
    return found;
}

// Eight rows: four socket kinds, each over IPv4 and IPv6.
void TestProgram::ownSockets_data()
{
    QTest::addColumn<bool>("v6");
    QTest::addColumn<QString>("what");

    for (const bool v6 : {false, true}) {
        const char* ip = v6 ? "IPv6" : "IPv4";
        for (const char* what : {"TCP listening", "TCP connected", "UDP", "TCP and UDP"})
            QTest::addRow("%s %s", what, ip) << v6 << QString::fromLatin1(what);
    }
}

void TestProgram::ownSockets()
{
    QFETCH(bool, v6);
    QFETCH(QString, what);

    const QByteArray self = ownExecutable();
    // Socket cannot be copied and QList needs copyable elements, hence shared_ptr.
    QList<std::shared_ptr<Socket>> held;
    QMap<quint16, QList<QByteArray>> expected;
    if (what == QLatin1String("UDP")) {
        held.append(std::make_shared<Socket>(false, v6));
        expected[held[0]->port()] = {line(held[0]->port(), self)};
    } else {
        held.append(std::make_shared<Socket>(true, v6));
        expected[held[0]->port()] = {line(held[0]->port(), self)};
    }
    // An invalid socket reports port 0, but the test skips before that key is ever checked.
    if (!held[0]->valid())
        QSKIP("no loopback socket of this kind here");
    if (what == QLatin1String("TCP connected")) {
        // The client end has a port of its own; the accepted end shares the
        // listening port and the same owner.
        held.append(std::make_shared<Socket>(*held[0], v6));
        QVERIFY(held[1]->valid());
        held.append(
            std::make_shared<Socket>(::accept4(held[0]->fd(), nullptr, nullptr, SOCK_CLOEXEC)));
        QVERIFY(held[2]->valid());
        // The client's port gets a line of its own. The listening port keeps a single expected
        // line although the listening and accepted sockets of this one process both use it.
        expected[held[1]->port()] = {line(held[1]->port(), self)};
    } else if (what == QLatin1String("TCP and UDP")) {
        // One process on one port on both: two identical lines.
        held.append(std::make_shared<Socket>(false, v6, held[0]->port()));
        if (!held[1]->valid())
            QSKIP("the UDP port of the same number is taken");
        // The second, identical line for the same port and owner; mapPorts allows at most two per
        // port.
        expected[held[0]->port()].append(line(held[0]->port(), self));
    }

    const QList<QByteArray> lines = mapPorts();
    // QMap iterates in ascending port order, and the first mismatch ends the test.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(linesFor(lines, it.key()), it.value());
}

void TestProgram::sharedPorts_data()
{
    // Values are the helper's socket kinds; a trailing "r" sets SO_REUSEPORT.
    QTest::addColumn<QString>("here");  // the socket this test opens first
    QTest::addColumn<QString>("there"); // the helper's, on the same port
    QTest::addColumn<QStringList>("owners");

    // Owners of the port's lines in order: "here", "there", or "later" (the
    // one later in process id order).
    const auto row = [](const char* name, const char* here, const char* there, const char* owners) {
        QTest::newRow(name) << QString::fromLatin1(here) << QString::fromLatin1(there)
                            << QString::fromLatin1(owners).split(QLatin1Char(' '));
    };
    row("TCP here, UDP in another program", "tcp4", "udp4", "here there");
    // The TCP owner must come first although this test's UDP socket was opened before the helper's
    // TCP one.
    row("UDP here, TCP in another program: TCP still first", "udp6", "tcp6", "there here");
    // "later" is resolved at run time by comparing process ids, since either process may have the
    // greater id.
    row("two processes on one UDP port (SO_REUSEPORT)", "udp4r", "udp4r", "later");
    row("two processes on one UDP port, IPv6 and IPv4", "udp6r", "udp4r", "later");
}

void TestProgram::sharedPorts()
{
    QFETCH(QString, here);
    QFETCH(QString, there);
    QFETCH(QStringList, owners);

    // "udp6r" gives a UDP socket over IPv6 with SO_REUSEPORT; "tcp4" gives a TCP socket over IPv4
    // without it.
    const bool reuse = here.endsWith(QLatin1Char('r'));
    Socket mine(here.startsWith(QLatin1String("tcp")), here.contains(QLatin1Char('6')), 0, reuse);
    if (!mine.valid())
        QSKIP("no loopback socket of this kind here");
    Holder holder;
    // The helper binds its kind to the same port number, e.g. "udp4r:40000". If that bind fails,
    // the helper ends before "ready" and start() returns false.
    if (!holder.start(QStringLiteral(CONNMAP_SOCKETS),
                      {there + QLatin1Char(':') + QString::number(mine.port())}))
        QSKIP("the port is taken on the other kind");
    QCOMPARE(holder.port(), mine.port());

    const QByteArray self = ownExecutable();
    // The helper's path is read from its /proc exe link, so it matches the form ConnMap is
    // expected to print.
    const QByteArray helper = linkTarget("/proc/" + QByteArray::number(holder.pid()) + "/exe");
    QVERIFY(!helper.isEmpty());
    QList<QByteArray> expected;
    for (const QString& owner : owners) {
        // For example, with this test at pid 4000 and the helper at pid 4100, a "later" line
        // expects the helper's path.
        const bool helperLater = holder.pid() > ::getpid();
        const bool isHelper =
            owner == QLatin1String("there") || (owner == QLatin1String("later") && helperLater);
        expected.append(line(mine.port(), isHelper ? helper : self));
    }
    QCOMPARE(linesFor(mapPorts(), mine.port()), expected);
}

void TestProgram::systemInPath()
{
    // Copies of the helper under folders named SYSTEM and System, with
    // blanks in the path: only the upper-case word drops the line.
    QStringList programs;
    for (const char* folder : {"Program Files/SYSTEM", "Program Files/System"}) {
        const QString dir = path(QString::fromLatin1(folder));
        QVERIFY(QDir().mkpath(dir));
        const QString program = dir + QStringLiteral("/socket holder");
        // Both copies live under the temporary directory, which is how linesFor counts their lines
        // as this test's own.
        QVERIFY(QFile::copy(QStringLiteral(CONNMAP_SOCKETS), program));
        programs.append(QFileInfo(program).canonicalFilePath());
    }
    Holder upper;
    Holder mixed;
    // The helper prints UDP before TCP here, so port(0) is the UDP socket and port(1) the TCP one.
    QVERIFY(upper.start(programs[0], {QStringLiteral("udp4"), QStringLiteral("tcp4")}));
    QVERIFY(mixed.start(programs[1], {QStringLiteral("udp4")}));

    const QList<QByteArray> lines = mapPorts();
    // Neither socket of the copy under SYSTEM may appear at all, while the copy under System keeps
    // its line with its canonical path.
    QCOMPARE(linesFor(lines, upper.port(0)), QList<QByteArray>{});
    QCOMPARE(linesFor(lines, upper.port(1)), QList<QByteArray>{});
    QCOMPARE(linesFor(lines, mixed.port()),
             QList<QByteArray>{line(mixed.port(), QFile::encodeName(programs[1]))});
}

void TestProgram::withoutDisplay()
{
    // Nobody could confirm a box: the texts go to standard error, the lines
    // are written all the same.
    Socket mine(true, false);
    QVERIFY(mine.valid());
    // Without --no-confirm and without a display, standard error has to carry what would otherwise
    // be shown in a box.
    const Run run = connMap({});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray());
    const QByteArray expected = line(mine.port(), ownExecutable());
    QVERIFY2(run.err.split('\n').contains(expected), run.err.constData());
    QFile file(path(QStringLiteral("ports.map")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // run is const, so replace works on a copy. The file must equal standard error with each LF
    // turned into CR LF, so standard error holds only the map lines.
    QCOMPARE(text, QByteArray(run.err).replace('\n', "\r\n"));
}

void TestProgram::withoutSysPtrace_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("--no-confirm") << QStringList{QStringLiteral("--no-confirm")};
    QTest::newRow("no display") << QStringList{};
}

void TestProgram::withoutSysPtrace()
{
    QFETCH(QStringList, arguments);
    // setpriv removes CAP_SYS_PTRACE from the inheritable and bounding sets, then runs what
    // follows "--".
    const QStringList drop{QStringLiteral("setpriv"), QStringLiteral("--inh-caps=-sys_ptrace"),
                           QStringLiteral("--bounding-set=-sys_ptrace"), QStringLiteral("--")};
    QProcess probe;
    // Runs true under the same options, so a missing setpriv or a refused drop skips the test
    // instead of failing it.
    probe.start(drop.first(), drop.mid(1) + QStringList{QStringLiteral("true")});
    if (!probe.waitForFinished() || probe.exitStatus() != QProcess::NormalExit ||
        probe.exitCode() != 0)
        QSKIP("setpriv cannot drop CAP_SYS_PTRACE here");

    Socket mine(true, false);
    QVERIFY(mine.valid());
    QFile old(path(QStringLiteral("ports.map")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    // A stale line in an old ports.map. The check at the end expects an empty file, so the failing
    // run must still truncate it.
    old.write("21\t/old/run\r\n");
    old.close();

    const Run run = connMap(arguments, drop);
    // Both rows, with and without --no-confirm, must exit with 1, print exactly this text on
    // standard error, and write nothing to standard output.
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QByteArray("AdjustTokenPrivileges, Error: 1\n"));
    QCOMPARE(run.out, QByteArray());
    QFile file(path(QStringLiteral("ports.map")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray());
}

void TestProgram::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // out and err are regular expressions matched with '.' also matching line ends.
    QTest::addColumn<QString>("out"); // patterns
    QTest::addColumn<QString>("err");

    // The row name is the argument string itself, split at blanks into the argument list.
    const auto row = [](const char* arguments, int exitCode, const char* out, const char* err) {
        QTest::newRow(arguments) << QString::fromLatin1(arguments).split(QLatin1Char(' '))
                                 << exitCode << QString::fromLatin1(out)
                                 << QString::fromLatin1(err);
    };
    row("--help", 0, "message box titled \"ConnMap\".*--no-confirm.*standard output", "^$");
    row("--version", 0, "^ConnMap " OVREL_VERSION "\n$", "^$");
    row("--confirm", 2, "^$", "^ConnMap: unknown argument --confirm \\(see ConnMap --help\\)\n$");
    // This pattern is anchored only at the start, so any text may follow "(see".
    row("--no-confirm ports.map", 2, "^$", "^ConnMap: unknown argument ports.map \\(see");
}

void TestProgram::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    const Run run = connMap(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // The output is decoded with fromLocal8Bit before matching, and on failure QVERIFY2 prints the
    // raw output.
    const auto matches = [](const QString& pattern, const QByteArray& text) {
        return QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption)
            .match(QString::fromLocal8Bit(text))
            .hasMatch();
    };
    QVERIFY2(matches(out, run.out), run.out.constData());
    QVERIFY2(matches(err, run.err), run.err.constData());
    // Asking for help or a version writes no ports.map.
    QVERIFY(!QFile::exists(path(QStringLiteral("ports.map"))));
}

// QTEST_GUILESS_MAIN provides main() with a QCoreApplication; the moc include is needed because
// Q_OBJECT is declared in this .cpp.
QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
