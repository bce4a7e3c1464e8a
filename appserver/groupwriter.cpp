// The group writer of a SQLite database: one transaction and one commit
// (one sync of the write-ahead log) for every write queued meanwhile.

#include "groupwriter.h"

#include <QHash>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <chrono>
#include <exception>
#include <pthread.h>
#include <utility>
#include <vector>

#include "dbexec.h"
#include "dbthreadconnections.h"
#include "hostexceptions.h"
#include "workerpool.h"
#include "writetransaction.h"

// One call of Run. It lives on that caller's stack while the queue and the group hold bare
// pointers to it, so the caller may not leave before the unit is Done or out of the queue. `state`
// changes only under m_mutex.
struct TGroupWriter::TUnit {
    const std::function<void(QSqlDatabase)> *work;
    enum class TState { Queued, Running, Done } state = TState::Queued;
    // Written by the writer without the lock, and read by the caller only after it has seen Done
    // under m_mutex.
    std::exception_ptr error;
};

// The thread starts inside the initializer list and uses the mutex, the conditions and the queue
// at once, so m_thread has to stay the last member declared.
TGroupWriter::TGroupWriter(QString connectionName, TWriteGroupSettings settings)
    : m_connectionName(std::move(connectionName))
    , m_settings(settings)
    , m_thread([this] { Loop(); })
{
    ::pthread_setname_np(m_thread.native_handle(), "kvgroupwriter");
}

TGroupWriter::~TGroupWriter()
{
    {
        // Set under the lock, or the writer could test its condition just before the change, miss
        // the notification and sleep on while join waits for it.
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

TGroupWriter::TCounts TGroupWriter::Counts() const
{
    const std::lock_guard lock(m_mutex);
    return m_counts;
}

int TGroupWriter::Queued() const
{
    const std::lock_guard lock(m_mutex);
    return int(m_queue.size());
}

int TGroupWriter::Taken() const
{
    const std::lock_guard lock(m_mutex);
    return m_taken;
}

void TGroupWriter::Run(const std::function<void(QSqlDatabase)> &work)
{
    // Queueing from the writer's own thread would wait for a group that cannot end before this
    // very call returns.
    if (std::this_thread::get_id() == m_thread.get_id()) {
        work(Db::Connection(m_connectionName)); // a write inside a unit: a savepoint of its own
        return;
    }
    // A worker waiting here leaves its place in the pool to the reads.
    const TWorkerPool::TWaitElsewhere elsewhere(m_settings.maxWaiting);
    TUnit unit{&work, TUnit::TState::Queued, nullptr};
    std::unique_lock lock(m_mutex);
    if (m_stopping)
        throw EDatabaseError(QStringLiteral("o servidor de aplicação está sendo encerrado"));
    m_queue.push_back(&unit);
    m_wake.notify_one();
    // One deadline for the whole wait: the wake-ups that other groups' ends cause do not extend
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.waitSeconds);
    while (unit.state != TUnit::TState::Done) {
        if (unit.state == TUnit::TState::Running) {
            m_done.wait(lock); // a unit taken runs to its group's end: the writer holds `work`
            continue;
        }
        // The state is looked at again after a timeout, since the writer may have taken the unit
        // before this thread got the mutex back. Only a unit still Queued is surely in m_queue,
        // where find must succeed.
        if (m_done.wait_until(lock, deadline) == std::cv_status::timeout && unit.state == TUnit::TState::Queued) {
            m_queue.erase(std::find(m_queue.begin(), m_queue.end(), &unit));
            throw EDatabaseBusy(QStringLiteral("banco de dados ocupado: outras escritas deste servidor de "
                                               "aplicação o ocupam há mais de %1 s")
                                    .arg(m_settings.waitSeconds));
        }
    }
    lock.unlock();
    if (unit.error)
        std::rethrow_exception(unit.error);
}

// Takes units in the order they came and marks them Running in the same locked stretch, so from
// then on their callers cannot time out. With maxGroup 64 and 100 units queued, the first group
// takes 64 and the next the other 36. A stop ends the loop only once the queue is empty.
void TGroupWriter::Loop()
{
    Db::BeginThreadConnections();
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            break; // stopping, and nothing left
        std::deque<TUnit *> group;
        while (!m_queue.empty() && int(group.size()) < m_settings.maxGroup) {
            group.push_back(m_queue.front());
            m_queue.pop_front();
            group.back()->state = TUnit::TState::Running;
        }
        m_taken = int(group.size());
        // Unlocked while the SQL runs, so that callers can go on queueing the next group.
        lock.unlock();
        RunGroup(group);
        lock.lock();
        m_taken = 0;
        // Once the lock is released after this loop the callers may return and their units vanish:
        // `group` must not be followed any further.
        for (TUnit *unit : group) {
            unit->state = TUnit::TState::Done;
            ++(unit->error ? m_counts.failed : m_counts.writes);
        }
        m_done.notify_all();
    }
    lock.unlock();
    Db::EndThreadConnections();
}

// Each pass of the outer loop is one transaction, and another follows only when a unit's failure
// lost it. With A, B and C pending and B losing the transaction, B keeps its error and A and C go
// into the next one. A's work then runs a second time, so a work must bear being called again.
// Every lost pass drops at least one unit, so the passes end.
void TGroupWriter::RunGroup(std::deque<TUnit *> pending)
{
    const auto failAll = [](auto begin, auto end, const std::exception_ptr &error) {
        std::for_each(begin, end, [&](TUnit *unit) { unit->error = error; });
    };
    while (!pending.empty()) {
        QSqlDatabase db;
        // Declared outside the try so that the database's write queue stays held through the
        // commit or rollback; each pass lets it go at its end.
        std::unique_lock<std::timed_mutex> queue;
        try {
            db = Db::Connection(m_connectionName);
            queue = std::unique_lock<std::timed_mutex>(SqliteWriteQueue(db), std::defer_lock);
            if (!queue.try_lock_for(std::chrono::seconds(m_settings.waitSeconds)))
                throw EDatabaseBusy(QStringLiteral("banco de dados ocupado: outras escritas deste servidor de "
                                                   "aplicação o ocupam há mais de %1 s")
                                        .arg(m_settings.waitSeconds));
            QSqlQuery begin(db);
            // IMMEDIATE takes SQLite's write lock now, so a database held by another process fails
            // here, before any work has run.
            if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
                Db::Failed(begin);
        } catch (...) {
            failAll(pending.begin(), pending.end(), std::current_exception());
            return;
        }
        std::vector<TUnit *> carried; // in the transaction, to be committed
        bool lost = false;
        {
            const TWriteGroupScope scope(db.connectionName());
            while (!pending.empty()) {
                TUnit *unit = pending.front();
                pending.pop_front();
                unit->error = nullptr;
                try {
                    (*unit->work)(db);
                } catch (...) {
                    unit->error = std::current_exception();
                }
                if (scope.Lost()) {
                    // This unit's failure ended the whole transaction: it
                    // keeps its error, the ones before it run again in a
                    // new one.
                    if (!unit->error)
                        unit->error = std::make_exception_ptr(
                            EDatabaseError(QStringLiteral("a transação de escrita foi desfeita pelo banco de dados")));
                    pending.insert(pending.begin(), carried.begin(), carried.end());
                    lost = true;
                    break;
                }
                if (!unit->error)
                    carried.push_back(unit);
            }
        }
        if (lost) {
            db.rollback();
            continue;
        }
        if (!db.commit()) {
            std::exception_ptr error;
            // Db::Failed is called for the exception it throws, caught at once so that every
            // carried unit can hold it. Units that failed by themselves are not in `carried` and
            // keep their own error.
            try {
                Db::Failed(db.lastError(), db.driver());
            } catch (...) {
                error = std::current_exception();
            }
            db.rollback();
            failAll(carried.begin(), carried.end(), error);
            return;
        }
        const std::lock_guard lock(m_mutex);
        ++m_counts.commits;
    }
}

namespace {

QMutex g_writersGuard;
QHash<QString, TGroupWriter *> g_writers;

TGroupWriter *GroupWriter(const QString &connectionName)
{
    // The lock covers the lookup alone. The pointer is used after it is released, so a writer has
    // to outlive every InWrite that may have found it.
    const QMutexLocker lock(&g_writersGuard);
    return g_writers.value(connectionName);
}

} // namespace

namespace Db {

void SetGroupWriter(const QString &connectionName, TGroupWriter *writer)
{
    const QMutexLocker lock(&g_writersGuard);
    if (writer)
        g_writers.insert(connectionName, writer);
    else
        g_writers.remove(connectionName);
}

void InWrite(const QString &connectionName, const std::function<void(QSqlDatabase)> &work)
{
    if (TGroupWriter *writer = GroupWriter(connectionName)) {
        writer->Run(work);
        return;
    }
    work(Db::Connection(connectionName));
}

} // namespace Db
