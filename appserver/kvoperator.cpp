// kvoperator: registers, lists and disables the operators the application
// server accepts, with their passwords stored only as salted PBKDF2 hashes. The password comes
// from an environment variable, so that it shows in no process list and no
// shell history.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>

#include "auth.h"
#include "dboptions.h"
#include "dbconnectionsetup.h"
#include "hostexceptions.h"
#include "programdoc.h"
#include "storedtime.h"

namespace {

// OpenDatabase opens the connection under this name, the functions below fetch it by name, and
// main removes it at the end.
const QString ConnectionName = QStringLiteral("kvoperator");

// Returns the exit status 1, so that a caller can print the message and leave in one statement.
int Fail(const QString &message)
{
    std::fprintf(stderr, "kvoperator: %s\n", qPrintable(message));
    return 1;
}

// An SQL string literal, with each apostrophe inside doubled: D'Avila becomes 'D''Avila'. The copy
// is needed because replace changes the string it is called on.
QString Quoted(const QString &text)
{
    QString quoted = text;
    return QLatin1Char('\'') + quoted.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// The statement demo.sql carries for one operator.
QString InsertStatement(const TCredential &credential, const QString &nome)
{
    // The salt and the hash go in as hexadecimal, which holds no apostrophe, so they do without
    // Quoted. The registration date is not among the columns.
    return QStringLiteral("INSERT INTO OPERADOR (CDOPERADOR, NMOPERADOR, DSALGORITMO, DSSALT, DSHASH, NRITERACOES, "
                          "IDATIVO)\n    VALUES (%1, %2, %3, '%4', '%5', %6, 'S');")
        .arg(Quoted(credential.operador), Quoted(nome), Quoted(credential.algorithm),
             QString::fromLatin1(credential.salt.toHex()), QString::fromLatin1(credential.hash.toHex()))
        .arg(credential.iterations);
}

// Returns the failure's text, empty on success. The steps stop at the first that fails, and what
// SetUpConnection throws is turned into text too, so callers have one kind of failure to look at.
QString OpenDatabase(const QCommandLineParser &options)
{
    TDbSettings settings;
    const QString failure = DbOptions::Read(TOptionValues(options), &settings);
    if (!failure.isEmpty())
        return failure;
    if (settings.database.isEmpty())
        return QStringLiteral("informe o banco de dados com --db.");
    QString serverFile;
    const QString serverFailure = DbOptions::ReadServerDatabase(TOptionValues(options), settings, &serverFile);
    if (!serverFailure.isEmpty())
        return serverFailure;
    const QString openFailure = DbOptions::Open(settings, ConnectionName);
    if (!openFailure.isEmpty())
        return openFailure;
    // The operators live where the server keeps them: set up as its own
    // connections are.
    Db::SetServerDatabase(serverFile);
    try {
        // With false Qt only looks the connection up and does not try to open it; DbOptions::Open
        // has done that already.
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        Db::SetUpConnection(db);
    } catch (const EDatabaseError &error) {
        return error.Message();
    }
    return {};
}

// Whether the operators' table keeps the registration date: a database an
// earlier kvdbinit made does not, and is listed and written without it.
bool KeepsRegistrationDate()
{
    QSqlQuery query(QSqlDatabase::database(ConnectionName));
    // The condition lets no row through, but the statement still has to name an existing column:
    // whether it executes is the answer, and nothing is fetched.
    return query.exec(QStringLiteral("SELECT DTHRCADASTRO FROM OPERADOR WHERE 1 = 0"));
}

// One line per operator, a header first; tab-separated so that a script
// reads it as easily as a person. The server keeps no last login.
int List()
{
    QSqlQuery query(QSqlDatabase::database(ConnectionName));
    // The rows are read once from first to last, so Qt need not keep those already passed.
    query.setForwardOnly(true);
    // The constant NULL stands in for the missing column, so the query has four columns either way
    // and value(3) below stays valid; it then reads as empty and prints as "-".
    const QString created = KeepsRegistrationDate() ? QStringLiteral("DTHRCADASTRO") : QStringLiteral("NULL");
    if (!query.exec(QStringLiteral("SELECT CDOPERADOR, NMOPERADOR, IDATIVO, %1 FROM OPERADOR ORDER BY CDOPERADOR")
                        .arg(created)))
        return Fail(query.lastError().text());
    std::printf("CODIGO\tNOME\tATIVO\tCADASTRO (UTC)\n");
    while (query.next()) {
        const QString when = query.value(3).toString();
        std::printf("%s\t%s\t%s\t%s\n", qPrintable(query.value(0).toString()), qPrintable(query.value(1).toString()),
                    query.value(2).toString() == QLatin1String("S") ? "sim" : "não",
                    when.isEmpty() ? "-" : qPrintable(when));
    }
    return 0;
}

// Whether the operator is registered already: the first registration
// keeps its date, a new password does not change it.
bool Registered(const QString &operador)
{
    QSqlQuery query(QSqlDatabase::database(ConnectionName));
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM OPERADOR WHERE CDOPERADOR = :P_CDOPERADOR"));
    query.bindValue(QStringLiteral(":P_CDOPERADOR"), operador);
    // The count arrives as a single row, which next() has to reach before value(0) can be read. A
    // failure throws, for Run to report together with those of the write.
    if (!query.exec() || !query.next())
        throw EDatabaseError(query.lastError().text());
    return query.value(0).toInt() > 0;
}

// An UPDATE, so the operator's row must be there already: Run calls it after Store, and only for
// an operator who was not registered before.
void MarkRegistered(const QString &operador)
{
    QSqlQuery query(QSqlDatabase::database(ConnectionName));
    query.prepare(QStringLiteral("UPDATE OPERADOR SET DTHRCADASTRO = :P_DTHRCADASTRO WHERE CDOPERADOR = "
                                 ":P_CDOPERADOR"));
    query.bindValue(QStringLiteral(":P_DTHRCADASTRO"), StoredTime::Utc(QDateTime::currentDateTimeUtc()));
    query.bindValue(QStringLiteral(":P_CDOPERADOR"), operador);
    if (!query.exec())
        throw EDatabaseError(query.lastError().text());
}

// The operator's row stays, and so does every audit row naming him: a
// disabled operator is refused at login, nothing more.
int Disable(const QString &operador)
{
    QSqlQuery query(QSqlDatabase::database(ConnectionName));
    query.prepare(QStringLiteral("UPDATE OPERADOR SET IDATIVO = 'N' WHERE CDOPERADOR = :P_CDOPERADOR"));
    query.bindValue(QStringLiteral(":P_CDOPERADOR"), operador);
    if (!query.exec())
        return Fail(query.lastError().text());
    // The condition names only the code, not IDATIVO, so disabling an operator who is already
    // disabled still finds the row and succeeds. No row found means the code is unknown.
    if (query.numRowsAffected() < 1)
        return Fail(QStringLiteral("operador %1 não cadastrado.").arg(operador));
    std::printf("kvoperator: operador %s desativado\n", qPrintable(operador));
    return 0;
}

// Carries out the one mode chosen and returns the program's exit status. For --add and --sql the
// options, the password and the iterations are checked before any database is opened, so a refused
// call leaves it untouched.
int Run(const QCommandLineParser &options)
{
    // Counts the modes given: --add with --list makes 2 and no mode at all makes 0, and both are
    // refused. Past this test exactly one is set, which the branches below rely on.
    const int modes = int(options.isSet("add")) + int(options.isSet("disable")) + int(options.isSet("sql"))
        + int(options.isSet("list"));
    if (modes != 1)
        return Fail(QStringLiteral("use uma de --add, --list, --disable ou --sql."));

    // Listing and disabling need no password, so they are dealt with before the environment
    // variable is asked for.
    if (options.isSet("list")) {
        const QString failure = OpenDatabase(options);
        return failure.isEmpty() ? List() : Fail(failure);
    }

    if (options.isSet("disable")) {
        const QString failure = OpenDatabase(options);
        // Trimmed just as --add trims its code, so that the same argument names the same operator.
        return failure.isEmpty() ? Disable(options.value("disable").trimmed()) : Fail(failure);
    }

    // With --list and --disable gone, a call without --add can only be --sql.
    const QString operador = (options.isSet("add") ? options.value("add") : options.value("sql")).trimmed();
    if (operador.isEmpty() || operador.size() > 20)
        return Fail(QStringLiteral("o código do operador deve ter de 1 a 20 caracteres."));
    const QString variable = options.value("password-env");
    // A variable that is not set reads as an empty string, so unset and empty get the same
    // refusal.
    const QString password = qEnvironmentVariable(qPrintable(variable));
    if (password.isEmpty())
        return Fail(QStringLiteral("defina a senha do operador na variável de ambiente %1.").arg(variable));
    // The server refuses a credential outside its bounds: none is written.
    TIterationBounds bounds;
    bool ok = false;
    bounds.min = options.value("min-iterations").toInt(&ok);
    // A flag of its own, because toInt overwrites the flag on every call: with one for both, a bad
    // minimum followed by a good maximum would pass unnoticed.
    bool maxOk = false;
    bounds.max = options.value("max-iterations").toInt(&maxOk);
    // A minimum of 1 with a maximum of 1 is accepted; 0 and 10, or 20 and 10, are refused. Options
    // left out arrive here as their default texts and go through the same conversion.
    if (!ok || !maxOk || bounds.min < 1 || bounds.min > bounds.max)
        return Fail(QStringLiteral("limites de iterações inválidos: %1 a %2")
                        .arg(options.value("min-iterations"), options.value("max-iterations")));
    const int iterations = options.value("iterations").toInt(&ok);
    if (!ok || !bounds.Contains(iterations))
        return Fail(QStringLiteral("número de iterações fora dos limites aceitos pelo servidor (%1 a %2): %3; "
                                   "use os mesmos --min-iterations e --max-iterations do kvappserver.")
                        .arg(bounds.min)
                        .arg(bounds.max)
                        .arg(options.value("iterations")));

    const TCredential credential = PasswordHash::Make(operador, password, iterations);
    // Without --name the operator's code serves as the name, for the INSERT and for Store alike.
    const QString nome = options.value("name").isEmpty() ? operador : options.value("name");
    if (options.isSet("sql")) {
        std::printf("%s\n", qPrintable(InsertStatement(credential, nome)));
        return 0;
    }
    const QString failure = OpenDatabase(options);
    if (!failure.isEmpty())
        return Fail(failure);
    try {
        // Asked before Store, since afterwards the operator would always be found. A table without
        // the date column counts as known, which skips MarkRegistered: its UPDATE names that
        // column and would fail.
        const bool known = !KeepsRegistrationDate() || Registered(operador);
        TDbAuthenticator::Store(QSqlDatabase::database(ConnectionName), credential, nome);
        if (!known)
            MarkRegistered(operador);
    } catch (const EHostError &error) {
        return Fail(QStringLiteral("não foi possível gravar o operador: %1").arg(error.Message()));
    }
    std::printf("kvoperator: senha do operador %s gravada\n", qPrintable(operador));
    return 0;
}

// Every option, for the parser and the manual page alike.
QList<QCommandLineOption> Options()
{
    QList<QCommandLineOption> options = DbOptions::Options();
    options += {
        {"add", QStringLiteral("Cadastra o operador, ou troca a sua senha."), "OPERADOR"},
        {"list", QStringLiteral("Lista os operadores: código, nome, se está ativo e a data do cadastro (UTC).")},
        {"disable", QStringLiteral("Desativa o operador: o login dele passa a ser recusado; o cadastro e a "
                                   "auditoria ficam."), "OPERADOR"},
        {"sql", QStringLiteral("Escreve o INSERT do operador para um script SQL, sem abrir banco."), "OPERADOR"},
        {"name", QStringLiteral("Nome do operador."), "NOME"},
        {"password-env", QStringLiteral("Variável de ambiente com a senha (padrão KV_APP_PASSWORD)."), "VAR",
         "KV_APP_PASSWORD"},
        {"iterations", QStringLiteral("Iterações do PBKDF2 (padrão %1).").arg(PasswordHash::DefaultIterations), "N",
         QString::number(PasswordHash::DefaultIterations)},
        {"min-iterations", QStringLiteral("Menor número de iterações que o kvappserver aceita (padrão %1).")
                               .arg(PasswordHash::MinIterations), "N", QString::number(PasswordHash::MinIterations)},
        {"max-iterations", QStringLiteral("Maior número de iterações que o kvappserver aceita (padrão %1).")
                               .arg(PasswordHash::MaxIterations), "N", QString::number(PasswordHash::MaxIterations)},
    };
    return options;
}

// The option list comes from Options(), so a new option reaches the page by itself. The synopsis,
// the description and the exit status are written by hand and have to follow any change in Run.
TManPage ManPage()
{
    TManPage page;
    page.program = QStringLiteral("kvoperator");
    page.summary = QStringLiteral("cadastra os operadores do servidor de aplicação");
    page.synopsis = {QStringLiteral("--db BANCO --add OPERADOR [--name NOME] [--password-env VAR]"),
                     QStringLiteral("--db BANCO --list"), QStringLiteral("--db BANCO --disable OPERADOR"),
                     QStringLiteral("--sql OPERADOR [--name NOME]")};
    page.description = {
        QStringLiteral("Cadastra os operadores que o kvappserver aceita no login, lista-os e os desativa. A senha "
                       "vem de uma variável de ambiente, nunca da linha de comando, e só o seu hash PBKDF2-SHA256 "
                       "com sal é gravado."),
        QStringLiteral("No pacote kvt83000-server, rode-o como o usuário do serviço: read -rs KV_APP_PASSWORD && "
                       "export KV_APP_PASSWORD; sudo --preserve-env=KV_APP_PASSWORD -u kvappserver kvoperator --db "
                       "/var/lib/kvappserver/erp.db --add CODIGO --name \"Nome\"."),
    };
    page.options = Options();
    page.environment = {
        {QStringLiteral("KV_APP_PASSWORD"), QStringLiteral("A senha do operador (ou a variável de --password-env).")},
        {QStringLiteral("KV_DB_PASSWORD"), QStringLiteral("A senha do usuário do banco de dados (PostgreSQL, "
                                                          "Firebird).")}};
    page.exitStatus = {QStringLiteral("0 feito; 1 falha (opções, banco ou operador não cadastrado).")};
    page.seeAlso = {QStringLiteral("kvappserver(1)"), QStringLiteral("kvdbinit(1)")};
    return page;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvoperator"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV_VERSION));

    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("Cadastro de operadores do servidor de aplicação."));
    options.addHelpOption();
    options.addVersionOption();
    options.addOptions(Options());
    // Added to the parser alone: Options() does not hold it, so page.options does not either.
    options.addOption(ProgramDoc::ManPageOption());
    // Ends the process by itself for --help, --version and options it does not know; what follows
    // runs only for a command line it could parse.
    options.process(app);
    // Comes before Run, which would refuse a call that gives no mode.
    if (options.isSet(ProgramDoc::ManPageOption())) {
        const QByteArray page = ProgramDoc::ManPage(ManPage(), QCoreApplication::applicationVersion());
        std::fwrite(page.constData(), 1, size_t(page.size()), stdout);
        return 0;
    }

    const int code = Run(options);
    // Qt wants no connection or query object left in use when a connection is removed. Those of
    // this program are locals of functions that have returned by now. For --sql, which opened
    // none, the call does nothing.
    QSqlDatabase::removeDatabase(ConnectionName);
    return code;
}
