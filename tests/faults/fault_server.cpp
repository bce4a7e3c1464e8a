// kvfaultserver: the status module on the real network shell, as a process
// of its own that a fault test can stop or kill at a chosen moment. It is
// the production module and server; only the trap around one method is a
// test's.
//
//   kvfaultserver --db FILE [--port N] [--trap METHOD --trap-at before|write|after --marker FILE]
//   kvfaultserver --db FILE [--port N] --workers N --trap-at commit --marker FILE
//
// With a trap, a call of METHOD blocks the whole server for good, either
// before the module runs (`before`), inside the module's transaction at
// its first row written (`write`, SQLite only), or once the module has
// committed and before its reply goes out (`after`), after touching FILE
// so the test knows the moment has come.
//
// With --workers the calls run as kvappserver runs them, on worker threads
// and the group writer. `commit` traps the group writer: the first write's
// first audit row waits until four writes are in the writer (queued or in
// its group), and the first group that carries two or more of them blocks
// for good at its COMMIT, with the work of each one done and nothing
// committed; a group of one commits.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>
#include <memory>
#include <dlfcn.h>
#include <unistd.h>

#include "auth.h"
#include "dbsetup.h"
#include "groupwriter.h"
#include "hostexceptions.h"
#include "rpcserver.h"
#include "sefazsim.h"
#include "statusmodule.h"

namespace {

const QString ConnectionName = QStringLiteral("faultserver");

QString g_marker;
bool g_armed = false;

[[noreturn]] void BlockForever(const char *where)
{
    QFile marker(g_marker);
    if (marker.open(QIODevice::WriteOnly))
        marker.write(where);
    marker.close();
    for (;;)
        ::pause();
}

// sqlite3_update_hook, reached through the library the Qt driver loaded,
// so that this program needs no SQLite headers of its own.
using TUpdateHook = void (*)(void *, int, const char *, const char *, long long);
using TSetUpdateHook = void *(*)(void *, TUpdateHook, void *);

void OnRowWritten(void *, int, const char *, const char *, long long)
{
    if (g_armed)
        BlockForever("write");
}

void *Sqlite(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<void *const *>(handle.constData());
}

void *SqliteFunction(const char *name)
{
    void *library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
    return library ? ::dlsym(library, name) : nullptr;
}

bool InstallWriteTrap(QSqlDatabase &db)
{
    auto setHook = reinterpret_cast<TSetUpdateHook>(SqliteFunction("sqlite3_update_hook"));
    void *sqlite = Sqlite(db);
    if (!setHook || !sqlite)
        return false;
    setHook(sqlite, &OnRowWritten, nullptr);
    return true;
}

// The group writer's trap: audit rows written since the last commit.
using TCommitHook = int (*)(void *);
using TSetCommitHook = void *(*)(void *, TCommitHook, void *);
using TRollbackHook = void (*)(void *);
using TSetRollbackHook = void *(*)(void *, TRollbackHook, void *);

TGroupWriter *g_writer = nullptr;
int g_auditRows = 0;  // on the writer's thread only
bool g_held = false;  // the first write has waited for the others

void OnGroupRow(void *, int, const char *, const char *table, long long)
{
    if (qstrcmp(table, "AUDITSITUNFE") != 0)
        return;
    ++g_auditRows;
    if (!g_held) {
        g_held = true;
        // Behind it, or in its own group when they came before the writer woke.
        while (g_writer->Queued() + g_writer->Taken() < 4)
            ::usleep(1000);
    }
}

int OnGroupCommit(void *)
{
    if (g_auditRows >= 2)
        BlockForever("commit");
    g_auditRows = 0;
    return 0;
}

void OnGroupRollback(void *)
{
    g_auditRows = 0;
}

// Installed by a write of its own, on the writer's connection.
bool InstallGroupTrap(const QString &connectionName)
{
    auto setUpdate = reinterpret_cast<TSetUpdateHook>(SqliteFunction("sqlite3_update_hook"));
    auto setCommit = reinterpret_cast<TSetCommitHook>(SqliteFunction("sqlite3_commit_hook"));
    auto setRollback = reinterpret_cast<TSetRollbackHook>(SqliteFunction("sqlite3_rollback_hook"));
    if (!setUpdate || !setCommit || !setRollback)
        return false;
    bool installed = false;
    Db::InWrite(connectionName, [&](QSqlDatabase db) {
        if (void *sqlite = Sqlite(db)) {
            setUpdate(sqlite, &OnGroupRow, nullptr);
            setCommit(sqlite, &OnGroupCommit, nullptr);
            setRollback(sqlite, &OnGroupRollback, nullptr);
            installed = true;
        }
    });
    return installed;
}

// The production module with a trap around one method.
class TTrapModule : public IRemoteModule {
public:
    enum class At { Before, Write, After };

    TTrapModule(IRemoteModule &inner, QString method, At at)
        : m_inner(inner), m_method(std::move(method)), m_at(at) {}

    QString Name() const override { return m_inner.Name(); }
    bool HasMethod(const QString &method) const override { return m_inner.HasMethod(method); }
    TRemoteReturn Invoke(const QString &method, const QJsonArray &args, const TCallContext &context) override
    {
        if (method != m_method)
            return m_inner.Invoke(method, args, context);
        if (m_at == At::Before)
            BlockForever("before");
        g_armed = m_at == At::Write;
        TRemoteReturn result = m_inner.Invoke(method, args, context);
        g_armed = false;
        if (m_at == At::After)
            BlockForever("after");
        return result;
    }

private:
    IRemoteModule &m_inner;
    QString m_method;
    At m_at;
};

int Fail(const QString &text)
{
    std::fprintf(stderr, "kvfaultserver: %s\n", qPrintable(text));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    options.addOptions({
        {"db", "SQLite database file.", "FILE"},
        {"port", "Port on 127.0.0.1 (0: a free one).", "N", "0"},
        {"trap", "Method whose call blocks the server.", "METHOD"},
        {"trap-at", "before | write | after", "WHERE", "before"},
        {"marker", "File touched when the trap closes.", "FILE"},
        {"workers", "Worker threads and the group writer, as kvappserver runs them.", "N", "1"},
    });
    options.process(app);

    const QString path = options.value("db");
    if (!QFileInfo(path).isFile())
        return Fail(QStringLiteral("banco de dados %1 não existe.").arg(path));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), ConnectionName);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open())
            return Fail(db.lastError().text());
        try {
            AttachServerDatabase(db, DefaultServerDatabase(path)); // the server's own tables
        } catch (const EDatabaseError &e) {
            return Fail(e.Message());
        }
        if (options.value("trap-at") == QLatin1String("write") && !InstallWriteTrap(db))
            return Fail(QStringLiteral("não foi possível instalar a armadilha de escrita."));
    }
    g_marker = options.value("marker");
    const int workers = options.value("workers").toInt();
    std::unique_ptr<TGroupWriter> writer;
    if (workers > 1) {
        writer = std::make_unique<TGroupWriter>(ConnectionName);
        g_writer = writer.get();
        Db::SetGroupWriter(ConnectionName, g_writer);
        if (options.value("trap-at") == QLatin1String("commit") && !InstallGroupTrap(ConnectionName))
            return Fail(QStringLiteral("não foi possível instalar a armadilha do grupo."));
    }

    int code = 0;
    {
        const TSefazSim sefaz(ConnectionName);
        TStatusModule status(ConnectionName, sefaz);
        const QString at = options.value("trap-at");
        TTrapModule trap(status, options.value("trap"),
                         at == QLatin1String("write")   ? TTrapModule::At::Write
                         : at == QLatin1String("after") ? TTrapModule::At::After
                                                        : TTrapModule::At::Before);
        TDbAuthenticator operators(ConnectionName);
        operators.SetIterationBounds({1000, 1000}); // the fault tests' quick hash
        operators.SetIterationBounds({1000, 1000}); // the fixture's quick hashes
        TRpcServer server;
        server.SetWorkers(workers);
        server.RegisterModule(options.isSet("trap") ? static_cast<IRemoteModule *>(&trap) : &status);
        server.SetAuthenticator(&operators);
        if (!server.Listen(QHostAddress::LocalHost, quint16(options.value("port").toUInt())))
            return Fail(server.ErrorString());
        std::printf("kvfaultserver: escutando em 127.0.0.1:%u\n", unsigned(server.Port()));
        std::fflush(stdout);
        code = QCoreApplication::exec();
    }
    Db::SetGroupWriter(ConnectionName, nullptr);
    writer.reset();
    QSqlDatabase::removeDatabase(ConnectionName);
    return code;
}
