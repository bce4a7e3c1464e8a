// kvoperator: registers the operators the application server accepts, with
// their passwords stored only as salted PBKDF2 hashes. The password comes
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

namespace {

const QString ConnectionName = QStringLiteral("kvoperator");

int Fail(const QString &message)
{
    std::fprintf(stderr, "kvoperator: %s\n", qPrintable(message));
    return 1;
}

QString Quoted(const QString &text)
{
    QString quoted = text;
    return QLatin1Char('\'') + quoted.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// The statement demo.sql carries for one operator.
QString InsertStatement(const TCredential &credential, const QString &nome)
{
    return QStringLiteral("INSERT INTO OPERADOR (CDOPERADOR, NMOPERADOR, DSALGORITMO, DSSALT, DSHASH, NRITERACOES, "
                          "IDATIVO)\n    VALUES (%1, %2, %3, '%4', '%5', %6, 'S');")
        .arg(Quoted(credential.operador), Quoted(nome), Quoted(credential.algorithm),
             QString::fromLatin1(credential.salt.toHex()), QString::fromLatin1(credential.hash.toHex()))
        .arg(credential.iterations);
}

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
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        Db::SetUpConnection(db);
    } catch (const EDatabaseError &error) {
        return error.Message();
    }
    return {};
}

int Disable(const QString &operador)
{
    QSqlQuery query(QSqlDatabase::database(ConnectionName));
    query.prepare(QStringLiteral("UPDATE OPERADOR SET IDATIVO = 'N' WHERE CDOPERADOR = :P_CDOPERADOR"));
    query.bindValue(QStringLiteral(":P_CDOPERADOR"), operador);
    if (!query.exec())
        return Fail(query.lastError().text());
    if (query.numRowsAffected() < 1)
        return Fail(QStringLiteral("operador %1 não cadastrado.").arg(operador));
    std::printf("kvoperator: operador %s desativado\n", qPrintable(operador));
    return 0;
}

int Run(const QCommandLineParser &options)
{
    const int modes = int(options.isSet("add")) + int(options.isSet("disable")) + int(options.isSet("sql"));
    if (modes != 1)
        return Fail(QStringLiteral("use uma de --add, --disable ou --sql."));

    if (options.isSet("disable")) {
        const QString failure = OpenDatabase(options);
        return failure.isEmpty() ? Disable(options.value("disable").trimmed()) : Fail(failure);
    }

    const QString operador = (options.isSet("add") ? options.value("add") : options.value("sql")).trimmed();
    if (operador.isEmpty() || operador.size() > 20)
        return Fail(QStringLiteral("o código do operador deve ter de 1 a 20 caracteres."));
    const QString variable = options.value("password-env");
    const QString password = qEnvironmentVariable(qPrintable(variable));
    if (password.isEmpty())
        return Fail(QStringLiteral("defina a senha do operador na variável de ambiente %1.").arg(variable));
    // The server refuses a credential outside its bounds: none is written.
    TIterationBounds bounds;
    bool ok = false;
    bounds.min = options.value("min-iterations").toInt(&ok);
    bool maxOk = false;
    bounds.max = options.value("max-iterations").toInt(&maxOk);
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
    const QString nome = options.value("name").isEmpty() ? operador : options.value("name");
    if (options.isSet("sql")) {
        std::printf("%s\n", qPrintable(InsertStatement(credential, nome)));
        return 0;
    }
    const QString failure = OpenDatabase(options);
    if (!failure.isEmpty())
        return Fail(failure);
    try {
        TDbAuthenticator::Store(QSqlDatabase::database(ConnectionName), credential, nome);
    } catch (const EHostError &error) {
        return Fail(QStringLiteral("não foi possível gravar o operador: %1").arg(error.Message()));
    }
    std::printf("kvoperator: senha do operador %s gravada\n", qPrintable(operador));
    return 0;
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
    options.addOptions(DbOptions::Options());
    options.addOptions({
        {"add", QStringLiteral("Cadastra o operador, ou troca a sua senha."), "OPERADOR"},
        {"disable", QStringLiteral("Desativa o operador."), "OPERADOR"},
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
    });
    options.process(app);

    const int code = Run(options);
    QSqlDatabase::removeDatabase(ConnectionName);
    return code;
}
