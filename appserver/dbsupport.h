#pragma once

#include <QSqlDatabase>
#include <QString>

class QSqlQuery;

// The application server's database plumbing: statements that throw
// EDatabaseError with the driver's text instead of returning false, a
// write transaction that holds its locks from the start, and the reopening
// of a connection a database server dropped.
namespace Db {

[[noreturn]] void Failed(const QSqlQuery &query);
// Forward-only, and prepared or thrown.
void Prepare(QSqlQuery &query, const QString &sql);
void Exec(QSqlQuery &query);
// After reading rows: a failure while fetching shows only in lastError().
void CheckFetch(const QSqlQuery &query);
// Moves to the first row; false when there is none.
bool First(QSqlQuery &query);

// After a failure: a database server that went away and came back leaves
// the connection broken, so a dead one is opened again, once. True when it
// was. SQLite files never lose theirs.
bool ReconnectIfDead(const QString &connectionName);

} // namespace Db

// One write transaction over a connection; rolled back unless committed,
// also when a failure leaves the scope.
class TWriteTransaction {
public:
    explicit TWriteTransaction(QSqlDatabase db);
    ~TWriteTransaction() { Rollback(); }
    TWriteTransaction(const TWriteTransaction &) = delete;
    TWriteTransaction &operator=(const TWriteTransaction &) = delete;

    void Commit();
    void Rollback();

private:
    QSqlDatabase m_db;
    bool m_done = false;
};
