// kvfaultserver: the status module on the real network shell, as a process
// of its own that a fault test can stop or kill at a chosen moment. It is
// the production module and server; only the trap around one method is a
// test's.
//
//   kvfaultserver --db FILE [--port N] [--trap METHOD --trap-at before|write|after --marker FILE]
//
// With a trap, a call of METHOD blocks the whole server for good, either
// before the module runs (`before`), inside the module's transaction at
// its first row written (`write`, SQLite only), or once the module has
// committed and before its reply goes out (`after`), after touching FILE
// so the test knows the moment has come.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

#include "auth.h"
#include "dbsetup.h"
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

bool InstallWriteTrap(QSqlDatabase &db)
{
    void *library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return false;
    auto setHook = reinterpret_cast<TSetUpdateHook>(::dlsym(library, "sqlite3_update_hook"));
    const QVariant handle = db.driver()->handle();
    if (!setHook || !handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    void *sqlite = *static_cast<void *const *>(handle.constData());
    setHook(sqlite, &OnRowWritten, nullptr);
    return true;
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
        server.RegisterModule(options.isSet("trap") ? static_cast<IRemoteModule *>(&trap) : &status);
        server.SetAuthenticator(&operators);
        if (!server.Listen(QHostAddress::LocalHost, quint16(options.value("port").toUInt())))
            return Fail(server.ErrorString());
        std::printf("kvfaultserver: escutando em 127.0.0.1:%u\n", unsigned(server.Port()));
        std::fflush(stdout);
        code = QCoreApplication::exec();
    }
    QSqlDatabase::removeDatabase(ConnectionName);
    return code;
}
