#pragma once

#include <QSqlDatabase>
#include <QString>

#include "dbgeral.h"

// The lock a running application server holds on its ERP database, so that
// kvdbinit never replaces or reloads a database under it.
//   SQLite:     flock(2) on a file of its own beside the database
//               (erp.db.lock): shared for each server, exclusive for
//               kvdbinit. Not the database file itself: closing any other
//               descriptor of that file would drop SQLite's own locks.
//   PostgreSQL: a session advisory lock of the database, shared for each
//               server's first connection, exclusive for kvdbinit.
//   Firebird:   no advisory locks; the server's attachments are its lock,
//               and kvdbinit looks for them in MON$ATTACHMENTS (the owner
//               sees every attachment), by the server's process name.
// A lock goes with its process, so a server that dies holds nothing.
class TDatabaseLock {
public:
    TDatabaseLock() = default;
    ~TDatabaseLock();
    TDatabaseLock(const TDatabaseLock &) = delete;
    TDatabaseLock &operator=(const TDatabaseLock &) = delete;

    // The server's share, held until destruction; `db` is the server's
    // first connection, open. On SQLite it also opens the ERP file's
    // write-ahead log at once: readers without write access to the folder
    // (the readers' group) read through the log and index the server keeps
    // there, and could not make them. Empty on success, else why not
    // (kvdbinit is rebuilding the database).
    QString HoldShared(const TDbSettings &settings, QSqlDatabase db);

    // kvdbinit's, held until destruction: empty on success, else the
    // message that names the service and how to stop it. On PostgreSQL and
    // Firebird `db` is kvdbinit's open connection; SQLite needs none.
    QString HoldExclusive(const TDbSettings &settings, QSqlDatabase db = {});

    // The lock file of a SQLite database.
    static QString LockFile(const QString &database);

private:
    QString Sqlite(const QString &database, bool exclusive);

    int m_fd = -1;
};
