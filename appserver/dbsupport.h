#pragma once

#include <QSqlDatabase>
#include <QString>

#include <memory>
#include <mutex>

#include "hostexceptions.h"

class QSqlQuery;

// The database stayed locked by another writer for the whole wait granted
// (SQLite's busy timeout, or this process's queue of writers): the same
// work run again at once would wait as long and fail alike.
class EDatabaseBusy : public EDatabaseError {
public:
    using EDatabaseError::EDatabaseError;
};

// The application server's database plumbing: statements that throw
// EDatabaseError with the driver's text instead of returning false, a
// write transaction that holds its locks from the start, and the reopening
// of a connection a database server dropped.
namespace Db {

// Throws the driver's text: EDatabaseBusy when SQLite gave up waiting for
// a lock, else EDatabaseError.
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

// How a SQLite commit reaches the disk. Full: the write-ahead log is synced
// at every commit, so a commit acknowledged survives a power failure.
// Normal: synced at checkpoints only; the last commits before a power
// failure may be lost, the database is never corrupted.
enum class TSqliteSync { Full, Normal };
// For the connections set up from now on, in every thread.
void SetSqliteSync(TSqliteSync sync);

// The server's own SQLite file (operators, audit, what the server keeps
// for itself), for the connections set up from now on. It must exist.
// Without it, a connection attaches DefaultServerDatabase of its ERP file
// when that exists.
void SetServerDatabase(const QString &serverFile);

// What every connection of the server runs once opened, the first one and
// each thread's own: on SQLite the attachment of the server's own file,
// the write-ahead log (readers and a writer side by side) and the sync
// level. Throws EDatabaseError.
void SetUpConnection(QSqlDatabase &db);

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

// A statement kept prepared on the worker thread's own connection for
// `connectionName`, one per `key`: empty until the caller prepares one into
// it, gone with the thread's connections. Worker threads only.
std::unique_ptr<QSqlQuery> &ThreadStatement(const QString &connectionName, const QString &key);

} // namespace Db

// One write transaction over a connection; rolled back unless committed,
// also when a failure leaves the scope. On SQLite the writers of this
// process queue for the database file here, before BEGIN IMMEDIATE, instead
// of sleeping and retrying in SQLite's busy handler (which stays the
// backstop against other processes).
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
    std::unique_lock<std::timed_mutex> m_queue; // SQLite: this file's writers, one at a time
    bool m_done = false;
};
