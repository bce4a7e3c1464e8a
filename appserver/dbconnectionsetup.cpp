// The setup every connection of the server runs once opened.

#include "dbconnectionsetup.h"

#include <QAtomicInteger>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QThread>

#include <utility>

#include "dbexec.h"
#include "dbsetup.h"

namespace {

QAtomicInteger<int> g_sqliteSync{int(Db::TSqliteSync::Full)};

QMutex g_serverDatabaseGuard;
QString g_serverDatabase; // empty: beside each ERP file, where there is one

} // namespace

namespace Db {

void SetSqliteSync(TSqliteSync sync)
{
    g_sqliteSync.storeRelaxed(int(sync));
}

void SetServerDatabase(const QString &serverFile)
{
    const QMutexLocker lock(&g_serverDatabaseGuard);
    g_serverDatabase = serverFile;
}

void SetUpConnection(QSqlDatabase &db)
{
    if (db.driverName() != QLatin1String("QSQLITE"))
        return;
    // The server's own file first: an unqualified journal_mode applies to
    // every attached file, and each file has its own sync level.
    QString serverFile;
    {
        const QMutexLocker lock(&g_serverDatabaseGuard);
        serverFile = g_serverDatabase;
    }
    const QString erpFile = db.databaseName();
    const bool inMemory = erpFile.isEmpty() || erpFile == QLatin1String(":memory:");
    if (serverFile.isEmpty() && !inMemory) {
        const QString beside = DefaultServerDatabase(erpFile);
        if (QFileInfo::exists(beside))
            serverFile = beside;
    }
    if (!serverFile.isEmpty())
        AttachServerDatabase(db, serverFile);
    const bool full = g_sqliteSync.loadRelaxed() == int(TSqliteSync::Full);
    const QString sync = full ? QStringLiteral("FULL") : QStringLiteral("NORMAL");
    QStringList pragmas{QStringLiteral("PRAGMA journal_mode=WAL"), QStringLiteral("PRAGMA synchronous=%1").arg(sync)};
    if (!serverFile.isEmpty())
        pragmas.append(QStringLiteral("PRAGMA %1.synchronous=%2").arg(QLatin1String(ServerSchema), sync));
    // WAL stays with the file once set; an in-memory database keeps its own
    // journal, and says so, which is no failure.
    // Asking for WAL takes a lock for a moment even when the file is in WAL
    // already, and SQLite answers "locked" at once, without its busy wait,
    // while another connection writes: a worker opening its connection
    // then would fail its first call. Such an answer is tried again for as
    // long as a busy wait would last.
    for (const QString &pragma : std::as_const(pragmas)) {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            QSqlQuery query(db);
            if (query.exec(pragma))
                break;
            const bool locked = query.lastError().nativeErrorCode() == QLatin1String("5")
                                || query.lastError().nativeErrorCode() == QLatin1String("6");
            if (!locked || waited.elapsed() > 5000)
                Failed(query);
            QThread::msleep(20);
        }
    }
}

} // namespace Db
