// Statements that throw instead of returning false.

#include "dbexec.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

namespace {

constexpr int SqliteBusyCode = 5; // SQLITE_BUSY

// SQLITE_BUSY or one of its extended codes: the busy timeout ran out.
bool SqliteBusy(const QSqlError &error, const QSqlDriver *driver)
{
    if (!driver || driver->dbmsType() != QSqlDriver::SQLite)
        return false;
    bool number = false;
    const int code = error.nativeErrorCode().toInt(&number);
    return number && (code & 0xff) == SqliteBusyCode;
}

} // namespace

namespace Db {

void Failed(const QSqlError &error, const QSqlDriver *driver)
{
    const QString text = error.text().trimmed();
    if (SqliteBusy(error, driver))
        throw EDatabaseBusy(text);
    throw EDatabaseError(text);
}

void Failed(const QSqlQuery &query)
{
    Failed(query.lastError(), query.driver());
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

QSqlQuery Run(QSqlDatabase db, const QString &sql, const TBinds &binds)
{
    QSqlQuery query(db);
    Prepare(query, sql);
    for (const auto &[name, value] : binds)
        query.bindValue(name, value);
    Exec(query);
    return query;
}

bool First(QSqlQuery &query)
{
    const bool found = query.next();
    CheckFetch(query);
    return found;
}

} // namespace Db
