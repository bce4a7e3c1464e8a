#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The project's source folder: KV_SOURCE_DIR from the test's environment,
// else the folder the build was configured from.
QString SourceDir();
QString SchemaPath();
QString DemoPath();

// A SQLite database in a temporary folder, built from schema.sql, open under
// a connection name of its own. Further connections to the same file stand
// for other users of the application server.
class TSqliteFixture {
public:
    TSqliteFixture();
    ~TSqliteFixture();
    TSqliteFixture(const TSqliteFixture &) = delete;
    TSqliteFixture &operator=(const TSqliteFixture &) = delete;

    QString ConnectionName() const { return m_connections.constFirst(); }
    QSqlDatabase Db() const;
    QString FilePath() const;
    // Opens one more connection to the same file and returns its name.
    QString OpenAnotherConnection();

    // Runs each statement; a failure fails the calling test.
    void Exec(const QStringList &statements) const;
    void Exec(const QString &statement) const { Exec(QStringList{statement}); }
    // First column of the first row, as text ("<no row>" when none).
    QString Value(const QString &select) const;

private:
    QString Open();

    QTemporaryDir m_dir;
    QStringList m_connections;
};

// An access key with the given first 43 characters and its check digit.
QString KeyWithDigit(const QString &first43);
