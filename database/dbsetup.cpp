#include "dbsetup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include "hostexceptions.h"
#include "sqlscript.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    static const QStringList tables{QStringLiteral("SEFAZ_NFE"), QStringLiteral("SEFAZ_EVENTO"),
                                    QStringLiteral("OPERADOR"), QStringLiteral("AUDITSITUNFE"),
                                    QStringLiteral("REGESCRITA"), QStringLiteral("CONSNFE_ENVIO"),
                                    QStringLiteral("CONSNFE_RESPOSTA"), QStringLiteral("CONSNFE_BLOQUEIO"),
                                    QStringLiteral("CONCNFE"), QStringLiteral("CONCNFE_ITEM"),
                                    QStringLiteral("CONCNFE_PAUSA")};
    return tables;
}

QString DefaultServerDatabase(const QString &erpFile)
{
    const QFileInfo erp(erpFile);
    return erp.dir().filePath(erp.completeBaseName() + QStringLiteral(".servidor.db"));
}

void CreatePrivateFile(const QString &path)
{
    // Created with its final mode: there is no moment at which another user
    // could open it. The umask can only take bits away from 0600.
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        throw EHostError(QStringLiteral("Não foi possível criar %1: %2")
                             .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    ::close(fd);
}

bool HasServerSchema(QSqlDatabase db)
{
    if (db.driverName() != QLatin1String("QSQLITE"))
        return false;
    QSqlQuery list(db);
    if (!list.exec(QStringLiteral("PRAGMA database_list")))
        return false;
    while (list.next()) {
        if (list.value(1).toString() == QLatin1String(ServerSchema))
            return true;
    }
    return false;
}

void AttachServerDatabase(QSqlDatabase db, const QString &serverFile)
{
    if (HasServerSchema(db))
        return;
    if (!QFileInfo(serverFile).isFile())
        throw EDatabaseError(QStringLiteral("o arquivo de banco de dados do servidor %1 não existe; crie-o com "
                                            "kvdbinit.")
                                 .arg(serverFile));
    QSqlQuery attach(db);
    if (!attach.prepare(QStringLiteral("ATTACH DATABASE :P_ARQUIVO AS %1").arg(QLatin1String(ServerSchema))))
        throw EDatabaseError(attach.lastError().text().trimmed());
    attach.bindValue(QStringLiteral(":P_ARQUIVO"), serverFile);
    if (!attach.exec())
        throw EDatabaseError(QStringLiteral("não foi possível abrir o banco de dados do servidor %1: %2")
                                 .arg(serverFile, attach.lastError().text().trimmed()));
}

void AttachNewServerDatabase(QSqlDatabase db, const QString &serverFile)
{
    const QString path = serverFile.isEmpty() ? DefaultServerDatabase(db.databaseName()) : serverFile;
    if (!QFileInfo::exists(path))
        CreatePrivateFile(path);
    AttachServerDatabase(db, path);
}

QString InServerSchema(const QString &statement)
{
    static const QRegularExpression table(QStringLiteral("^CREATE\\s+TABLE\\s+([A-Za-z0-9_]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression index(
        QStringLiteral("^CREATE\\s+(?:UNIQUE\\s+)?INDEX\\s+([A-Za-z0-9_]+)\\s+ON\\s+([A-Za-z0-9_]+)"),
        QRegularExpression::CaseInsensitiveOption);
    const QString prefix = QLatin1String(ServerSchema) + QLatin1Char('.');
    QRegularExpressionMatch match = table.match(statement);
    if (match.hasMatch())
        return ContainsIgnoringCase(ServerOnlyTables(), match.captured(1))
                   ? QString(statement).insert(match.capturedStart(1), prefix)
                   : statement;
    match = index.match(statement);
    if (match.hasMatch() && ContainsIgnoringCase(ServerOnlyTables(), match.captured(2)))
        return QString(statement).insert(match.capturedStart(1), prefix);
    return statement;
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
