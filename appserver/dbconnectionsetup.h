#pragma once

// What every connection of the application server runs once opened, and
// the process-wide settings it follows.

#include <QSqlDatabase>
#include <QString>

namespace Db {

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

} // namespace Db
