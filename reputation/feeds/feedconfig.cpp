/*
 * Parses feeds.conf text into an UpdaterConfig one line at a time. Keys before the first "[NAME]"
 * line go to setGlobal; later keys go to setFeedKey for the most recently opened feed. Each value
 * passes a small validator (yesNo, byteCount, seconds, isFeedUrl, isSha256) before it is stored. A
 * set of keys seen in the current section catches duplicates and lets incomplete() judge a section
 * when the next one opens or the text ends. The first error stops parsing and names the source and
 * line; readUpdaterConfig checks the file's kind, owner, permissions and size before it parses.
 */
#include "reputation/feeds/feedconfig.h"

#include "platform/settings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <sys/stat.h>
#include <unistd.h>

namespace reputation {

bool FeedConfig::isFile() const
{
    return url.startsWith("file:");
}

namespace {

// Where one line goes wrong.
struct LineError
{
    QString text;
};

bool isFeedName(const QString& name)
{
    // The first character cannot be "." or "-", and the name is 1 to 64 characters long.
    // "abuse.ch" matches; ".hidden", "." and ".." cannot, so no feed's state file is hidden.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]{0,63}$"));
    return pattern.match(name).hasMatch();
}

std::optional<bool> yesNo(const QString& value)
{
    // The value is lower-cased first, so "Yes" and "TRUE" are accepted; anything else gives
    // nothing.
    const QString v = value.toLower();
    if (v == QLatin1String("yes") || v == QLatin1String("true") || v == QLatin1String("1"))
        return true;
    if (v == QLatin1String("no") || v == QLatin1String("false") || v == QLatin1String("0"))
        return false;
    return std::nullopt;
}

std::optional<qint64> byteCount(const QString& value)
{
    // Up to 15 digits, an optional K, M or G, and an optional "B" or "iB", in any case. "512M",
    // "512MiB" and "512mb" are all the same binary size.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,15})([KMG]?)(i?B)?$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(value);
    if (!match.hasMatch())
        return std::nullopt;
    qint64 bytes = match.captured(1).toLongLong();
    const QString unit = match.captured(2).toUpper();
    const int shift = unit == QLatin1String("K")   ? 10
                      : unit == QLatin1String("M") ? 20
                      : unit == QLatin1String("G") ? 30
                                                   : 0;
    // The bound 2^(62-shift) keeps the shifted result at or below 2^62, inside qint64. For
    // example, "512M" gives shift 20, and 512 is well under 2^42, so the result is 512 << 20 =
    // 536870912. "0" is refused.
    if (bytes <= 0 || bytes > (qint64(1) << (62 - shift)))
        return std::nullopt;
    return bytes << shift;
}

std::optional<int> seconds(const QString& value)
{
    bool ok = false;
    const int n = value.toInt(&ok);
    // The range is 1 to 3600 seconds and the result is in milliseconds, so "30" gives 30000. The
    // largest result, 3600000, fits in an int.
    if (!ok || n <= 0 || n > 3600)
        return std::nullopt;
    return n * 1000;
}

// An address a feed may have: http, https or file, whole, with no
// whitespace or control character that could change the request.
bool isFeedUrl(const QString& value, bool* file)
{
    // A space, tab, CR, LF, any other control character or DEL anywhere fails the address before
    // QUrl parses it.
    for (const QChar c : value) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    }
    const QUrl url(value, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    *file = scheme == QLatin1String("file");
    if (*file)
        return url.isValid() && QDir::isAbsolutePath(url.path()) && url.host().isEmpty();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool isSha256(const QString& value)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return pattern.match(value).hasMatch();
}

std::optional<LineError> setGlobal(UpdaterConfig& config, const QString& key, const QString& value)
{
    // Paths are stored after cleanPath, so "/var/lib//x/" becomes "/var/lib/x". The final
    // Tree/State comparison in parseUpdaterConfig therefore sees the cleaned forms.
    if (key == QLatin1String("tree") || key == QLatin1String("state")) {
        if (!QDir::isAbsolutePath(value))
            return LineError{QStringLiteral("%1 must be an absolute path").arg(key)};
        (key == QLatin1String("tree") ? config.tree : config.state) = QDir::cleanPath(value);
        return std::nullopt;
    }
    // The caller has already lower-cased the key, so "ConnectTimeout" matches here.
    if (key == QLatin1String("connecttimeout") || key == QLatin1String("stalltimeout")) {
        const auto ms = seconds(value);
        if (!ms)
            return LineError{
                QStringLiteral("%1 must be a number of seconds from 1 to 3600").arg(key)};
        (key == QLatin1String("connecttimeout") ? config.connectTimeoutMs : config.stallMs) = *ms;
        return std::nullopt;
    }
    return LineError{QStringLiteral("unknown key \"%1\" before the first feed section").arg(key)};
}

std::optional<LineError> setFeedKey(FeedConfig& feed, const QString& key, const QString& value)
{
    if (key == QLatin1String("url")) {
        bool file = false;
        if (!isFeedUrl(value, &file))
            return LineError{QStringLiteral("url must be an http://, https:// or file:// address "
                                            "(a file:// one with an absolute path)")};
        // The address is kept as written, not in QUrl's normalised form.
        feed.url = value.toUtf8();
    } else if (key == QLatin1String("kind")) {
        if (value.compare(QLatin1String("known-bad"), Qt::CaseInsensitive) == 0)
            feed.kind = ListRole::KnownBad;
        else if (value.compare(QLatin1String("known-good"), Qt::CaseInsensitive) == 0)
            feed.kind = ListRole::KnownGood;
        else
            return LineError{QStringLiteral("kind must be known-bad or known-good")};
    } else if (key == QLatin1String("format")) {
        // The value is lower-cased before lookup, so "CSV" is read as "csv".
        const auto format = listFormatFromName(value.toLower());
        if (!format)
            return LineError{QStringLiteral("format must be auto, plain, hashsig, csv or sqlite")};
        feed.format = *format;
    } else if (key == QLatin1String("name")) {
        const QByteArray name = value.toUtf8();
        if (!isUsableName(name))
            return LineError{QStringLiteral("the name cannot stand in a bucket line")};
        feed.defaultName = name;
    } else if (key == QLatin1String("sha256")) {
        if (!isSha256(value))
            return LineError{QStringLiteral("sha256 must be 64 hexadecimal digits")};
        // The digest is stored in lower case, the same form fetchFeed and publishedSha256 give.
        feed.sha256 = value.toLower().toLatin1();
    } else if (key == QLatin1String("sha256-url")) {
        bool file = false;
        if (!isFeedUrl(value, &file))
            return LineError{
                QStringLiteral("sha256-url must be an http://, https:// or file:// address")};
        feed.sha256Url = value.toUtf8();
    } else if (key == QLatin1String("max-bytes")) {
        const auto bytes = byteCount(value);
        if (!bytes)
            return LineError{QStringLiteral("max-bytes must be a positive number of bytes, "
                                            "optionally with K, M or G")};
        feed.maxBytes = *bytes;
    } else if (key == QLatin1String("enabled")) {
        const auto enabled = yesNo(value);
        if (!enabled)
            return LineError{QStringLiteral("enabled must be yes or no")};
        feed.enabled = *enabled;
    } else {
        return LineError{QStringLiteral("unknown key \"%1\"").arg(key)};
    }
    return std::nullopt;
}

// What a finished section still lacks.
std::optional<QString> incomplete(const FeedConfig& feed, const QSet<QString>& keys)
{
    // Checks run in this order, so a section with neither url nor kind reports only the missing
    // url.
    if (!keys.contains(QStringLiteral("url")))
        return QStringLiteral("the feed [%1] has no url").arg(feed.name);
    if (!keys.contains(QStringLiteral("kind")))
        return QStringLiteral("the feed [%1] has no kind").arg(feed.name);
    // kind is known to be present here, so feed.kind is the section's value, not the default.
    if (keys.contains(QStringLiteral("name")) && feed.kind != ListRole::KnownBad)
        return QStringLiteral("the feed [%1] is known-good: a name is for known-bad feeds")
            .arg(feed.name);
    if (!feed.sha256.isEmpty() && !feed.sha256Url.isEmpty())
        return QStringLiteral("the feed [%1] gives both sha256 and sha256-url").arg(feed.name);
    return std::nullopt;
}

} // namespace

std::optional<UpdaterConfig> parseUpdaterConfig(const QByteArray& text, const QString& source,
                                                QString* error)
{
    // keys holds the lower-cased keys seen in the open section, or in the global part before any
    // section. sectionLine is the open section's header line, used when that section turns out
    // incomplete.
    UpdaterConfig config;
    QSet<QString> keys;
    int sectionLine = 0;
    // Sets the error as "source:line: why", for example "feeds.conf:7: unknown key \"urls\"", and
    // returns nothing.
    const auto fail = [&](int line, const QString& why) {
        *error = QStringLiteral("%1:%2: %3").arg(source).arg(line).arg(why);
        return std::nullopt;
    };
    // Judges the last feed against the current keys, so it must run before keys is cleared for the
    // next section. Before the first section there is nothing to judge.
    const auto closeSection = [&]() -> std::optional<QString> {
        if (config.feeds.isEmpty())
            return std::nullopt;
        return incomplete(config.feeds.constLast(), keys);
    };
    // Splitting is on LF only; the CR of a CR LF ending is removed by trimmed() below.
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int number = int(i + 1);
        const QString line = QString::fromUtf8(lines.at(i)).trimmed();
        // Only whole lines are comments; a "#" after a value stays part of that value.
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                return fail(number, QStringLiteral("a section line is \"[NAME]\""));
            // The section being closed is judged before the new one opens, and its error names
            // that section's own header line.
            if (const auto missing = closeSection())
                return fail(sectionLine, *missing);
            // "[ abuse ]" gives "abuse".
            const QString name = line.mid(1, line.size() - 2).trimmed();
            if (!isFeedName(name))
                return fail(number, QStringLiteral("a feed's name is up to 64 letters, digits, "
                                                   "\".\", \"_\" and \"-\", not beginning with "
                                                   "\".\" or \"-\""));
            // This is a linear scan over the earlier feeds. The comparison is case-sensitive, so
            // "[a]" and "[A]" are two different feeds.
            for (const FeedConfig& feed : std::as_const(config.feeds)) {
                if (feed.name == name)
                    return fail(number, QStringLiteral("the feed [%1] is named twice").arg(name));
            }
            config.feeds.append(FeedConfig{});
            config.feeds.last().name = name;
            keys.clear();
            sectionLine = number;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (equals <= 0)
            return fail(number, QStringLiteral("expected \"key = value\", a [section] or a "
                                               "# comment"));
        const QString key = line.left(equals).trimmed().toLower();
        const QString value = line.mid(equals + 1).trimmed();
        if (value.isEmpty())
            return fail(number, QStringLiteral("%1 has no value").arg(key));
        if (keys.contains(key))
            return fail(number, QStringLiteral("%1 is given twice").arg(key));
        keys.insert(key);
        // With no section open yet, the line sets a global; otherwise it sets a key of the last
        // appended feed.
        const std::optional<LineError> wrong = config.feeds.isEmpty()
                                                   ? setGlobal(config, key, value)
                                                   : setFeedKey(config.feeds.last(), key, value);
        if (wrong)
            return fail(number, wrong->text);
    }
    // The final section has no following header, so it is judged here at the end of the text.
    if (const auto missing = closeSection())
        return fail(sectionLine, *missing);
    if (config.tree.isEmpty() || config.state.isEmpty()) {
        *error = QStringLiteral("%1: Tree and State must both be given").arg(source);
        return std::nullopt;
    }
    // The comparison uses the cleaned paths, so "/a/b" and "/a/b/" count as the same folder.
    if (config.tree == config.state) {
        *error = QStringLiteral("%1: Tree and State must be different folders").arg(source);
        return std::nullopt;
    }
    return config;
}

std::optional<UpdaterConfig> readUpdaterConfig(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    struct stat info
    {
    };
    // fstat on the opened handle means the checks describe the file actually read, even if the
    // path changes afterwards.
    if (::fstat(file.handle(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file").arg(path);
        return std::nullopt;
    }
    // The owner must be root or the effective user, and neither the group-write nor the
    // other-write bit may be set.
    if ((info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH))) {
        *error = QStringLiteral("%1 may be changed by others than its owner, or belongs to "
                                "another user: it is not used")
                     .arg(path);
        return std::nullopt;
    }
    constexpr qint64 MaxConfigBytes = 1024 * 1024;
    // Reading one byte past the bound tells a file of exactly 1 MiB (1048576 bytes, accepted) from
    // a larger one (1048577 bytes read, refused).
    const QByteArray text = file.read(MaxConfigBytes + 1);
    if (text.size() > MaxConfigBytes) {
        *error = QStringLiteral("%1 is larger than 1 MiB").arg(path);
        return std::nullopt;
    }
    return parseUpdaterConfig(text, path, error);
}

std::optional<QString> installedConfigFile()
{
    const QString folder = platform::systemConfigFolder();
    // An empty folder from platform::systemConfigFolder means no installed file is named.
    if (folder.isEmpty())
        return std::nullopt;
    return folder + QStringLiteral("/feeds.conf");
}

} // namespace reputation
