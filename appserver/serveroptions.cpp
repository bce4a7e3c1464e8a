#include "serveroptions.h"

#include <QThread>

#include <algorithm>

namespace {

// Each worker keeps a database connection open: a database server's
// connection limit comes first.
constexpr int MaxWorkers = 256;

QHostAddress ListenAddress(const QString &text)
{
    if (text.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return QHostAddress(QHostAddress::LocalHost);
    return QHostAddress(text);
}

// Who answers the status queries, and how the server reaches the
// authority's web service (docs/AUTHORITY.md).
QList<QCommandLineOption> AuthorityOptions()
{
    return {
        {"authority", QStringLiteral("Quem responde às consultas de situação: simulator (padrão, as tabelas "
                                     "SEFAZ_NFE e SEFAZ_EVENTO) ou webservice (o web service da SEFAZ)."),
         "simulator|webservice", "simulator"},
        {"ws-certificates", QStringLiteral("Web service: pasta dos certificados A1 dos emitentes, <série>.pfx."),
         "DIR"},
        {"ws-passwords", QStringLiteral("Web service: arquivo de senhas dos certificados, <série>=<senha> "
                                        "(modo 600)."), "FILE"},
        {"ws-password-env", QStringLiteral("Web service: variável de ambiente com a senha única dos certificados, "
                                           "em vez do arquivo de senhas."), "NAME"},
        {"ws-ca", QStringLiteral("Web service: as CAs (PEM) dos servidores da SEFAZ; nenhuma outra é aceita."),
         "FILE"},
        {"ws-endpoints", QStringLiteral("Web service: tabela de autorizadores (autorizadores.txt)."), "FILE"},
        {"ws-connect-timeout", QStringLiteral("Web service: limite da conexão, em ms (padrão 10000)."), "MS",
         "10000"},
        {"ws-timeout", QStringLiteral("Web service: limite da consulta inteira, em ms (padrão 30000)."), "MS",
         "30000"},
        {"ws-max-reply", QStringLiteral("Web service: tamanho máximo da resposta, em bytes (padrão 1048576)."),
         "BYTES", "1048576"},
        {"guard-max-queries", QStringLiteral("Web service: consultas de uma chave à SEFAZ por hora; as seguintes "
                                             "são respondidas com a última resposta guardada (padrão 10)."),
         "N", "10"},
        {"guard-block-minutes", QStringLiteral("Web service: minutos sem consultar um emitente após um 656 cujo "
                                               "texto não diz o tempo (padrão 60)."), "MIN", "60"},
    };
}

// The bounds of docs/PROTOCOL.md, "Limites": name, what, unit, default, range.
struct TLimitOption {
    const char *name;
    const char *what;
    const char *unit;
    qint64 value;
    qint64 low;
    qint64 high;
};

QList<TLimitOption> LimitOptions()
{
    const TServerLimits limits;
    const TIterationBounds iterations;
    constexpr qint64 KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
    return {
        {"max-frame", "Maior quadro de requisição aceito após o login, em bytes", "BYTES", limits.maxFrame, KiB,
         GiB},
        {"max-login-frame", "Maior quadro de requisição aceito antes do login, em bytes", "BYTES",
         limits.maxLoginFrame, KiB, 64 * MiB},
        {"output-pause", "Respostas não lidas por um cliente a partir das quais as suas requisições esperam, em "
                         "bytes", "BYTES", limits.pauseOutput, 64 * KiB, GiB},
        {"output-drop", "Respostas não lidas por um cliente a partir das quais ele é desconectado, em bytes",
         "BYTES", limits.dropOutput, MiB, 4 * GiB},
        {"max-connections-per-address", "Conexões abertas de uma mesma máquina", "N", limits.connectionsPerPeer, 1,
         65536},
        {"max-connections", "Conexões abertas ao todo", "N", limits.connections, 1, 65536},
        {"max-connections-before-login-per-address", "Conexões de uma mesma máquina ainda sem login; passado o "
                                                     "limite, a mais antiga delas é encerrada para dar lugar à nova",
         "N", limits.notLoggedInPerPeer, 1, 65536},
        {"max-connections-before-login", "Conexões ainda sem login ao todo; passado o limite, a mais antiga delas "
                                         "é encerrada para dar lugar à nova", "N", limits.notLoggedIn, 1, 65536},
        {"new-connection-grace", "Milissegundos em que uma conexão nova, ainda sem login, não é encerrada para dar "
                                 "lugar a outra", "MS", limits.newConnectionGraceMs, 0, 60000},
        {"max-buffered-input", "Bytes de requisições lidos e ainda não atendidos, de todas as conexões juntas; "
                               "passado o limite, a conexão que mais guarda é encerrada", "BYTES",
         limits.inputBudget, MiB, 64 * GiB},
        {"login-timeout", "Segundos entre a conexão e o login (rpc.bind) aceito", "S", limits.loginTimeoutMs / 1000,
         1, 3600},
        {"idle-timeout", "Segundos sem requisição até desconectar um cliente já autenticado; 0: nunca", "S",
         limits.idleTimeoutMs / 1000, 0, 7 * 24 * 3600},
        {"login-threads", "Senhas verificadas ao mesmo tempo; 0: uma por núcleo", "N", limits.loginThreads, 0, 256},
        {"login-checks-per-address", "Senhas de uma mesma máquina verificadas ao mesmo tempo", "N",
         limits.checksPerPeer, 1, 64},
        {"min-iterations", "Menor número de iterações do PBKDF2 aceito numa senha cadastrada", "N", iterations.min,
         1, 100000000},
        {"max-iterations", "Maior número de iterações do PBKDF2 aceito; toda recusa de login custa este número", "N",
         iterations.max, 1, 100000000},
    };
}

bool IsWebServiceOption(const QString &name)
{
    return name.startsWith(QLatin1String("ws-")) || name.startsWith(QLatin1String("guard-"));
}

// Every option but --config; each one is a key of the file too.
QList<QCommandLineOption> ServerOptions()
{
    QList<QCommandLineOption> options = DbOptions::Options();
    // --db and --driver first in --help, as ever.
    options.insert(2, {"listen", QStringLiteral("Endereço de escuta (padrão 127.0.0.1)."), "ADDR", "127.0.0.1"});
    options.insert(3, {"port", QStringLiteral("Porta de escuta (padrão 8300; 0 escolhe uma livre)."), "N", "8300"});
    options += {
        {"tls-cert", QStringLiteral("Certificado do servidor (PEM) para TLS."), "FILE"},
        {"tls-key", QStringLiteral("Chave privada do certificado (PEM); a senha, se houver, vem de "
                                   "KV_TLS_KEY_PASSWORD."), "FILE"},
        {"tls-ca", QStringLiteral("Certificados intermediários (PEM) enviados com o do servidor."), "FILE"},
        {"tls-required", QStringLiteral("Recusa conexões sem TLS também desta máquina.")},
        {"workers", QStringLiteral("Chamadas atendidas ao mesmo tempo, cada uma com a sua conexão ao banco "
                                   "(padrão %1, o dobro dos núcleos, no mínimo 4; 1 atende uma por vez).")
                        .arg(TServerOptions::DefaultWorkers()), "N"},
        {"sqlite-sync", QStringLiteral("SQLite: full (padrão) grava cada commit no disco antes de responder; "
                                       "normal só nos checkpoints, e uma queda de energia pode perder os "
                                       "últimos commits (o banco nunca se corrompe)."), "full|normal", "full"},
    };
    for (const TLimitOption &limit : LimitOptions())
        options += QCommandLineOption(QString::fromLatin1(limit.name),
                                      QStringLiteral("%1 (padrão %2).").arg(QString::fromUtf8(limit.what)).arg(limit.value),
                                      QString::fromLatin1(limit.unit), QString::number(limit.value));
    options += AuthorityOptions();
    return options;
}

} // namespace

TServerOptions::TServerOptions()
{
    m_parser.setApplicationDescription(QStringLiteral("Servidor de aplicação do módulo de situação da NF-e."));
    m_parser.addHelpOption();
    m_parser.addVersionOption();
    m_parser.addOption({"config", QStringLiteral("Arquivo de configuração (INI, grupo [kvappserver]); as opções "
                                                 "da linha de comando valem sobre ele."), "FILE"});
    m_parser.addOptions(ServerOptions());
}

int TServerOptions::DefaultWorkers()
{
    return std::max(4, 2 * QThread::idealThreadCount());
}

QStringList TServerOptions::FileKeys()
{
    QStringList keys;
    for (const QCommandLineOption &option : ServerOptions())
        keys += option.names().constFirst();
    return keys;
}

bool TServerOptions::Fail(const QString &error)
{
    m_error = error;
    return false;
}

bool TServerOptions::Load()
{
    m_error.clear();
    m_config = TServerConfig();
    TOptionValues values(m_parser);
    if (m_parser.isSet("config") && !values.LoadFile(m_parser.value("config"), QString::fromLatin1(Group), FileKeys()))
        return Fail(values.Error());

    if (!values.IsSet("db") && !values.IsSet("driver"))
        return Fail(QStringLiteral("informe o arquivo do banco de dados com --db."));
    const QString dbFailure = DbOptions::Read(values, &m_config.db);
    if (!dbFailure.isEmpty())
        return Fail(dbFailure);
    if (m_config.db.driver == QLatin1String("QSQLITE") && m_config.db.database.isEmpty())
        return Fail(QStringLiteral("informe o arquivo do banco de dados com --db."));
    const QString serverDbFailure = DbOptions::ReadServerDatabase(values, m_config.db, &m_config.serverDb);
    if (!serverDbFailure.isEmpty())
        return Fail(serverDbFailure);

    bool portOk = false;
    const uint port = values.Value("port").toUInt(&portOk);
    if (!portOk || port > 65535)
        return Fail(QStringLiteral("porta inválida%1: %2").arg(values.Where("port"), values.Value("port")));
    m_config.port = quint16(port);
    m_config.address = ListenAddress(values.Value("listen").trimmed());
    if (m_config.address.isNull())
        return Fail(QStringLiteral("endereço de escuta inválido%1: %2")
                        .arg(values.Where("listen"), values.Value("listen")));

    if (!values.Flag("tls-required", &m_config.tlsRequired))
        return Fail(values.Error());
    m_config.tlsCert = values.Value("tls-cert");
    m_config.tlsKey = values.Value("tls-key");
    m_config.tlsCa = values.Value("tls-ca");
    const bool cert = !m_config.tlsCert.isEmpty();
    if (cert != !m_config.tlsKey.isEmpty())
        return Fail(QStringLiteral("informe o certificado e a chave juntos (--tls-cert e --tls-key)."));
    if (!cert && (m_config.tlsRequired || !m_config.tlsCa.isEmpty()))
        return Fail(QStringLiteral("--tls-required e --tls-ca exigem --tls-cert e --tls-key."));

    m_config.workers = DefaultWorkers();
    if (values.IsSet("workers")) {
        bool ok = false;
        m_config.workers = values.Value("workers").trimmed().toInt(&ok);
        if (!ok || m_config.workers < 1 || m_config.workers > MaxWorkers)
            return Fail(QStringLiteral("número de workers inválido%1 (de 1 a %2): %3")
                            .arg(values.Where("workers"))
                            .arg(MaxWorkers)
                            .arg(values.Value("workers")));
    }
    const QString sync = values.Value("sqlite-sync").trimmed().toLower();
    if (sync != QLatin1String("full") && sync != QLatin1String("normal"))
        return Fail(QStringLiteral("sincronismo do SQLite inválido%1 (full ou normal): %2")
                        .arg(values.Where("sqlite-sync"), values.Value("sqlite-sync")));
    m_config.sqliteSyncNormal = sync == QLatin1String("normal");
    return LoadLimits(values) && LoadAuthority(values);
}

bool TServerOptions::LoadAuthority(const TOptionValues &values)
{
    const QString authority = values.Value("authority").trimmed().toLower();
    if (authority != QLatin1String("simulator") && authority != QLatin1String("webservice"))
        return Fail(QStringLiteral("autoridade desconhecida%1: %2 (use simulator ou webservice).")
                        .arg(values.Where("authority"), values.Value("authority")));
    m_config.webService = authority == QLatin1String("webservice");
    if (!m_config.webService) {
        for (const QCommandLineOption &option : AuthorityOptions()) {
            const QString name = option.names().constFirst();
            if (IsWebServiceOption(name) && values.IsSet(name))
                return Fail(QStringLiteral("--%1%2 vale só com --authority webservice.").arg(name, values.Where(name)));
        }
        return true;
    }

    const auto number = [&](const char *name, qint64 low, qint64 high, qint64 *value) {
        bool ok = false;
        *value = values.Value(name).trimmed().toLongLong(&ok);
        if (ok && *value >= low && *value <= high)
            return true;
        return Fail(QStringLiteral("valor inválido de --%1%2 (de %3 a %4): %5")
                        .arg(QString::fromLatin1(name), values.Where(name))
                        .arg(low)
                        .arg(high)
                        .arg(values.Value(name)));
    };
    qint64 connect = 0, total = 0, reply = 0, queries = 0, block = 0;
    if (!number("ws-connect-timeout", 1, 600000, &connect) || !number("ws-timeout", 1, 600000, &total)
        || !number("ws-max-reply", 1, 256 * 1024 * 1024, &reply) || !number("guard-max-queries", 1, 1000, &queries)
        || !number("guard-block-minutes", 1, 7 * 24 * 60, &block))
        return false;
    TSefazWsConfig &ws = m_config.ws;
    ws.certificateDir = values.Value("ws-certificates");
    ws.passwordFile = values.Value("ws-passwords");
    ws.passwordEnv = values.Value("ws-password-env");
    ws.caBundle = values.Value("ws-ca");
    ws.endpointTable = values.Value("ws-endpoints");
    ws.connectTimeoutMs = int(connect);
    ws.totalTimeoutMs = int(total);
    ws.maxReplyBytes = reply;
    m_config.guardMaxQueries = int(queries);
    m_config.guardBlockMinutes = int(block);
    // Each missing setting named by its option, before the library's own
    // checks of what the files hold.
    static const char *const required[][2] = {
        {"ws-certificates", "a pasta dos certificados"},
        {"ws-ca", "as CAs dos servidores da SEFAZ"},
        {"ws-endpoints", "a tabela de autorizadores"},
    };
    for (const auto &[name, what] : required) {
        if (values.Value(name).isEmpty())
            return Fail(QStringLiteral("--authority webservice exige --%1 (%2).")
                            .arg(QString::fromLatin1(name), QString::fromUtf8(what)));
    }
    if (ws.passwordFile.isEmpty() && ws.passwordEnv.isEmpty())
        return Fail(QStringLiteral("--authority webservice exige --ws-passwords ou --ws-password-env "
                                   "(as senhas dos certificados)."));
    if (const QString failure = ws.Validate(); !failure.isEmpty())
        return Fail(QStringLiteral("web service da SEFAZ: %1.").arg(failure));
    return true;
}

bool TServerOptions::LoadLimits(const TOptionValues &values)
{
    QHash<QString, qint64> value;
    for (const TLimitOption &limit : LimitOptions()) {
        const QString name = QString::fromLatin1(limit.name);
        bool ok = false;
        const qint64 number = values.Value(name).trimmed().toLongLong(&ok);
        if (!ok || number < limit.low || number > limit.high)
            return Fail(QStringLiteral("valor inválido de --%1%2 (de %3 a %4): %5")
                            .arg(name, values.Where(name))
                            .arg(limit.low)
                            .arg(limit.high)
                            .arg(values.Value(name)));
        value.insert(name, number);
    }
    TServerLimits &limits = m_config.limits;
    limits.maxFrame = quint32(value.value("max-frame"));
    limits.maxLoginFrame = quint32(value.value("max-login-frame"));
    limits.pauseOutput = value.value("output-pause");
    limits.dropOutput = value.value("output-drop");
    limits.connectionsPerPeer = int(value.value("max-connections-per-address"));
    limits.connections = int(value.value("max-connections"));
    limits.notLoggedInPerPeer = int(value.value("max-connections-before-login-per-address"));
    limits.notLoggedIn = int(value.value("max-connections-before-login"));
    limits.inputBudget = value.value("max-buffered-input");
    limits.newConnectionGraceMs = int(value.value("new-connection-grace"));
    limits.loginTimeoutMs = int(value.value("login-timeout") * 1000);
    limits.idleTimeoutMs = int(value.value("idle-timeout") * 1000);
    limits.loginThreads = int(value.value("login-threads"));
    limits.checksPerPeer = int(value.value("login-checks-per-address"));
    m_config.iterations.min = int(value.value("min-iterations"));
    m_config.iterations.max = int(value.value("max-iterations"));
    if (limits.maxLoginFrame > limits.maxFrame)
        return Fail(QStringLiteral("--max-login-frame%1 não pode passar de --max-frame.").arg(values.Where("max-login-frame")));
    if (limits.inputBudget < qint64(limits.maxFrame) + Wire::HeaderSize)
        return Fail(QStringLiteral("--max-buffered-input%1 deve caber um quadro de --max-frame (ao menos %2 bytes).")
                        .arg(values.Where("max-buffered-input"))
                        .arg(qint64(limits.maxFrame) + Wire::HeaderSize));
    if (limits.notLoggedIn > limits.connections)
        return Fail(QStringLiteral("--max-connections-before-login%1 não pode passar de --max-connections.")
                        .arg(values.Where("max-connections-before-login")));
    if (limits.notLoggedInPerPeer > limits.connectionsPerPeer)
        return Fail(QStringLiteral("--max-connections-before-login-per-address%1 não pode passar de "
                                   "--max-connections-per-address.")
                        .arg(values.Where("max-connections-before-login-per-address")));
    if (limits.dropOutput <= limits.pauseOutput)
        return Fail(QStringLiteral("--output-drop%1 deve ser maior que --output-pause.").arg(values.Where("output-drop")));
    if (m_config.iterations.min > m_config.iterations.max)
        return Fail(QStringLiteral("--min-iterations%1 não pode passar de --max-iterations.")
                        .arg(values.Where("min-iterations")));
    return true;
}
