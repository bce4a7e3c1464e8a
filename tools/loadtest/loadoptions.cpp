// The load test's options, read from its command line.

#include "loadoptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <cstdio>

namespace KvLoad {

// Declares the command line, reads it into TOptions and refuses combinations the run cannot use.
// Numbers are clamped into range rather than refused, while a database host elsewhere or a missing
// database name ends with exit code 2 and a message on standard error. The checks come after all
// fields are filled, and nothing is opened or started here. The driver name itself is not checked.
int ParseOptions(const QCoreApplication &app, TOptions &o)
{
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Teste de carga do servidor de aplicação (somente 127.0.0.1)."));
    p.addHelpOption();
    // Options with a default always yield a value. The others yield an empty string when absent,
    // which the rest of the program reads as "not given".
    p.addOptions({
        {"clients", QStringLiteral("Clientes simultâneos (padrão 200)."), "N", "200"},
        {"calls", QStringLiteral("Chamadas por cliente (padrão 40)."), "N", "40"},
        {"invoices", QStringLiteral("Notas da inscrição de trabalho, o mesmo número para qualquer número de clientes "
                                    "(padrão 30000; um dia lista um décimo)."), "N", "30000"},
        {"max-seconds", QStringLiteral("Limite de tempo das chamadas de cada execução (padrão 300)."), "S", "300"},
        {"servers", QStringLiteral("Processos kvappserver no mesmo banco; os clientes se dividem entre eles (padrão 1)."), "N", "1"},
        {"server-arg", QStringLiteral("Argumento a mais para o kvappserver (repetível), ex.: --server-arg=--workers=1."), "ARG"},
        {"server-args", QStringLiteral("Argumentos a mais para o kvappserver, numa só cadeia."), "ARGS"},
        {"compare", QStringLiteral("Mede base (--workers 1), candidato (servidor padrão), dois servidores (banco servidor) e "
                                   "os commits duráveis crus, e imprime as razões com as metas.")},
        {"commit-seconds", QStringLiteral("Duração de cada laço de commits crus (padrão 3)."), "S", "3"},
        {"work-dir", QStringLiteral("Pasta (disco) dos arquivos SQLite (padrão: a pasta temporária)."), "PASTA"},
        {"driver", QStringLiteral("QSQLITE, QPSQL ou QIBASE."), "DRIVER", "QSQLITE"},
        {"db", QStringLiteral("Banco vazio no servidor (QPSQL, QIBASE); a senha vem de KV_DB_PASSWORD."), "NOME"},
        {"db-host", QStringLiteral("Servidor do banco (somente 127.0.0.1 ou localhost)."), "HOST"},
        {"db-port", QStringLiteral("Porta do banco."), "N"},
        {"db-user", QStringLiteral("Usuário do banco."), "USER"},
        {"server", QStringLiteral("O kvappserver (padrão: ao lado deste programa)."), "ARQUIVO"},
        {"operator", QStringLiteral("Operador já cadastrado para todos os clientes; senha de KV_APP_PASSWORD."), "NOME"},
        {"json", QStringLiteral("Grava os números também em JSON."), "ARQUIVO"},
    });
    // How the run starts its server that answers without work: this program again.
    QCommandLineOption withoutWork(QStringLiteral("answer-without-work"),
                                   QStringLiteral("Responde sem trabalho com as respostas gravadas."), QStringLiteral("ARQUIVO"));
    // Accepted but left out of --help, since it is the program that passes it to itself.
    withoutWork.setFlags(QCommandLineOption::HiddenFromHelp);
    p.addOption(withoutWork);
    // Does not return for --help or for an unknown option: Qt prints its text and exits the
    // process.
    p.process(app);


    // Text that is not a number reads as 0 and is raised to the lower limit: "--clients abc" runs
    // with 1 client, and "--clients 5000" with 1000.
    o.clients = qBound(1, p.value("clients").toInt(), 1000);
    o.calls = qBound(1, p.value("calls").toInt(), 10000);
    // At least 1000 invoices. Whether they are enough for the clients and calls chosen is checked
    // later, in Run.
    o.invoices = qBound(1000, p.value("invoices").toInt(), 10000000);
    o.maxSeconds = qMax(1, p.value("max-seconds").toInt());
    o.servers = qBound(1, p.value("servers").toInt(), 16);
    o.compare = p.isSet("compare");
    // Below 0.2 s is raised to 0.2 and above 60 s is cut to 60.
    o.commitSeconds = qBound(0.2, p.value("commit-seconds").toDouble(), 60.0);
    o.workDir = p.value("work-dir");
    o.driver = p.value("driver");
    o.db = p.value("db");
    o.dbHost = p.value("db-host");
    // An absent port becomes 0, which OpenDatabase takes as "leave the driver's default".
    o.dbPort = p.value("db-port").toInt();
    o.dbUser = p.value("db-user");
    o.operatorName = p.value("operator");
    o.json = p.value("json");
    o.answerWithoutWork = p.value(withoutWork);
    o.serverArgs = p.values("server-arg");
    // Appended after the --server-arg values, so both forms can be mixed. The string is split at
    // spaces with quotes respected: "--workers 2" becomes two arguments.
    if (p.isSet("server-args"))
        o.serverArgs << QProcess::splitCommand(p.value("server-args"));
    o.server = p.isSet("server") ? p.value("server")
                                 : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kvappserver"));
    // A comparison of text, not of addresses: other spellings of this machine are refused too. An
    // empty host passes and is left to the driver.
    if (!o.dbHost.isEmpty() && o.dbHost != QLatin1String("127.0.0.1") && o.dbHost != QLatin1String("localhost")) {
        std::fprintf(stderr, "kvloadtest: somente bancos nesta máquina (127.0.0.1)\n");
        return 2;
    }
    // SQLite needs no name because TDatabase makes its own files.
    if (!o.Sqlite() && o.db.isEmpty()) {
        std::fprintf(stderr, "kvloadtest: informe --db com um banco vazio para %s\n", qPrintable(o.driver));
        return 2;
    }
    return 0;
}

} // namespace KvLoad
