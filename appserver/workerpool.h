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

    // Said by a task for as long as it waits for work done on another
    // thread (its write in the group writer): meanwhile it does not count
    // against the size, so the tasks queued behind it (the reads) take
    // another thread, for up to `maxWaiting` such waits at once in the
    // pool. Outside a worker thread it does nothing.
    class TWaitElsewhere {
    public:
        explicit TWaitElsewhere(int maxWaiting);
        ~TWaitElsewhere();
        TWaitElsewhere(const TWaitElsewhere &) = delete;
        TWaitElsewhere &operator=(const TWaitElsewhere &) = delete;

    private:
        TWorkerPool *m_pool = nullptr;
    };

private:
    void Work();
    void StartThread(); // under m_mutex

    const int m_size;
    QMutex m_mutex;
    QWaitCondition m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::unique_ptr<QThread>> m_threads;
    int m_idle = 0;
    int m_waiting = 0; // threads inside a TWaitElsewhere
    bool m_stopping = false;
};
