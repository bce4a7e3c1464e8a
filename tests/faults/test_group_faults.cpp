// The group writer killed at its COMMIT, with the work of every write of the
// group done: none of them is in the database, none was answered, and each
// client asks again with its write's identity on the next server, where
// each write is made once.
#include "fault_support.h"

#include "dbsetup.h"
#include "hostexceptions.h"
#include "netconnection.h"
#include "statusmodulename.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>

#include <future>
#include <memory>
#include <vector>

namespace {

// The demo invoices the clients bring up to date at once, each with what
// the authority says of it.
struct TUpdate {
    QString lancto;
    QString before;
    QString after;
};

const TUpdate Updates[] = {
    {QStringLiteral("0000045101"), QStringLiteral("A"), QStringLiteral("C")},
    {QStringLiteral("0000045102"), QStringLiteral("R"), QStringLiteral("A")},
    {QStringLiteral("0000045103"), QStringLiteral("R"), QStringLiteral("D")},
    {QStringLiteral("0000045104"), QStringLiteral("T"), QStringLiteral("A")},
};

// GetAtual_Situ's arguments as the screen sends them for the demo's
// branch and registration; the server reads the first five.
QJsonArray UpdateArgs(const TUpdate &update)
{
    return {DemoOperator, QStringLiteral("0001"), update.lancto, update.before, update.after, QStringLiteral("2"),
            QString(), QString(), QStringLiteral("SP"), QStringLiteral("35"), QStringLiteral("1"),
            QStringLiteral("01"), QStringLiteral("114528731027")};
}

QString InvoiceStatus(const QString &path, const QString &lancto)
{
    const QString row = InvoiceState(path, lancto);
    return row.section(QLatin1Char('|'), 3, 3);
}

// The identities the write ledger holds, read from the server's own file.
int LedgerRows(const QString &path)
{
    const QString name = QStringLiteral("grupo-registro");
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(DefaultServerDatabase(path));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        QSqlQuery query(db);
        if (db.open() && query.exec(QStringLiteral("SELECT COUNT(*) FROM REGESCRITA")) && query.next())
            rows = query.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

} // namespace

class GroupCommitFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        dbPath = dir.filePath(QStringLiteral("erp.db"));
        CreateDemoDatabase(dbPath);
    }

    QTemporaryDir dir;
    QString dbPath;
};

TEST_F(GroupCommitFaultTest, KilledAtTheGroupsCommitNothingOfItIsWrittenAndEachClientAsksAgain)
{
    // The demo states this test starts from.
    for (const TUpdate &update : Updates)
        ASSERT_EQ(InvoiceStatus(dbPath, update.lancto), update.before) << update.lancto.toStdString();

    const QString marker = dir.filePath(QStringLiteral("trap.marker"));
    TServerProcess first;
    ASSERT_TRUE(first.Start(FaultServerExe(), {QStringLiteral("--db"), dbPath, QStringLiteral("--workers"),
                                               QStringLiteral("8"), QStringLiteral("--trap-at"),
                                               QStringLiteral("commit"), QStringLiteral("--marker"), marker}))
        << first.Output().toStdString();
    TServerProcess next;
    ASSERT_TRUE(next.Start(AppServerExe(), {QStringLiteral("--db"), dbPath, QStringLiteral("--min-iterations"),
                                            QString::number(QuickIterations), QStringLiteral("--max-iterations"),
                                            QString::number(QuickIterations)}))
        << next.Output().toStdString();

    // Each client connects to the trapped server first; once it has lost
    // its reply, its connect again waits until the test has looked.
    std::promise<void> looked;
    const std::shared_future<void> mayAskAgain = looked.get_future().share();
    std::vector<std::future<QString>> answers;
    std::vector<std::unique_ptr<QThread>> clients; // a QThread: the connection runs its own event loop
    for (const TUpdate &update : Updates) {
        auto answer = std::make_shared<std::promise<QString>>();
        answers.push_back(answer->get_future());
        clients.emplace_back(QThread::create([&, update, answer] {
            TNetConnection net;
            net.Host = QStringLiteral("127.0.0.1:%1,127.0.0.1:%2").arg(first.Port()).arg(next.Port());
            net.ServerName = QString::fromLatin1(StatusModule::Name);
            net.ThrowException = true;
            net.TimeoutMs = 60000;
            net.Security = TNetSecurity{DemoOperator, DemoPassword, false, {}, {}, {}};
            bool connected = false;
            net.BeforeConnect = [&](TNetConnection *) {
                if (connected)
                    mayAskAgain.wait();
                connected = true;
            };
            try {
                const TRemoteResult result = net.CallWrite(QStringLiteral("GetAtual_Situ"), UpdateArgs(update));
                answer->set_value(result.isError ? result.errorMessage : result.value.toArray().at(0).toString());
            } catch (const EHostError &e) {
                answer->set_value(e.Message());
            }
        }));
        clients.back()->start();
    }

    // However the test ends, the clients are let go and waited for.
    struct TJoin {
        std::promise<void> &looked;
        std::vector<std::unique_ptr<QThread>> &clients;
        bool released = false;
        ~TJoin()
        {
            if (!released)
                looked.set_value();
            for (const std::unique_ptr<QThread> &client : clients)
                client->wait();
        }
    } join{looked, clients};
    const bool trapped = WaitFor([&] { return QFile::exists(marker); }, 60000);
    first.Kill();
    if (!trapped) {
        for (std::future<QString> &answer : answers)
            if (answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
                ADD_FAILURE() << "answered before the trap: " << answer.get().toStdString();
    }
    ASSERT_TRUE(trapped) << "the group never reached its commit: " << first.Output().toStdString();

    // A write that made a group alone may be in; the group killed at its
    // commit left nothing of its writes, neither the invoices nor their
    // audit rows nor their identities.
    int changed = 0;
    for (const TUpdate &update : Updates) {
        const QString status = InvoiceStatus(dbPath, update.lancto);
        EXPECT_TRUE(status == update.before || status == update.after) << status.toStdString();
        changed += status == update.after ? 1 : 0;
        EXPECT_EQ(AuditRows(dbPath, update.lancto).size(), status == update.after ? 1 : 0)
            << update.lancto.toStdString();
    }
    EXPECT_LE(changed, 2) << "at least two writes were in the group killed";
    EXPECT_EQ(LedgerRows(dbPath), changed);
    looked.set_value();
    join.released = true;

    for (std::future<QString> &answer : answers)
        EXPECT_EQ(answer.get(), QStringLiteral("S"));
    for (const TUpdate &update : Updates) {
        EXPECT_EQ(InvoiceStatus(dbPath, update.lancto), update.after) << update.lancto.toStdString();
        EXPECT_EQ(AuditRows(dbPath, update.lancto).size(), 1) << update.lancto.toStdString();
    }
    EXPECT_EQ(LedgerRows(dbPath), 4);
}
