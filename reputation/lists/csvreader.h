#pragma once

// The records of a CSV text (RFC 4180): fields separated by commas, a field
// in double quotes may hold commas, line breaks and doubled quotes. Blanks
// around a field outside its quotes are dropped, as exports write ", ".

#include "reputation/lists/chunkreader.h"

#include <QList>

namespace reputation {

class CsvReader : private ChunkReader
{
public:
    enum class Next
    {
        Record,
        TooLong,
        BadQuoting,
        End,
        Failed,
    };

    explicit CsvReader(QIODevice& device) : ChunkReader(device) {}
    using ChunkReader::errorString;

    /// The fields of the next record; a blank line is a record of none.
    Next next(QList<QByteArray>* fields);

    /// The line the last record began on.
    qint64 recordLine() const { return m_recordLine; }

    /// Whether the last record began with "#": a comment, or a header some
    /// exports write as one ("# "first_seen","md5_hash",..."); its fields
    /// are read without the "#".
    bool comment() const { return m_comment; }

private:
    enum class State
    {
        FieldStart,
        Unquoted,
        Quoted,
        QuoteInQuoted,
        AfterQuoted,
        Skip,
    };

    void startRecord(QList<QByteArray>* fields);
    Next endOfText(QList<QByteArray>* fields);
    bool skipsLineFeed(char c);
    void countAgainstCap(bool lineEnd, QList<QByteArray>* fields);
    // Each takes one byte in its state; true when it ends the record.
    bool take(char c, bool lineEnd, QList<QByteArray>* fields);
    bool atFieldStart(char c, bool lineEnd, QList<QByteArray>* fields);
    bool inUnquoted(char c, bool lineEnd, QList<QByteArray>* fields);
    bool afterQuoteInQuoted(char c, bool lineEnd, QList<QByteArray>* fields);
    bool afterQuoted(char c, bool lineEnd, QList<QByteArray>* fields);
    void refuseQuoting();
    void endField(QList<QByteArray>* fields);
    Next endRecord(QList<QByteArray>* fields);

    State m_state = State::FieldStart;
    QByteArray m_field;
    qsizetype m_size = 0;
    bool m_started = false;
    bool m_tooLong = false;
    bool m_badQuoting = false;
    bool m_comment = false;
    bool m_skipLineFeed = false;
    qint64 m_line = 0;
    qint64 m_recordLine = 0;
};

/// Header names of the columns read from a CSV export, in order of preference.
extern const QList<QByteArray> DigestColumns;
extern const QList<QByteArray> NameColumns;

/// The index of the first of `names` (by preference) among the header
/// fields, case and blanks aside; -1 when none is there.
qsizetype findColumn(const QList<QByteArray>& header, const QList<QByteArray>& names);

/// The CSV fields of one line, for telling a header apart.
QList<QByteArray> splitHeaderLine(const QByteArray& line);

} // namespace reputation
