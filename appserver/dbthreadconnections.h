#pragma once

// Each worker thread's own database connections and the statements kept
// prepared on them.

#include <QSqlDatabase>
#include <QString>

#include <memory>
#include <optional>

#include <QSqlQuery>

namespace Db {

// A worker thread's own connections: between the two calls, made in that
// thread, Connection() gives the thread clones of its own, each opened and
// set up at first use; the end closes and removes them (and the statements
// kept on them) in the thread that opened them.
void BeginThreadConnections();
void EndThreadConnections();
bool HasThreadConnections();

// The connection the calling thread works on for the database opened under
// `connectionName`: its own clone in a worker thread (throws EDatabaseError
// when it cannot be opened), else that connection itself.
QSqlDatabase Connection(const QString &connectionName);
// The same connection as it is, neither opened nor set up here.
QSqlDatabase ConnectionAsIs(const QString &connectionName);

// A statement kept prepared on the worker thread's own connection for
// `connectionName`, one per `key`: empty until the caller prepares one into
// it, gone with the thread's connections. Worker threads only.
std::unique_ptr<QSqlQuery> &ThreadStatement(const QString &connectionName, const QString &key);

// A statement of `sql` on `db`, to bind and run while this object lives.
// On PostgreSQL, in a worker thread, it stays prepared with the thread's
// connection for the next use: one round trip a run instead of three (Qt's
// driver prepares, runs and deallocates each statement of its own).
// Elsewhere it is prepared now and goes with this object. Either way its
// rows are released when this object goes. Throws EDatabaseError.
class TStatement {
public:
    TStatement(QSqlDatabase db, const QString &sql);
    ~TStatement();
    TStatement(const TStatement &) = delete;
    TStatement &operator=(const TStatement &) = delete;

    QSqlQuery &operator*() { return *m_query; }
    QSqlQuery *operator->() { return m_query; }

private:
    std::optional<QSqlQuery> m_own;
    QSqlQuery *m_query = nullptr;
    bool *m_inUse = nullptr; // a kept one's: taken while this object lives
};

// A worker thread's connection `cloneName` is about to be closed: the
// statements kept on it go first.
void ForgetStatements(const QString &cloneName);

} // namespace Db
