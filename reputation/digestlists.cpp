#include "reputation/digestlists.h"

#include "platform/textfile.h"

#include <algorithm>

namespace reputation {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

QByteArray trimmedBlanks(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.sliced(begin, end - begin).toByteArray();
}

qsizetype firstBlank(QByteArrayView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isBlank(text.at(i)))
            return i;
    }
    return -1;
}

QByteArrayView leftPart(QByteArrayView text, qsizetype n)
{
    return text.first(std::min(n, text.size()));
}

QString where(const QString& source, int line)
{
    return source + u':' + QString::number(line);
}

QString digestProblem(QByteArrayView text)
{
    return QStringLiteral("\"%1\" is not a digest of 32 hexadecimal digits")
        .arg(QString::fromLatin1(leftPart(text, 40)));
}

} // namespace

std::optional<QByteArray> normaliseDigest(QByteArrayView text)
{
    if (text.size() != formats::DigestLength)
        return std::nullopt;
    for (char c : text) {
        if (!isHexDigit(c))
            return std::nullopt;
    }
    return text.toByteArray().toUpper();
}

void ReputationLists::addKnownGood(const QByteArray& text, const QString& source,
                                   QStringList* warnings)
{
    const QList<QByteArray> lines = platform::splitLines(text);
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNumber = i + 1;
        const QByteArray line = trimmedBlanks(lines.at(i));
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype blank = firstBlank(line);
        const QByteArrayView field = QByteArrayView(line).first(blank < 0 ? line.size() : blank);
        const std::optional<QByteArray> digest = normaliseDigest(field);
        if (!digest) {
            warnings->append(where(source, lineNumber) + QStringLiteral(": skipped: ") +
                             digestProblem(field));
            continue;
        }
        if (m_good.contains(*digest))
            continue;
        if (const auto bad = m_bad.constFind(*digest); bad != m_bad.cend()) {
            warnings->append(where(source, lineNumber) +
                             QStringLiteral(": %1 is also known bad (%2); the scanner asks the "
                                            "whitelist first, so it will pass")
                                 .arg(QString::fromLatin1(*digest),
                                      where(bad->origin.source, bad->origin.line)));
        }
        m_good.insert(*digest, Origin{source, lineNumber});
    }
}

void ReputationLists::addKnownBad(const QByteArray& text, const QString& source,
                                  QStringList* warnings)
{
    const QList<QByteArray> lines = platform::splitLines(text);
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNumber = i + 1;
        const QByteArray line = trimmedBlanks(lines.at(i));
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        auto skip = [&](const QString& why) {
            warnings->append(where(source, lineNumber) + QStringLiteral(": skipped: ") + why);
        };

        QByteArrayView digestField;
        QByteArray name;
        const qsizetype colon = line.indexOf(':');
        const qsizetype blank = firstBlank(line);
        if (colon >= 0 && (blank < 0 || colon < blank)) {
            // DIGEST:size:name
            const qsizetype secondColon = line.indexOf(':', colon + 1);
            if (secondColon < 0) {
                skip(QStringLiteral("expected DIGEST:size:name"));
                continue;
            }
            digestField = QByteArrayView(line).first(colon);
            const QByteArrayView size =
                QByteArrayView(line).sliced(colon + 1, secondColon - colon - 1);
            bool sizeIsNumber = !size.isEmpty();
            for (char c : size)
                sizeIsNumber = sizeIsNumber && c >= '0' && c <= '9';
            if (!sizeIsNumber) {
                skip(QStringLiteral("the size \"%1\" is not a number")
                         .arg(QString::fromLatin1(leftPart(size, 40))));
                continue;
            }
            name = trimmedBlanks(QByteArrayView(line).sliced(secondColon + 1));
        } else {
            digestField = QByteArrayView(line).first(blank < 0 ? line.size() : blank);
            if (blank >= 0)
                name = trimmedBlanks(QByteArrayView(line).sliced(blank));
        }

        const std::optional<QByteArray> digest = normaliseDigest(digestField);
        if (!digest) {
            skip(digestProblem(digestField));
            continue;
        }
        if (name.isEmpty()) {
            skip(QStringLiteral("no malware name after the digest"));
            continue;
        }
        // Line ends cannot reach here (they split the lines); a NUL would cut
        // the name short in the scanner's text buffer.
        if (name.contains('\0')) {
            skip(QStringLiteral("the malware name holds a NUL byte"));
            continue;
        }
        if (const auto known = m_bad.constFind(*digest); known != m_bad.cend()) {
            if (known->name != name) {
                warnings->append(where(source, lineNumber) +
                                 QStringLiteral(": %1 is already listed as \"%2\" (%3); the "
                                                "first name is kept")
                                     .arg(QString::fromLatin1(*digest),
                                          QString::fromUtf8(known->name),
                                          where(known->origin.source, known->origin.line)));
            }
            continue;
        }
        if (const auto good = m_good.constFind(*digest); good != m_good.cend()) {
            warnings->append(
                where(source, lineNumber) +
                QStringLiteral(": %1 is also known good (%2); the scanner asks the "
                               "whitelist first, so it will pass")
                    .arg(QString::fromLatin1(*digest), where(good->source, good->line)));
        }
        m_bad.insert(*digest, BadEntry{name, Origin{source, lineNumber}});
    }
}

QMap<QString, QByteArray> ReputationLists::bucketFiles() const
{
    // QMap keeps the digests sorted, so each body lists its tails in order
    // and the same lists always give the same tree.
    QMap<QString, QByteArray> files;
    for (auto it = m_good.cbegin(); it != m_good.cend(); ++it) {
        const QString path =
            QStringLiteral("whitelist/") + QString::fromLatin1(formats::digestBucket(it.key()));
        files[path] += formats::digestTail(it.key()) + '\n';
    }
    for (auto it = m_bad.cbegin(); it != m_bad.cend(); ++it) {
        const QString path =
            QStringLiteral("blacklist/") + QString::fromLatin1(formats::digestBucket(it.key()));
        // No blank between tail and name: the scanner takes everything after
        // the tail, up to the line feed, as the name.
        files[path] += formats::digestTail(it.key()) + it->name + '\n';
    }
    const QString probe = QStringLiteral("blacklist/0/0000");
    if (!files.contains(probe))
        files.insert(probe, QByteArrayLiteral("\n"));
    return files;
}

} // namespace reputation
