#pragma once

// Warnings grouped by kind. Two overlapping feeds of a million digests can
// give a warning for every line they share; a run that is read in a journal
// wants one line for each kind of warning, with its count and an example.

#include <QList>
#include <QString>
#include <QStringList>

namespace reputation {

class WarningTally
{
public:
    /// Counts one warning of `kind` (a short phrase naming what is wrong,
    /// as "no digest of 32 hexadecimal digits"); the first of each kind is
    /// kept as its example.
    void add(const QString& kind, const QString& text);

    /// Adds the counts of `other`; its examples count where this tally has
    /// none of the kind yet.
    void merge(const WarningTally& other);

    /// One line for each kind, in the order the kinds first came:
    /// "KIND: COUNT warnings; the first: TEXT".
    QStringList lines() const;

    qint64 total() const;

private:
    struct Group
    {
        QString kind;
        qint64 count = 0;
        QString first;
    };
    QList<Group> m_groups;
};

} // namespace reputation
