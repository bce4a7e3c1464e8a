#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Setting up the ERP database beside the scripts themselves: on a server
// engine (PostgreSQL, Firebird) its tables and grants, on SQLite the
// server's own file next to the ERP's.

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

// The tables the screen's reader is never given: the operators and their
// password hashes, the audit, the simulator's authority records and what
// the server keeps for itself. On SQLite they live in a file of the
// server's own (mode 0600) that only the server attaches; on PostgreSQL
// and Firebird in the same database, not granted to the reader.
const QStringList &ServerOnlyTables();

// The name the server's own SQLite file is attached under. Unqualified
// table names resolve in attached files, so no statement names it.
inline constexpr const char *ServerSchema = "servidor";

// The server's own SQLite file for an ERP file, beside it: erp.db gives
// erp.servidor.db.
QString DefaultServerDatabase(const QString &erpFile);

// Creates an empty file with mode 0600 from the start. Throws EHostError
// when it exists already or cannot be created.
void CreatePrivateFile(const QString &path);

// Whether a SQLite connection has the server's file attached.
bool HasServerSchema(QSqlDatabase db);

// Attaches the server's file to a SQLite connection, unless attached
// already. The file must exist (SQLite would create an empty one in place
// of a mistyped name). Throws EDatabaseError.
void AttachServerDatabase(QSqlDatabase db, const QString &serverFile);

// For what builds a SQLite ERP database: attaches the server's file
// (DefaultServerDatabase of the connection's file when not given), first
// creating it with mode 0600 when it does not exist. Scripts run on the
// connection afterwards create the server's tables in it.
void AttachNewServerDatabase(QSqlDatabase db, const QString &serverFile = {});

// A script statement that creates one of ServerOnlyTables() (or an index
// on one) made to create it in the attached server file.
QString InServerSchema(const QString &statement);
