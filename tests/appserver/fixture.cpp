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

TErpFixture::TErpFixture()
{
    if (!TestEngineUnavailable().isEmpty())
        return;
    try {
        m_db = std::make_unique<TTestDatabase>();
    } catch (const std::exception &error) {
        ADD_FAILURE() << error.what();
        return;
    }
    Open();
    RunSqlScript(Db(), SchemaPath());
}

TErpFixture::~TErpFixture()
{
    for (const QString &name : std::as_const(m_connections)) {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}

QString TErpFixture::Open()
{
    static std::atomic<int> counter{0};
    const QString name = QStringLiteral("fixture-%1").arg(++counter);
    try {
        m_db->Connect(name);
    } catch (const std::exception &error) {
        ADD_FAILURE() << error.what();
    }
    m_connections.append(name);
    return name;
}

QSqlDatabase TErpFixture::Db() const
{
    return QSqlDatabase::database(ConnectionName(), false);
}

QString TErpFixture::OpenAnotherConnection()
{
    return Open();
}

void TErpFixture::CloseConnection(const QString &name)
{
    if (!m_connections.removeOne(name))
        return;
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
}

void TErpFixture::Exec(const QStringList &statements) const
{
    for (const QString &statement : statements) {
        QSqlQuery query(Db());
        if (!query.exec(statement))
            ADD_FAILURE() << statement.toStdString() << ": " << query.lastError().text().toStdString();
    }
}

QString TErpFixture::Value(const QString &select) const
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
