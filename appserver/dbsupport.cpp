#include "dbsupport.h"

#include <QAtomicInteger>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <chrono>
#include <map>
#include <utility>

#include "dbsetup.h"
#include "hostexceptions.h"

namespace {

constexpr int SqliteBusyCode = 5; // SQLITE_BUSY

// Longest a writer waits for the others of this process to commit; past
// it, the call fails as SQLite's busy timeout would fail it.
constexpr auto WriteQueueTimeout = std::chrono::seconds(30);

QAtomicInteger<int> g_sqliteSync{int(Db::TSqliteSync::Full)};

QMutex g_serverDatabaseGuard;
QString g_serverDatabase; // empty: beside each ERP file, where there is one

bool IsSqlite(const QSqlDatabase &db)
{
    return db.driverName() == QLatin1String("QSQLITE");
}

// A worker thread's clones, by the name of the connection they clone.
struct TThreadConnections {
    QHash<QString, QString> clones;
    std::map<std::pair<QString, QString>, std::unique_ptr<QSqlQuery>> statements;
};

thread_local TThreadConnections *t_connections = nullptr;

// One queue per database file; a file's mutex lives as long as the process.
std::timed_mutex &WriteQueue(const QSqlDatabase &db)
{
    static QMutex guard;
    static std::map<QString, std::unique_ptr<std::timed_mutex>> queues;
    const QFileInfo file(db.databaseName());
    const QString canonical = file.canonicalFilePath();
    const QString key = canonical.isEmpty() ? file.absoluteFilePath() : canonical;
    const QMutexLocker lock(&guard);
    std::unique_ptr<std::timed_mutex> &queue = queues[key];
    if (!queue)
        queue = std::make_unique<std::timed_mutex>();
    return *queue;
}

// The clone of `name` for this worker thread, added (not opened) at first use.
QSqlDatabase ThreadClone(const QString &name)
{
    QString &clone = t_connections->clones[name];
    if (clone.isEmpty()) {
        static QAtomicInteger<quint64> counter{0};
        clone = QStringLiteral("%1@worker-%2").arg(name).arg(++counter);
        QSqlDatabase::cloneDatabase(name, clone);
    }
    return QSqlDatabase::database(clone, false);
}

// SQLITE_BUSY or one of its extended codes: the busy timeout ran out.
bool SqliteBusy(const QSqlError &error, const QSqlDriver *driver)
{
    if (!driver || driver->dbmsType() != QSqlDriver::SQLite)
        return false;
    bool number = false;
    const int code = error.nativeErrorCode().toInt(&number);
    return number && (code & 0xff) == SqliteBusyCode;
}

[[noreturn]] void Throw(const QSqlError &error, const QSqlDriver *driver)
{
    const QString text = error.text().trimmed();
    if (SqliteBusy(error, driver))
        throw EDatabaseBusy(text);
    throw EDatabaseError(text);
}

} // namespace

namespace Db {

void Failed(const QSqlQuery &query)
{
    Throw(query.lastError(), query.driver());
}

void Prepare(QSqlQuery &query, const QString &sql)
{
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        Failed(query);
}

void Exec(QSqlQuery &query)
{
    if (!query.exec())
        Failed(query);
}

void CheckFetch(const QSqlQuery &query)
{
    if (query.lastError().isValid())
        Failed(query);
}

bool First(QSqlQuery &query)
{
    const bool found = query.next();
    CheckFetch(query);
    return found;
}

bool ReconnectIfDead(const QString &connectionName)
{
    QSqlDatabase db = t_connections ? ThreadClone(connectionName) : QSqlDatabase::database(connectionName, false);
    const QString driver = db.driverName();
    if (driver == QLatin1String("QSQLITE"))
        return false;
    if (db.isOpen()) {
        QSqlQuery probe(db);
        if (probe.exec(driver == QLatin1String("QIBASE") ? QStringLiteral("SELECT 1 FROM RDB$DATABASE")
                                                         : QStringLiteral("SELECT 1")))
            return false; // alive: the failure was the statement's own
    }
    db.close();
    if (!db.open())
        return false;
    try {
        SetUpConnection(db);
    } catch (const EDatabaseError &) {
        db.close();
        return false;
    }
    return true;
}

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
    if (!IsSqlite(db))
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
    for (const QString &pragma : std::as_const(pragmas)) {
        QSqlQuery query(db);
        if (!query.exec(pragma))
            Failed(query);
    }
}

void BeginThreadConnections()
{
    if (!t_connections)
        t_connections = new TThreadConnections;
}

void EndThreadConnections()
{
    TThreadConnections *connections = std::exchange(t_connections, nullptr);
    if (!connections)
        return;
    connections->statements.clear(); // before the connections they run on
    for (const QString &clone : std::as_const(connections->clones)) {
        QSqlDatabase::database(clone, false).close();
        QSqlDatabase::removeDatabase(clone);
    }
    delete connections;
}

bool HasThreadConnections()
{
    return t_connections != nullptr;
}

QSqlDatabase Connection(const QString &connectionName)
{
    if (!t_connections)
        return QSqlDatabase::database(connectionName, false);
    QSqlDatabase db = ThreadClone(connectionName);
    if (!db.isOpen()) {
        if (!db.open())
            Throw(db.lastError(), db.driver());
        try {
            SetUpConnection(db);
        } catch (const EDatabaseError &) {
            db.close(); // set up at the next use, or never used
            throw;
        }
    }
    return db;
}

std::unique_ptr<QSqlQuery> &ThreadStatement(const QString &connectionName, const QString &key)
{
    Q_ASSERT(t_connections);
    return t_connections->statements[{connectionName, key}];
}

} // namespace Db

TWriteTransaction::TWriteTransaction(QSqlDatabase db)
    : m_db(std::move(db))
{
    // SQLite's plain BEGIN takes the write lock only at the first write:
    // two writers who both read first would then deadlock, and one of them
    // fail at once. Taking it up front makes the second one wait.
    if (IsSqlite(m_db)) {
        // Writers sleeping in the busy handler wake at random and mostly
        // find the lock taken again; queued here they go one after another.
        m_queue = std::unique_lock<std::timed_mutex>(WriteQueue(m_db), std::defer_lock);
        if (!m_queue.try_lock_for(WriteQueueTimeout))
            throw EDatabaseBusy(QStringLiteral("banco de dados ocupado: outras escritas deste servidor de "
                                               "aplicação o ocupam há mais de %1 s")
                                    .arg(std::chrono::seconds(WriteQueueTimeout).count()));
        QSqlQuery begin(m_db);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            Db::Failed(begin);
    } else if (!m_db.transaction()) {
        Throw(m_db.lastError(), m_db.driver());
    }
}

void TWriteTransaction::Commit()
{
    if (!m_db.commit())
        Throw(m_db.lastError(), m_db.driver());
    m_done = true;
    if (m_queue.owns_lock())
        m_queue.unlock();
}

void TWriteTransaction::Rollback()
{
    if (!m_done)
        m_db.rollback();
    m_done = true;
    if (m_queue.owns_lock())
        m_queue.unlock();
}
