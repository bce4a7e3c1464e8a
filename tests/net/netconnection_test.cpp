#include <QJsonArray>
#include <QTimer>

#include <gtest/gtest.h>

#include "checkresult.h"
#include "hostexceptions.h"
#include "net_support.h"
#include "netconnection.h"
#include "rpcserver.h"

namespace {

const QString ModuleName = QStringLiteral("Teste.rdmEco");

TDataPacket SamplePacket()
{
    TDataPacket packet;
    packet.fields = {{"CSTAT", TFieldKind::String, 3}, {"XMOTIVO", TFieldKind::Memo, 0}};
    packet.rows = {{"100", "Autorizado o uso da NF-e"}, {"101", QString()}};
    return packet;
}

// A healthy in-process server and a client pointed at it.
class NetConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = TTestModule::Standard(ModuleName);
        module->Add("Situacao", [](const QJsonArray &) {
            return TRemoteReturn{QJsonArray{"S", "100", SamplePacket().ToJson()}, {}};
        });
        module->Add("Chave", [](const QJsonArray &args) {
            return TRemoteReturn{"S", {{1, args.at(1).toString() + "-lida"}}};
        });
        server.RegisterModule(module.get());
        AcceptTestOperator(server);
        UseTestOperator();
        ASSERT_TRUE(server.Listen());
        connection.Host = "127.0.0.1";
        connection.Port = server.Port();
        connection.ServerName = ModuleName;
    }

    QString Where(quint16 port) const { return QStringLiteral("127.0.0.1:%1").arg(port); }

    std::unique_ptr<TTestModule> module;
    TRpcServer server;
    TNetConnection connection;
};

TEST_F(NetConnectionTest, CallsCarryArgumentsInOrderAndReadReplies)
{
    int connects = 0;
    connection.BeforeConnect = [&](TNetConnection *sender) {
        ++connects;
        sender->Port = server.Port(); // as the screen sets host and port here
    };
    connection.Port = 1;

    const QJsonArray args{"0001", "", "São Paulo", QJsonValue(), "2024-01-31"};
    const TRemoteResult echo = connection.Call("Echo", args);
    EXPECT_FALSE(echo.isError);
    EXPECT_EQ(echo.method, "Echo");
    EXPECT_EQ(echo.value, QJsonValue(args));
    ASSERT_EQ(module->calls.size(), 1);
    EXPECT_EQ(module->calls.at(0).args, args);
    EXPECT_EQ(module->contexts.at(0).module, ModuleName);
    EXPECT_TRUE(connection.Connected());

    const TReply reply = CheckResultServ(connection.Call("Situacao", {}), true, 0);
    EXPECT_EQ(reply.Item(0).AsString(), "S");
    const TDataPacket packet = reply.Item(2).AsPacket();
    EXPECT_EQ(packet.rows, SamplePacket().rows);

    const TRemoteResult chave = connection.Call("Chave", {"S", "3524"});
    EXPECT_EQ(chave.out.value(1), QJsonValue("3524-lida"));
    EXPECT_EQ(connects, 1);

    connection.Close();
    EXPECT_FALSE(connection.Connected());
    connection.Call("Echo", {});
    EXPECT_EQ(connects, 2);
}

TEST_F(NetConnectionTest, ApplicationErrorIsAValueThatCheckResultServRaises)
{
    const TRemoteResult failed = connection.Call("Fail", {"x"});
    EXPECT_TRUE(failed.isError);
    EXPECT_EQ(failed.errorMessage, "Falha de teste.");
    EXPECT_TRUE(connection.Connected()) << "an application error keeps the connection";
    try {
        CheckResultServ(failed, true, 0);
        FAIL() << "CheckResultServ let an error reply through";
    } catch (const EHostError &e) {
        EXPECT_EQ(e.Message(), "Falha de teste.");
    }

    connection.ThrowException = true;
    try {
        connection.Call("Fail", {});
        FAIL() << "no ENetError with ThrowException on";
    } catch (const ENetError &e) {
        EXPECT_EQ(e.Message(), "Falha de teste.");
    }
    EXPECT_EQ(connection.Call("Echo", {"ok"}).value, QJsonValue(QJsonArray{"ok"}));
}

TEST_F(NetConnectionTest, UnknownModuleFailsTheConnect)
{
    connection.ServerName = "Nao.Existe";
    const QString text = QStringLiteral("Não foi possível conectar ao servidor de aplicação %1: "
                                        "módulo remoto desconhecido: Nao.Existe.")
                             .arg(Where(server.Port()));

    connection.Open(); // ThrowException off: remembered, not thrown
    EXPECT_FALSE(connection.Connected());
    EXPECT_EQ(connection.LastError(), text);

    try {
        connection.Call("Echo", {});
        FAIL() << "a call went on without a bound module";
    } catch (const ENetError &e) {
        EXPECT_EQ(e.Message(), text);
    }

    connection.ThrowException = true;
    EXPECT_THROW(connection.Open(), ENetError);

    connection.ServerName = ModuleName;
    connection.Open();
    EXPECT_TRUE(connection.Connected());
    EXPECT_TRUE(connection.LastError().isEmpty());
}

struct FaultCase {
    const char *name;
    std::optional<TScriptedServer::Fault> fault; // none: nobody listens
    const char *text;                            // %1: host:port
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class TransportFaultTest : public NetConnectionTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TransportFaultTest, ThrowsClosesAndTheNextCallWorks)
{
    const FaultCase &c = GetParam();
    std::unique_ptr<TScriptedServer> scripted;
    quint16 port = UnusedPort();
    if (c.fault) {
        scripted = std::make_unique<TScriptedServer>(*c.fault);
        port = scripted->Port();
    }
    connection.Port = port;
    connection.TimeoutMs = 300;

    try {
        connection.Call("GetSituacao", {"1"});
        FAIL() << "no ENetError";
    } catch (const ENetError &e) {
        QString text = QString::fromUtf8(c.text);
        if (text.contains("%1"))
            text = text.arg(Where(port));
        EXPECT_EQ(e.Message(), text);
    }
    EXPECT_FALSE(connection.Connected());

    connection.Port = server.Port();
    const TRemoteResult after = connection.Call("Echo", {"depois"});
    EXPECT_EQ(after.value, QJsonValue(QJsonArray{"depois"}));
}

using Fault = TScriptedServer::Fault;

INSTANTIATE_TEST_SUITE_P(
    Table, TransportFaultTest,
    ::testing::Values(
        FaultCase{"refused", std::nullopt, "Não foi possível conectar ao servidor de aplicação %1: conexão recusada."},
        FaultCase{"bind_unanswered", Fault::Mute,
                  "Não foi possível conectar ao servidor de aplicação %1: o servidor não respondeu em 0,3 s."},
        FaultCase{"dropped_mid_call", Fault::Drop,
                  "A conexão com o servidor de aplicação %1 caiu durante a chamada GetSituacao."},
        FaultCase{"timeout", Fault::Silent,
                  "O servidor de aplicação %1 não respondeu à chamada GetSituacao em 0,3 s."},
        FaultCase{"malformed_reply", Fault::BadJson,
                  "Resposta inválida do servidor de aplicação à chamada GetSituacao: JSON inválido na posição 20."},
        FaultCase{"oversized_reply", Fault::Oversized,
                  "Resposta inválida do servidor de aplicação à chamada GetSituacao: quadro de 4294967295 bytes "
                  "excede o limite de 67108864 bytes."},
        FaultCase{"unexpected_id", Fault::WrongId,
                  "Resposta inválida do servidor de aplicação à chamada GetSituacao: identificador 102 inesperado "
                  "(esperado 2)."}),
    [](const auto &info) { return std::string(info.param.name); });

// Events delivered while a call waits may use connections, this one included.
TEST_F(NetConnectionTest, EventsDuringTheWaitAreSafe)
{
    TScriptedServer slow(Fault::Delay, 200);
    connection.Port = slow.Port();
    TNetConnection other;
    other.Host = "127.0.0.1";
    other.Port = server.Port();
    other.ServerName = ModuleName;

    QString nestedSame;
    QJsonValue nestedOther;
    QTimer::singleShot(20, [&] {
        try {
            connection.Call("Echo", {});
        } catch (const ENetError &e) {
            nestedSame = e.Message();
        }
        nestedOther = other.Call("Echo", {"outra"}).value;
    });

    const TRemoteResult outer = connection.Call("Echo", {"lenta"});
    EXPECT_EQ(outer.value, QJsonValue(QJsonArray{"lenta"}));
    EXPECT_EQ(nestedSame, QStringLiteral("A chamada Echo não pode ser feita enquanto a conexão com o servidor de "
                                         "aplicação %1 aguarda outra resposta.")
                              .arg(Where(slow.Port())));
    EXPECT_EQ(nestedOther, QJsonValue(QJsonArray{"outra"}));
    EXPECT_TRUE(connection.Connected());
}

TEST_F(NetConnectionTest, DestroyedWhileWaitingThrowsAndDestroyedWhileIdleHangsUp)
{
    TScriptedServer silent(Fault::Silent);
    auto *doomed = new TNetConnection;
    doomed->Host = "127.0.0.1";
    doomed->Port = silent.Port();
    doomed->ServerName = ModuleName;
    QTimer::singleShot(50, [doomed] { delete doomed; });
    try {
        doomed->Call("GetSituacao", {});
        FAIL() << "no ENetError";
    } catch (const ENetError &e) {
        EXPECT_EQ(e.Message(),
                  QStringLiteral("A conexão com o servidor de aplicação %1 foi fechada durante a chamada GetSituacao.")
                      .arg(Where(silent.Port())));
    }

    auto idle = std::make_unique<TNetConnection>();
    idle->Host = "127.0.0.1";
    idle->Port = server.Port();
    idle->ServerName = ModuleName;
    idle->Open();
    ASSERT_TRUE(idle->Connected());
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
    idle.reset();
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
}

} // namespace
