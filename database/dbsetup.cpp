#include "dbsetup.h"

#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include "hostexceptions.h"
#include "sqlscript.h"

namespace {

void Exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        throw EDatabaseError(QStringLiteral("%1: %2").arg(sql, query.lastError().text().trimmed()));
}

bool ContainsIgnoringCase(const QStringList &list, const QString &name)
{
    return list.contains(name, Qt::CaseInsensitive);
}

} // namespace

const QStringList &ServerOnlyTables()
{
    static const QStringList tables{QStringLiteral("OPERADOR"), QStringLiteral("AUDITSITUNFE"), QStringLiteral("REGESCRITA"), QStringLiteral("CONSNFE_ENVIO"),
                                    QStringLiteral("CONSNFE_RESPOSTA"), QStringLiteral("CONSNFE_BLOQUEIO")};
    return tables;
}

QStringList ScriptTables(const QString &scriptPath)
{
    QFile file(scriptPath);
    if (!file.open(QIODevice::ReadOnly))
        throw EDatabaseError(QStringLiteral("Não foi possível ler o script %1: %2").arg(scriptPath, file.errorString()));
    static const QRegularExpression create(QStringLiteral("^CREATE\\s+TABLE\\s+([A-Za-z0-9_]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    QStringList tables;
    for (const QString &statement : SplitSqlScript(QString::fromUtf8(file.readAll()))) {
        const QRegularExpressionMatch match = create.match(statement);
        if (match.hasMatch())
            tables.append(match.captured(1).toUpper());
    }
    return tables;
}

QStringList ExistingTables(QSqlDatabase db, const QStringList &tables)
{
    const QStringList present = db.tables(QSql::Tables);
    QStringList existing;
    for (const QString &table : tables) {
        if (ContainsIgnoringCase(present, table))
            existing.append(table);
    }
    return existing;
}

void DropTables(QSqlDatabase db, const QStringList &tablesInCreationOrder)
{
    if (!db.transaction())
        throw EDatabaseError(db.lastError().text().trimmed());
    try {
        for (auto table = tablesInCreationOrder.crbegin(); table != tablesInCreationOrder.crend(); ++table)
            Exec(db, QStringLiteral("DROP TABLE %1").arg(*table));
    } catch (const EDatabaseError &) {
        db.rollback();
        throw;
    }
    if (!db.commit()) {
        const QString text = db.lastError().text().trimmed();
        db.rollback();
        throw EDatabaseError(text);
    }
}

void GrantReader(QSqlDatabase db, const QString &reader)
{
    if (db.driverName() == QLatin1String("QSQLITE") || reader.isEmpty())
        return;
    for (const QString &table : db.tables(QSql::Tables)) {
        if (!ContainsIgnoringCase(ServerOnlyTables(), table))
            Exec(db, QStringLiteral("GRANT SELECT ON %1 TO %2").arg(table, reader));
    }
}
