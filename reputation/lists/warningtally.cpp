/*
 * Counts warnings by kind, in a list kept in the order kinds first came, with the text of each
 * kind's first warning as its example. merge folds another tally in by kind. lines and total read
 * the groups out. Each lookup scans the groups one by one.
 */
#include "reputation/lists/warningtally.h"

namespace reputation {

void WarningTally::add(const QString& kind, const QString& text)
{
    for (Group& group : m_groups) {
        if (group.kind == kind) {
            ++group.count;
            return;
        }
    }
    // Only a new kind stores its text; later texts of a known kind are counted but not kept.
    m_groups.append({kind, 1, text});
}

void WarningTally::merge(const WarningTally& other)
{
    for (const Group& theirs : other.m_groups) {
        bool found = false;
        for (Group& group : m_groups) {
            if (group.kind == theirs.kind) {
                // This tally's example wins. A kind new to it arrives with the other tally's count
                // and example.
                group.count += theirs.count;
                found = true;
                break;
            }
        }
        if (!found)
            m_groups.append(theirs);
    }
}

QStringList WarningTally::lines() const
{
    QStringList lines;
    for (const Group& group : m_groups) {
        lines.append(
            QStringLiteral("%1: %2 %3; the first: %4")
                .arg(group.kind)
                .arg(group.count)
                .arg(group.count == 1 ? QStringLiteral("warning") : QStringLiteral("warnings"),
                     group.first));
    }
    return lines;
}

qint64 WarningTally::total() const
{
    qint64 total = 0;
    for (const Group& group : m_groups)
        total += group.count;
    return total;
}

} // namespace reputation
