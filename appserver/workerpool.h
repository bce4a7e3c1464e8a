#pragma once

#include <QMutex>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QThread;

// Threads that run the tasks given to them, oldest first, each thread on
// database connections of its own (Db::Connection), opened in it at first
// use and closed in it when it ends. Threads start as tasks find none idle,
// up to the size.
class TWorkerPool {
public:
    explicit TWorkerPool(int size);
    // Runs the tasks still queued, then ends the threads.
    ~TWorkerPool();
    TWorkerPool(const TWorkerPool &) = delete;
    TWorkerPool &operator=(const TWorkerPool &) = delete;

    int Size() const { return m_size; }
    // Any thread may give a task; a task must not throw.
    void Run(std::function<void()> task);

private:
    void Work();

    const int m_size;
    QMutex m_mutex;
    QWaitCondition m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::unique_ptr<QThread>> m_threads;
    int m_idle = 0;
    bool m_stopping = false;
};
