#include "workerpool.h"

#include <QThread>

#include <algorithm>

#include "dbthreadconnections.h"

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
    for (const std::unique_ptr<QThread> &thread : m_threads)
        thread->wait();
}

void TWorkerPool::Run(std::function<void()> task)
{
    const QMutexLocker lock(&m_mutex);
    m_tasks.push_back(std::move(task));
    if (m_idle == 0 && int(m_threads.size()) < m_size) {
        m_threads.emplace_back(QThread::create([this] { Work(); }));
        m_threads.back()->setObjectName(QStringLiteral("kvworker-%1").arg(m_threads.size()));
        m_threads.back()->start();
        return;
    }
    m_wake.wakeOne();
}

void TWorkerPool::Work()
{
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
