// kvappserver: the application server holding the status module, serving
// JSON-RPC over TCP or TLS to the operators of its OPERADOR table
// (docs/PROTOCOL.md).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "auth.h"
#include "rpcserver.h"
#include "statusmodule.h"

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

int Fail(const QString &message)
{
    std::fprintf(stderr, "kvappserver: %s\n", qPrintable(message));
    return 1;
}

QHostAddress ListenAddress(const QString &text)
{
    if (text.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return QHostAddress(QHostAddress::LocalHost);
    return QHostAddress(text);
}

// Opens the read-write connection the status module works on. Returns the
// failure's text, empty on success. The password comes from the
// environment only, so that it shows in no process list.
QString OpenDatabase(const QCommandLineParser &options, const QString &driver)
{
    const QString path = options.value("db");
    const bool sqlite = driver == QLatin1String("QSQLITE");
    if (sqlite && path.isEmpty())
        return QStringLiteral("informe o arquivo do banco de dados com --db.");
    // SQLite would silently create an empty database in place of a mistyped one.
    if (sqlite && !QFileInfo(path).isFile())
        return QStringLiteral("o arquivo de banco de dados %1 não existe.").arg(path);
    if (!QSqlDatabase::isDriverAvailable(driver))
        return QStringLiteral("o driver de banco de dados %1 não está disponível.").arg(driver);

    QSqlDatabase db = QSqlDatabase::addDatabase(driver, ConnectionName);
    db.setDatabaseName(path);
    if (sqlite) {
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    } else {
        if (options.isSet("db-host"))
            db.setHostName(options.value("db-host"));
        if (options.isSet("db-port"))
            db.setPort(options.value("db-port").toInt());
        if (options.isSet("db-user"))
            db.setUserName(options.value("db-user"));
        if (qEnvironmentVariableIsSet("KV_DB_PASSWORD"))
            db.setPassword(qEnvironmentVariable("KV_DB_PASSWORD"));
        // The ERP's texts are UTF-8 on the wire whatever the client's locale.
        if (driver == QLatin1String("QIBASE"))
            db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
    }
    if (!db.open())
        return QStringLiteral("não foi possível abrir o banco de dados: %1").arg(db.lastError().text());
    return {};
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
        std::fprintf(stderr, "kvappserver: nenhum operador cadastrado; cadastre-os com kvoperator.\n");
    return {};
}

// TLS from the options; the key's passphrase, if any, from the environment.
QString SetUpTls(const QCommandLineParser &options, TRpcServer &server)
{
    const bool cert = options.isSet("tls-cert");
    if (cert != options.isSet("tls-key"))
        return QStringLiteral("informe o certificado e a chave juntos (--tls-cert e --tls-key).");
    if (!cert) {
        if (options.isSet("tls-required") || options.isSet("tls-ca"))
            return QStringLiteral("--tls-required e --tls-ca exigem --tls-cert e --tls-key.");
        return {};
    }
    if (!server.SetTls(options.value("tls-cert"), options.value("tls-key"), options.value("tls-ca"),
                       qgetenv("KV_TLS_KEY_PASSWORD")))
        return QStringLiteral("TLS: %1.").arg(server.ErrorString());
    server.SetTlsRequired(options.isSet("tls-required"));
    return {};
}

int Serve(const QCommandLineParser &options)
{
    const QString driver = options.value("driver");
    if (!options.isSet("db") && !options.isSet("driver"))
        return Fail(QStringLiteral("informe o arquivo do banco de dados com --db."));

    bool portOk = false;
    const uint port = options.value("port").toUInt(&portOk);
    if (!portOk || port > 65535)
        return Fail(QStringLiteral("porta inválida: %1").arg(options.value("port")));
    const QHostAddress address = ListenAddress(options.value("listen"));
    if (address.isNull())
        return Fail(QStringLiteral("endereço de escuta inválido: %1").arg(options.value("listen")));

    const QString dbFailure = OpenDatabase(options, driver);
    if (!dbFailure.isEmpty())
        return Fail(dbFailure);
    const QString operatorsFailure = CheckOperators();
    if (!operatorsFailure.isEmpty())
        return Fail(operatorsFailure);

    TStatusModule module(ConnectionName);
    TDbAuthenticator authenticator(ConnectionName);
    TRpcServer server;
    server.RegisterModule(&module);
    server.SetAuthenticator(&authenticator);
    const QString tlsFailure = SetUpTls(options, server);
    if (!tlsFailure.isEmpty())
        return Fail(tlsFailure);
    if (!server.Listen(address, quint16(port)))
        return Fail(QStringLiteral("não foi possível escutar em %1:%2: %3")
                        .arg(address.toString())
                        .arg(port)
                        .arg(server.ErrorString()));

    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, qApp, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });

    std::printf("kvappserver: escutando em %s:%u%s\n", qPrintable(server.Address().toString()),
                unsigned(server.Port()), server.TlsEnabled() ? " (TLS)" : "");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvappserver"));

    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("Servidor de aplicação do módulo de situação da NF-e."));
    options.addHelpOption();
    options.addOptions({
        {"db", QStringLiteral("Banco de dados (arquivo SQLite, ou nome para outros drivers)."), "PATH"},
        {"driver", QStringLiteral("Driver QtSql (padrão QSQLITE)."), "NAME", "QSQLITE"},
        {"listen", QStringLiteral("Endereço de escuta (padrão 127.0.0.1)."), "ADDR", "127.0.0.1"},
        {"port", QStringLiteral("Porta de escuta (padrão 8300; 0 escolhe uma livre)."), "N", "8300"},
        {"db-host", QStringLiteral("Servidor do banco de dados (drivers que não o SQLite)."), "HOST"},
        {"db-port", QStringLiteral("Porta do banco de dados (drivers que não o SQLite)."), "N"},
        {"db-user", QStringLiteral("Usuário do banco de dados; a senha vem de KV_DB_PASSWORD."), "USER"},
        {"tls-cert", QStringLiteral("Certificado do servidor (PEM) para TLS."), "FILE"},
        {"tls-key", QStringLiteral("Chave privada do certificado (PEM); a senha, se houver, vem de "
                                   "KV_TLS_KEY_PASSWORD."), "FILE"},
        {"tls-ca", QStringLiteral("Certificados intermediários (PEM) enviados com o do servidor."), "FILE"},
        {"tls-required", QStringLiteral("Recusa conexões sem TLS também desta máquina.")},
    });
    options.process(app);

    if (!InstallSignalHandlers())
        return Fail(QStringLiteral("não foi possível instalar o tratamento de sinais."));

    const int code = Serve(options);
    // Every query object is gone with the module; now the connection can go.
    QSqlDatabase::removeDatabase(ConnectionName);
    return code;
}
