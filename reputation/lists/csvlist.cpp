/*
 * Reads a CSV list of MD5 digests into the intake. CsvReader gives one record at a time. The first
 * record that names an MD5 column, plain or written as a comment, sets which fields hold the
 * digest and the name, and every later row gives its digest to ListState to check and then to the
 * Intake. Rows that cannot be used are passed over with a reason, and the read goes on. Only a
 * read failure, a first record that is no header, no header at all, or a digest that cannot be
 * spooled ends the read with the reason in *error.
 */
#include "reputation/lists/csvlist.h"

#include "reputation/lists/csvreader.h"
#include "reputation/lists/listtext.h"

namespace reputation {

namespace {

class CsvList
{
public:
    CsvList(ListState& state, Intake& intake, QString* error)
        : m_state(state), m_intake(intake), m_error(error)
    {}

    bool read(QIODevice& list)
    {
        CsvReader reader(list);
        QList<QByteArray> fields;
        for (;;) {
            const CsvReader::Next next = reader.next(&fields);
            if (next == CsvReader::Next::End)
                break;
            if (next == CsvReader::Next::Failed)
                return fail(reader.errorString());
            // A blank line is no record, and not counted as one.
            if (next == CsvReader::Next::Record && fields.isEmpty() && !reader.comment())
                continue;
            // Every record but a blank one is counted, comments included.
            m_intake.lineRead();
            if (!take(next, fields, reader.recordLine(), reader.comment()))
                return false;
        }
        // A list with lines but no header fails. One with no lines is read as empty.
        if (m_digestColumn < 0 && m_state.summary.linesRead > 0)
            return fail(QStringLiteral("no header naming an MD5 column (md5_hash or md5)"));
        return true;
    }

private:
    bool fail(const QString& why)
    {
        *m_error = cannotRead(m_state.summary.source, why);
        return false;
    }

    bool take(CsvReader::Next next, const QList<QByteArray>& fields, qint64 line, bool comment)
    {
        // Comments, records that are too long and records with bad quoting are passed over before
        // the header test, so such a line ahead of the header does not fail the read.
        if (comment) {
            takeComment(next, fields, line);
            return true;
        }
        if (next == CsvReader::Next::TooLong) {
            m_state.passOver(
                line, passed::TooLong,
                QStringLiteral("the record is longer than %1 bytes").arg(MaxListLineLength));
            return true;
        }
        if (next == CsvReader::Next::BadQuoting) {
            m_state.passOver(line, passed::BadQuoting,
                             QStringLiteral("wrong quoting (a quote inside a field, text after "
                                            "a closing quote or a quote never closed)"));
            return true;
        }
        // Until a header is found, the first plain record must be one, or the read fails.
        if (m_digestColumn < 0)
            return takeHeader(fields, line);
        return takeRow(fields, line);
    }

    // A comment may be the header, written as one.
    void takeComment(CsvReader::Next next, const QList<QByteArray>& fields, qint64 line)
    {
        // Only a well-formed record can be taken as the header, and only while none has been
        // found.
        if (m_digestColumn < 0 && next == CsvReader::Next::Record &&
            findColumn(fields, DigestColumns) >= 0) {
            useHeader(fields);
            return;
        }
        m_state.passOver(line, passed::BlankOrComment);
    }

    bool takeHeader(const QList<QByteArray>& fields, qint64 line)
    {
        if (findColumn(fields, DigestColumns) < 0) {
            return fail(QStringLiteral("line %1: a header naming an MD5 column (md5_hash or md5) "
                                       "was expected")
                            .arg(line));
        }
        useHeader(fields);
        return true;
    }

    void useHeader(const QList<QByteArray>& fields)
    {
        m_digestColumn = findColumn(fields, DigestColumns);
        // The name column may be missing (-1); rows then go in with no name.
        m_nameColumn = findColumn(fields, NameColumns);
        ++m_state.summary.passedOver[passed::Header];
    }

    // False only when the digest could not be spooled.
    bool takeRow(const QList<QByteArray>& fields, qint64 line)
    {
        // With the MD5 column found third and a row of two fields, the reason reads "the row has 2
        // fields, the MD5 column is field 3".
        if (fields.size() <= m_digestColumn) {
            m_state.passOver(line, passed::ShortRow,
                             QStringLiteral("the row has %1 fields, the MD5 column is field %2")
                                 .arg(fields.size())
                                 .arg(m_digestColumn + 1));
            return true;
        }
        const QByteArrayView digest = trimmedBlanks(fields.at(m_digestColumn));
        if (digest.isEmpty()) {
            m_state.passOver(line, passed::NoDigest);
            return true;
        }
        // A digest the state refuses is passed over there, and the read goes on.
        if (!m_state.acceptDigest(line, digest))
            return true;
        // A name field that is missing, or that isPlaceholderName matches, is given as no name.
        const bool named = m_nameColumn >= 0 && fields.size() > m_nameColumn &&
                           !isPlaceholderName(fields.at(m_nameColumn));
        return m_intake.take(digest,
                             named ? QByteArrayView(fields.at(m_nameColumn)) : QByteArrayView(),
                             named, line, m_error);
    }

    ListState& m_state;
    Intake& m_intake;
    QString* m_error;
    qsizetype m_digestColumn = -1;
    qsizetype m_nameColumn = -1;
};

} // namespace

bool readCsvList(QIODevice& list, ListState& state, Intake& intake, QString* error)
{
    return CsvList(state, intake, error).read(list);
}

} // namespace reputation
