#include <QElapsedTimer>
#include <QJsonArray>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "auth.h"
#include "checkresult.h"
#include "hostexceptions.h"
#include "hostsession.h"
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
                  "excede o limite de 33554432 bytes."},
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

// ---------------------------------------------------------------------------
// Bounds: no setting makes a connect or a call wait for good.

struct BoundCase {
    const char *name;
    int callTimeoutMs;
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class ConnectBoundTest : public NetConnectionTest, public ::testing::WithParamInterface<BoundCase> {};

// A server that accepts and never answers, not even the login.
TEST_P(ConnectBoundTest, ASilentServerFailsTheConnectWithinItsOwnBound)
{
    TScriptedServer silent(Fault::Mute);
    connection.Port = silent.Port();
    connection.TimeoutMs = GetParam().callTimeoutMs;
    connection.ConnectTimeoutMs = 400;
    connection.ThrowException = true;

    QElapsedTimer clock;
    clock.start();
    try {
        connection.Open();
        FAIL() << "the connect went through";
    } catch (const ENetError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Não foi possível conectar ao servidor de aplicação %1: o servidor "
                                              "não respondeu em 0,4 s.")
                                   .arg(Where(silent.Port())));
    }
    EXPECT_LT(clock.elapsed(), 10000) << "normal is 0,4 s";
    EXPECT_FALSE(connection.Connected());
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectBoundTest,
                         ::testing::Values(BoundCase{"zero_call_timeout", 0}, BoundCase{"negative_call_timeout", -5},
                                           BoundCase{"long_call_timeout", 120000}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(NetConnectionSettingsTest, NonPositiveBoundsAreTheDefaults)
{
    const THostContext saved = HostSession::Context();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("kvhost.ini");
    {
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue("Sessao/CallTimeoutMs", 0);
        settings.setValue("Sessao/ConnectTimeoutMs", 2500);
    }
    QSettings settings(file, QSettings::IniFormat);
    THostContext context;
    context.Load(settings);
    HostSession::Set(context);
    EXPECT_EQ(HostSession::CallTimeoutMs(), 60000);
    EXPECT_EQ(HostSession::ConnectTimeoutMs(), 2500);
    {
        const TNetConnection fromSettings;
        EXPECT_EQ(fromSettings.TimeoutMs, 60000);
        EXPECT_EQ(fromSettings.ConnectTimeoutMs, 2500);
    }
    context.callTimeoutMs = -1;
    context.connectTimeoutMs = 0;
    HostSession::Set(context);
    EXPECT_EQ(HostSession::CallTimeoutMs(), 60000);
    EXPECT_EQ(HostSession::ConnectTimeoutMs(), 10000);
    HostSession::Set(saved);
}

// The server hangs up on a connection left idle; the next call logs in
// again without a word, whether or not the event loop saw the hang-up.
TEST_F(NetConnectionTest, AConnectionTheServerClosedWhileIdleIsOpenedAgain)
{
    int connects = 0;
    connection.BeforeConnect = [&](TNetConnection *) { ++connects; };
    for (const bool seen : {false, true}) {
        SCOPED_TRACE(seen ? "hang-up seen by the event loop" : "hang-up not seen yet");
        ASSERT_EQ(connection.Call("Echo", {"antes"}).value, QJsonValue(QJsonArray{"antes"}));
        const int before = connects;
        const quint16 port = server.Port();
        server.Close();
        ASSERT_TRUE(server.Listen(QHostAddress::LocalHost, port));
        if (seen)
            ASSERT_TRUE(WaitUntil([&] { return !connection.Connected(); }));
        else
            QThread::msleep(50); // the FIN arrives; no event is delivered

        const TRemoteResult after = connection.Call("Echo", {"depois"});
        EXPECT_EQ(after.value, QJsonValue(QJsonArray{"depois"}));
        EXPECT_EQ(connects, before + 1);
    }
}

// ---------------------------------------------------------------------------
// Several servers.

struct ServerListCase {
    const char *name;
    const char *list;
    QList<TServerAddress> servers; // empty: refused
};

void PrintTo(const ServerListCase &c, std::ostream *os) { *os << c.name; }

class ServerListTest : public ::testing::TestWithParam<ServerListCase> {};

TEST_P(ServerListTest, ReadsEachAddressWithItsPortOrTheDefault)
{
    const ServerListCase &c = GetParam();
    QString problem;
    const QList<TServerAddress> servers = ParseServerList(QString::fromUtf8(c.list), 8300, problem);
    ASSERT_EQ(servers.size(), c.servers.size()) << problem.toStdString();
    for (qsizetype i = 0; i < servers.size(); ++i) {
        EXPECT_EQ(servers.at(i).host, c.servers.at(i).host);
        EXPECT_EQ(servers.at(i).port, c.servers.at(i).port);
    }
    EXPECT_EQ(problem.isEmpty(), !c.servers.isEmpty()) << problem.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerListTest,
    ::testing::Values(
        ServerListCase{"one", "app1", {{"app1", 8300}}},
        ServerListCase{"two_one_port", "a,b:8301", {{"a", 8300}, {"b", 8301}}},
        ServerListCase{"blanks_and_empty_entries", " a , ,b:9000 ,", {{"a", 8300}, {"b", 9000}}},
        ServerListCase{"ipv6", "[::1]:9000,::1,[fe80::1]", {{"::1", 9000}, {"::1", 8300}, {"fe80::1", 8300}}},
        ServerListCase{"port_not_a_number", "a,b:x", {}},
        ServerListCase{"port_zero", "a:0", {}},
        ServerListCase{"port_too_large", "a:70000", {}},
        ServerListCase{"no_host", ":8301", {}},
        ServerListCase{"bracket_unclosed", "[::1:9000", {}},
        ServerListCase{"nothing", " , ", {}}),
    [](const auto &info) { return std::string(info.param.name); });

// A second, healthy server behind the fixture's.
class ServerListConnectTest : public NetConnectionTest {
protected:
    void SetUp() override
    {
        NetConnectionTest::SetUp();
        backupModule = TTestModule::Standard(ModuleName);
        backup.RegisterModule(backupModule.get());
        AcceptTestOperator(backup);
        ASSERT_TRUE(backup.Listen());
    }

    QString List(quint16 first) const
    {
        return QStringLiteral("127.0.0.1:%1, 127.0.0.1:%2").arg(first).arg(backup.Port());
    }

    std::unique_ptr<TTestModule> backupModule;
    TRpcServer backup;
};

TEST_F(ServerListConnectTest, MovesOnFromAServerThatIsDownOrSilent)
{
    const quint16 downPort = server.Port();
    server.Close(); // the first one is down: refused
    TScriptedServer silent(Fault::Mute);
    // The bound is the healthy server's too: its login must fit in it on a
    // loaded machine, and it is still far below the call bound.
    connection.ConnectTimeoutMs = 2000;
    connection.TimeoutMs = 120000;
    for (const quint16 first : {downPort, silent.Port()}) {
        SCOPED_TRACE(first == downPort ? "refused" : "silent");
        connection.Close();
        connection.Host = List(first);
        const TRemoteResult echo = connection.Call("Echo", {"reserva"});
        EXPECT_EQ(echo.value, QJsonValue(QJsonArray{"reserva"}));
        EXPECT_TRUE(connection.Connected());
    }
    EXPECT_EQ(backupModule->calls.size(), 2);
    EXPECT_TRUE(module->calls.isEmpty());
}

TEST_F(ServerListConnectTest, StaysOnTheServerItReachedAndComesBackToTheFirstWhenThatOneFails)
{
    const quint16 firstPort = server.Port();
    server.Close();
    connection.Host = List(firstPort);
    connection.Call("Echo", {"1"});
    ASSERT_TRUE(server.Listen(QHostAddress::LocalHost, firstPort));
    connection.Close();
    connection.Call("Echo", {"2"}); // the one that answered last comes first
    EXPECT_EQ(backupModule->calls.size(), 2);
    EXPECT_TRUE(module->calls.isEmpty());

    backup.Close();
    connection.Call("Echo", {"3"});
    EXPECT_EQ(module->calls.size(), 1);
}

TEST_F(ServerListConnectTest, ARefusedLoginDoesNotMoveOn)
{
    // The test operator with another password, on the quick hash of the
    // other test servers: a refusal costs the largest accepted count of
    // rounds, which with a server's defaults takes seconds under the
    // sanitizers. The generous connect bound keeps a slow refusal from
    // passing for a silent server.
    TMemoryAuthenticator otherPassword;
    otherPassword.Add(TestOperator, TestPassword + QStringLiteral("-outra"));
    TRpcServer refuses;
    refuses.SetAuthenticator(&otherPassword);
    refuses.RegisterModule(module.get());
    ASSERT_TRUE(refuses.Listen());
    connection.ConnectTimeoutMs = 30000;
    connection.Host = List(refuses.Port());
    try {
        connection.Call("Echo", {});
        FAIL() << "the call went to the next server";
    } catch (const ENetError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Usuário ou senha inválidos no servidor de aplicação."));
    }
    EXPECT_TRUE(backupModule->calls.isEmpty());
    EXPECT_EQ(backup.ConnectionCount(), 0);
}

TEST_F(ServerListConnectTest, WhenEveryServerIsDownEachOneIsNamed)
{
    const quint16 first = UnusedPort();
    const quint16 second = backup.Port();
    backup.Close();
    connection.Host = QStringLiteral("127.0.0.1:%1,127.0.0.1:%2").arg(first).arg(second);
    try {
        connection.Call("Echo", {});
        FAIL() << "no ENetError";
    } catch (const ENetError &e) {
        EXPECT_EQ(e.Message(),
                  QStringLiteral("Não foi possível conectar a nenhum dos 2 servidores de aplicação: Não foi possível "
                                 "conectar ao servidor de aplicação %1: conexão recusada. Não foi possível conectar ao "
                                 "servidor de aplicação %2: conexão recusada.")
                      .arg(Where(first), Where(second)));
    }
}

// ---------------------------------------------------------------------------
// Writes whose reply is lost.

// "Grava" does its work, then the server goes away before the reply is
// out (and comes back on the same port when `comesBack`); "Le" likewise
// for a read.
class LostReplyTest : public NetConnectionTest {
protected:
    void SetUp() override
    {
        NetConnectionTest::SetUp();
        auto loseReply = [this](const QJsonArray &args) {
            if (lose) {
                lose = false;
                const quint16 port = server.Port();
                server.Close();
                if (comesBack)
                    server.Listen(QHostAddress::LocalHost, port);
            }
            TRemoteReturn done;
            done.value = QJsonArray{"S", args.at(0)};
            done.out.insert(1, "gravado");
            return done;
        };
        module->Add("Grava", loseReply);
        module->Add("Le", loseReply);
        connection.BeforeConnect = [this](TNetConnection *) { ++connects; };
    }

    bool lose = true;
    bool comesBack = true;
    int connects = 0;
};

TEST_F(LostReplyTest, AWriteIsAskedOnceMoreWithTheSameIdentity)
{
    const TRemoteResult result = connection.CallWrite("Grava", {"x"});
    EXPECT_FALSE(result.isError);
    EXPECT_EQ(result.value, QJsonValue(QJsonArray{"S", "x"}));
    EXPECT_EQ(result.out.value(1), QJsonValue("gravado"));
    ASSERT_EQ(module->contexts.size(), 2);
    const QString identity = module->contexts.at(0).writeId;
    EXPECT_EQ(identity.size(), 36) << identity.toStdString();
    EXPECT_EQ(module->contexts.at(1).writeId, identity);
    EXPECT_EQ(connects, 2);

    // A new write gets a new identity; a given one is sent as it is.
    connection.CallWrite("Grava", {"y"});
    connection.CallWrite("Grava", {"z"}, "minha-escrita-1");
    ASSERT_EQ(module->contexts.size(), 4);
    EXPECT_NE(module->contexts.at(2).writeId, identity);
    EXPECT_EQ(module->contexts.at(3).writeId, "minha-escrita-1");
}

TEST_F(LostReplyTest, AReadIsNotAskedAgain)
{
    try {
        connection.Call("Le", {"x"});
        FAIL() << "no ENetError";
    } catch (const ENetError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("A conexão com o servidor de aplicação %1 caiu durante a chamada Le.")
                                   .arg(Where(server.Port())));
    }
    ASSERT_EQ(module->calls.size(), 1);
    EXPECT_TRUE(module->contexts.at(0).writeId.isEmpty());
}

TEST_F(LostReplyTest, AnAnswerIsNotAskedAgainEvenARefusal)
{
    lose = false;
    const TRemoteResult refused = connection.CallWrite("Fail", {});
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(module->calls.size(), 1);
}

TEST_F(LostReplyTest, WhenTheSecondAttemptFailsTooTheOperatorIsToldTheOutcomeIsUnknown)
{
    comesBack = false;
    const QString where = Where(server.Port());
    try {
        connection.CallWrite("Grava", {"x"});
        FAIL() << "no ENetError";
    } catch (const ENetError &e) {
        EXPECT_EQ(e.Message(),
                  QStringLiteral("A conexão com o servidor de aplicação %1 caiu durante a chamada Grava. A nova "
                                 "tentativa também falhou: Não foi possível conectar ao servidor de aplicação %1: "
                                 "conexão recusada. Não se sabe se a operação foi gravada: consulte os dados antes de "
                                 "repeti-la.")
                      .arg(where));
    }
    EXPECT_EQ(module->calls.size(), 1);
}

} // namespace
