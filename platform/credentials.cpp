/*
 * Finds a stored password for a host and an optional user: first in the desktop keyring through
 * QtKeychain, when the session bus shows a keyring service, then in a netrc file that must be a
 * private regular file of the current user. lookUpPassword() returns the password with its source
 * and origin, or one problem text saying what each place held and where to store the password. The
 * netrc text is split by NetrcTokens, grouped into entries by parseNetrc(), and searched with host
 * entries before default entries.
 */
#include "platform/credentials.h"

#include "platform/safefile.h"
#include "platform/textfile.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QStringList>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <qt6keychain/keychain.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

const QString FromKeyring = QStringLiteral("the desktop keyring");

// No user keeps megabytes of logins; anything larger is not a netrc file.
constexpr qint64 MaxNetrcBytes = 1024 * 1024;

// Names a keyring service is reached by on the session bus.
const char* const KeyringBusNames[] = {"org.freedesktop.secrets", "org.kde.kwalletd6",
                                       "org.kde.kwalletd5", "org.kde.kwalletd"};

// ---- netrc -------------------------------------------------------------------------

struct NetrcEntry
{
    QByteArray machine; // empty for the default entry
    bool isDefault = false;
    QByteArray login;
    // Optional so an entry without a password is told apart from one whose password is empty.
    std::optional<QByteArray> password;
};

/// Splits netrc text into its tokens: runs of non-blank bytes, or double-
/// quoted strings with \" \\ \n \r \t escapes; "#" at the start of a line
/// begins a comment, and a "macdef" body runs to the next empty line.
class NetrcTokens
{
public:
    // Holds a reference to the text, which must outlive the tokenizer.
    explicit NetrcTokens(const QByteArray& text) : m_text(text) {}

    bool next(QByteArray* token)
    {
        for (;;) {
            skipBlanks();
            if (m_pos >= m_text.size())
                return false;
            // "#" begins a comment only when nothing but spaces or tabs precede it on its line;
            // elsewhere it is part of a token.
            if (m_text[m_pos] == '#' && atLineStart()) {
                skipLine();
                continue;
            }
            break;
        }
        token->clear();
        if (m_text[m_pos] == '"') {
            ++m_pos;
            while (m_pos < m_text.size() && m_text[m_pos] != '"') {
                char c = m_text[m_pos++];
                // A backslash keeps the next byte, turning n, r and t into control characters; any
                // other escaped byte stands for itself, so an escaped quote does not end the
                // string.
                if (c == '\\' && m_pos < m_text.size()) {
                    c = m_text[m_pos++];
                    c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
                }
                token->append(c);
            }
            // An unclosed quote runs to the end of the text and leaves m_pos one past it, which
            // the size test in the next call treats as the end.
            ++m_pos; // the closing quote, when there is one
            return true;
        }
        while (m_pos < m_text.size() && !isBlank(m_text[m_pos]))
            token->append(m_text[m_pos++]);
        return true;
    }

    /// Passes over a macro body: everything up to an empty line.
    void skipMacro()
    {
        // The rest of the macdef line is skipped first, so the body starts on the line after it.
        skipLine();
        while (m_pos < m_text.size()) {
            const qsizetype end = m_text.indexOf('\n', m_pos);
            const QByteArray line = m_text.mid(m_pos, end < 0 ? -1 : end - m_pos).trimmed();
            m_pos = end < 0 ? m_text.size() : end + 1;
            // A line of only blanks ends the body as well, since the line is trimmed before the
            // test.
            if (line.isEmpty())
                return;
        }
    }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    bool atLineStart() const
    {
        qsizetype i = m_pos;
        while (i > 0 && (m_text[i - 1] == ' ' || m_text[i - 1] == '\t'))
            --i;
        return i == 0 || m_text[i - 1] == '\n' || m_text[i - 1] == '\r';
    }
    void skipBlanks()
    {
        while (m_pos < m_text.size() && isBlank(m_text[m_pos]))
            ++m_pos;
    }
    void skipLine()
    {
        const qsizetype end = m_text.indexOf('\n', m_pos);
        m_pos = end < 0 ? m_text.size() : end + 1;
    }

    const QByteArray& m_text;
    qsizetype m_pos = 0;
};

QList<NetrcEntry> parseNetrc(const QByteArray& text)
{
    QList<NetrcEntry> entries;
    NetrcTokens tokens(text);
    QByteArray token;
    QByteArray value;
    // Each machine or default keyword starts a new entry; login and password fill the latest one,
    // and a repeated keyword overwrites the earlier value.
    while (tokens.next(&token)) {
        if (token == "machine") {
            NetrcEntry entry;
            if (tokens.next(&value))
                entry.machine = value;
            entries.append(entry);
        } else if (token == "default") {
            NetrcEntry entry;
            entry.isDefault = true;
            entries.append(entry);
        } else if (token == "login" || token == "password" || token == "account") {
            // A keyword with no value at the end of the text ends the parse.
            if (!tokens.next(&value))
                break;
            if (entries.isEmpty())
                continue; // outside any entry: means nothing
            if (token == "login")
                entries.last().login = value;
            else if (token == "password")
                entries.last().password = value;
        } else if (token == "macdef") {
            tokens.next(&value);
            tokens.skipMacro();
        }
        // Any other token is not part of the format and is passed over.
    }
    return entries;
}

bool sameHost(const QByteArray& a, const QByteArray& b)
{
    // Host names compare ignoring case, so HOST matches host.
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

/// Reads the netrc file as long as it is private to the user; on refusal or
/// failure gives nullopt and the reason.
std::optional<QByteArray> readPrivateFile(const QString& path, QString* problem)
{
    // A netrc file kept elsewhere and linked into the home folder is common,
    // so the path is followed; what counts is the file actually opened.
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK keeps open() from waiting on a FIFO at the path; the regular-file test below then
    // refuses it.
    Descriptor fd(::open(native.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        *problem = error == ENOENT
                       ? QStringLiteral("%1 does not exist").arg(path)
                       : QStringLiteral("%1 cannot be read: %2").arg(path, qt_error_string(error));
        return std::nullopt;
    }
    struct stat st;
    // Every test runs on the opened descriptor, so it describes the very file that is read, not
    // whatever the path names later.
    if (::fstat(fd.get(), &st) != 0) {
        *problem = QStringLiteral("%1 cannot be read: %2").arg(path, qt_error_string(errno));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *problem = QStringLiteral("%1 is not a regular file").arg(path);
        return std::nullopt;
    }
    // Compared with the effective user, the one whose rights the open used.
    if (st.st_uid != ::geteuid()) {
        *problem = QStringLiteral("%1 is not used: it belongs to another user. It must be your "
                                  "own file, readable by you alone (chmod 600 %1)")
                       .arg(path);
        return std::nullopt;
    }
    // Any group or other permission bit refuses the file: mode 0644 fails and is shown as "0644",
    // while 0600 passes.
    if ((st.st_mode & 077) != 0) {
        const QString mode =
            QString::number(st.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0'));
        *problem = QStringLiteral("%1 is not used: other users can read or change it (mode %2). "
                                  "Make it private with: chmod 600 %1")
                       .arg(path, mode);
        return std::nullopt;
    }
    // The size fstat gave is refused before any reading, and readToEnd is handed both the limit
    // and that size.
    if (st.st_size > MaxNetrcBytes) {
        *problem = QStringLiteral("%1 is too large to be a netrc file").arg(path);
        return std::nullopt;
    }
    QByteArray text;
    QString why;
    if (!readToEnd(fd.get(), &text, &why, MaxNetrcBytes, st.st_size)) {
        *problem = QStringLiteral("%1 cannot be read: %2").arg(path, why);
        return std::nullopt;
    }
    return text;
}

// ---- keyring -----------------------------------------------------------------------

/// True when a session bus answers and a keyring service is running on it
/// or can be started by it. Asking QtKeychain without one can wait for a
/// bus that never answers, so the bus is asked first, briefly.
bool keyringReachable()
{
    // Without a bus address, a bus socket at XDG_RUNTIME_DIR/bus must exist, or no connection is
    // tried at all.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (runtime.isEmpty() || !QFile::exists(runtime + QStringLiteral("/bus")))
            return false;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    constexpr int BusWaitMs = 1000;
    // Running names are asked first, then names the bus can start; a keyring name in either list
    // is enough, and a failed or empty reply gives false at once.
    for (const char* method : {"ListNames", "ListActivatableNames"}) {
        const QDBusMessage request = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QLatin1String(method));
        // Each call waits at most BusWaitMs, so the whole test waits at most about two seconds.
        const QDBusMessage reply = bus.call(request, QDBus::Block, BusWaitMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        const QStringList names = reply.arguments().first().toStringList();
        for (const char* name : KeyringBusNames) {
            if (names.contains(QLatin1String(name)))
                return true;
        }
    }
    return false;
}

enum class KeyringAnswer
{
    Found,
    NotFound,
    Failed
};

KeyringAnswer readKeyring(const QString& key, int waitMs, QByteArray* password, QString* error)
{
    struct Shared
    {
        bool done = false;
        QKeychain::Error error = QKeychain::NoError;
        QString errorText;
        QByteArray data;
    };
    auto shared = std::make_shared<Shared>();
    // The job deletes itself once it has finished, also when it finishes
    // after the wait below has given up on it.
    auto* job = new QKeychain::ReadPasswordJob(QLatin1String(KeyringService));
    job->setAutoDelete(true);
    // No insecure fallback: when no keyring backend works, the job fails instead of keeping the
    // data elsewhere.
    job->setInsecureFallback(false);
    job->setKey(key);
    QEventLoop loop;
    const QMetaObject::Connection answered = QObject::connect(
        job, &QKeychain::Job::finished, job, [shared, &loop](QKeychain::Job* done) {
            shared->done = true;
            shared->error = done->error();
            shared->errorText = done->errorString();
            if (done->error() == QKeychain::NoError)
                shared->data = static_cast<QKeychain::ReadPasswordJob*>(done)->binaryData();
            loop.quit();
        });
    // Tied to the loop, the timer quits it after waitMs and cannot fire once the loop is gone; a
    // job that finishes within start() skips the loop.
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    job->start();
    if (!shared->done)
        loop.exec();
    // Still not done means the timer ended the wait: waitMs 2500 gives "it did not answer within
    // 2.5 s".
    if (!shared->done) {
        // The connection above must not reach this loop once it is gone.
        QObject::disconnect(answered);
        *error = QStringLiteral("it did not answer within %1 s").arg(waitMs / 1000.0);
        return KeyringAnswer::Failed;
    }
    if (shared->error == QKeychain::NoError) {
        *password = shared->data;
        return KeyringAnswer::Found;
    }
    // A missing entry is not an error; any other failure passes on the keychain's own text.
    if (shared->error == QKeychain::EntryNotFound)
        return KeyringAnswer::NotFound;
    *error = shared->errorText;
    return KeyringAnswer::Failed;
}

QString netrcLine(const QString& host, const QString& user)
{
    QString line = QStringLiteral("machine ") + host;
    if (!user.isEmpty())
        line += QStringLiteral(" login ") + user;
    // The advice shows a placeholder, never a real password.
    return line + QStringLiteral(" password <password>");
}

} // namespace

QString keyringKey(const QString& host, const QString& user)
{
    // Host h with user u gives "u@h"; with no user, just "h".
    return user.isEmpty() ? host : user + QLatin1Char('@') + host;
}

StoredPassword lookUpPassword(const QString& host, const QString& user,
                              const PasswordLookupOptions& options)
{
    StoredPassword result;
    const QString key = keyringKey(host, user);

    QString keyringState;
    // The keyring is tried only with an application object, since the wait runs a QEventLoop, and
    // only when the bus test passes.
    const bool keyring =
        options.askKeyring && QCoreApplication::instance() != nullptr && keyringReachable();
    if (keyring) {
        QByteArray password;
        QString error;
        switch (readKeyring(key, options.keyringWaitMs, &password, &error)) {
        // A keyring hit returns at once; the netrc file is then never read.
        case KeyringAnswer::Found:
            result.source = PasswordSource::Keyring;
            result.password = password;
            result.origin = FromKeyring;
            return result;
        case KeyringAnswer::NotFound:
            keyringState = QStringLiteral("the desktop keyring holds none");
            break;
        case KeyringAnswer::Failed:
            keyringState = QStringLiteral("the desktop keyring could not be asked (%1)").arg(error);
            break;
        }
    } else {
        keyringState = QStringLiteral("no desktop keyring is running");
    }

    const QString path = options.netrcPath.isEmpty() ? QDir::homePath() + QStringLiteral("/.netrc")
                                                     : options.netrcPath;
    // The advice names the keyring only when one was reachable.
    const QString where =
        keyring ? QStringLiteral("Store it in the desktop keyring (service \"%1\", key \"%2\") or "
                                 "put the line \"%3\" in %4, readable by you alone (chmod 600).")
                      .arg(QLatin1String(KeyringService), key, netrcLine(host, user), path)
                : QStringLiteral("Put the line \"%1\" in %2, readable by you alone (chmod 600).")
                      .arg(netrcLine(host, user), path);
    // Builds the message for each case where nothing was found, stating the keyring's and the
    // netrc file's state together with the advice.
    const auto none = [&](const QString& netrcState) {
        result.problem = QStringLiteral("No password stored for %1: %2, and %3. %4")
                             .arg(key, keyringState, netrcState, where);
        return result;
    };

    QString unreadable;
    const std::optional<QByteArray> text = readPrivateFile(path, &unreadable);
    // A missing file joins the combined message; a file that exists but is refused returns only
    // its own reason.
    if (!text) {
        // A file that exists but is refused is the one thing to fix.
        if (QFile::exists(path)) {
            result.problem = unreadable + QLatin1Char('.');
            return result;
        }
        return none(unreadable);
    }

    const QByteArray hostBytes = host.toUtf8();
    const QByteArray userBytes = user.toUtf8();
    const QList<NetrcEntry> entries = parseNetrc(*text);
    bool hostListed = false;
    const NetrcEntry* match = nullptr;
    // Two passes: machine entries for the host first, then default entries, so a default entry
    // counts only when no machine entry fits.
    for (const bool defaults : {false, true}) {
        for (const NetrcEntry& entry : entries) {
            if (entry.isDefault != defaults || (!defaults && !sameHost(entry.machine, hostBytes)))
                continue;
            hostListed = true;
            // An entry fits when no user was asked for, the entry names no login, or the logins
            // are equal; the first fit in file order wins.
            if (userBytes.isEmpty() || entry.login.isEmpty() || entry.login == userBytes) {
                match = &entry;
                break;
            }
        }
        if (match)
            break;
    }
    // A default entry with another login also sets hostListed, so the message then speaks of the
    // login.
    if (!match) {
        return none(hostListed ? QStringLiteral("%1 has no entry for the login %2").arg(path, user)
                               : QStringLiteral("%1 has no entry for %2").arg(path, host));
    }
    // A fitting entry without a password ends the search; later entries are not tried.
    if (!match->password) {
        return none(QStringLiteral("the entry for %1 in %2 has no password")
                        .arg(match->isDefault ? QStringLiteral("default") : host, path));
    }
    result.source = PasswordSource::Netrc;
    // The file's login is returned as well; it is empty when the entry names none.
    result.login = match->login;
    result.password = *match->password;
    result.origin = path;
    return result;
}

} // namespace platform
