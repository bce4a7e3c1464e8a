#pragma once

// One write transaction that holds its locks from the start.

#include <QSqlDatabase>
#include <QString>

#include <mutex>

// One write transaction over a connection; rolled back unless committed,
// also when a failure leaves the scope. On SQLite the writers of this
// process queue for the database file here, before BEGIN IMMEDIATE, instead
// of sleeping and retrying in SQLite's busy handler (which stays the
// backstop against other processes). Inside a group writer's transaction
// (TWriteGroupScope) it is a savepoint of that transaction instead: its
// commit is the group's, its rollback its own. Throws EDatabaseError,
// EDatabaseBusy when the queue or the lock was not had in time.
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
    bool m_savepoint = false;
    bool m_done = false;
};

// This process's queue of writers to the SQLite file of `db`: the group
// writer holds it for each group, so that a TWriteTransaction of its own
// on another connection of the process waits here for the group to end,
// and not in SQLite's busy handler.
std::timed_mutex &SqliteWriteQueue(const QSqlDatabase &db);

// The group writer's open transaction on its thread's connection
// `connectionName`: while the scope lasts, every TWriteTransaction on that
// connection in this thread is a savepoint of it.
class TWriteGroupScope {
public:
    explicit TWriteGroupScope(const QString &connectionName);
    ~TWriteGroupScope();
    TWriteGroupScope(const TWriteGroupScope &) = delete;
    TWriteGroupScope &operator=(const TWriteGroupScope &) = delete;

    // A savepoint could not be released or rolled back to: SQLite ended
    // the whole transaction on a failure (a full disk, an I/O error).
    bool Lost() const;
};
