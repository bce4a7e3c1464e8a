/*
 * Runs queued tasks on threads started on demand, with one mutex guarding the queue, the thread
 * list and the counts. Run queues a task and starts or wakes a thread; Work takes tasks in order
 * and runs them outside the mutex. A TWaitElsewhere inside a task takes its thread out of the
 * count until it is destroyed.
 */
#include "workerpool.h"

#include <QThread>

#include <algorithm>

#include "dbthreadconnections.h"

namespace {

thread_local TWorkerPool *t_pool = nullptr; // the pool this worker thread belongs to

} // namespace

TWorkerPool::TWorkerPool(int size)
    : m_size(std::max(1, size))
{
}

TWorkerPool::~TWorkerPool()
{
    {
        const QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_wake.wakeAll();
    }
    // Joined without the mutex, which the threads need to empty the queue and leave.
    for (const std::unique_ptr<QThread> &thread : m_threads)
        thread->wait();
}

void TWorkerPool::Run(std::function<void()> task)
{
    const QMutexLocker lock(&m_mutex);
    m_tasks.push_back(std::move(task));
    // Waiting threads do not count: with size 4, five threads and one waiting, 5 - 1 is not below
    // 4, so the task stays queued.
    if (m_idle == 0 && int(m_threads.size()) - m_waiting < m_size) {
        StartThread();
        return;
    }
    m_wake.wakeOne();
}

void TWorkerPool::StartThread()
{
    m_threads.emplace_back(QThread::create([this] { Work(); }));
    m_threads.back()->setObjectName(QStringLiteral("kvworker-%1").arg(m_threads.size()));
    m_threads.back()->start();
}

TWorkerPool::TWaitElsewhere::TWaitElsewhere(int maxWaiting)
{
    TWorkerPool *pool = t_pool;
    if (!pool)
        return;
    const QMutexLocker lock(&pool->m_mutex);
    if (pool->m_waiting >= maxWaiting)
        return; // waits holding its place, as any other task
    m_pool = pool;
    ++pool->m_waiting;
    // Not while the pool ends: its threads are being joined.
    if (!pool->m_stopping && !pool->m_tasks.empty() && pool->m_idle == 0 && int(pool->m_threads.size()) - pool->m_waiting < pool->m_size)
        pool->StartThread();
}

TWorkerPool::TWaitElsewhere::~TWaitElsewhere()
{
    if (!m_pool)
        return;
    const QMutexLocker lock(&m_pool->m_mutex);
    // No thread is ended here, so more than m_size tasks may run for a while.
    --m_pool->m_waiting;
}

void TWorkerPool::Work()
{
    t_pool = this;
    Db::BeginThreadConnections();
    QMutexLocker lock(&m_mutex);
    for (;;) {
        if (m_tasks.empty()) {
            if (m_stopping)
                break;
            ++m_idle;
            m_wake.wait(&m_mutex);
            --m_idle;
            continue;
        }
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr; // what it holds goes here, not under the lock
        lock.relock();
    }
    lock.unlock();
    Db::EndThreadConnections();
}
