#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Setting up the ERP database on a server engine (PostgreSQL, Firebird),
// beside the scripts themselves.

// The tables a script creates, in the order it creates them.
QStringList ScriptTables(const QString &scriptPath);

// The tables among `tables` that exist in `db` (names compared without case).
QStringList ExistingTables(QSqlDatabase db, const QStringList &tables);

// Drops the given tables, the last created first, in one transaction.
// Throws EDatabaseError.
void DropTables(QSqlDatabase db, const QStringList &tablesInCreationOrder);

// Lets `reader` read the ERP's tables: GRANT SELECT on every table of `db`
// but the application server's own (operators and audit), which the
// screen never reads. Nothing to do on SQLite, where the screen's
// connection opens the file read-only. Throws EDatabaseError.
void GrantReader(QSqlDatabase db, const QString &reader);

// The tables the screen's reader is never given.
const QStringList &ServerOnlyTables();
