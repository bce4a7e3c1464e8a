#pragma once

// The database engine a test binary runs on, and throwaway databases on it.
//
// KV_TEST_ENGINE picks the engine: "sqlite" (also when unset), "psql" or
// "ibase". The server engines are reached through the variables that
// scripts/dbservers.sh exports (KV_PG_* and KV_FB_*); ./test starts both
// servers and CTest registers every database suite once per engine.

#include "dbgeral.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

enum class TTestEngine { Sqlite, Psql, Ibase };

TTestEngine TestEngine();
// "sqlite", "psql" or "ibase".
QString TestEngineName();
// The QtSql driver: QSQLITE, QPSQL or QIBASE.
QString TestDriver();
// Why the engine cannot be used here (its server's variables are missing or
// its driver is not installed); empty when it can.
QString TestEngineUnavailable();

// Skips the current test when the engine's server is not there: a developer
// running CTest by hand without ./test. ./test always provides it.
#define KV_SKIP_WITHOUT_ENGINE()                                                          \
    do {                                                                                  \
        const QString kvWhyNot = TestEngineUnavailable();                                 \
        if (!kvWhyNot.isEmpty())                                                          \
            GTEST_SKIP() << kvWhyNot.toStdString();                                       \
    } while (0)

// A new, empty database on the test engine, dropped when this goes: a
// SQLite file in a temporary folder, a PostgreSQL database of its own on the
// test cluster, or a Firebird database file in the test server's folder.
// Tests running in parallel never share one.
class TTestDatabase {
public:
    TTestDatabase(); // throws std::runtime_error when the engine cannot make one
    ~TTestDatabase();
    TTestDatabase(const TTestDatabase &) = delete;
    TTestDatabase &operator=(const TTestDatabase &) = delete;

    // The owner: reads, writes and changes the schema.
    TDbSettings Owner() const;
    // The screen's reader: a user that only reads what GrantReader gave it
    // (on SQLite the same file, opened read-only).
    TDbSettings Reader() const;

    // Adds a read-write connection as the owner under `name` and opens it;
    // on SQLite with the server's own file attached (DefaultServerDatabase,
    // created by the first one). Throws std::runtime_error when it cannot.
    QSqlDatabase Connect(const QString &name) const;
    // Lets the reader read the tables, as kvdbinit does (server engines;
    // SQLite needs nothing).
    void GrantReader(QSqlDatabase db) const;

    // Statements that make every UPDATE of `table` fail with `message`
    // (a trigger named `trigger`), and the ones that undo it.
    QStringList FailUpdatesSql(const QString &table, const QString &trigger, const QString &message) const;
    QStringList StopFailingSql(const QString &table, const QString &trigger) const;

private:
    QTemporaryDir m_dir;
    QString m_database; // SQLite file, PostgreSQL database name or Firebird path
};

// Applies an engine's usual connect options (Firebird: UTF-8 texts).
void ApplyEngineOptions(QSqlDatabase &db, const TDbSettings &settings);
// Opens a QSqlDatabase from settings under `name`; throws std::runtime_error.
QSqlDatabase OpenConnection(const QString &name, const TDbSettings &settings);
