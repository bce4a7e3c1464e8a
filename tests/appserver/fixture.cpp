#include "fixture.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>

#include "sefazsim.h"
#include "sqlscript.h"

QString SourceDir()
{
    const QString fromEnv = qEnvironmentVariable("KV_SOURCE_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(KV_SOURCE_DIR_FALLBACK) : fromEnv;
}

QString SchemaPath()
{
    return QDir(SourceDir()).filePath(QStringLiteral("database/schema.sql"));
}

QString DemoPath()
{
    return QDir(SourceDir()).filePath(QStringLiteral("database/demo.sql"));
}

TSqliteFixture::TSqliteFixture()
{
    Open();
    RunSqlScript(Db(), SchemaPath());
}

TSqliteFixture::~TSqliteFixture()
{
    for (const QString &name : std::as_const(m_connections)) {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}

QString TSqliteFixture::Open()
{
    static std::atomic<int> counter{0};
    const QString name = QStringLiteral("fixture-%1").arg(++counter);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(m_dir.filePath(QStringLiteral("erp.db")));
    // Another connection's write lock is waited for, not failed on.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    if (!db.open())
        ADD_FAILURE() << db.lastError().text().toStdString();
    m_connections.append(name);
    return name;
}

QSqlDatabase TSqliteFixture::Db() const
{
    return QSqlDatabase::database(ConnectionName(), false);
}

QString TSqliteFixture::FilePath() const
{
    return m_dir.filePath(QStringLiteral("erp.db"));
}

QString TSqliteFixture::OpenAnotherConnection()
{
    return Open();
}

void TSqliteFixture::Exec(const QStringList &statements) const
{
    for (const QString &statement : statements) {
        QSqlQuery query(Db());
        if (!query.exec(statement))
            ADD_FAILURE() << statement.toStdString() << ": " << query.lastError().text().toStdString();
    }
}

QString TSqliteFixture::Value(const QString &select) const
{
    QSqlQuery query(Db());
    if (!query.exec(select)) {
        ADD_FAILURE() << select.toStdString() << ": " << query.lastError().text().toStdString();
        return {};
    }
    if (!query.next())
        return QStringLiteral("<no row>");
    return query.value(0).isNull() ? QStringLiteral("<null>") : query.value(0).toString();
}

QString KeyWithDigit(const QString &first43)
{
    return first43 + TSefazSim::CheckDigit(first43);
}
