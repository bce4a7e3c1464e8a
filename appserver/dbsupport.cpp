#include "dbsupport.h"

#include <QSqlError>
#include <QSqlQuery>

#include <utility>

#include "hostexceptions.h"

namespace Db {

void Failed(const QSqlQuery &query)
{
    throw EDatabaseError(query.lastError().text().trimmed());
}

void Prepare(QSqlQuery &query, const QString &sql)
{
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        Failed(query);
}

void Exec(QSqlQuery &query)
{
    if (!query.exec())
        Failed(query);
}

void CheckFetch(const QSqlQuery &query)
{
    if (query.lastError().isValid())
        Failed(query);
}

bool First(QSqlQuery &query)
{
    const bool found = query.next();
    CheckFetch(query);
    return found;
}

bool ReconnectIfDead(const QString &connectionName)
{
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    const QString driver = db.driverName();
    if (driver == QLatin1String("QSQLITE"))
        return false;
    if (db.isOpen()) {
        QSqlQuery probe(db);
        if (probe.exec(driver == QLatin1String("QIBASE") ? QStringLiteral("SELECT 1 FROM RDB$DATABASE")
                                                         : QStringLiteral("SELECT 1")))
            return false; // alive: the failure was the statement's own
    }
    db.close();
    return db.open();
}

} // namespace Db

TWriteTransaction::TWriteTransaction(QSqlDatabase db)
    : m_db(std::move(db))
{
    // SQLite's plain BEGIN takes the write lock only at the first write:
    // two writers who both read first would then deadlock, and one of them
    // fail at once. Taking it up front makes the second one wait.
    if (m_db.driverName() == QLatin1String("QSQLITE")) {
        QSqlQuery begin(m_db);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            Db::Failed(begin);
    } else if (!m_db.transaction()) {
        throw EDatabaseError(m_db.lastError().text().trimmed());
    }
}

void TWriteTransaction::Commit()
{
    if (!m_db.commit())
        throw EDatabaseError(m_db.lastError().text().trimmed());
    m_done = true;
}

void TWriteTransaction::Rollback()
{
    if (!m_done)
        m_db.rollback();
    m_done = true;
}
