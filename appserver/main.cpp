// kvappserver: the application server holding the status module, serving
// JSON-RPC over TCP or TLS to the operators of its OPERADOR table
// (docs/PROTOCOL.md).

#include <QCoreApplication>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth.h"
#include "consumptionguard.h"
#include "dboptions.h"
#include "dbconnectionsetup.h"
#include "dblock.h"
#include "hostexceptions.h"
#include "periodrunner.h"
#include "recentanswers.h"
#include "rpcserver.h"
#include "serverlog.h"
#include "serveroptions.h"
#include "sefazsim.h"
#include "sefazwebservice.h"
#include "statusmodule.h"
#include "writeledger.h"

namespace {

const QString ConnectionName = QStringLiteral("appserver");

int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: the event loop does the rest.
void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

bool InstallSignalHandlers()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Every connection holds a descriptor: the soft limit goes up to the hard
// one, and the connections allowed stay below what is left of it.
TServerLimits FitDescriptors(TServerLimits limits)
{
    struct rlimit files = {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return limits;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::getrlimit(RLIMIT_NOFILE, &files);
    }
    // Room for the database, the log, the listening socket and Qt's own.
    constexpr rlim_t Reserved = 64;
    if (files.rlim_cur != RLIM_INFINITY && rlim_t(limits.connections) + Reserved > files.rlim_cur) {
        const int fit = files.rlim_cur > 2 * Reserved ? int(files.rlim_cur - Reserved) : int(files.rlim_cur / 2);
        qWarning("kvappserver: o limite de arquivos abertos (%llu) admite só %d conexões; --max-connections %d "
                 "reduzido",
                 static_cast<unsigned long long>(files.rlim_cur), fit, limits.connections);
        limits.connections = std::max(1, fit);
        limits.connectionsPerPeer = std::min(limits.connectionsPerPeer, limits.connections);
        // Those not logged in keep to their share of what is left.
        const int share = std::max(1, limits.connections / 4);
        limits.notLoggedIn = std::min(limits.notLoggedIn, share);
        limits.notLoggedInPerPeer = std::min(limits.notLoggedInPerPeer, share);
    }
    return limits;
}

int Fail(const QString &message)
{
    qCritical("kvappserver: %s", qPrintable(message));
    return 1;
}

// The operators' table must be there: without it nobody could log in.
// Returns the failure's text, empty on success.
QString CheckOperators()
{
    QSqlQuery query(QSqlDatabase::database(ConnectionName, false));
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM OPERADOR")) || !query.next())
        return QStringLiteral("o banco de dados não tem o cadastro de operadores (tabela OPERADOR): "
                              "recrie-o com kvdbinit ou aplique database/schema.sql.");
    if (query.value(0).toInt() == 0)
        qWarning("kvappserver: nenhum operador cadastrado; cadastre-os com kvoperator.");
    return {};
}

// The web service's guard keeps its counts in the database: without its
// tables the first query would fail, so the start fails instead.
QString CheckGuardTables()
{
    return TConsumptionGuard::CheckTables(QSqlDatabase::database(ConnectionName, false));
}

// The write ledger binds each identity to its call by a digest: a server
// file made before that column would fail every write, so the start fails.
QString CheckWriteLedger()
{
    QSqlQuery query(QSqlDatabase::database(ConnectionName, false));
    if (!query.exec(QStringLiteral("SELECT NRESCRITA, DSDIGESTO FROM REGESCRITA WHERE 1 = 0")))
        return QStringLiteral("o banco de dados não tem o registro de escritas atual (tabela REGESCRITA com a "
                              "coluna DSDIGESTO): aplique database/schema.sql ou recrie-o com kvdbinit.");
    return {};
}

// The period reconciliation keeps its runs in the database: without its
// tables no run could start or resume.
QString CheckPeriodTables()
{
    for (const char *table : {"CONCNFE", "CONCNFE_ITEM", "CONCNFE_PAUSA"}) {
        QSqlQuery query(QSqlDatabase::database(ConnectionName, false));
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QString::fromLatin1(table))) || !query.next())
            return QStringLiteral("o banco de dados não tem as tabelas da conciliação do período (%1): "
                                  "aplique database/schema.sql ou recrie-o com kvdbinit.")
                .arg(QString::fromLatin1(table));
    }
    return {};
}

// TLS from the options; the key's passphrase, if any, from the environment.
QString SetUpTls(const TServerConfig &config, TRpcServer &server)
{
    if (config.tlsCert.isEmpty())
        return {};
    if (!server.SetTls(config.tlsCert, config.tlsKey, config.tlsCa, qgetenv("KV_TLS_KEY_PASSWORD")))
        return QStringLiteral("TLS: %1.").arg(server.ErrorString());
    server.SetTlsRequired(config.tlsRequired);
    return {};
}

int Serve(const TServerConfig &config)
{
    // SQLite counts every allocation under one mutex of the process for
    // statistics nobody reads here: the workers would queue on it. It must
    // be said before SQLite starts, i.e. before the first connection (Qt's
    // driver uses this same library).
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    Db::SetSqliteSync(config.sqliteSyncNormal ? Db::TSqliteSync::Normal : Db::TSqliteSync::Full);
    Db::SetServerDatabase(config.serverDb);
    const QString dbFailure = DbOptions::Open(config.db, ConnectionName);
    if (!dbFailure.isEmpty())
        return Fail(dbFailure);
    // Only now: Firebird's client library sets handlers of its own for
    // SIGTERM and SIGINT at its first attach, which shut its connections
    // down from another thread while workers still use them. Ours replace
    // them, and the event loop ends the server in order.
    if (!InstallSignalHandlers())
        return Fail(QStringLiteral("não foi possível instalar o tratamento de sinais."));
    try {
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        Db::SetUpConnection(db);
    } catch (const EDatabaseError &error) {
        return Fail(QStringLiteral("não foi possível preparar a conexão ao banco de dados: %1").arg(error.Message()));
    }
    // kvdbinit refuses to replace or reload the database while this is held.
    TDatabaseLock lock;
    if (const QString lockFailure = lock.HoldShared(config.db, QSqlDatabase::database(ConnectionName, false));
        !lockFailure.isEmpty())
        return Fail(lockFailure);
    const QString operatorsFailure = CheckOperators();
    if (!operatorsFailure.isEmpty())
        return Fail(operatorsFailure);
    const QString periodFailure = CheckPeriodTables();
    if (!periodFailure.isEmpty())
        return Fail(periodFailure);
    const QString ledgerFailure = CheckWriteLedger();
    if (!ledgerFailure.isEmpty())
        return Fail(ledgerFailure);

    // The status module asks whichever authority it is given: the
    // simulator on the server's tables, or the web service behind its guard.
    std::unique_ptr<TSefazSim> simulator;
    std::unique_ptr<TSefazWebService> webService;
    std::unique_ptr<TConsumptionGuard> guard;
    const IAuthority *authority = nullptr;
    if (!config.webService) {
        simulator = std::make_unique<TSefazSim>(ConnectionName);
        authority = simulator.get();
    } else {
        const QString guardFailure = CheckGuardTables();
        if (!guardFailure.isEmpty())
            return Fail(guardFailure);
        webService = std::make_unique<TSefazWebService>(config.ws);
        if (!webService->StartError().isEmpty())
            return Fail(QStringLiteral("web service da SEFAZ: %1.").arg(webService->StartError()));
        guard = std::make_unique<TConsumptionGuard>(*webService, ConnectionName, config.guard);
        qInfo("kvappserver: consultas de situação no web service da SEFAZ (autorizadores em %s)",
              qPrintable(config.ws.endpointTable));
        authority = guard.get();
    }
    // The writes of a Confirm decide on the answer its query got.
    const TRecentAnswers recent(*authority, config.answers);
    TStatusModule module(ConnectionName, recent, config.status);
    const TLedgerPruner pruner(ConnectionName);
    TDbAuthenticator authenticator(ConnectionName);
    authenticator.SetIterationBounds(config.iterations);
    TRpcServer server;
    server.SetLimits(FitDescriptors(config.limits));
    server.SetWorkers(config.workers);
    server.RegisterModule(&module);
    server.SetAuthenticator(&authenticator);
    const QString tlsFailure = SetUpTls(config, server);
    if (!tlsFailure.isEmpty())
        return Fail(tlsFailure);
    if (!server.Listen(config.address, config.port))
        return Fail(QStringLiteral("não foi possível escutar em %1:%2: %3")
                        .arg(config.address.toString())
                        .arg(config.port)
                        .arg(server.ErrorString()));

    // Its claims carry this server's name, so that started again on the same
    // address it takes back at once what it was asking when it stopped.
    TPeriodRunner period(ConnectionName, *authority, config.period,
                         QStringLiteral("%1:%2").arg(QHostInfo::localHostName()).arg(server.Port()));
    try {
        period.Start();
    } catch (const EDatabaseError &error) {
        return Fail(QStringLiteral("conciliação do período: %1").arg(error.Message()));
    }
    module.SetPeriodRunner(&period);

    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, qApp, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });

    // The one line on standard output, for the scripts that wait for the
    // port; under systemd the journal reads standard output too (as info),
    // so the log does not say it again.
    const QString listening = QStringLiteral("kvappserver: escutando em %1:%2%3")
                                  .arg(server.Address().toString())
                                  .arg(server.Port())
                                  .arg(server.TlsEnabled() ? QStringLiteral(" (TLS)") : QString());
    std::printf("%s\n", qPrintable(listening));
    std::fflush(stdout);
    const int code = QCoreApplication::exec();
    server.Close();
    period.Stop();
    qInfo("kvappserver: encerrado");
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvappserver"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV_VERSION));
    ServerLog::Install();

    TServerOptions options;
    options.Parser().process(app);
    if (options.WritesDocument()) {
        const QByteArray document = options.Document();
        std::fwrite(document.constData(), 1, size_t(document.size()), stdout);
        return 0;
    }
    if (!options.Load())
        return Fail(options.Error());

    const int code = Serve(options.Config());
    // Every query object is gone with the module; now the connection can go.
    QSqlDatabase::removeDatabase(ConnectionName);
    return code;
}
