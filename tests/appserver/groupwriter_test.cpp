// The group writer on a SQLite file in WAL: the writes queued while a group
// runs share the next transaction and its one commit; a failing write fails
// alone; a failed commit fails the whole group and writes nothing; reads go
// on, on their own connections and in the pool, while a group is written.

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sqlite3.h>
#include <thread>
#include <vector>

#include "dbconnectionsetup.h"
#include "dbexec.h"
#include "dbthreadconnections.h"
#include "groupwriter.h"
#include "hostexceptions.h"
#include "remotemodule.h"
#include "wireformat.h"
#include "workerpool.h"
#include "writetransaction.h"

namespace {

constexpr auto Generous = std::chrono::seconds(20); // normal is a few milliseconds

// Commits SQLite made on the writer's connection; a hook that answers
// `refuse` turns the commit into a rollback.
struct TCommitWatch {
    std::atomic<int> commits{0};
    std::atomic<bool> refuse{false};
};

int OnCommit(void *data)
{
    auto *watch = static_cast<TCommitWatch *>(data);
    ++watch->commits;
    return watch->refuse ? 1 : 0;
}

sqlite3 *Handle(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    return *static_cast<sqlite3 *const *>(handle.constData());
}

void Exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery query(db);
    Db::Prepare(query, sql);
    Db::Exec(query);
}

// One row of the test's table, in its own write transaction.
std::function<void(QSqlDatabase)> Insert(const QString &key)
{
    return [key](QSqlDatabase db) {
        TWriteTransaction transaction(db);
        Exec(db, QStringLiteral("INSERT INTO ESCRITA (CHAVE) VALUES ('%1')").arg(key));
        transaction.Commit();
    };
}

bool WaitUntil(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + Generous;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class GroupWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
        db.setDatabaseName(dir.filePath(QStringLiteral("grupo.db")));
        ASSERT_TRUE(db.open());
        Db::SetUpConnection(db); // WAL, synchronous=FULL, as the server's
        Exec(db, QStringLiteral("CREATE TABLE ESCRITA (CHAVE VARCHAR(20) PRIMARY KEY)"));
        writer = std::make_unique<TGroupWriter>(Name);
        Db::SetGroupWriter(Name, writer.get());
    }

    void TearDown() override
    {
        release = true;
        for (std::thread &caller : callers)
            caller.join();
        Db::SetGroupWriter(Name, nullptr);
        writer.reset();
        QSqlDatabase::database(Name, false).close();
        QSqlDatabase::removeDatabase(Name);
    }

    // Holds the writer inside a group of its own, with the commit hook
    // installed, until `release` is set; the writes given meanwhile queue.
    void HoldTheWriter()
    {
        callers.emplace_back([this] {
            try {
                writer->Run([this](QSqlDatabase db) {
                    sqlite3_commit_hook(Handle(db), &OnCommit, &watch);
                    holding = true;
                    WaitUntil([this] { return release.load(); });
                });
            } catch (const EDatabaseError &) {
                // a commit the test refused: the writes it held are what it checks
            }
        });
        ASSERT_TRUE(WaitUntil([this] { return holding.load(); }));
    }

    // Gives `work` to the writer from a thread of its own, once the ones
    // given before are queued; its failure, if any, goes to `failure`.
    void Give(std::function<void(QSqlDatabase)> work, std::shared_ptr<std::promise<QString>> failure = {})
    {
        const int queued = writer->Queued();
        callers.emplace_back([this, work = std::move(work), failure] {
            QString text;
            try {
                Db::InWrite(Name, work);
            } catch (const TRemoteError &e) {
                text = e.Message();
            } catch (const EDatabaseError &e) {
                text = QStringLiteral("banco: ") + e.Message();
            }
            if (failure)
                failure->set_value(text);
        });
        ASSERT_TRUE(WaitUntil([&] { return writer->Queued() == queued + 1; }));
    }

    void Release()
    {
        release = true;
        for (std::thread &caller : callers)
            caller.join();
        callers.clear();
    }

    // The committed rows, as a reader of its own sees them.
    QStringList Rows()
    {
        const QString reader = Name + QStringLiteral("-leitor");
        QStringList rows;
        {
            QSqlDatabase db = QSqlDatabase::cloneDatabase(Name, reader);
            EXPECT_TRUE(db.open());
            QSqlQuery query(db);
            Db::Prepare(query, QStringLiteral("SELECT CHAVE FROM ESCRITA ORDER BY CHAVE"));
            Db::Exec(query);
            while (query.next())
                rows.append(query.value(0).toString());
        }
        QSqlDatabase::removeDatabase(reader);
        return rows;
    }

    const QString Name = QStringLiteral("grupo");
    QTemporaryDir dir;
    std::unique_ptr<TGroupWriter> writer;
    TCommitWatch watch;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::vector<std::thread> callers;
};

TEST_F(GroupWriterTest, TheWritesQueuedMeanwhileShareOneCommit)
{
    constexpr int Writes = 24;
    HoldTheWriter();
    QStringList expected;
    for (int i = 0; i < Writes; ++i) {
        const QString key = QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0'));
        Give(Insert(key));
        expected.append(key);
    }
    Release();

    EXPECT_EQ(Rows(), expected);
    EXPECT_EQ(watch.commits.load(), 2) << "the holder's group, then one for every write queued behind it";
    const TGroupWriter::TCounts counts = writer->Counts();
    EXPECT_EQ(counts.commits, 2u);
    EXPECT_EQ(counts.writes, quint64(Writes + 1));
    EXPECT_EQ(counts.failed, 0u);
}

// A write between two others in one group fails in its own way: only its
// savepoint is rolled back, and only its caller hears of it.
struct FailingWrite {
    const char *name;
    std::function<void(QSqlDatabase)> work;
    QString failure; // what its caller gets; empty: no failure
};

void PrintTo(const FailingWrite &c, std::ostream *os)
{
    *os << c.name;
}

class FailingWriteTest : public GroupWriterTest, public ::testing::WithParamInterface<FailingWrite> {};

TEST_P(FailingWriteTest, RollsBackItsOwnWorkAlone)
{
    const FailingWrite &c = GetParam();
    HoldTheWriter();
    Give(Insert(QStringLiteral("antes")));
    auto failure = std::make_shared<std::promise<QString>>();
    std::future<QString> said = failure->get_future();
    Give(c.work, failure);
    Give(Insert(QStringLiteral("depois")));
    Release();

    EXPECT_EQ(said.get(), c.failure);
    EXPECT_EQ(Rows(), (QStringList{QStringLiteral("antes"), QStringLiteral("depois")}));
    EXPECT_EQ(watch.commits.load(), 2) << "the three writes in one group";
}

const FailingWrite FailingWrites[] = {
    {"ThrowsAfterWriting",
     [](QSqlDatabase db) {
         TWriteTransaction transaction(db);
         Exec(db, QStringLiteral("INSERT INTO ESCRITA (CHAVE) VALUES ('falha')"));
         throw TRemoteError(Wire::ApplicationError, QStringLiteral("recusada depois de gravar"));
     },
     QStringLiteral("recusada depois de gravar")},
    {"StatementFails",
     [](QSqlDatabase db) {
         TWriteTransaction transaction(db);
         Exec(db, QStringLiteral("INSERT INTO ESCRITA (CHAVE) VALUES ('falha')"));
         Exec(db, QStringLiteral("INSERT INTO ESCRITA (CHAVE) VALUES ('antes')")); // the key is taken
         transaction.Commit();
     },
     QStringLiteral("banco: UNIQUE constraint failed: ESCRITA.CHAVE Unable to fetch row")},
    {"ReturnsWithoutCommitting",
     [](QSqlDatabase db) {
         TWriteTransaction transaction(db);
         Exec(db, QStringLiteral("INSERT INTO ESCRITA (CHAVE) VALUES ('falha')"));
     },
     QString()},
    {"RollsBackThenReadsInTheGroup",
     [](QSqlDatabase db) {
         TWriteTransaction transaction(db);
         Exec(db, QStringLiteral("INSERT INTO ESCRITA (CHAVE) VALUES ('falha')"));
         transaction.Rollback();
         // What follows sees the group as it was before this write: the
         // write before it, not its own row.
         QSqlQuery count(db);
         Db::Prepare(count, QStringLiteral("SELECT COUNT(*) FROM ESCRITA WHERE CHAVE IN ('antes', 'falha')"));
         Db::Exec(count);
         if (!Db::First(count) || count.value(0).toInt() != 1)
             throw TRemoteError(Wire::ApplicationError, QStringLiteral("o grupo não é o de antes"));
     },
     QString()},
};

INSTANTIATE_TEST_SUITE_P(Group, FailingWriteTest, ::testing::ValuesIn(FailingWrites),
                         [](const ::testing::TestParamInfo<FailingWrite> &info) { return std::string(info.param.name); });

TEST_F(GroupWriterTest, AFailedCommitFailsEveryWriteOfTheGroupAndWritesNone)
{
    HoldTheWriter();
    std::vector<std::future<QString>> said;
    for (const char *key : {"a", "b", "c"}) {
        auto failure = std::make_shared<std::promise<QString>>();
        said.push_back(failure->get_future());
        Give(Insert(QLatin1String(key)), failure);
    }
    watch.refuse = true; // the holder's commit fails too, and says nothing
    Release();

    for (std::future<QString> &text : said)
        EXPECT_TRUE(text.get().startsWith(QStringLiteral("banco: "))) << "each write hears of the failed commit";
    EXPECT_EQ(Rows(), QStringList());
    EXPECT_EQ(writer->Counts().commits, 0u);

    watch.refuse = false;
    Db::InWrite(Name, Insert(QStringLiteral("depois")));
    EXPECT_EQ(Rows(), QStringList{QStringLiteral("depois")}) << "the writer goes on";
}

TEST_F(GroupWriterTest, ACallerGoesOnOnlyOnceItsGroupCommitted)
{
    HoldTheWriter();
    auto failure = std::make_shared<std::promise<QString>>();
    std::future<QString> said = failure->get_future();
    Give(Insert(QStringLiteral("a")), failure);
    EXPECT_EQ(said.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    Release();
    EXPECT_EQ(said.get(), QString());
    EXPECT_EQ(watch.commits.load(), 2);
}

TEST_F(GroupWriterTest, ReadsGoOnWhileAGroupIsBeingWritten)
{
    Db::InWrite(Name, Insert(QStringLiteral("velha")));
    HoldTheWriter();
    Give(Insert(QStringLiteral("nova")));

    // A reader of its own sees the last group committed, without waiting.
    EXPECT_EQ(Rows(), QStringList{QStringLiteral("velha")});

    // A pool of one worker, whose one thread waits for the writer: a read
    // given after it still runs, on another thread.
    TWorkerPool pool(1);
    std::promise<void> written;
    pool.Run([&] {
        Db::InWrite(Name, Insert(QStringLiteral("doworker")));
        written.set_value();
    });
    ASSERT_TRUE(WaitUntil([&] { return writer->Queued() == 2; }));
    std::promise<QStringList> read;
    pool.Run([&] { read.set_value(Rows()); });
    std::future<QStringList> rows = read.get_future();
    ASSERT_EQ(rows.wait_for(Generous), std::future_status::ready) << "the read waited for the writer";
    EXPECT_EQ(rows.get(), QStringList{QStringLiteral("velha")});

    Release();
    written.get_future().wait();
    EXPECT_EQ(Rows(), (QStringList{QStringLiteral("doworker"), QStringLiteral("nova"), QStringLiteral("velha")}));
}

} // namespace
