#include "reputation/lists/sqlitelist.h"

#include "reputation/lists/listtext.h"

#include <QFile>
#include <QScopeGuard>
#include <sqlite3.h>

namespace reputation {

namespace {

QString sqliteError(sqlite3* db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

QString notADataSet(sqlite3* db)
{
    return QStringLiteral("not a hash data set with a FILE table and an md5 column (%1)")
        .arg(sqliteError(db));
}

// FILE must be a stored table: a view (or a virtual table) computes its
// rows, and a recursive one never runs out of them. A data set without one
// fails later, when its rows are asked for.
bool isStoredFileTable(sqlite3* db, QString* why)
{
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT type, sql FROM main.sqlite_master WHERE type IN ('table', "
                           "'view') AND name = 'FILE' COLLATE NOCASE",
                           -1, &query, nullptr) != SQLITE_OK) {
        *why = notADataSet(db);
        return false;
    }
    QByteArray type;
    QByteArray definition;
    if (sqlite3_step(query) == SQLITE_ROW) {
        type = QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
        definition = QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(query, 1)));
    }
    sqlite3_finalize(query);
    if (!type.isEmpty() && (type != "table" || !definition.startsWith("CREATE TABLE "))) {
        *why =
            QStringLiteral("its FILE is a %1, not a table; only a table's stored rows are read")
                .arg(type == "table" ? QStringLiteral("virtual table") : QString::fromUtf8(type));
        return false;
    }
    return true;
}

class DataSetRows
{
public:
    DataSetRows(sqlite3* db, qint64 maxRows, ListState& state, Intake& intake, QString* error)
        : m_db(db), m_maxRows(maxRows), m_state(state), m_intake(intake), m_error(error)
    {}

    // One query streams every row: nothing of the data set is held.
    bool read()
    {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(m_db, "SELECT md5 FROM main.FILE", -1, &query, nullptr) != SQLITE_OK)
            return fail(notADataSet(m_db));
        const auto finalize = qScopeGuard([&query] { sqlite3_finalize(query); });
        int status;
        while ((status = sqlite3_step(query)) == SQLITE_ROW) {
            if (m_state.summary.linesRead >= m_maxRows) {
                return fail(QStringLiteral("its FILE table has more than %1 rows, the most "
                                           "read from a data set")
                                .arg(m_maxRows));
            }
            m_intake.lineRead();
            if (!takeRow(query))
                return false;
        }
        if (status != SQLITE_DONE)
            return fail(sqliteError(m_db));
        return true;
    }

private:
    bool fail(const QString& why)
    {
        *m_error = cannotRead(m_state.summary.source, why);
        return false;
    }

    // False only when the digest could not be spooled.
    bool takeRow(sqlite3_stmt* query)
    {
        const qint64 row = m_state.summary.linesRead;
        if (sqlite3_column_type(query, 0) == SQLITE_NULL) {
            m_state.passOver(row, passed::NoDigest);
            return true;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
        const QByteArrayView value(text, sqlite3_column_bytes(query, 0));
        if (!m_state.acceptDigest(row, value, QStringLiteral("row ")))
            return true;
        return m_intake.take(value, {}, false, row, m_error);
    }

    sqlite3* m_db;
    qint64 m_maxRows;
    ListState& m_state;
    Intake& m_intake;
    QString* m_error;
};

} // namespace

bool readDataSet(const QString& path, qint64 maxRows, ListState& state, Intake& intake,
                 QString* error)
{
    // Opened read-only through SQLite; the data set is never changed.
    sqlite3* db = nullptr;
    const auto closeDb = qScopeGuard([&db] { sqlite3_close(db); });
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        *error = cannotRead(path, sqliteError(db));
        return false;
    }
    // The data set comes from elsewhere: nothing its schema defines (a view,
    // a trigger, a function in a default) is trusted to run.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    QString why;
    if (!isStoredFileTable(db, &why)) {
        *error = cannotRead(path, why);
        return false;
    }
    return DataSetRows(db, maxRows, state, intake, error).read();
}

} // namespace reputation
