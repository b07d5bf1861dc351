#include "reputation/lists/csvreader.h"

#include "reputation/lists/digestlists.h"
#include "reputation/lists/listtext.h"

#include <QBuffer>

namespace reputation {

CsvReader::Next CsvReader::next(QList<QByteArray>* fields)
{
    startRecord(fields);
    for (;;) {
        if (m_pos == m_buffer.size() && !fill())
            return endOfText(fields);
        const char c = m_buffer.at(m_pos++);
        if (skipsLineFeed(c))
            continue;
        if (!m_started && c == '#') {
            m_comment = true;
            m_started = true;
            continue;
        }
        m_started = true;
        const bool lineEnd = c == '\n' || c == '\r';
        if (lineEnd) {
            m_skipLineFeed = c == '\r';
            ++m_line;
        }
        countAgainstCap(lineEnd, fields);
        // A comment ends with its line, whatever its quotes.
        if (lineEnd && m_comment && m_state == State::Quoted) {
            m_badQuoting = true;
            return endRecord(fields);
        }
        if (take(c, lineEnd, fields))
            return endRecord(fields);
    }
}

void CsvReader::startRecord(QList<QByteArray>* fields)
{
    fields->clear();
    m_field.clear();
    m_size = 0;
    m_tooLong = false;
    m_badQuoting = false;
    m_comment = false;
    m_started = false;
    m_state = State::FieldStart;
    m_recordLine = m_line + 1;
}

CsvReader::Next CsvReader::endOfText(QList<QByteArray>* fields)
{
    if (failed())
        return Next::Failed;
    if (!m_started)
        return Next::End;
    if (m_state == State::Quoted)
        m_badQuoting = true;
    return endRecord(fields);
}

// The LF of a CR LF, split between two reads or not.
bool CsvReader::skipsLineFeed(char c)
{
    if (!m_skipLineFeed)
        return false;
    m_skipLineFeed = false;
    return c == '\n';
}

// Every byte of a record counts against the cap, separators and quotes too
// (a line of commas is as many fields), but not the line end that closes it.
// Past the cap the record is dropped and the reader skips to the next line
// end, whatever the quotes: one unclosed quote costs at most the records
// within the cap, not the rest of the list.
void CsvReader::countAgainstCap(bool lineEnd, QList<QByteArray>* fields)
{
    if ((!lineEnd || m_state == State::Quoted) && ++m_size > MaxListLineLength && !m_tooLong) {
        m_tooLong = true;
        fields->clear();
        m_field.clear();
        m_state = State::Skip;
    }
}

bool CsvReader::take(char c, bool lineEnd, QList<QByteArray>* fields)
{
    switch (m_state) {
    case State::FieldStart:
        return atFieldStart(c, lineEnd, fields);
    case State::Unquoted:
        return inUnquoted(c, lineEnd, fields);
    case State::Quoted:
        if (c == '"')
            m_state = State::QuoteInQuoted;
        else
            m_field.append(c);
        return false;
    case State::QuoteInQuoted:
        return afterQuoteInQuoted(c, lineEnd, fields);
    case State::AfterQuoted:
        return afterQuoted(c, lineEnd, fields);
    case State::Skip:
        return lineEnd;
    }
    return false;
}

bool CsvReader::atFieldStart(char c, bool lineEnd, QList<QByteArray>* fields)
{
    if (isBlank(c))
        return false;
    if (c == '"') {
        m_state = State::Quoted;
        return false;
    }
    if (c == ',') {
        endField(fields);
        return false;
    }
    if (lineEnd)
        return true;
    m_state = State::Unquoted;
    m_field.append(c);
    return false;
}

bool CsvReader::inUnquoted(char c, bool lineEnd, QList<QByteArray>* fields)
{
    if (c == ',')
        endField(fields);
    else if (lineEnd)
        return true;
    else if (c == '"')
        refuseQuoting();
    else
        m_field.append(c);
    return false;
}

// A quote inside a quoted field: doubled, it stands for itself; otherwise it
// closed the field.
bool CsvReader::afterQuoteInQuoted(char c, bool lineEnd, QList<QByteArray>* fields)
{
    if (c == '"') {
        m_field.append(c);
        m_state = State::Quoted;
    } else if (c == ',') {
        endField(fields);
    } else if (lineEnd) {
        return true;
    } else if (isBlank(c)) {
        m_state = State::AfterQuoted;
    } else {
        refuseQuoting();
    }
    return false;
}

bool CsvReader::afterQuoted(char c, bool lineEnd, QList<QByteArray>* fields)
{
    if (c == ',')
        endField(fields);
    else if (lineEnd)
        return true;
    else if (!isBlank(c))
        refuseQuoting();
    return false;
}

void CsvReader::refuseQuoting()
{
    m_badQuoting = true;
    m_state = State::Skip;
}

void CsvReader::endField(QList<QByteArray>* fields)
{
    const bool quoted = m_state != State::Unquoted;
    fields->append(quoted ? m_field : trimmedBlanks(m_field).toByteArray());
    m_field.clear();
    m_state = State::FieldStart;
}

CsvReader::Next CsvReader::endRecord(QList<QByteArray>* fields)
{
    if (m_tooLong)
        return Next::TooLong;
    if (m_badQuoting)
        return Next::BadQuoting;
    // A blank line is no record.
    if (fields->isEmpty() && m_state == State::FieldStart)
        return Next::Record;
    endField(fields);
    return Next::Record;
}

const QList<QByteArray> DigestColumns{"md5_hash", "md5"};
const QList<QByteArray> NameColumns{"signature", "malware_name", "malware", "threat", "name"};

qsizetype findColumn(const QList<QByteArray>& header, const QList<QByteArray>& names)
{
    for (const QByteArray& name : names) {
        for (qsizetype i = 0; i < header.size(); ++i) {
            if (trimmedBlanks(header.at(i)).toByteArray().toLower() == name)
                return i;
        }
    }
    return -1;
}

QList<QByteArray> splitHeaderLine(const QByteArray& line)
{
    QBuffer buffer;
    buffer.setData(line);
    buffer.open(QIODevice::ReadOnly);
    CsvReader reader(buffer);
    QList<QByteArray> fields;
    reader.next(&fields);
    return fields;
}

} // namespace reputation
