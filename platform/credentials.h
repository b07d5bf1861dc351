#pragma once

// Passwords the user has stored for a server: in the desktop keyring where
// one runs, otherwise in the standard ~/.netrc that libcurl and ftp read.
// A password found here is never written to a log, a message or an address.

#include <QByteArray>
#include <QString>

namespace platform {

/// The keyring service the suite's passwords are stored under.
inline constexpr char KeyringService[] = "Ovrel Sentry";

/// The keyring key of a password: "user@host", or "host" without a user.
QString keyringKey(const QString& host, const QString& user);

enum class PasswordSource
{
    None,
    Keyring,
    Netrc
};

struct StoredPassword
{
    PasswordSource source = PasswordSource::None;
    /// The login the netrc entry names (empty when it names none, and for
    /// the keyring, whose key holds the user).
    QByteArray login;
    /// The secret itself: hand it to the transfer, never to a text.
    QByteArray password;
    /// Where it came from, in plain words: "the desktop keyring" or the path
    /// of the netrc file.
    QString origin;
    /// Why none was found, naming where to put one; empty when found.
    QString problem;

    bool found() const { return source != PasswordSource::None; }
};

struct PasswordLookupOptions
{
    /// The netrc file; empty: ".netrc" in the home folder ($HOME).
    QString netrcPath;
    /// Ask the desktop keyring first. It is asked only when a session bus
    /// and a keyring service on it exist, so where none runs the lookup
    /// goes to the netrc file at once.
    bool askKeyring = true;
    /// The longest wait for the keyring's answer.
    int keyringWaitMs = 5000;
};

/// The password stored for user at host (any login for the host when user is
/// empty). The netrc file is used only when it is a regular file of the user
/// that nobody else can read or write (mode 0600 or stricter); otherwise the
/// problem says why it was refused. Its "machine" entries are matched first,
/// in file order, then "default"; an entry with a login for another user is
/// passed over. The keyring part needs a running QCoreApplication.
StoredPassword lookUpPassword(const QString& host, const QString& user = {},
                              const PasswordLookupOptions& options = {});

} // namespace platform
