#include "dbsupport.h"

#include <QAtomicInteger>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>

#include <chrono>
#include <map>
#include <utility>

#include "hostexceptions.h"

namespace {

// Longest a writer waits for the others of this process to commit; past
// it, the call fails as SQLite's busy timeout would fail it.
constexpr auto WriteQueueTimeout = std::chrono::seconds(30);

QAtomicInteger<int> g_sqliteSync{int(Db::TSqliteSync::Full)};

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

} // namespace

namespace Db {

void Failed(const QSqlQuery &query)
{
    throw EDatabaseError(query.lastError().text().trimmed());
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

void SetUpConnection(QSqlDatabase &db)
{
    if (!IsSqlite(db))
        return;
    const bool full = g_sqliteSync.loadRelaxed() == int(TSqliteSync::Full);
    // WAL stays with the file once set; an in-memory database keeps its own
    // journal, and says so, which is no failure.
    for (const QString &pragma : {QStringLiteral("PRAGMA journal_mode=WAL"),
                                  full ? QStringLiteral("PRAGMA synchronous=FULL")
                                       : QStringLiteral("PRAGMA synchronous=NORMAL")}) {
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
            throw EDatabaseError(db.lastError().text().trimmed());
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
            throw EDatabaseError(QStringLiteral("banco de dados ocupado: outras escritas deste servidor de "
                                                "aplicação o ocupam há mais de %1 s")
                                     .arg(std::chrono::seconds(WriteQueueTimeout).count()));
        QSqlQuery begin(m_db);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            Db::Failed(begin);
    } else if (!m_db.transaction()) {
        throw EDatabaseError(m_db.lastError().text().trimmed());
    }
}

void TWriteTransaction::Commit()
{
    if (!m_db.commit())
        throw EDatabaseError(m_db.lastError().text().trimmed());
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
