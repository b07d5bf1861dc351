#pragma once

// What the readers of every format share: the state of the list being read
// (its summary and its warnings, capped per list), and the intake that
// checks a digest's name and sends it to the spool.

#include "reputation/lists/listformat.h"
#include "reputation/lists/warningtally.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <functional>

namespace reputation {

struct ListState
{
    ListSummary summary;
    QStringList* warnings = nullptr;
    /// When set, warnings are counted here by kind instead of listed, and
    /// none is held back.
    WarningTally* tally = nullptr;
    int index = 0;
    int shown = 0;
    qint64 hidden = 0;
    qint64 taken = 0; ///< digests sent to the spool

    /// A warning of `kind` (the phrase WarningTally groups by) about `line`.
    void warn(qint64 line, const QString& kind, const QString& text);
    /// The closing warning that counts those not shown.
    void reportHidden();
    void passOver(qint64 line, const QString& reason, const QString& warning = QString());
    /// Whether `digest` is an MD5 digest (32 hexadecimal digits, either
    /// case); otherwise the line is passed over, with a warning that begins
    /// with `prefix` unless it is a digest of another hash.
    bool acceptDigest(qint64 line, QByteArrayView digest, const QString& prefix = QString());
};

class Intake
{
public:
    using Add =
        std::function<bool(quint8, const unsigned char*, quint64, QByteArrayView, QString*)>;

    Intake(ListRole role, int list, const QByteArray& defaultName, ListSummary& summary, Add add,
           const std::function<void(const QString&)>& progress);

    bool knownBad() const;

    /// Counts a line (record, row) read, and now and then tells the progress.
    void lineRead();

    /// `digest` is 32 hexadecimal digits. A known-bad digest without a
    /// usable name gets the default one; `named` tells whether the list gave
    /// one.
    bool take(QByteArrayView digest, QByteArrayView name, bool named, qint64 line, QString* error);

private:
    quint8 m_kind;
    int m_list;
    QByteArray m_defaultName;
    ListSummary& m_summary;
    Add m_add;
    const std::function<void(const QString&)>& m_progress;
};

} // namespace reputation
