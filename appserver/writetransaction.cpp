// A write transaction that holds its locks from the start, and on SQLite
// the queue of this process's writers to each file.

#include "writetransaction.h"

#include <QFileInfo>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>

#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "dbexec.h"

namespace {

// Longest a writer waits for the others of this process to commit; past
// it, the call fails as SQLite's busy timeout would fail it.
constexpr auto WriteQueueTimeout = std::chrono::seconds(30);

} // namespace

// One queue per database file; a file's mutex lives as long as the process.
std::timed_mutex &SqliteWriteQueue(const QSqlDatabase &db)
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

namespace {

// The group writer's transaction on this thread, if one is open.
struct TGroupTransaction {
    QString connectionName;
    bool lost = false;
};
thread_local TGroupTransaction *t_group = nullptr;

// Every unit's savepoint has the same name: they nest, and each RELEASE or
// ROLLBACK TO reaches the innermost one.
const QString SavepointName = QStringLiteral("kv_escrita");

bool Run(QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    return query.exec(statement);
}

} // namespace

TWriteGroupScope::TWriteGroupScope(const QString &connectionName)
{
    Q_ASSERT(!t_group);
    t_group = new TGroupTransaction{connectionName, false};
}

TWriteGroupScope::~TWriteGroupScope()
{
    delete std::exchange(t_group, nullptr);
}

bool TWriteGroupScope::Lost() const
{
    return t_group->lost;
}

TWriteTransaction::TWriteTransaction(QSqlDatabase db)
    : m_db(std::move(db))
{
    if (t_group && t_group->connectionName == m_db.connectionName()) {
        QSqlQuery savepoint(m_db);
        if (!savepoint.exec(QStringLiteral("SAVEPOINT ") + SavepointName))
            Db::Failed(savepoint);
        m_savepoint = true;
        return;
    }
    // SQLite's plain BEGIN takes the write lock only at the first write:
    // two writers who both read first would then deadlock, and one of them
    // fail at once. Taking it up front makes the second one wait.
    if (m_db.driverName() == QLatin1String("QSQLITE")) {
        // Writers sleeping in the busy handler wake at random and mostly
        // find the lock taken again; queued here they go one after another.
        m_queue = std::unique_lock<std::timed_mutex>(SqliteWriteQueue(m_db), std::defer_lock);
        if (!m_queue.try_lock_for(WriteQueueTimeout))
            throw EDatabaseBusy(QStringLiteral("banco de dados ocupado: outras escritas deste servidor de "
                                               "aplicação o ocupam há mais de %1 s")
                                    .arg(std::chrono::seconds(WriteQueueTimeout).count()));
        QSqlQuery begin(m_db);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            Db::Failed(begin);
    } else if (!m_db.transaction()) {
        Db::Failed(m_db.lastError(), m_db.driver());
    }
}

void TWriteTransaction::Commit()
{
    if (m_savepoint) {
        QSqlQuery release(m_db);
        if (!release.exec(QStringLiteral("RELEASE ") + SavepointName)) {
            t_group->lost = true;
            Db::Failed(release);
        }
        m_done = true;
        return;
    }
    if (!m_db.commit())
        Db::Failed(m_db.lastError(), m_db.driver());
    m_done = true;
    if (m_queue.owns_lock())
        m_queue.unlock();
}

void TWriteTransaction::Rollback()
{
    if (m_savepoint) {
        // Rolled back to and released: what follows in the unit runs in the
        // group's transaction as it was before this one.
        if (!m_done
            && !(Run(m_db, QStringLiteral("ROLLBACK TO ") + SavepointName)
                 && Run(m_db, QStringLiteral("RELEASE ") + SavepointName)))
            t_group->lost = true;
        m_done = true;
        return;
    }
    if (!m_done)
        m_db.rollback();
    m_done = true;
    if (m_queue.owns_lock())
        m_queue.unlock();
}
