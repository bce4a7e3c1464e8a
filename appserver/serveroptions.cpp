/*
 * Declares the server's options once and derives everything else from those lists: the
 * command-line parser, the keys accepted in the configuration file, the commented configuration
 * file and the manual page. Load then turns the values into m_config, in the order file, database,
 * address and TLS, workers, limits and authority, and stops at the first failure with its text in
 * m_error. Numeric limits are rows of a table that carries their default and range, and LoadLimits
 * copies them into the settings by name. The command line must already be parsed by m_parser
 * before the other methods that read it are used.
 */
#include "serveroptions.h"

#include <QCoreApplication>
#include <QThread>

#include "programdoc.h"

#include <algorithm>

namespace {

// Each worker keeps a database connection open: a database server's
// connection limit comes first.
constexpr int MaxWorkers = 256;

// QHostAddress parses numeric addresses and resolves no names, so "localhost" is mapped by hand to
// the IPv4 loopback, in any letter case. Any other name, or an empty text, gives a null address,
// which Load refuses.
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
    // The defaults here are text that LoadAuthority parses like a value typed by the user, so each
    // must lie inside the range checked there. The paths have no default: an empty value is how
    // LoadAuthority notices that a required one is missing. An option that belongs to the web
    // service must start with "ws-" or "guard-", because IsWebServiceOption knows it by that
    // prefix alone.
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
        {"guard-operator-share", QStringLiteral("Web service: parte das consultas por hora de uma chave que um mesmo "
                                                "operador pode gastar, em %; ao menos uma (padrão 50)."),
         "PERCENT", "50"},
        {"guard-block-minutes", QStringLiteral("Web service: minutos sem consultar um emitente após um 656 cujo "
                                               "texto não diz o tempo (padrão 60)."), "MIN", "60"},
        {"guard-max-block-hours", QStringLiteral("Web service: a maior espera após um 656, em horas, seja qual for o "
                                                 "tempo que o seu texto diz (padrão 24)."), "H", "24"},
    };
}

// The bounds of docs/PROTOCOL.md, "Limites": name, what, unit, default, range.
struct TLimitOption {
    // The option's name, the configuration key and the key LoadLimits looks up are this one
    // string; a rename must be made in LoadLimits too.
    const char *name;
    // UTF-8, shown in the help, the manual page and the configuration file, where the default is
    // appended to it. It must hold no marker such as %1, since the default is put in by a second
    // arg() that would fill it.
    const char *what;
    const char *unit;
    // The default in the unit the user types, which may differ from the field's: loginTimeoutMs is
    // divided by 1000 here and multiplied back in LoadLimits.
    qint64 value;
    // Both ends of the range are accepted values. The upper one also keeps the number inside the
    // narrower type LoadLimits casts it to.
    qint64 low;
    qint64 high;
};

// The table behind the numeric limits. A new row makes the option appear in the parser, the file
// and the manual page, but it takes effect only once LoadLimits copies it into a setting.
QList<TLimitOption> LimitOptions()
{
    // Default-constructed settings supply the defaults, so the numbers in the help cannot drift
    // from those the structures start with.
    const TServerLimits limits;
    const TIterationBounds iterations;
    const TPeriodSettings period;
    const TStatusLimits status;
    const TRecentAnswerSettings answers;
    const TWriteGroupSettings group;
    // 64-bit on purpose: 4 * GiB is 4294967296, which overflows a 32-bit int.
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
        {"period-queries-per-minute", "Conciliação do período: consultas de um emitente à SEFAZ por minuto", "N",
         period.queriesPerMinute, 1, 100000},
        {"period-in-flight", "Conciliação do período: consultas de um emitente aguardando a SEFAZ ao mesmo tempo",
         "N", period.inFlight, 1, 64},
        {"period-threads", "Conciliação do período: consultas à SEFAZ ao mesmo tempo, de todos os emitentes", "N",
         period.threads, 1, 256},
        {"period-claim-seconds", "Conciliação do período: segundos após os quais a consulta de um servidor que "
                                 "caiu é refeita", "S", period.claimSeconds, 5, 24 * 3600},
        {"period-max-invoices", "Conciliação do período: notas fiscais de uma conciliação", "N", period.maxInvoices,
         1, 10000000},
        {"period-page-rows", "Conciliação do período: linhas de uma resposta de LinhasConciliacao", "N",
         period.maxPageRows, 1, 100000},
        {"period-apply-rows", "Conciliação do período: linhas de uma chamada de AplicaConciliacao", "N",
         period.maxApplyRows, 1, 100000},
        {"max-writes-per-minute", "Alterações que um operador grava num minuto (registro de escritas); as "
                                  "seguintes são recusadas", "N", status.writesPerOperatorMinute, 1, 1000000},
        {"answer-max-age", "Segundos em que uma alteração decide sobre a resposta da SEFAZ que este servidor "
                           "acabou de receber, sem consultar de novo; 0: consulta sempre", "S",
         answers.maxAgeSeconds, 0, 3600},
        {"answer-cache-size", "Respostas da SEFAZ guardadas em memória para as alterações (chave e ambiente)", "N",
         answers.maxEntries, 1, 1000000},
        {"write-group", "SQLite: alterações gravadas numa mesma transação, com um só commit, no máximo", "N",
         group.maxGroup, 1, 4096},
        {"write-waiters", "SQLite: alterações à espera da gravação que deixam o seu worker para as leituras", "N",
         group.maxWaiting, 0, 4096},
        {"write-wait", "SQLite: segundos que uma alteração espera pela gravação antes de falhar como banco "
                       "ocupado", "S", group.waitSeconds, 1, 3600},
    };
}

// Decides which options are refused under the simulator. "authority" itself has neither prefix, so
// it can be given in both modes.
bool IsWebServiceOption(const QString &name)
{
    return name.startsWith(QLatin1String("ws-")) || name.startsWith(QLatin1String("guard-"));
}

// Every option but --config; each one is a key of the file too.
QList<QCommandLineOption> ServerOptions()
{
    // The positions below count on DbOptions::Options() returning at least two options, with --db
    // and --driver leading; a change of its order shows in the help, the manual page and the
    // configuration file.
    QList<QCommandLineOption> options = DbOptions::Options();
    // --db and --driver first in --help, as ever.
    options.insert(2, {"listen", QStringLiteral("Endereço de escuta (padrão 127.0.0.1)."), "ADDR", "127.0.0.1"});
    // Position 3 counts the option just inserted, so --port lands right after --listen.
    options.insert(3, {"port", QStringLiteral("Porta de escuta (padrão 8300; 0 escolhe uma livre)."), "N", "8300"});
    // An option declared without a value name, as tls-required is, is a flag: ConfigurationFile
    // tells flags by that and writes true or false for them.
    options += {
        {"tls-cert", QStringLiteral("Certificado do servidor (PEM) para TLS."), "FILE"},
        {"tls-key", QStringLiteral("Chave privada do certificado (PEM); a senha, se houver, vem de "
                                   "KV_TLS_KEY_PASSWORD."), "FILE"},
        {"tls-ca", QStringLiteral("Certificados intermediários (PEM) enviados com o do servidor."), "FILE"},
        {"tls-required", QStringLiteral("Recusa conexões sem TLS também desta máquina.")},
        // The default depends on the machine that runs the server, not on
        // the one that wrote the manual page and the configuration file.
        {"workers", QStringLiteral("Chamadas atendidas ao mesmo tempo, cada uma com a sua conexão ao banco "
                                   "(padrão: o dobro dos núcleos da máquina, no mínimo 4; 1 atende uma por vez)."),
         "N"},
        {"sqlite-sync", QStringLiteral("SQLite: full (padrão) grava cada commit no disco antes de responder; "
                                       "normal só nos checkpoints, e uma queda de energia pode perder os "
                                       "últimos commits (o banco nunca se corrompe)."), "full|normal", "full"},
    };
    // The default is given twice, once inside the description for the reader and once as the
    // option's default, which is what the parser returns when the option is not set. Both come
    // from the same row.
    for (const TLimitOption &limit : LimitOptions())
        options += QCommandLineOption(QString::fromLatin1(limit.name),
                                      QStringLiteral("%1 (padrão %2).").arg(QString::fromUtf8(limit.what)).arg(limit.value),
                                      QString::fromLatin1(limit.unit), QString::number(limit.value));
    options += AuthorityOptions();
    return options;
}

// Kept apart from ServerOptions so that it does not become a key of the file: a configuration file
// cannot name another one. The constructor and ManPage add it themselves.
QCommandLineOption ConfigOption()
{
    return {"config", QStringLiteral("Arquivo de configuração (INI, grupo [kvappserver]); as opções da linha de "
                                     "comando valem sobre ele."), "FILE"};
}

// Not in ServerOptions either, so it is no key of the file and has no entry in the manual page;
// the flag below keeps it out of --help as well.
QCommandLineOption PrintConfigOption()
{
    QCommandLineOption option("print-config", QStringLiteral("Escreve o arquivo de configuração comentado, com as "
                                                             "opções dadas, e sai."));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}

// A comment of the configuration file, wrapped at words.
QByteArray Comment(const QString &text)
{
    // Counted in UTF-16 units of the text, without the leading "; ", so a written line reaches 78
    // characters. An accented letter counts once, although it takes two bytes in the output.
    constexpr qsizetype Width = 76;
    QByteArray out;
    QString line;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The 1 is the blank before the word: a line of 70 takes a word of 5 (76) but not one of 6
        // (77), which starts the next line. A word longer than the width gets a line of its own
        // and is not broken, because an empty line takes any word.
        if (!line.isEmpty() && line.size() + 1 + word.size() > Width) {
            out += "; " + line.toUtf8() + '\n';
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // Writes out the last line, which the loop leaves pending; a text without words gives no
    // output.
    if (!line.isEmpty())
        out += "; " + line.toUtf8() + '\n';
    return out;
}

} // namespace

// The order of these calls is the order of --help. Option names must be unique across the lists
// added here, DbOptions' included, since the parser refuses an option whose name is already taken.
TServerOptions::TServerOptions()
{
    m_parser.setApplicationDescription(QStringLiteral("Servidor de aplicação do módulo de situação da NF-e."));
    m_parser.addHelpOption();
    m_parser.addVersionOption();
    m_parser.addOption(ConfigOption());
    m_parser.addOptions(ServerOptions());
    m_parser.addOption(ProgramDoc::ManPageOption());
    m_parser.addOption(PrintConfigOption());
}

// Looks at the parser alone, as Document does, so a document can be written without Load, and
// therefore without --db or any other required option.
bool TServerOptions::WritesDocument() const
{
    return m_parser.isSet(ProgramDoc::ManPageOption()) || m_parser.isSet(PrintConfigOption());
}

// The manual page wins when both are asked for. With neither set this still gives the
// configuration file, so WritesDocument is the question to ask first.
QByteArray TServerOptions::Document() const
{
    return m_parser.isSet(ProgramDoc::ManPageOption()) ? ManPage() : ConfigurationFile();
}

// Writes one entry for each server option: an active line for those given on the command line, a
// commented one with the default for the rest. With --port 9000 the line is "port=9000", without
// it ";port=8300". Values come from m_parser as typed; a file named by --config is not read for
// this.
QByteArray TServerOptions::ConfigurationFile() const
{
    QByteArray out = Comment(QStringLiteral(
        "Configuração do kvappserver (pacote kvt83000-server), lida pelo serviço com kvappserver --config "
        "/etc/kvappserver/kvappserver.conf. Cada chave é a opção de linha de comando de mesmo nome, sem os "
        "traços (man kvappserver); uma opção dada na linha de comando vale sobre o arquivo. Qualquer outra "
        "chave ou grupo impede a partida do servidor, com uma linha que a nomeia. Depois de uma mudança: "
        "systemctl restart kvappserver."));
    out += ";\n";
    out += Comment(QStringLiteral(
        "Nenhum segredo vai aqui. A senha do banco de dados (KV_DB_PASSWORD) e a da chave TLS "
        "(KV_TLS_KEY_PASSWORD) ficam em /etc/kvappserver/environment, do root, modo 0600, uma NOME=valor por "
        "linha; o systemd o lê para o serviço. Uma chave comentada abaixo mostra o seu valor padrão."));
    // Load passes this same Group to LoadFile, so the section written here is the one looked up
    // when the file is read.
    out += QByteArray("\n[") + Group + "]\n";
    for (const QCommandLineOption &option : ServerOptions()) {
        // The first name is the key, as in FileKeys; another name of the same option would not be
        // recognised in the file.
        const QString name = option.names().constFirst();
        out += '\n' + Comment(option.description());
        const bool flag = option.valueName().isEmpty();
        if (m_parser.isSet(name)) {
            out += name.toUtf8() + '=' + (flag ? QByteArray("true") : m_parser.value(name).toUtf8()) + '\n';
            continue;
        }
        // A flag has no default to show, so it is written as false. An option without a default,
        // such as workers or tls-cert, leaves the value empty: ";workers=".
        const QString value = flag ? QStringLiteral("false") : option.defaultValues().join(QLatin1Char(','));
        out += ';' + name.toUtf8() + '=' + value.toUtf8() + '\n';
    }
    return out;
}

// The option entries come from the same lists as the parser, so they follow any change made there.
// The prose, paths, environment variables and exit codes are plain text and must be kept in step
// by hand. The version printed is the one set on QCoreApplication, so it has to be set before this
// runs.
QByteArray TServerOptions::ManPage()
{
    TManPage page;
    page.program = QStringLiteral("kvappserver");
    page.summary = QStringLiteral("servidor de aplicação do módulo de situação da NF-e");
    page.synopsis = {QStringLiteral("--config /etc/kvappserver/kvappserver.conf [opções]"),
                     QStringLiteral("--db BANCO [--port PORTA] [opções]")};
    page.description = {
        QStringLiteral("Atende por JSON-RPC, em TCP ou TLS, as telas do ERP que consultam a situação de uma NF-e "
                       "na SEFAZ: o login de cada conexão com os operadores cadastrados por kvoperator, as "
                       "consultas pelo simulador ou pelo web service da SEFAZ, as atualizações da situação e a "
                       "conclusão dos lotes, cada mudança com a sua linha de auditoria."),
        QStringLiteral("No pacote kvt83000-server ele roda como o serviço kvappserver.service, usuário "
                       "kvappserver, com a configuração /etc/kvappserver/kvappserver.conf: cada chave dela é uma "
                       "das opções abaixo sem os traços, e a linha de comando vale sobre o arquivo. O registro vai "
                       "para o journal (journalctl -u kvappserver); a saída padrão tem uma linha só, "
                       "\"kvappserver: escutando em ENDEREÇO:PORTA\"."),
        QStringLiteral("Enquanto ele roda, o banco SQLite fica travado para o kvdbinit, que não o substitui; "
                       "pare antes o serviço: systemctl stop kvappserver."),
    };
    page.options = {ConfigOption()};
    // --config comes first, then the options in the order they have in --help.
    page.options += ServerOptions();
    page.environment = {
        {QStringLiteral("KV_DB_PASSWORD"), QStringLiteral("A senha do usuário dono das tabelas (PostgreSQL, "
                                                          "Firebird).")},
        {QStringLiteral("KV_TLS_KEY_PASSWORD"), QStringLiteral("A senha da chave privada de --tls-key, se houver.")}};
    page.files = {
        {QStringLiteral("/etc/kvappserver/kvappserver.conf"), QStringLiteral("A configuração do serviço.")},
        {QStringLiteral("/etc/kvappserver/environment"),
         QStringLiteral("As senhas do serviço (root, modo 0600), NOME=valor por linha.")},
        {QStringLiteral("/var/lib/kvappserver/erp.db"), QStringLiteral("O banco SQLite do ERP criado pelo pacote.")},
        {QStringLiteral("/var/lib/kvappserver/erp.servidor.db"),
         QStringLiteral("O arquivo do próprio servidor (operadores, auditoria), modo 0600.")}};
    page.exitStatus = {QStringLiteral("0 ao parar por SIGTERM ou SIGINT; 1 quando não pôde iniciar (opção, "
                                      "banco, TLS ou porta), com uma linha que diz o porquê.")};
    page.seeAlso = {QStringLiteral("kvoperator(1)"), QStringLiteral("kvdbinit(1)"), QStringLiteral("kvhost(1)"),
                    QStringLiteral("journalctl(1)")};
    return ProgramDoc::ManPage(page, QCoreApplication::applicationVersion());
}

// Two workers per core, as a worker may be waiting on the database: 8 cores give 16, while 1 or 2
// cores give the minimum of 4. idealThreadCount() returns 1 when it cannot tell the number of
// cores, which also ends at 4.
int TServerOptions::DefaultWorkers()
{
    return std::max(4, 2 * QThread::idealThreadCount());
}

// The keys LoadFile is told to accept. --config, --print-config and the manual page option are
// absent because ServerOptions does not hold them.
QStringList TServerOptions::FileKeys()
{
    QStringList keys;
    for (const QCommandLineOption &option : ServerOptions())
        keys += option.names().constFirst();
    return keys;
}

// Returns false so that a check can record its message and leave in one statement, `return
// Fail(...)`. A later call replaces the earlier text, which is why callers return at once.
bool TServerOptions::Fail(const QString &error)
{
    m_error = error;
    return false;
}

// Starts from a fresh configuration and an empty error, so a second call inherits nothing from the
// first. After a failure m_config may be partly filled and is not to be used; the error text tells
// the first problem found.
bool TServerOptions::Load()
{
    m_error.clear();
    m_config = TServerConfig();
    TOptionValues values(m_parser);
    // The file is read before any value is asked for, since every later check goes through
    // `values`, which joins it with the command line. Without --config the step is skipped.
    if (m_parser.isSet("config") && !values.LoadFile(m_parser.value("config"), QString::fromLatin1(Group), FileKeys()))
        return Fail(values.Error());

    // A driver alone is enough to go on, because the need for a database file is checked again
    // below for QSQLITE, once DbOptions::Read has settled which driver is in use.
    if (!values.IsSet("db") && !values.IsSet("driver"))
        return Fail(QStringLiteral("informe o arquivo do banco de dados com --db."));
    const QString dbFailure = DbOptions::Read(values, &m_config.db);
    if (!dbFailure.isEmpty())
        return Fail(dbFailure);
    if (m_config.db.driver == QLatin1String("QSQLITE") && m_config.db.database.isEmpty())
        return Fail(QStringLiteral("informe o arquivo do banco de dados com --db."));
    // Must follow DbOptions::Read: the ERP database just read into m_config.db is an input here.
    const QString serverDbFailure = DbOptions::ReadServerDatabase(values, m_config.db, &m_config.serverDb);
    if (!serverDbFailure.isEmpty())
        return Fail(serverDbFailure);

    bool portOk = false;
    const uint port = values.Value("port").toUInt(&portOk);
    // Checked while still a uint, before the cast to 16 bits: 65536 would become 0, which is a
    // valid port here and means "choose a free one". A negative number already fails in toUInt.
    if (!portOk || port > 65535)
        return Fail(QStringLiteral("porta inválida%1: %2").arg(values.Where("port"), values.Value("port")));
    m_config.port = quint16(port);
    m_config.address = ListenAddress(values.Value("listen").trimmed());
    if (m_config.address.isNull())
        return Fail(QStringLiteral("endereço de escuta inválido%1: %2")
                        .arg(values.Where("listen"), values.Value("listen")));

    // As a key of the file the flag carries a text, so reading it can fail, unlike a flag on the
    // command line.
    if (!values.Flag("tls-required", &m_config.tlsRequired))
        return Fail(values.Error());
    m_config.tlsCert = values.Value("tls-cert");
    m_config.tlsKey = values.Value("tls-key");
    m_config.tlsCa = values.Value("tls-ca");
    const bool cert = !m_config.tlsCert.isEmpty();
    // True when just one of the two is given: a certificate without a key compares true with
    // false. Both or neither passes.
    if (cert != !m_config.tlsKey.isEmpty())
        return Fail(QStringLiteral("informe o certificado e a chave juntos (--tls-cert e --tls-key)."));
    // Past the check above, no certificate means no key either, so TLS is off; demanding TLS or
    // sending intermediate certificates would then have nothing to act on.
    if (!cert && (m_config.tlsRequired || !m_config.tlsCa.isEmpty()))
        return Fail(QStringLiteral("--tls-required e --tls-ca exigem --tls-cert e --tls-key."));

    // The option has no default of its own, so its value is empty unless set; the number for this
    // machine is put in first and replaced only by an explicit one.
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
    // Trimmed and lowered for the comparison, so "FULL" is accepted, while the error shows the
    // text as typed.
    const QString sync = values.Value("sqlite-sync").trimmed().toLower();
    if (sync != QLatin1String("full") && sync != QLatin1String("normal"))
        return Fail(QStringLiteral("sincronismo do SQLite inválido%1 (full ou normal): %2")
                        .arg(values.Where("sqlite-sync"), values.Value("sqlite-sync")));
    m_config.sqliteSyncNormal = sync == QLatin1String("normal");
    // Both must run before the copies below: the first fills `answers`, the second `guard`. They
    // have already recorded their error when they return false.
    if (!LoadLimits(values) || !LoadAuthority(values))
        return false;
    // The period decides on answers and waits out a 656 as the writes and
    // the guard do.
    m_config.period.freshSeconds = m_config.answers.maxAgeSeconds;
    // Under the simulator LoadAuthority leaves `guard` untouched, so these copies carry its
    // built-in values. Both sides count in minutes; the hours of --guard-max-block-hours are
    // already converted.
    m_config.period.defaultPauseMinutes = m_config.guard.defaultBlockMinutes;
    m_config.period.maxPauseMinutes = m_config.guard.maxBlockMinutes;
    return true;
}

// Fills the web service and guard settings, or, with the simulator, checks that none of their
// options was given. Numbers are checked first, then the settings are stored, then the required
// paths and passwords are demanded, and the library's own validation comes last.
bool TServerOptions::LoadAuthority(const TOptionValues &values)
{
    const QString authority = values.Value("authority").trimmed().toLower();
    if (authority != QLatin1String("simulator") && authority != QLatin1String("webservice"))
        return Fail(QStringLiteral("autoridade desconhecida%1: %2 (use simulator ou webservice).")
                        .arg(values.Where("authority"), values.Value("authority")));
    m_config.webService = authority == QLatin1String("webservice");
    if (!m_config.webService) {
        // A web service option under the simulator is an error, not ignored, so that nobody
        // believes a setting is in force when it is not. IsSet is asked, not the value, because
        // many of these options have defaults and would never look empty.
        for (const QCommandLineOption &option : AuthorityOptions()) {
            const QString name = option.names().constFirst();
            if (IsWebServiceOption(name) && values.IsSet(name))
                return Fail(QStringLiteral("--%1%2 vale só com --authority webservice.").arg(name, values.Where(name)));
        }
        // `ws` and `guard` keep the values they were constructed with.
        return true;
    }

    // Reads one whole number within an inclusive range. `value` is written even when the check
    // fails, so it counts only after true is returned; it is 64 bits wide so that the range is
    // tested before any cast to int.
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
    qint64 connect = 0, total = 0, reply = 0, queries = 0, share = 0, block = 0, maxBlock = 0;
    // The chain stops at the first bad number, so just one error is told. The upper bounds fit an
    // int, which makes the casts further down lossless.
    if (!number("ws-connect-timeout", 1, 600000, &connect) || !number("ws-timeout", 1, 600000, &total)
        || !number("ws-max-reply", 1, 256 * 1024 * 1024, &reply) || !number("guard-max-queries", 1, 1000, &queries)
        || !number("guard-operator-share", 1, 100, &share) || !number("guard-block-minutes", 1, 7 * 24 * 60, &block)
        || !number("guard-max-block-hours", 1, 7 * 24, &maxBlock))
        return false;
    // Compared in minutes: 90 minutes against a maximum of 1 hour is 90 > 60 and is refused, while
    // 60 against 1 hour passes. Otherwise the default wait would exceed the longest one allowed.
    if (block > maxBlock * 60)
        return Fail(QStringLiteral("--guard-block-minutes%1 não pode passar de --guard-max-block-hours (%2 h).")
                        .arg(values.Where("guard-block-minutes"))
                        .arg(maxBlock));
    TSefazWsConfig &ws = m_config.ws;
    ws.certificateDir = values.Value("ws-certificates");
    ws.passwordFile = values.Value("ws-passwords");
    ws.passwordEnv = values.Value("ws-password-env");
    ws.caBundle = values.Value("ws-ca");
    ws.endpointTable = values.Value("ws-endpoints");
    ws.connectTimeoutMs = int(connect);
    ws.totalTimeoutMs = int(total);
    ws.maxReplyBytes = reply;
    m_config.guard.maxQueriesPerHour = int(queries);
    m_config.guard.operatorSharePercent = int(share);
    m_config.guard.defaultBlockMinutes = int(block);
    // Asked in hours but kept in minutes, like the default block: 24 hours become 1440.
    m_config.guard.maxBlockMinutes = int(maxBlock * 60);
    // Each missing setting named by its option, before the library's own
    // checks of what the files hold.
    static const char *const required[][2] = {
        {"ws-certificates", "a pasta dos certificados"},
        {"ws-ca", "as CAs dos servidores da SEFAZ"},
        {"ws-endpoints", "a tabela de autorizadores"},
    };
    // An empty value counts as missing, whether the option was left out or given with nothing in
    // it.
    for (const auto &[name, what] : required) {
        if (values.Value(name).isEmpty())
            return Fail(QStringLiteral("--authority webservice exige --%1 (%2).")
                            .arg(QString::fromLatin1(name), QString::fromUtf8(what)));
    }
    // Either source of passwords will do; only the absence of both is refused here.
    if (ws.passwordFile.isEmpty() && ws.passwordEnv.isEmpty())
        return Fail(QStringLiteral("--authority webservice exige --ws-passwords ou --ws-password-env "
                                   "(as senhas dos certificados)."));
    // Runs last because it looks at the settings as a whole. Its text is placed inside a sentence
    // that adds the full stop.
    if (const QString failure = ws.Validate(); !failure.isEmpty())
        return Fail(QStringLiteral("web service da SEFAZ: %1.").arg(failure));
    return true;
}

// Works in three steps: every row of LimitOptions is parsed and checked against its range, the
// numbers are copied to their settings by name, and then limits that depend on each other are
// compared. Settings are touched only after every single number has passed.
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
        // A name looked up below that has no row in the table would silently give 0, as
        // QHash::value does for a missing key, so both places must spell it alike.
        value.insert(name, number);
    }
    TServerLimits &limits = m_config.limits;
    // The table caps max-frame at 1 GiB, 1073741824, which fits 32 bits; raising that cap to 4 GiB
    // would make this cast wrap to 0.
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
    // Seconds to milliseconds, multiplied in 64 bits before the cast: at most 3600 s, or 3600000
    // ms.
    limits.loginTimeoutMs = int(value.value("login-timeout") * 1000);
    // The cap of seven days, 604800 s, gives 604800000 ms and still fits an int. Zero stays zero,
    // which means the client is never disconnected for being idle.
    limits.idleTimeoutMs = int(value.value("idle-timeout") * 1000);
    limits.loginThreads = int(value.value("login-threads"));
    limits.checksPerPeer = int(value.value("login-checks-per-address"));
    m_config.status.writesPerOperatorMinute = int(value.value("max-writes-per-minute"));
    m_config.answers.maxAgeSeconds = int(value.value("answer-max-age"));
    m_config.answers.maxEntries = int(value.value("answer-cache-size"));
    m_config.writeGroup.maxGroup = int(value.value("write-group"));
    m_config.writeGroup.maxWaiting = int(value.value("write-waiters"));
    m_config.writeGroup.waitSeconds = int(value.value("write-wait"));
    m_config.iterations.min = int(value.value("min-iterations"));
    m_config.iterations.max = int(value.value("max-iterations"));
    TPeriodSettings &period = m_config.period;
    period.queriesPerMinute = int(value.value("period-queries-per-minute"));
    period.inFlight = int(value.value("period-in-flight"));
    period.threads = int(value.value("period-threads"));
    period.claimSeconds = int(value.value("period-claim-seconds"));
    period.maxInvoices = int(value.value("period-max-invoices"));
    period.maxPageRows = int(value.value("period-page-rows"));
    period.maxApplyRows = int(value.value("period-apply-rows"));
    // From here on each number is valid by itself and only the relations are tested. Raising one
    // limit on the command line may therefore require raising another that was left at its
    // default.
    if (limits.maxLoginFrame > limits.maxFrame)
        return Fail(QStringLiteral("--max-login-frame%1 não pode passar de --max-frame.").arg(values.Where("max-login-frame")));
    // A frame and its header must fit the shared budget, or the largest allowed request could
    // never be held whole. With --max-frame at 2 MiB a budget of 1 MiB is refused: 1048576 is less
    // than 2097152 plus the header. The sum is made in 64 bits so that it cannot wrap.
    if (limits.inputBudget < qint64(limits.maxFrame) + Wire::HeaderSize)
        return Fail(QStringLiteral("--max-buffered-input%1 deve caber um quadro de --max-frame (ao menos %2 bytes).")
                        .arg(values.Where("max-buffered-input"))
                        .arg(qint64(limits.maxFrame) + Wire::HeaderSize));
    // Connections without login are part of the total, so a larger number for them could never be
    // reached. Equal values are accepted; the same holds for the pair per address below.
    if (limits.notLoggedIn > limits.connections)
        return Fail(QStringLiteral("--max-connections-before-login%1 não pode passar de --max-connections.")
                        .arg(values.Where("max-connections-before-login")));
    if (limits.notLoggedInPerPeer > limits.connectionsPerPeer)
        return Fail(QStringLiteral("--max-connections-before-login-per-address%1 não pode passar de "
                                   "--max-connections-per-address.")
                        .arg(values.Where("max-connections-before-login-per-address")));
    // Strictly greater: with equal values a client would be disconnected at the very amount that
    // is meant only to make its requests wait.
    if (limits.dropOutput <= limits.pauseOutput)
        return Fail(QStringLiteral("--output-drop%1 deve ser maior que --output-pause.").arg(values.Where("output-drop")));
    // Equal values are allowed and accept a single iteration count.
    if (m_config.iterations.min > m_config.iterations.max)
        return Fail(QStringLiteral("--min-iterations%1 não pode passar de --max-iterations.")
                        .arg(values.Where("min-iterations")));
    return true;
}
