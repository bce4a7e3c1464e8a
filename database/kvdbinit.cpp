// kvdbinit: creates the ERP's database from schema.sql, and with --demo
// fills it with demo.sql: on SQLite two files, the ERP's and the server's
// own (mode 0600, its operators and audit), or the tables of an existing
// PostgreSQL or Firebird database.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>

#include <cstdio>

#include "dbgeral.h"
#include "dblock.h"
#include "dboptions.h"
#include "dbsetup.h"
#include "hostexceptions.h"
#include "programdoc.h"
#include "sqlscript.h"

namespace {

const QString ConnectionName = QStringLiteral("kvdbinit");

QTextStream &Err()
{
    static QTextStream stream(stderr);
    return stream;
}

// schema.sql and demo.sql: beside the program in the build tree (the build
// copies them there), in the installed data folder otherwise.
QString DefaultSqlDir()
{
    const QDir programDir(QCoreApplication::applicationDirPath());
    if (QFileInfo::exists(programDir.filePath(QStringLiteral("schema.sql"))))
        return programDir.path();
    return QDir::cleanPath(programDir.filePath(QStringLiteral(KV_SQL_DIR_FROM_BIN)));
}

struct TOptions {
    TDbSettings db;
    QString serverDb; // SQLite: the server's own file
    QString sqlDir;
    QString reader; // server engines: the user the screen reads as
    bool demo = false;
    bool force = false;
};

QString Schema(const TOptions &options)
{
    return QDir(options.sqlDir).filePath(QStringLiteral("schema.sql"));
}

QString Demo(const TOptions &options)
{
    return QDir(options.sqlDir).filePath(QStringLiteral("demo.sql"));
}

// Builds the database in `work` and the server's own file in `serverWork`,
// files of their own beside the targets, so that a failure never leaves a
// half-filled database under a target name. Each script's tables go to
// their file.
void BuildSqlite(const QString &work, const QString &serverWork, const TOptions &options)
{
    {
        CreatePrivateFile(serverWork);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), ConnectionName);
        db.setDatabaseName(work);
        if (!db.open())
            throw EDatabaseError(QStringLiteral("Não foi possível criar %1: %2")
                                     .arg(work, db.lastError().text()));
        AttachServerDatabase(db, serverWork);
        // The demo must hold together; SQLite checks references only when asked.
        QSqlQuery pragma(db);
        if (!pragma.exec(QStringLiteral("PRAGMA foreign_keys = ON")))
            throw EDatabaseError(pragma.lastError().text());
        RunSqlScript(db, Schema(options));
        if (options.demo)
            RunSqlScript(db, Demo(options));
        db.close();
    }
    QSqlDatabase::removeDatabase(ConnectionName);
}

// Puts `work` in the place of `target`, with the write-ahead log and index
// an earlier database there may have left beside it.
void Replace(const QString &work, const QString &target)
{
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        QFile::remove(target + QLatin1String(suffix));
    if (QFileInfo::exists(target) && !QFile::remove(target))
        throw EHostError(QStringLiteral("Não foi possível substituir %1.").arg(target));
    if (!QFile::rename(work, target))
        throw EHostError(QStringLiteral("Não foi possível gravar %1.").arg(target));
}

int CreateSqlite(const TOptions &options)
{
    const QString target = QFileInfo(options.db.database).absoluteFilePath();
    const QString serverTarget = QFileInfo(options.serverDb).absoluteFilePath();
    if (serverTarget == target) {
        Err() << QStringLiteral("O arquivo do servidor deve ser outro que o do ERP: %1.\n").arg(target);
        return 1;
    }
    // Held until the new files are in place: no server starts on a
    // half-replaced database, none keeps serving the replaced files.
    TDatabaseLock lock;
    if (const QString failure = lock.HoldExclusive(options.db); !failure.isEmpty()) {
        Err() << failure << '\n';
        return 1;
    }
    for (const QString &file : {target, serverTarget}) {
        if (QFileInfo::exists(file) && !options.force) {
            Err() << QStringLiteral("O arquivo %1 já existe; use --force para substituí-lo.\n").arg(file);
            return 1;
        }
    }
    const QString work = target + QStringLiteral(".novo");
    const QString serverWork = serverTarget + QStringLiteral(".novo");
    QFile::remove(work);
    QFile::remove(serverWork);
    try {
        BuildSqlite(work, serverWork, options);
        // The server's file first: an ERP file without it is refused by the
        // server, never used with a stale one.
        Replace(serverWork, serverTarget);
        Replace(work, target);
    } catch (const EHostError &error) {
        QSqlDatabase::removeDatabase(ConnectionName);
        QFile::remove(work);
        QFile::remove(serverWork);
        Err() << error.Message() << '\n';
        return 1;
    }
    QTextStream(stdout) << QStringLiteral("Banco de dados criado: %1%2\n")
                               .arg(target, options.demo ? QStringLiteral(" (com dados de demonstração)")
                                                         : QString())
                        << QStringLiteral("Banco de dados do servidor (só dele, modo 0600): %1\n").arg(serverTarget);
    return 0;
}

// A driver may echo parts of the connect string; the password never shows.
QString WithoutSecret(QString text, const TDbSettings &settings)
{
    if (!settings.password.isEmpty())
        text.replace(settings.password, QStringLiteral("***"));
    return text.trimmed();
}

// Loads the scripts into an existing server database. Tables of the schema
// already there stop it unless --force, which drops them first; a failure
// drops what was created, so that no half-filled database is left.
void LoadServer(const TOptions &options)
{
    const TDbSettings &s = options.db;
    QSqlDatabase db = QSqlDatabase::addDatabase(s.driver, ConnectionName);
    DbOptions::Apply(db, s);
    if (!db.open())
        throw EDatabaseError(QStringLiteral("Não foi possível abrir o banco de dados %1: %2")
                                 .arg(s.Describe(), db.lastError().text()));
    TDatabaseLock lock;
    if (const QString failure = lock.HoldExclusive(s, db); !failure.isEmpty())
        throw EHostError(failure);

    const QStringList tables = ScriptTables(Schema(options));
    const QStringList existing = ExistingTables(db, tables);
    if (!existing.isEmpty()) {
        if (!options.force)
            throw EHostError(QStringLiteral("O banco de dados %1 já tem tabelas do ERP (%2); use --force para "
                                            "recriá-las.")
                                 .arg(s.Describe(), existing.join(QStringLiteral(", "))));
        DropTables(db, existing);
    }
    try {
        RunSqlScript(db, Schema(options));
        if (options.demo)
            RunSqlScript(db, Demo(options));
        GrantReader(db, options.reader);
    } catch (const EHostError &) {
        try {
            DropTables(db, ExistingTables(db, tables));
        } catch (const EHostError &) {
        }
        throw;
    }
    db.close();
}

int LoadServerDatabase(const TOptions &options)
{
    if (!QSqlDatabase::isDriverAvailable(options.db.driver)) {
        Err() << QStringLiteral("O driver %1 não está disponível.\n").arg(options.db.driver);
        return 1;
    }
    try {
        LoadServer(options);
    } catch (const EHostError &error) {
        QSqlDatabase::removeDatabase(ConnectionName);
        Err() << WithoutSecret(error.Message(), options.db) << '\n';
        return 1;
    }
    QSqlDatabase::removeDatabase(ConnectionName);
    QTextStream(stdout) << QStringLiteral("Banco de dados carregado: %1%2\n")
                               .arg(options.db.Describe(), options.demo
                                                               ? QStringLiteral(" (com dados de demonstração)")
                                                               : QString());
    return 0;
}

// Every option, for the parser and the manual page alike.
QList<QCommandLineOption> Options()
{
    TDbOptionTexts texts;
    texts.db = QStringLiteral("Arquivo SQLite a criar, ou o banco no servidor (nome no PostgreSQL, caminho no "
                              "Firebird).");
    texts.dbValue = QStringLiteral("banco");
    texts.driver = QStringLiteral("Driver QtSql: QSQLITE (padrão), QPSQL ou QIBASE.");
    texts.driverValue = QStringLiteral("driver");
    texts.host = QStringLiteral("Servidor do banco de dados.");
    texts.hostValue = QStringLiteral("host");
    texts.hostDefault = QStringLiteral("127.0.0.1");
    texts.port = QStringLiteral("Porta do banco de dados.");
    texts.portValue = QStringLiteral("porta");
    texts.user = QStringLiteral("Usuário dono das tabelas; a senha vem de KV_DB_PASSWORD.");
    texts.userValue = QStringLiteral("usuario");
    texts.serverDb = QStringLiteral("SQLite: arquivo do próprio servidor a criar, modo 0600 (operadores, "
                                    "auditoria, registros da SEFAZ simulada); padrão: <banco>.servidor.db ao "
                                    "lado do arquivo do ERP.");
    texts.serverDbValue = QStringLiteral("arquivo");
    QList<QCommandLineOption> options = DbOptions::Options(texts);
    options += {
        {QStringLiteral("read-user"),
         QStringLiteral("Usuário somente de leitura da tela: recebe SELECT nas tabelas do ERP."),
         QStringLiteral("usuario")},
        {QStringLiteral("demo"), QStringLiteral("Carrega também os dados de demonstração.")},
        {QStringLiteral("force"), QStringLiteral("Substitui um arquivo ou tabelas já existentes; nunca sob um "
                                                 "servidor de aplicação em execução.")},
        {QStringLiteral("sql-dir"),
         QStringLiteral("Pasta de schema.sql e demo.sql (padrão: a pasta de dados instalada, "
                        "/usr/share/kvt83000)."),
         QStringLiteral("pasta"), DefaultSqlDir()},
    };
    return options;
}

TManPage ManPage()
{
    TManPage page;
    page.program = QStringLiteral("kvdbinit");
    page.summary = QStringLiteral("cria o banco de dados do ERP");
    page.synopsis = {
        QStringLiteral("--db ARQUIVO [--server-db ARQUIVO] [--demo] [--force] [--sql-dir PASTA]"),
        QStringLiteral("--driver QPSQL|QIBASE --db BANCO [--db-host HOST] [--db-port PORTA] --db-user USUARIO "
                       "[--read-user LEITOR] [--demo] [--force] [--sql-dir PASTA]"),
    };
    page.description = {
        QStringLiteral("Cria o banco de dados do ERP a partir de schema.sql e, com --demo, carrega os dados de "
                       "demonstração de demo.sql, com as senhas públicas dos operadores de demonstração: só "
                       "para testes."),
        QStringLiteral("No SQLite são dois arquivos: o do ERP e, ao lado dele, o do próprio servidor de "
                       "aplicação (operadores, auditoria), modo 0600. Um arquivo que já existe só é "
                       "substituído com --force, e nunca enquanto um kvappserver o usa: pare antes o serviço "
                       "(systemctl stop kvappserver). No PostgreSQL e no Firebird, o banco já criado recebe as "
                       "tabelas, e --read-user dá ao usuário da tela o direito de lê-las."),
    };
    page.options = Options();
    page.environment = {{QStringLiteral("KV_DB_PASSWORD"), QStringLiteral("A senha do usuário do banco de "
                                                                          "dados (PostgreSQL, Firebird).")}};
    page.files = {{QStringLiteral("/usr/share/kvt83000/schema.sql"), QStringLiteral("As tabelas do ERP.")},
                  {QStringLiteral("/usr/share/kvt83000/demo.sql"), QStringLiteral("Os dados de demonstração.")},
                  {QStringLiteral("/var/lib/kvappserver/erp.db"),
                   QStringLiteral("O banco do serviço kvappserver, criado vazio pelo pacote.")}};
    page.exitStatus = {QStringLiteral("0 banco criado; 1 falha ao criar, arquivo existente ou banco em uso "
                                      "pelo servidor; 2 opções inválidas.")};
    page.seeAlso = {QStringLiteral("kvappserver(1)"), QStringLiteral("kvoperator(1)")};
    return page;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvdbinit"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Cria o banco de dados do ERP a partir de schema.sql (e demo.sql): um arquivo SQLite, "
                       "ou as tabelas de um banco PostgreSQL ou Firebird já criado."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions(Options());
    parser.addOption(ProgramDoc::ManPageOption());
    parser.process(app);
    if (parser.isSet(ProgramDoc::ManPageOption())) {
        const QByteArray page = ProgramDoc::ManPage(ManPage(), QCoreApplication::applicationVersion());
        std::fwrite(page.constData(), 1, size_t(page.size()), stdout);
        return 0;
    }

    TOptions options;
    const QString failure = DbOptions::Read(TOptionValues(parser), &options.db);
    if (!failure.isEmpty()) {
        Err() << failure.at(0).toUpper() << failure.mid(1) << '\n';
        return 2;
    }
    options.sqlDir = parser.value(QStringLiteral("sql-dir"));
    options.demo = parser.isSet(QStringLiteral("demo"));
    options.force = parser.isSet(QStringLiteral("force"));
    const bool sqlite = options.db.driver == QLatin1String("QSQLITE");
    if (options.db.database.isEmpty() || !parser.positionalArguments().isEmpty()
        || (!sqlite && options.db.driver != QLatin1String("QPSQL") && options.db.driver != QLatin1String("QIBASE"))) {
        Err() << "Uso: kvdbinit --db ARQUIVO [--server-db ARQUIVO] [--demo] [--force] [--sql-dir PASTA]\n"
                 "     kvdbinit --driver QPSQL|QIBASE --db BANCO [--db-host HOST] [--db-port PORTA]\n"
                 "              --db-user USUARIO [--read-user LEITOR] [--demo] [--force] [--sql-dir PASTA]\n"
                 "     (a senha do usuário vem de KV_DB_PASSWORD)\n";
        return 2;
    }
    const QString serverFailure = DbOptions::ReadServerDatabase(TOptionValues(parser), options.db, &options.serverDb);
    if (!serverFailure.isEmpty()) {
        Err() << serverFailure.at(0).toUpper() << serverFailure.mid(1) << '\n';
        return 2;
    }
    if (sqlite)
        return CreateSqlite(options);

    options.reader = parser.value(QStringLiteral("read-user"));
    return LoadServerDatabase(options);
}
