// Logging in at rpc.bind, acting only as oneself, the audit of every
// change, and the growing wait after failed logins.
#include <QElapsedTimer>
#include <QSqlDatabase>

#include <gtest/gtest.h>

#include "hostexceptions.h"
#include "net_support.h"
#include "security_support.h"

namespace {

const QString AuthFailed = QStringLiteral("Usuário ou senha inválidos no servidor de aplicação.");
const QString Untouched = QStringLiteral("T|<null>|A|0");

struct RefusalCase {
    const char *name;
    QString operador;
    QString senha;
    QString actingFor; // the Operador argument of the writes
    QString text;      // what the client reports
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal is clear, reaches neither write, and leaves the invoice, its
// batch and the audit as they were.
TEST_P(RefusalTest, IsClearAndChangesNothing)
{
    const RefusalCase &c = GetParam();
    TSecureServer fixture;
    auto client = Client(fixture.server->Port(), Login(c.operador, c.senha));
    QStringList texts;
    for (const auto &[method, args] : {std::pair{QStringLiteral("GetAtual_Situ"), AtualSituArgs(c.actingFor)},
                                       std::pair{QStringLiteral("AtualizaLoteNFe"), AtualizaLoteArgs(c.actingFor)}}) {
        SCOPED_TRACE(method.toStdString());
        try {
            const TRemoteResult result = client->Call(method, args);
            ASSERT_TRUE(result.isError) << "the write went through";
            texts.append(result.errorMessage);
        } catch (const ENetError &e) {
            texts.append(e.Message());
        }
        EXPECT_EQ(texts.last(), c.text.contains("%1") ? c.text.arg(method) : c.text);
    }
    EXPECT_EQ(fixture.Snapshot(), Untouched);
    ExpectNoSecretIn(texts, "the refusal");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTest,
    ::testing::Values(
        RefusalCase{"wrong_password", Sec::Operador, Sec::SenhaErrada, Sec::Operador, AuthFailed},
        RefusalCase{"unknown_operator", QStringLiteral("NINGUEM"), Sec::Senha, QStringLiteral("NINGUEM"), AuthFailed},
        RefusalCase{"disabled_operator", Sec::Inativo, Sec::SenhaInativo, Sec::Inativo, AuthFailed},
        RefusalCase{"another_operators_password", Sec::Operador, Sec::SenhaOutro, Sec::Operador, AuthFailed},
        RefusalCase{"no_operator", QString(), QString(), QString(), AuthFailed},
        RefusalCase{"overlong_operator", QString(40, QLatin1Char('X')), Sec::Senha, QString(40, QLatin1Char('X')),
                    AuthFailed},
        RefusalCase{"forged_operador_argument", Sec::Operador, Sec::Senha, Sec::Outro,
                    QStringLiteral("Operação recusada: o operador OUTROSEG informado em %1 não é o operador "
                                   "autenticado nesta conexão (OPERSEG).")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LoginTest, ReadsNeedALoginToo)
{
    TSecureServer fixture;
    TRawClient raw(fixture.server->Port());
    const QJsonObject refused = raw.Request(1, "rpc.bind", QJsonObject{{"module", TStatusModule::ModuleName},
                                                                       {"operator", Sec::Operador},
                                                                       {"password", Sec::SenhaErrada}});
    EXPECT_EQ(refused.value("error").toObject().value("code").toInt(), Wire::AuthenticationFailed);
    for (const char *method : {"GetNotaFiscal", "GetSituacao"}) {
        SCOPED_TRACE(method);
        const QJsonObject reply = raw.Request(2, method, ListArgs());
        EXPECT_EQ(reply.value("error").toObject().value("code").toInt(), Wire::InvalidRequest);
    }

    auto client = Client(fixture.server->Port(), Login(Sec::Operador, Sec::Senha));
    const TRemoteResult listed = client->Call("GetNotaFiscal", ListArgs());
    EXPECT_FALSE(listed.isError) << listed.errorMessage.toStdString();
    EXPECT_FALSE(client->Encrypted()) << "loopback stays plain by default";
}

// The audit row of each change, with the authenticated operator, and
// nothing more.
TEST(LoginTest, AnUpdateAndABatchConclusionLeaveOneAuditRowEach)
{
    TSecureServer fixture;
    auto client = Client(fixture.server->Port(), Login(Sec::Operador, Sec::Senha));
    const QString audit = QStringLiteral(
        "SELECT CDOPERADOR || '|' || DSORIGEM || '|' || NMMETODO || '|' || CDFILIAL || '|' || NRLANCTONF || '|'"
        " || COALESCE(IDSTATUSANTERIOR, '') || '|' || COALESCE(IDSTATUSNOVO, '') || '|'"
        " || COALESCE(NRLOTENFE, '') || '|' || IDLOTECONCLUIDO FROM AUDITSITUNFE WHERE NMMETODO = '%1'");

    const TRemoteResult updated = client->Call("GetAtual_Situ", AtualSituArgs(Sec::Operador));
    ASSERT_FALSE(updated.isError) << updated.errorMessage.toStdString();
    EXPECT_EQ(updated.value, QJsonValue(QJsonArray{"S"}));
    EXPECT_EQ(fixture.Value("SELECT COUNT(*) FROM AUDITSITUNFE"), "1");
    EXPECT_EQ(fixture.Value(audit.arg("GetAtual_Situ")), "OPERSEG|127.0.0.1|GetAtual_Situ|0001|L1|T|A||N");
    EXPECT_EQ(fixture.Value("SELECT CDOPERULTATU FROM NOTAFISCAL WHERE NRLANCTONF = 'L1'"), Sec::Operador);
    EXPECT_EQ(fixture.Value("SELECT DTHRAUDITORIA = (SELECT DTHRULTATU FROM NOTAFISCAL WHERE NRLANCTONF = 'L1')"
                            "  FROM AUDITSITUNFE"),
              "1")
        << "audit and change carry the same time";

    const TRemoteResult concluded = client->Call("AtualizaLoteNFe", AtualizaLoteArgs(Sec::Operador));
    ASSERT_FALSE(concluded.isError) << concluded.errorMessage.toStdString();
    EXPECT_EQ(fixture.Value("SELECT COUNT(*) FROM AUDITSITUNFE"), "2");
    EXPECT_EQ(fixture.Value(audit.arg("AtualizaLoteNFe")), "OPERSEG|127.0.0.1|AtualizaLoteNFe|0001|L1|A|A|LOTE1|S");
    EXPECT_EQ(fixture.Value("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = 'LOTE1'"), "C");

    // A refused update (the status changed meanwhile) is no change: no row.
    const TRemoteResult stale = client->Call("GetAtual_Situ", AtualSituArgs(Sec::Operador));
    EXPECT_EQ(stale.value.toArray().at(0), QJsonValue("N"));
    EXPECT_EQ(fixture.Value("SELECT COUNT(*) FROM AUDITSITUNFE"), "2");
}

TEST(LoginTest, AnAuditThatCannotBeWrittenUndoesTheChange)
{
    TSecureServer fixture;
    // In the server's own file, where the audit is.
    fixture.Exec("CREATE TRIGGER servidor.TR_AUDIT_FALHA BEFORE INSERT ON AUDITSITUNFE"
                 " BEGIN SELECT RAISE(ABORT, 'auditoria indisponível'); END");
    auto client = Client(fixture.server->Port(), Login(Sec::Operador, Sec::Senha));
    for (const auto &[method, args] : {std::pair{QStringLiteral("GetAtual_Situ"), AtualSituArgs(Sec::Operador)},
                                       std::pair{QStringLiteral("AtualizaLoteNFe"), AtualizaLoteArgs(Sec::Operador)}}) {
        SCOPED_TRACE(method.toStdString());
        const TRemoteResult result = client->Call(method, args);
        ASSERT_TRUE(result.isError);
        EXPECT_TRUE(result.errorMessage.startsWith("Erro no banco de dados do servidor de aplicação"))
            << result.errorMessage.toStdString();
        EXPECT_EQ(fixture.Snapshot(), Untouched);
    }
}

// The wait before a peer's login is checked doubles with each failure up
// to its bound, serves everybody else meanwhile, and ends with a success.
TEST(LoginTest, FailedLoginsFromOnePeerWaitLongerEachTimeWithoutStallingOthers)
{
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    server.SetLoginDelay(80, 320);
    auto other = Client(server.Port(), Login(Sec::Outro, Sec::SenhaOutro));
    other->Open();
    ASSERT_TRUE(other->Connected()) << other->LastError().toStdString();

    const QJsonObject wrong{{"module", TStatusModule::ModuleName}, {"operator", Sec::Operador},
                            {"password", Sec::SenhaErrada}};
    const QHostAddress loopback(QHostAddress::LocalHost);
    TRawClient guesser(server.Port());
    const int expectedWaits[] = {0, 80, 160, 320, 320};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        QElapsedTimer clock;
        clock.start();
        guesser.Send(EncodeFrame(MakeRequest(i + 1, "rpc.bind", wrong)));
        if (expectedWaits[i] > 0) {
            // While the guess waits, a logged-in client is served.
            const TRemoteResult listed = other->Call("GetNotaFiscal", ListArgs());
            EXPECT_FALSE(listed.isError);
            EXPECT_FALSE(guesser.Next(0).has_value()) << "the guess was answered before its wait";
        }
        const std::optional<QJsonObject> reply = guesser.Next(5000);
        ASSERT_TRUE(reply.has_value());
        // The wait counts from the failure, a moment before this guess left.
        EXPECT_GE(clock.elapsed(), expectedWaits[i] * 3 / 4);
        EXPECT_EQ(reply->value("error").toObject().value("code").toInt(), Wire::AuthenticationFailed);
    }

    // The right password still gets in, after the wait, and clears it.
    auto client = Client(server.Port(), Login(Sec::Operador, Sec::Senha));
    client->Open();
    EXPECT_TRUE(client->Connected()) << client->LastError().toStdString();
    EXPECT_EQ(server.LoginDelayMs(loopback), 0);

    const QStringList log = LogCapture::Lines();
    EXPECT_TRUE(log.filter(QStringLiteral("login do operador \"OPERSEG\"")).size() >= 5)
        << "the refusals are logged, by operator";
}

} // namespace
