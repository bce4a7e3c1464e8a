#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <memory>

#include "testengine.h"

// The project's source folder: KV_SOURCE_DIR from the test's environment,
// else the folder the build was configured from.
QString SourceDir();
QString SchemaPath();
QString DemoPath();

// A database of its own on the test engine (KV_TEST_ENGINE), built from
// schema.sql, open read-write under a connection name of its own. Further
// connections to the same database stand for other users of the
// application server. Without the engine's server it stays empty: the
// test's SetUp skips first (KV_SKIP_WITHOUT_ENGINE).
class TErpFixture {
public:
    TErpFixture();
    ~TErpFixture();
    TErpFixture(const TErpFixture &) = delete;
    TErpFixture &operator=(const TErpFixture &) = delete;

    QString ConnectionName() const { return m_connections.value(0); }
    QSqlDatabase Db() const;
    const TTestDatabase &Database() const { return *m_db; }
    // Opens one more connection to the same database and returns its name.
    QString OpenAnotherConnection();
    // Closes and removes a connection opened by OpenAnotherConnection.
    void CloseConnection(const QString &name);

    // Runs each statement; a failure fails the calling test.
    void Exec(const QStringList &statements) const;
    void Exec(const QString &statement) const { Exec(QStringList{statement}); }
    // First column of the first row, as text ("<no row>" when none).
    QString Value(const QString &select) const;

private:
    QString Open();

    std::unique_ptr<TTestDatabase> m_db;
    QStringList m_connections;
};

// An access key with the given first 43 characters and its check digit.
QString KeyWithDigit(const QString &first43);
