// The server's database plumbing across threads: each worker thread on a
// connection of its own, set up as the first one, closed in that thread at
// its end; writers of the process queued for a SQLite file.

#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include "dbconnectionsetup.h"
#include "dbexec.h"
#include "dbthreadconnections.h"
#include "writetransaction.h"
#include "hostexceptions.h"
#include "workerpool.h"

namespace {

// Upper limit in milliseconds for waiting on another thread; a wait ends as soon as its semaphore
// is released.
constexpr int GenerousMs = 10000;

// A SQLite file of its own, open under `name` on the test's thread.
class TSqliteFile {
public:
    explicit TSqliteFile(const QString &name, const QString &options = {})
        : m_name(name)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_dir.filePath(QStringLiteral("erp.db")));
        // Qt reads the connect options when the connection opens, so they have to be set before
        // open().
        db.setConnectOptions(options);
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        Exec(QStringLiteral("CREATE TABLE T (N INTEGER)"));
    }
    // The connection is closed and removed in the body, before m_dir is destroyed and deletes the
    // file under it.
    ~TSqliteFile()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }

    // The false keeps Qt from opening a closed connection as a side effect of looking it up.
    QSqlDatabase Db() const { return QSqlDatabase::database(m_name, false); }
    // Returns the first column of the first row, or empty text for a statement without rows such
    // as CREATE TABLE.
    QString Exec(const QString &sql) const
    {
        QSqlQuery query(Db());
        EXPECT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
        return query.next() ? query.value(0).toString() : QString();
    }

private:
    QTemporaryDir m_dir;
    QString m_name;
};

// A failed query returns the error's text, so the comparison in the test prints the cause.
QString Pragma(QSqlDatabase db, const char *name)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA %1").arg(QLatin1String(name))) || !query.next())
        return query.lastError().text();
    return query.value(0).toString();
}

struct TSeen {
    QString name;
    QString journal;
    QString sync;
    bool sameTwice = false;
    bool open = false;
};

// Runs one job on a pool thread and reports which connection it was given and how that is set up.
// The semaphore makes the test wait for the job before it reads seen.
TSeen SeenFromAWorker(TWorkerPool &pool, const QString &name)
{
    TSeen seen;
    QSemaphore done;
    pool.Run([&] {
        try {
            QSqlDatabase db = Db::Connection(name);
            seen.name = db.connectionName();
            seen.open = db.isOpen();
            seen.journal = Pragma(db, "journal_mode");
            seen.sync = Pragma(db, "synchronous");
            seen.sameTwice = Db::Connection(name).connectionName() == seen.name;
        } catch (const EDatabaseError &error) {
            // The error lands in name while open stays false, which marks the failure for the
            // caller.
            seen.name = QStringLiteral("falhou: ") + error.Message();
        }
        // Released after the catch, so a job that met a database error wakes the test too.
        done.release();
    });
    EXPECT_TRUE(done.tryAcquire(1, GenerousMs));
    return seen;
}

TEST(ThreadConnections, AWorkerWorksOnItsOwnSetUpConnectionClosedWhenItEnds)
{
    const TSqliteFile file(QStringLiteral("dbsupport-workers"));
    EXPECT_EQ(Db::Connection(QStringLiteral("dbsupport-workers")).connectionName(), "dbsupport-workers")
        << "a thread without connections of its own works on the one it was given";
    TSeen seen;
    {
        // The inner block ends the pool, and with it the worker threads, before the last check
        // looks for the connection's name.
        TWorkerPool pool(2);
        seen = SeenFromAWorker(pool, QStringLiteral("dbsupport-workers"));
        EXPECT_TRUE(QSqlDatabase::connectionNames().contains(seen.name));
    }
    EXPECT_NE(seen.name, "dbsupport-workers");
    EXPECT_TRUE(seen.open);
    EXPECT_TRUE(seen.sameTwice);
    EXPECT_EQ(seen.journal, "wal");
    EXPECT_EQ(seen.sync, "2") << "FULL: every commit synced";
    EXPECT_FALSE(QSqlDatabase::connectionNames().contains(seen.name)) << "removed with its thread";
}

TEST(ThreadConnections, NormalSyncIsTheSetUpOnlyWhenAskedFor)
{
    const TSqliteFile file(QStringLiteral("dbsupport-normal"));
    // The mode is set before the pool exists, so the worker's connection is set up under it, and
    // is put back to Full once the values have been read.
    Db::SetSqliteSync(Db::TSqliteSync::Normal);
    TWorkerPool pool(1);
    const TSeen seen = SeenFromAWorker(pool, QStringLiteral("dbsupport-normal"));
    Db::SetSqliteSync(Db::TSqliteSync::Full);
    // SQLite reports synchronous as a number: 1 is NORMAL, 2 is FULL.
    EXPECT_EQ(seen.sync, "1");
    QSqlDatabase db = file.Db();
    Db::SetUpConnection(db);
    EXPECT_EQ(Pragma(db, "synchronous"), "2");
}

// SQLite's busy handler is off (timeout 0): without the queue in the
// process, the second writer's BEGIN IMMEDIATE would fail at once with
// "database is locked" while the first one holds the file.
TEST(WriteTransaction, WritersOfOneProcessQueueForTheFile)
{
    const TSqliteFile file(QStringLiteral("dbsupport-queue"), QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
    QSemaphore firstHolds;
    QSemaphore secondBegins;
    QString failures[2];
    const auto writer = [&](int n) {
        const QString name = QStringLiteral("dbsupport-queue-%1").arg(n);
        {
            // Each writer clones inside its own thread, since Qt ties a connection to the thread
            // that made it. The clone takes over the connect options, so the zero timeout holds
            // for both.
            QSqlDatabase db = QSqlDatabase::cloneDatabase(QStringLiteral("dbsupport-queue"), name);
            try {
                if (!db.open())
                    throw EDatabaseError(db.lastError().text());
                // Writer 1 waits until writer 0 has inserted and so holds the file, then announces
                // itself just before its own BEGIN.
                if (n == 1)
                    firstHolds.acquire();
                if (n == 1)
                    secondBegins.release();
                TWriteTransaction transaction(db);
                QSqlQuery insert(db);
                if (!insert.exec(QStringLiteral("INSERT INTO T VALUES (%1)").arg(n)))
                    Db::Failed(insert);
                // Writer 0 keeps its transaction open until writer 1 has announced itself, so the
                // two really overlap; only then does it commit and let the other in.
                if (n == 0) {
                    firstHolds.release();
                    secondBegins.tryAcquire(1, GenerousMs);
                    QThread::msleep(200); // the second one is at its BEGIN by now; no outcome depends on it
                }
                transaction.Commit();
            } catch (const EDatabaseError &error) {
                // Each writer fills only its own slot, and the slots are read after both joins, so
                // they need no lock.
                failures[n] = error.Message();
            }
            db.close();
        }
        // Qt wants no QSqlDatabase object left on a connection being removed, which is why db
        // lives in the inner block.
        QSqlDatabase::removeDatabase(name);
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    EXPECT_EQ(file.Exec(QStringLiteral("SELECT COUNT(*) FROM T")), "2");
}

} // namespace
