/*
 * Carries out the bookkeeping every list reader shares, and the step that hands an accepted digest
 * on. ListState::warn either counts a warning in the tally or lists it until the per-list cap is
 * reached, and reportHidden then adds one closing count. passOver records why a line was skipped
 * and warns through warn. Intake maps the list's role to a record kind and counts lines for
 * progress. Its take turns the digest text into 16 bytes, picks the name for a known-bad digest,
 * and passes both to the add callback with an order built from the list and line.
 */
#include "reputation/lists/intake.h"

#include "formats/bucket.h"
#include "reputation/lists/listtext.h"
#include "reputation/lists/spool.h"

namespace reputation {

void ListState::warn(qint64 line, const QString& kind, const QString& text)
{
    if (tally) {
        tally->add(kind, where(summary.source, line) + QStringLiteral(": ") + text);
        return;
    }
    // Once MaxWarningsPerList warnings have been listed, each later one only raises hidden.
    if (shown == MaxWarningsPerList) {
        ++hidden;
        return;
    }
    ++shown;
    warnings->append(where(summary.source, line) + QStringLiteral(": ") + text);
}

void ListState::reportHidden()
{
    if (hidden > 0) {
        warnings->append(QStringLiteral("%1: %2 more warnings not shown (at most %3 a list)")
                             .arg(summary.source)
                             .arg(hidden)
                             .arg(MaxWarningsPerList));
        // Reset so that a second call does not report the same count again.
        hidden = 0;
    }
}

void ListState::passOver(qint64 line, const QString& reason, const QString& warning)
{
    ++summary.passedOver[reason];
    if (!warning.isEmpty())
        warn(line, reason, QStringLiteral("skipped: ") + warning);
}

bool ListState::acceptDigest(qint64 line, QByteArrayView digest, const QString& prefix)
{
    if (digest.size() == formats::DigestLength && isHexText(digest))
        return true;
    // A digest that isOtherDigest recognises is passed over without a warning; anything else gets
    // a warning that describes what is wrong with it.
    if (isOtherDigest(digest))
        passOver(line, passed::OtherDigest);
    else
        passOver(line, passed::NotADigest, prefix + digestProblem(digest));
    return false;
}

namespace {

Kind kindOf(ListRole role)
{
    switch (role) {
    case ListRole::KnownGood:
        return GoodKind;
    case ListRole::KnownBad:
        return BadKind;
    case ListRole::RemoveGood:
        return RemoveGoodKind;
    case ListRole::RemoveBad:
        return RemoveBadKind;
    }
    // Reached only for a role outside the enumeration, which is then treated as known good.
    return GoodKind;
}

} // namespace

// m_progress keeps a reference to the callback, so the callback must outlive this Intake.
Intake::Intake(ListRole role, int list, const QByteArray& defaultName, ListSummary& summary,
               Add add, const std::function<void(const QString&)>& progress)
    : m_kind(kindOf(role)), m_list(list), m_defaultName(defaultName), m_summary(summary),
      m_add(std::move(add)), m_progress(progress)
{}

bool Intake::knownBad() const
{
    return m_kind == BadKind;
}

void Intake::lineRead()
{
    if ((++m_summary.linesRead & 0xfffff) == 0 && m_progress) {
        m_progress(
            QStringLiteral("reading %1: %2 lines").arg(m_summary.source).arg(m_summary.linesRead));
    }
}

bool Intake::take(QByteArrayView digest, QByteArrayView name, bool named, qint64 line,
                  QString* error)
{
    unsigned char bytes[16];
    formats::digestBytes(digest, bytes);
    QByteArrayView kept;
    // Only known-bad digests keep a name; the other kinds pass an empty view. namesReplaced rises
    // only when the list gave a name that proved unusable, not when it gave none.
    if (m_kind == BadKind) {
        kept = trimmedBlanks(name);
        if (!isUsableName(kept)) {
            if (named)
                ++m_summary.namesReplaced;
            kept = m_defaultName;
        }
    }
    return m_add(m_kind, bytes, orderOf(m_list, line), kept, error);
}

} // namespace reputation
