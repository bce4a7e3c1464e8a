#pragma once

// One writer per SQLite database: the writes queued meanwhile share one
// transaction and one commit.

#include <QSqlDatabase>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

// Bounds of the group writer (docs/DATABASE.md, "Durability").
struct TWriteGroupSettings {
    int maxGroup = 64;    // writes one transaction takes at most
    int maxWaiting = 64;  // writes waiting for the writer that leave their worker to the reads
    int waitSeconds = 30; // longest a write waits to be taken before it fails as busy
};

// A thread of its own with one connection to the database opened under
// `connectionName`. Each write handed to it (Run) becomes a unit of work:
// the writer takes every unit queued, up to maxGroup, runs each one in the
// same BEGIN IMMEDIATE transaction, each inside its own savepoint (the
// TWriteTransaction it opens there), commits once, and only then lets
// their callers go on. A unit that fails or does not commit rolls back its
// savepoint alone and gets its own error; when the commit fails every unit
// of the group gets that failure and nothing of the group is written.
// Reads stay on the callers' own connections: in WAL they see the last
// group committed and never wait for the one being written.
class TGroupWriter {
public:
    explicit TGroupWriter(QString connectionName, TWriteGroupSettings settings = {});
    // Runs the units still queued, then ends the thread.
    ~TGroupWriter();
    TGroupWriter(const TGroupWriter &) = delete;
    TGroupWriter &operator=(const TGroupWriter &) = delete;

    const QString &ConnectionName() const { return m_connectionName; }

    // Runs `work` on the writer's connection and returns once its group
    // committed. Throws what `work` threw; EDatabaseError when the group's
    // commit failed; EDatabaseBusy when no group took it within
    // waitSeconds. On the writer's own thread it runs in place.
    void Run(const std::function<void(QSqlDatabase)> &work);

    struct TCounts {
        quint64 commits = 0; // groups committed
        quint64 writes = 0;  // units those commits carried (a unit that wrote nothing too)
        quint64 failed = 0;  // units that threw, and those whose commit failed
    };
    TCounts Counts() const;
    int Queued() const; // units waiting for a group
    int Taken() const;  // units of the group being written

private:
    struct TUnit;
    void Loop();
    void RunGroup(std::deque<TUnit *> group);

    const QString m_connectionName;
    const TWriteGroupSettings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake; // the writer: units queued, or stopping
    std::condition_variable m_done; // the callers: a group ended
    std::deque<TUnit *> m_queue;
    int m_taken = 0;
    TCounts m_counts;
    bool m_stopping = false;
    std::thread m_thread;
};

namespace Db {

// The group writer of the database opened under `connectionName`, used by
// InWrite from now on; null to go back to writing in place. Not owned.
void SetGroupWriter(const QString &connectionName, TGroupWriter *writer);

// Runs `work` as one write transaction on the database opened under
// `connectionName`: handed to its group writer when it has one, else in
// place on the calling thread's connection (Db::Connection). `work` opens
// its TWriteTransaction on the connection it is given and commits it.
void InWrite(const QString &connectionName, const std::function<void(QSqlDatabase)> &work);

template <typename TWork>
auto Write(const QString &connectionName, TWork &&work) -> decltype(work(QSqlDatabase()))
{
    using TResult = decltype(work(QSqlDatabase()));
    if constexpr (std::is_void_v<TResult>) {
        InWrite(connectionName, [&](QSqlDatabase db) { work(db); });
    } else {
        std::optional<TResult> result;
        InWrite(connectionName, [&](QSqlDatabase db) { result.emplace(work(db)); });
        return std::move(*result);
    }
}

} // namespace Db
