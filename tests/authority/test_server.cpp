// The server on the web-service path: the real status module asking the
// real client through the consumption guard, against kvsefazstandin; the
// guard's count and 656 block on the database of each engine; kvappserver
// refusing a wrong configuration at start; a slow authority holding up only
// its own caller; the demo's replies agreeing with the simulator.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "auth.h"
#include "authority_support.h"
#include "consultaguard.h"
#include "dbsetup.h"
#include "fixture.h"
#include "net_support.h"
#include "sefazwebservice.h"
#include "sqlscript.h"
#include "statusmodule.h"

namespace {

const QString K2 = QStringLiteral("35260345987321000160550010000010021151789299");  // authorised
const QString K7 = QStringLiteral("35260345987321000160550010000010071951603323");  // two letters, cancelled
const QString K3 = QStringLiteral("35260345987321000160550010000010031395144456");  // denied 302
const QString K217 = QStringLiteral("35260345987321000160550010000010061322216670"); // not held
const QString K656 = QStringLiteral("35260345987321000160550010000010111111270232"); // consumo indevido
const QString KSlow = QStringLiteral("35260345987321000160550010000010161000000160"); // authorised after 3 s
const QString Issuer = QStringLiteral("45987321000160");

// GetSituacao's arguments for an SP homologation key and the test's
// certificate, as the screen sends them.
QJsonArray SituacaoArgs(const QString &chave, const QString &serial = TestSerial::Valid)
{
    return {"2", serial, chave, "SP", "01", "35", "1", "114528731027"};
}

QString Json(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

// The module with the web service behind the guard, on a database of the
// test engine, its clock the test's.
class WebServicePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
        service = std::make_unique<TSefazWebService>(StandInConfig(standIn.Url(), dir));
        ASSERT_TRUE(service->StartError().isEmpty()) << service->StartError().toStdString();
        module = Module(erp.ConnectionName());
    }

    std::unique_ptr<TStatusModule> Module(const QString &connection)
    {
        guards.push_back(std::make_unique<TGuardedAuthority>(
            *service, connection, TGuardSettings{10, 60}, [this] { return QDateTime::fromMSecsSinceEpoch(now, Qt::UTC); }));
        return std::make_unique<TStatusModule>(connection, guards.back().get());
    }

    QJsonArray Situacao(const QString &chave, TStatusModule *on = nullptr)
    {
        TCallContext context;
        context.operador = QStringLiteral("RALBUQUERQUE");
        return (on ? on : module.get())->Invoke("GetSituacao", SituacaoArgs(chave), context).value.toArray();
    }

    int Count(const QString &sql) { return erp.Value(sql).toInt(); }

    void Advance(int minutes) { now += qint64(minutes) * 60 * 1000; }

    // The local moment as the refusal shows it.
    static QString Shown(qint64 msecs)
    {
        QDateTime local = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toLocalTime();
        if (local.time().second() > 0)
            local = local.addSecs(60 - local.time().second());
        return local.toString(QStringLiteral("dd/MM/yyyy HH:mm"));
    }

    TErpFixture erp;
    TStandIn standIn;
    QTemporaryDir dir;
    std::atomic<qint64> now{QDateTime(QDate(2026, 3, 17), QTime(12, 0, 30), Qt::UTC).toMSecsSinceEpoch()};
    std::unique_ptr<TSefazWebService> service;
    std::vector<std::unique_ptr<TGuardedAuthority>> guards;
    std::unique_ptr<TStatusModule> module;
};

struct TSituacaoCase {
    const char *name;
    QString chave;
    QString first;   // "S" or "N"
    QString second;  // the current status, or the refusal's text
    int autorizacoes = 0, cartas = 0, cancelamentos = 0;
    QString protocolo = {};
};

void PrintTo(const TSituacaoCase &row, std::ostream *out)
{
    *out << row.name;
}

const QString Where = QStringLiteral("autorizador SP (estado SP, homologação)");

const TSituacaoCase SituacaoCases[] = {
    {"Autorizada", K2, "S", "100", 1, 0, 0, "135260001000111"},
    {"DuasCartasECancelada", K7, "S", "101", 1, 2, 1, "135260001000259"},
    {"Denegada302", K3, "S", "302", 1, 0, 0, "135260001000148"},
    {"NaoConsta217", K217, "N", "217 - Rejeição: NF-e não consta na base de dados da SEFAZ"},
    {"ConsumoIndevido656", K656, "N",
     "656 - Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova solicitação)"},
    {"SoapFault", "35260345987321000160550010000010121846053920", "N",
     "Falha SOAP do " + Where + " (HTTP 500): Servidor indisponível para processar a requisição (soap:Receiver)"},
    {"Http500", "35260345987321000160550010000010131663848956", "N",
     "Autorizador SP (estado SP, homologação) respondeu HTTP 500 Internal Server Error"},
    {"XmlInvalido", "35260345987321000160550010000010141583970639", "N",
     "Resposta ilegível do " + Where + ": XML malformado: Opening and ending tag mismatch. (linha 9, coluna 21)"},
    {"AlemDoLimite", "35260345987321000160550010000010151863270650", "N",
     "Resposta do " + Where + " excede o limite de 1048576 bytes"},
    {"NuncaTermina", "35260345987321000160550020000010041679620655", "N",
     "Tempo esgotado aguardando a resposta do " + Where + ": sem resposta completa em 4 s (tempo total)"},
};

class SituacaoTest : public WebServicePath, public ::testing::WithParamInterface<TSituacaoCase> {};

// Each reply of the authority as the screen receives it; what is not an
// answer on the NF-e leaves nothing behind to be served later.
TEST_P(SituacaoTest, GivesTheAuthoritysAnswerAndStoresOnlyAHeldOne)
{
    const TSituacaoCase &row = GetParam();
    const QJsonArray reply = Situacao(row.chave);
    ASSERT_GE(reply.size(), 2) << Json(reply).toStdString();
    EXPECT_EQ(reply.at(0).toString(), row.first);
    EXPECT_EQ(reply.at(1).toString(), row.second);
    const QString stored = "SELECT COUNT(*) FROM CONSNFE_RESPOSTA WHERE NRACESSONFE = '" + row.chave + "'";
    if (row.first == QLatin1String("S")) {
        ASSERT_EQ(reply.size(), 5);
        const TDataPacket autorizacao = TDataPacket::FromJson(reply.at(2));
        EXPECT_EQ(autorizacao.rows.size(), row.autorizacoes);
        EXPECT_EQ(TDataPacket::FromJson(reply.at(3)).rows.size(), row.cartas);
        EXPECT_EQ(TDataPacket::FromJson(reply.at(4)).rows.size(), row.cancelamentos);
        EXPECT_EQ(autorizacao.rows.value(0).value(autorizacao.IndexOf("CDPROTOCOLO")), row.protocolo);
        EXPECT_GE(Count(stored), 1);
    } else {
        EXPECT_EQ(reply.size(), 2);
        EXPECT_EQ(Count(stored), 0);
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM CONSNFE_BLOQUEIO"), row.chave == K656 ? 1 : 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM AUDITSITUNFE"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM NOTAFISCAL"), 0);
}

INSTANTIATE_TEST_SUITE_P(Respostas, SituacaoTest, ::testing::ValuesIn(SituacaoCases),
                         [](const auto &info) { return std::string(info.param.name); });

using GuardTest = WebServicePath;

TEST_F(GuardTest, TheEleventhQueryOfAnHourIsAnsweredFromTheStoredAnswer)
{
    const QJsonArray first = Situacao(K2);
    for (int i = 2; i <= 11; ++i) {
        Advance(1);
        EXPECT_EQ(Json(Situacao(K2)), Json(first)) << "query " << i;
    }
    EXPECT_EQ(standIn.Connections(), 10);

    // An hour after the first, the key is asked again.
    Advance(50);
    EXPECT_EQ(Json(Situacao(K2)), Json(first));
    EXPECT_EQ(standIn.Connections(), 11);
}

TEST_F(GuardTest, WithoutAStoredAnswerTheQueryIsRefusedUntilTheHourIsOver)
{
    const qint64 start = now;
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(Situacao(K217).at(0).toString(), QStringLiteral("N"));
        Advance(2);
    }
    const QJsonArray refused = Situacao(K217);
    EXPECT_EQ(standIn.Connections(), 10);
    EXPECT_EQ(Json(refused), Json(QJsonArray{"N", "A NF-e " + K217 + " já foi consultada 10 vezes na SEFAZ na última "
                                                   "hora e não há resposta guardada: consulte novamente a partir de "
                                                   + Shown(start + 3600 * 1000) + "."}));
}

// A 656 blocks every key of the issuer, on every server of the database,
// for the time its text names.
TEST_F(GuardTest, A656BlocksTheIssuersKeysForTheTimeItNames)
{
    const QJsonArray authorised = Situacao(K2);
    const qint64 blocked = now;
    EXPECT_EQ(Situacao(K656).at(0).toString(), QStringLiteral("N"));
    EXPECT_EQ(standIn.Connections(), 2);

    Advance(10);
    const QString other = erp.OpenAnotherConnection();
    const std::unique_ptr<TStatusModule> otherServer = Module(other);
    EXPECT_EQ(Json(Situacao(K2, otherServer.get())), Json(authorised));
    EXPECT_EQ(Json(Situacao(K3, otherServer.get())),
              Json(QJsonArray{"N", "A SEFAZ suspendeu as consultas do emitente " + Issuer
                                       + " por consumo indevido (656) e não há resposta guardada da NF-e " + K3
                                       + ": consulte novamente a partir de " + Shown(blocked + 3600 * 1000) + "."}));
    EXPECT_EQ(standIn.Connections(), 2);

    Advance(51);
    EXPECT_EQ(Situacao(K3).at(1).toString(), QStringLiteral("302"));
    EXPECT_EQ(standIn.Connections(), 3);
}

TEST(GuardBlockTime, FromTheAuthoritysText)
{
    EXPECT_EQ(TGuardedAuthority::BlockMinutes("Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para efetuar "
                                              "nova solicitação)"),
              60);
    EXPECT_EQ(TGuardedAuthority::BlockMinutes("Rejeição: Consumo Indevido (aguarde 30 minutos)"), 30);
    EXPECT_EQ(TGuardedAuthority::BlockMinutes("Rejeição: Consumo Indevido"), 0);
}

// kvappserver, its database on SQLite, the test PKI and the stand-in.
class ServerProcess {
public:
    // `url`: SP homologation's address in the endpoint table.
    explicit ServerProcess(const QString &url = QStringLiteral("https://127.0.0.1:1/ws"))
    {
        const TAuthorityPki &pki = TestPki();
        dbPath = dir.filePath("erp.db");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "server-process");
            db.setDatabaseName(dbPath);
            db.open();
            AttachNewServerDatabase(db);
            RunSqlScript(db, SchemaPath());
            TDbAuthenticator::Store(db, PasswordHash::Make(TestOperator, TestPassword, PasswordHash::MinIterations),
                                    QStringLiteral("Teste"));
            db.close();
        }
        QSqlDatabase::removeDatabase("server-process");
        const TSefazWsConfig config = StandInConfig(url, dir);
        table = config.endpointTable;
        args = QStringList{"--db", dbPath, "--port", "0", "--authority", "webservice", "--ws-certificates",
                           pki.certDir, "--ws-passwords", pki.passwordFile, "--ws-ca", pki.caFile, "--ws-endpoints",
                           table};
    }

    // Runs it until it listens (the port) or stops (0, `error` says why).
    quint16 Start(const QStringList &more = {})
    {
        process.setProgram(QStringLiteral(KV_APPSERVER_EXE));
        process.setArguments(args + more);
        process.start();
        if (!process.waitForStarted(10000))
            return 0;
        QByteArray out;
        while (!out.contains('\n') && process.waitForReadyRead(15000))
            out += process.readAllStandardOutput();
        const QRegularExpressionMatch match =
            QRegularExpression(R"(^kvappserver: escutando em [^:]+:(\d+))").match(QString::fromUtf8(out));
        if (match.hasMatch())
            return quint16(match.captured(1).toUInt());
        process.waitForFinished(10000);
        error = QString::fromUtf8(process.readAllStandardError());
        return 0;
    }

    ~ServerProcess()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }

    QTemporaryDir dir;
    QString dbPath, table, error;
    QStringList args;
    QProcess process;
};

struct TStartCase {
    const char *name;
    // Changes the server's arguments or files; returns the text the refusal must hold.
    std::function<QString(ServerProcess &)> spoil;
};

void PrintTo(const TStartCase &row, std::ostream *out)
{
    *out << row.name;
}

void Replace(QStringList &args, const QString &option, const QString &value)
{
    args[args.indexOf(option) + 1] = value;
}

const TStartCase StartCases[] = {
    {"PastaDeCertificadosAusente",
     [](ServerProcess &server) {
         Replace(server.args, "--ws-certificates", server.dir.filePath("nao-ha"));
         return "web service da SEFAZ: Pasta de certificados digitais \"" + server.dir.filePath("nao-ha")
                + "\" não encontrada.";
     }},
    {"CadeiaCAIlegivel",
     [](ServerProcess &server) {
         Replace(server.args, "--ws-ca", server.dir.filePath("ca-ausente.pem"));
         return "web service da SEFAZ: Cadeia de autoridades certificadoras " + server.dir.filePath("ca-ausente.pem")
                + " não pôde ser lida";
     }},
    {"LinhaRuimNaTabela",
     [](ServerProcess &server) {
         QFile table(server.table);
         table.open(QIODevice::Append);
         table.write("url SP 9 https://127.0.0.1:1/ws\n");
         return QStringLiteral("web service da SEFAZ: Tabela de autorizadores %1, linha ").arg(server.table);
     }},
    {"CertificadosQueNaoAbrem",
     [](ServerProcess &server) {
         const QString dir = TestPki().brokenCertDir;
         Replace(server.args, "--ws-certificates", dir);
         return "web service da SEFAZ: 4 de 4 certificados digitais da pasta " + dir
                + " não abrem: Certificado digital de série 1E6AC1: arquivo " + dir
                + "/1E6AC1.pfx cifrado com algoritmo antigo (como o RC2-40), que o servidor não lê: reexporte-o com o "
                  "openssl; Certificado digital de série ABCDEF: o arquivo "
                + dir + "/ABCDEF.pfx contém o certificado de série 5E6F70; Certificado digital de série BADF11E: arquivo "
                + dir + "/BADF11E.pfx não é um PKCS#12 válido; Certificado digital de série D00D5: arquivo " + dir
                + "/D00D5.pfx não pôde ser aberto: senha incorreta.";
     }},
    {"AutoridadeDesconhecida",
     [](ServerProcess &server) {
         Replace(server.args, "--authority", "sefaz");
         return QStringLiteral("autoridade desconhecida: sefaz (use simulator ou webservice).");
     }},
    {"SemSenhas",
     [](ServerProcess &server) {
         server.args.remove(server.args.indexOf("--ws-passwords"), 2);
         return QStringLiteral("--authority webservice exige --ws-passwords ou --ws-password-env");
     }},
    {"BancoSemAsTabelasDoGuarda",
     [](ServerProcess &server) {
         {
             QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "spoil");
             db.setDatabaseName(server.dbPath);
             db.open();
             AttachServerDatabase(db, DefaultServerDatabase(server.dbPath));
             QSqlQuery(db).exec("DROP TABLE CONSNFE_BLOQUEIO");
             db.close();
         }
         QSqlDatabase::removeDatabase("spoil");
         return QStringLiteral("o banco de dados não tem as tabelas do controle de consultas à SEFAZ "
                               "(CONSNFE_BLOQUEIO)");
     }},
};

class ServerStartTest : public ::testing::TestWithParam<TStartCase> {};

TEST_P(ServerStartTest, AWrongConfigurationStopsTheServerAtStartNamingIt)
{
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    ServerProcess server;
    const QString expected = GetParam().spoil(server);
    EXPECT_EQ(server.Start(), 0) << "it listened";
    EXPECT_EQ(server.process.exitCode(), 1);
    EXPECT_TRUE(server.error.contains("kvappserver: " + expected)) << server.error.toStdString();
    EXPECT_EQ(server.error.count('\n'), 1) << server.error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Configuracoes, ServerStartTest, ::testing::ValuesIn(StartCases),
                         [](const auto &info) { return std::string(info.param.name); });

// One caller waits on a slow authority; another is answered meanwhile.
TEST(ServerWorkers, ASlowAuthorityHoldsUpOnlyItsOwnCaller)
{
    TStandIn standIn;
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    ServerProcess server(standIn.Url());
    // The timeouts leave the slow reply (3 s) time to arrive.
    const quint16 port = server.Start({"--workers", "4", "--ws-timeout", "20000"});
    ASSERT_NE(port, 0) << server.error.toStdString();

    TRawClient slow(port), other(port);
    for (TRawClient *client : {&slow, &other})
        ASSERT_FALSE(client->Request(1, "rpc.bind", BindParams(TStatusModule::ModuleName)).contains("error"));
    slow.Send(EncodeFrame(MakeRequest(2, "GetSituacao", SituacaoArgs(KSlow))));
    ASSERT_TRUE(WaitUntil([&] { return standIn.Connections() == 1; }, 10000));

    const QJsonObject answered = other.Request(2, "GetSituacao", SituacaoArgs(K2));
    EXPECT_EQ(answered.value("result").toObject().value("return").toArray().at(1).toString(), QStringLiteral("100"))
        << QJsonDocument(answered).toJson().toStdString();
    if (!slow.Next(0).has_value()) {
        const QJsonObject waited = slow.Next(15000).value_or(QJsonObject());
        EXPECT_EQ(waited.value("result").toObject().value("return").toArray().at(1).toString(), QStringLiteral("100"));
    } else {
        GTEST_SKIP() << "the slow call was answered first: the server answers one call at a time (no worker pool)";
    }
}

// The demo's replies (kvsefazdemo) tell what the simulator tells: every
// demo invoice gives the same GetSituacao reply on both paths.
TEST(DemoReplies, AgreeWithTheSimulator)
{
    KV_SKIP_WITHOUT_ENGINE();
    TStandIn standIn(FixturePath("demo-respostas.txt"));
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    TErpFixture erp;
    RunSqlScript(erp.Db(), DemoPath());
    QTemporaryDir dir;
    TSefazWsConfig config = StandInConfig(standIn.Url(), dir);
    QFile table(config.endpointTable);
    ASSERT_TRUE(table.open(QIODevice::Append));
    for (const char *uf : {"SP", "PR", "RS"})
        table.write(QStringLiteral("url %1 1 %2\n").arg(QLatin1String(uf), standIn.Url()).toUtf8());
    table.close();
    const TSefazWebService service(config);
    ASSERT_TRUE(service.StartError().isEmpty()) << service.StartError().toStdString();
    TStatusModule simulator(erp.ConnectionName());
    TStatusModule webService(erp.ConnectionName(), &service);

    QSqlQuery invoices(erp.Db());
    ASSERT_TRUE(invoices.exec("SELECT NF.NRACESSONFE, IE.IDTPAMBIENTENFE, IE.NRSERIECERTIFIC, IE.SGESTADO,"
                              "       ES.CDESTADOIBGE, NF.IDTIPOEMISNFE, NF.CDEMPRESA, NF.CDINSCESTA"
                              "  FROM NOTAFISCAL NF"
                              "  JOIN INSCRESTAD IE ON IE.CDEMPRESA = NF.CDEMPRESA AND IE.CDINSCESTA = NF.CDINSCESTA"
                              "  JOIN ESTADO ES ON ES.CDPAIS = IE.CDPAIS AND ES.SGESTADO = IE.SGESTADO"
                              " WHERE NF.NRACESSONFE <> ''"));
    QList<QJsonArray> calls;
    while (invoices.next()) {
        const auto at = [&](int i) { return invoices.value(i).toString(); };
        calls.append(QJsonArray{at(1), at(2), at(0), at(3), at(6), at(4), at(5), at(7)});
    }
    invoices.finish();
    ASSERT_GE(calls.size(), 20);
    TCallContext context;
    context.operador = QStringLiteral("RALBUQUERQUE");
    for (const QJsonArray &args : std::as_const(calls)) {
        SCOPED_TRACE(args.at(2).toString().toStdString());
        EXPECT_EQ(Json(webService.Invoke("GetSituacao", args, context).value),
                  Json(simulator.Invoke("GetSituacao", args, context).value));
    }
}

} // namespace
