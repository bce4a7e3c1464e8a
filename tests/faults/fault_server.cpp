// kvfaultserver: the status module on the real network shell, as a process
// of its own that a fault test can stop or kill at a chosen moment. It is
// the production module and server; only the trap around one method is a
// test's.
//
//   kvfaultserver --db FILE [--port N] [--trap METHOD --trap-at before|write --marker FILE]
//
// With a trap, a call of METHOD blocks the whole server for good, either
// before the module runs (`before`) or inside the module's transaction at
// its first row written (`write`, SQLite only), after touching FILE so the
// test knows the moment has come.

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
#include "rpcserver.h"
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
    TTrapModule(IRemoteModule &inner, QString method, bool beforeModule)
        : m_inner(inner), m_method(std::move(method)), m_before(beforeModule) {}

    QString Name() const override { return m_inner.Name(); }
    bool HasMethod(const QString &method) const override { return m_inner.HasMethod(method); }
    TRemoteReturn Invoke(const QString &method, const QJsonArray &args, const TCallContext &context) override
    {
        if (method != m_method)
            return m_inner.Invoke(method, args, context);
        if (m_before)
            BlockForever("before");
        g_armed = true;
        TRemoteReturn result = m_inner.Invoke(method, args, context);
        g_armed = false;
        return result;
    }

private:
    IRemoteModule &m_inner;
    QString m_method;
    bool m_before;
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
        {"trap-at", "before | write", "WHERE", "before"},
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
        if (options.value("trap-at") == QLatin1String("write") && !InstallWriteTrap(db))
            return Fail(QStringLiteral("não foi possível instalar a armadilha de escrita."));
    }
    g_marker = options.value("marker");

    int code = 0;
    {
        TStatusModule status(ConnectionName);
        TTrapModule trap(status, options.value("trap"), options.value("trap-at") != QLatin1String("write"));
        TDbAuthenticator operators(ConnectionName);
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
