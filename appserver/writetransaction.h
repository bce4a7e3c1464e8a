#pragma once

// One write transaction that holds its locks from the start.

#include <QSqlDatabase>

#include <mutex>

// One write transaction over a connection; rolled back unless committed,
// also when a failure leaves the scope. On SQLite the writers of this
// process queue for the database file here, before BEGIN IMMEDIATE, instead
// of sleeping and retrying in SQLite's busy handler (which stays the
// backstop against other processes). Throws EDatabaseError, EDatabaseBusy
// when the queue or the lock was not had in time.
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
