// The ERP database failing the screen: missing or unreadable when the host
// starts, locked by a writer while the screen reads or the server writes,
// and a database server stopped while the screen is open.
#include "fault_support.h"

#include "auth.h"
#include "busy.h"
#include "dbgeral.h"
#include "hostexceptions.h"
#include "sqlscript.h"
#include "testengine.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kLocker = QStringLiteral("faults-locker");

// What the host does at start: a database it cannot open is reported and
// the host goes on.
void HostOpensTheDatabase(const QString &path)
{
    TDbSettings erp;
    erp.database = path;
    try {
        dtmDBGeral::Open(erp);
    } catch (const EHostError &e) {
        MessageDlg(e.Message(), mtError, mbOK, 0);
    }
}

// A writer's exclusive lock on the file from another connection.
class TExclusiveLock {
public:
    explicit TExclusiveLock(const QString &path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kLocker);
        db.setDatabaseName(path);
        m_held = db.open() && QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE"));
    }
    ~TExclusiveLock() { Release(); }
    bool Held() const { return m_held; }
    void Release()
    {
        if (!QSqlDatabase::contains(kLocker))
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(kLocker, false);
            if (m_held)
                QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(kLocker);
        m_held = false;
    }

private:
    bool m_held = false;
};

// chmod 000 does not keep root out.
bool ReadableDespiteMode(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), R_OK) == 0;
}

} // namespace

class DatabaseFaultTest : public FaultScreenTest {
protected:
    void SetUp() override
    {
        FaultScreenTest::SetUp();
        server = std::make_unique<TInProcessServer>(dbPath);
        ASSERT_TRUE(server->Listening());
    }
    void TearDown() override
    {
        FaultScreenTest::TearDown();
        server.reset();
    }
    std::unique_ptr<TInProcessServer> server;
};

// The file the host is pointed at cannot serve: the host says so naming
// the file, the screen then refuses to open with the same cause instead of
// opening half filled, and once the database is back it opens as always.
struct BadFile {
    const char *name;
    std::function<void(const QString &path)> make;
    QStringList hostSays;    // empty: the host's open succeeds
    QStringList screenSays;
    bool needsModeChecks = false;
};

void PrintTo(const BadFile &c, std::ostream *os)
{
    *os << c.name;
}

class BadFileTest : public DatabaseFaultTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadFileTest, NamesTheFailureAndOpensOnceTheDatabaseIsBack)
{
    const BadFile &c = GetParam();
    const QString bad = dir.filePath(QStringLiteral("ruim.db"));
    c.make(bad);
    if (c.needsModeChecks && ReadableDespiteMode(bad))
        GTEST_SKIP() << "running as root: file modes do not keep this process from reading";
    dtmDBGeral::Close();

    HostOpensTheDatabase(bad);
    OpenScreen(server->Port());

    const QStringList texts = dialogs->Texts();
    ASSERT_EQ(texts.size(), c.hostSays.isEmpty() ? 1 : 2) << texts.join(QStringLiteral(" | ")).toStdString();
    for (const QString &fragment : c.hostSays) {
        QString f = fragment;
        f.replace(QStringLiteral("%file"), bad);
        EXPECT_TRUE(texts.first().contains(f)) << texts.first().toStdString();
    }
    for (const QString &fragment : c.screenSays)
        EXPECT_TRUE(texts.last().contains(fragment)) << texts.last().toStdString();
    EXPECT_FALSE(BusyIndicatorVisible());
    EXPECT_FALSE(frmSituacao) << "a screen without its defaults stayed open";
    EXPECT_FALSE(boIdCriado);

    ::chmod(QFile::encodeName(bad).constData(), 0600);
    dialogs->Reset();
    HostOpensTheDatabase(dbPath);
    ASSERT_TRUE(OpenScreen(server->Port()));
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QStringLiteral(" | ")).toStdString();
    ExpectUsable();
}

namespace {

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
}

const QString NotOpen = QStringLiteral("O banco de dados do ERP não está aberto.");

const BadFile BadFiles[] = {
    {"Missing", [](const QString &) {}, {"Banco de dados do ERP não encontrado: %file"}, {"qryVdFilial", NotOpen}},
    {"DirectoryInItsPlace", [](const QString &p) { QDir().mkpath(p); },
     {"Banco de dados do ERP não encontrado: %file"}, {"qryVdFilial", NotOpen}},
    {"Unreadable",
     [](const QString &p) {
         CreateDemoDatabase(p);
         ::chmod(QFile::encodeName(p).constData(), 0);
     },
     {"Não foi possível abrir o banco de dados do ERP (QSQLITE %file)"}, {"qryVdFilial", NotOpen}, true},
    {"NotADatabase", [](const QString &p) { WriteFile(p, QByteArray(4096, 'x')); }, {},
     {"Erro no banco de dados (qryVdFilial)", "file is not a database"}},
    {"EmptyFile", [](const QString &p) { WriteFile(p, {}); }, {},
     {"Erro no banco de dados (qryVdFilial)", "FILIAL"}},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Database, BadFileTest, ::testing::ValuesIn(BadFiles),
                         [](const ::testing::TestParamInfo<BadFile> &info) { return std::string(info.param.name); });

// A writer holding the file: the screen's read waits a bounded time, then
// fails naming the query; a lock that lasted for ever would be released by
// the watchdog, and the read would then wrongly succeed.
TEST_F(DatabaseFaultTest, WriterLockFailsTheScreensReadAfterABoundedWait)
{
    ASSERT_TRUE(OpenScreen(server->Port()));
    TExclusiveLock lock(dbPath);
    ASSERT_TRUE(lock.Held());
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { lock.Release(); });
    watchdog.start(30000);

    Confirm(Demo::Aceita);

    EXPECT_TRUE(watchdog.isActive()) << "the read waited until the lock went away";
    ExpectOneMessage({QStringLiteral("Erro no banco de dados (qryVdFilial)"), QStringLiteral("database is locked")});
    lock.Release();
    ExpectUsable();
}

// The lock comes while the operator answers the offered update: the
// server's update fails with the database's cause, nothing is changed and
// the batch is not touched. The server waits for the lock once (SQLite's
// busy timeout, 5 s), well within the screen's call bound: the operator
// reads the database's cause, not a timeout. On the server's own thread
// the file keeps its rollback journal and the server's read already
// waits; as kvappserver runs, in the write-ahead log, the read goes through
// and the write transaction waits.
struct ServerSetup {
    const char *name;
    int workers;
};

void PrintTo(const ServerSetup &c, std::ostream *os)
{
    *os << c.name;
}

class WriterLockTest : public DatabaseFaultTest, public ::testing::WithParamInterface<ServerSetup> {
protected:
    void SetUp() override
    {
        DatabaseFaultTest::SetUp();
        if (GetParam().workers > 0) {
            server = std::make_unique<TInProcessServer>(dbPath, GetParam().workers);
            ASSERT_TRUE(server->Listening());
        }
    }
};

TEST_P(WriterLockTest, WriterLockFailsTheServersUpdateAndChangesNothing)
{
    ASSERT_TRUE(OpenScreen(server->Port()));
    const QString before = ErpState(dbPath);
    std::unique_ptr<TExclusiveLock> lock;
    dialogs->during = [&](const TScriptedDialogs::Shown &shown) {
        if (shown.type == mtConfirmation && !lock)
            lock = std::make_unique<TExclusiveLock>(dbPath);
    };

    Confirm(Demo::Transmitida);
    dialogs->during = nullptr;

    ASSERT_TRUE(lock && lock->Held());
    QStringList texts = dialogs->Texts();
    ASSERT_EQ(texts.size(), 2) << texts.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("Situação na SEFAZ: ACEITA")));
    EXPECT_TRUE(texts[1].contains(QStringLiteral("Erro no banco de dados do servidor de aplicação")));
    EXPECT_TRUE(texts[1].contains(QStringLiteral("database is locked"))) << texts[1].toStdString();
    EXPECT_FALSE(dialogs->shown[1].busyVisible);
    EXPECT_FALSE(BusyIndicatorVisible());
    lock.reset();
    EXPECT_EQ(ErpState(dbPath), before);
    ExpectUsable();
}

INSTANTIATE_TEST_SUITE_P(Database, WriterLockTest,
                         ::testing::Values(ServerSetup{"OnTheServersThread", 0}, ServerSetup{"OnWorkerThreads", 2}),
                         [](const ::testing::TestParamInfo<ServerSetup> &info) {
                             return std::string(info.param.name);
                         });

// A database server (PostgreSQL, Firebird) stopped while the screen is
// open: every connection to it cut, then the server back on its port. The
// screen's checks fail naming the query while it is away and work again
// once it is back; the application server's calls likewise.
class ServerStoppedTest : public FaultScreenTest {
protected:
    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        if (TestEngine() == TTestEngine::Sqlite)
            GTEST_SKIP() << "SQLite has no server to stop (KV_TEST_ENGINE=psql or ibase)";
        FaultScreenTest::SetUp();
        database = std::make_unique<TTestDatabase>();
        {
            QSqlDatabase db = database->Connect(QStringLiteral("faults-engine-load"));
            RunSqlScript(db, SourcePath(QStringLiteral("database/schema.sql")));
            RunSqlScript(db, SourcePath(QStringLiteral("database/demo.sql")));
            TDbAuthenticator::Store(db, PasswordHash::Make(DemoOperator, DemoPassword, 1000),
                                    QStringLiteral("Renata Cristina Albuquerque"));
            database->GrantReader(db);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("faults-engine-load"));

        const TDbSettings reader = database->Reader();
        relay = std::make_unique<TTcpRelay>(reader.host, quint16(reader.port));
        ASSERT_TRUE(relay->Start());
        TDbSettings screen = reader;
        screen.host = QStringLiteral("127.0.0.1");
        screen.port = relay->Port();
        dtmDBGeral::Close();
        dtmDBGeral::Open(screen);
        TDbSettings owner = database->Owner();
        owner.host = screen.host;
        owner.port = screen.port;
        server = std::make_unique<TInProcessServer>(owner);
        ASSERT_TRUE(server->Listening());
    }
    void TearDown() override
    {
        if (!database)
            return;
        FaultScreenTest::TearDown();
        server.reset();
        relay.reset();
        database.reset();
    }

    std::unique_ptr<TTestDatabase> database;
    std::unique_ptr<TTcpRelay> relay;
    std::unique_ptr<TInProcessServer> server;
};

TEST_F(ServerStoppedTest, WhileTheScreenIsOpen)
{
    ASSERT_TRUE(OpenScreen(server->Port()));
    {
        SCOPED_TRACE("before the stop");
        ExpectUsable();
    }
    const quint16 port = relay->Port();

    relay->Stop();
    Confirm(Demo::Transmitida);
    ExpectOneMessage({QStringLiteral("Erro no banco de dados (qryVdFilial)")});
    dialogs->Reset();
    Confirm(Demo::Transmitida); // still away: the reconnect names the server
    ExpectOneMessage({QStringLiteral("Não foi possível abrir o banco de dados do ERP"),
                      QStringLiteral("127.0.0.1:%1").arg(port)});

    ASSERT_TRUE(relay->Start(port));
    {
        SCOPED_TRACE("server back");
        ExpectUsable();
    }

    // Back again while nobody asked: both connections are stale, and the
    // first Confirm still goes through.
    relay->Stop();
    ASSERT_TRUE(relay->Start(port));
    SCOPED_TRACE("server back while idle");
    ExpectUsable();
}
