#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "net_support.h"
#include "rpcserver.h"

namespace {

class RpcServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        eco = TTestModule::Standard("Teste.rdmEco");
        outro = TTestModule::Standard("Teste.rdmOutro");
        server.RegisterModule(eco.get());
        server.RegisterModule(outro.get());
        AcceptTestOperator(server);
        ASSERT_TRUE(server.Listen());
        EXPECT_EQ(server.Address(), QHostAddress(QHostAddress::LocalHost));
        EXPECT_NE(server.Port(), 0);
    }

    std::unique_ptr<TTestModule> eco;
    std::unique_ptr<TTestModule> outro;
    TRpcServer server;
};

struct Exchange {
    const char *name;
    QByteArray json;
    QJsonValue id;      // expected id of the reply
    int code;           // 0: a result is expected
    const char *answer; // error message, or the result as JSON
};

// One connection goes through every kind of bad request and keeps being
// served: each row's reply comes, and the good rows still work after.
TEST_F(RpcServerTest, AnswersEveryRequestInOrderAndKeepsServing)
{
    const QList<Exchange> rows = {
        {"call_before_bind", R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":[]})", 1, Wire::InvalidRequest,
         "Nenhum módulo remoto vinculado: chame rpc.bind antes de Echo."},
        {"unknown_module", R"({"jsonrpc":"2.0","id":2,"method":"rpc.bind","params":{"module":"Nada"}})", 2,
         Wire::UnknownModule, "Módulo remoto desconhecido: Nada"},
        {"bind_without_name", R"({"jsonrpc":"2.0","id":3,"method":"rpc.bind","params":["Teste.rdmEco"]})", 3,
         Wire::InvalidParams, "rpc.bind espera o parâmetro \"module\" com o nome do módulo remoto."},
        {"bad_json", "{oops", QJsonValue(), Wire::ParseError, "JSON inválido na posição 2."},
        {"empty_frame", "", QJsonValue(), Wire::ParseError, "Mensagem vazia."},
        {"batch", "[]", QJsonValue(), Wire::InvalidRequest, "Lotes de requisições não são aceitos."},
        {"bind_without_credentials", R"({"jsonrpc":"2.0","id":12,"method":"rpc.bind","params":{"module":"Teste.rdmEco"}})",
         12, Wire::InvalidParams,
         "rpc.bind espera os parâmetros \"operator\" e \"password\" com o operador e a sua senha."},
        {"bind", R"({"jsonrpc":"2.0","id":4,"method":"rpc.bind","params":{"module":"Teste.rdmEco","operator":"OPERNET","password":"senha-net-7f3a"}})",
         4, 0, R"({"module":"Teste.rdmEco","operator":"OPERNET"})"},
        {"unknown_method", R"({"jsonrpc":"2.0","id":5,"method":"Nada","params":[]})", 5, Wire::MethodNotFound,
         "Método remoto desconhecido: Teste.rdmEco.Nada"},
        {"reserved_method", R"({"jsonrpc":"2.0","id":6,"method":"rpc.outro"})", 6, Wire::MethodNotFound,
         "Método remoto desconhecido: rpc.outro"},
        {"named_params", R"({"jsonrpc":"2.0","id":7,"method":"Echo","params":{"a":1}})", 7, Wire::InvalidParams,
         "Os argumentos de Echo devem ser uma lista posicional."},
        {"remote_error", R"({"jsonrpc":"2.0","id":8,"method":"Fail","params":[]})", 8, Wire::ApplicationError,
         "Falha de teste."},
        {"other_exception", R"({"jsonrpc":"2.0","id":9,"method":"Crash","params":[]})", 9, Wire::InternalError,
         "Erro interno do servidor de aplicação"},
        {"call", R"({"jsonrpc":"2.0","id":10,"method":"Echo","params":["a","b"]})", 10, 0,
         R"({"return":["a","b"]})"},
        {"call_without_params", R"({"jsonrpc":"2.0","id":11,"method":"Echo"})", 11, 0, R"({"return":[]})"},
    };

    TRawClient client(server.Port());
    for (const Exchange &row : rows) {
        SCOPED_TRACE(row.name);
        client.SendJson(row.json);
        const std::optional<QJsonObject> reply = client.Next();
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(reply->value("jsonrpc"), QJsonValue("2.0"));
        EXPECT_EQ(reply->value("id"), row.id);
        if (row.code == 0) {
            EXPECT_EQ(reply->value("result"), QJsonDocument::fromJson(row.answer).object());
        } else {
            const QJsonObject error = reply->value("error").toObject();
            EXPECT_EQ(error.value("code").toInt(), row.code);
            EXPECT_EQ(error.value("message").toString(), QString::fromUtf8(row.answer));
        }
    }
    EXPECT_TRUE(client.Connected());
}

TEST_F(RpcServerTest, PipelinedRequestsOnSeveralConnectionsKeepTheirOrderAndModule)
{
    TRawClient first(server.Port());
    TRawClient second(server.Port());
    EXPECT_FALSE(first.Request(1, "rpc.bind", BindParams("Teste.rdmEco")).contains("error"));
    EXPECT_FALSE(second.Request(1, "rpc.bind", BindParams("Teste.rdmOutro")).contains("error"));

    QByteArray burst;
    for (int id = 2; id <= 4; ++id)
        burst += EncodeFrame(MakeRequest(id, "Echo", QJsonArray{id}));
    first.Send(burst.left(7));
    second.Send(EncodeFrame(MakeRequest(2, "Echo", QJsonArray{"b"})));
    first.Send(burst.mid(7));

    for (int id = 2; id <= 4; ++id) {
        const QJsonObject reply = first.Next().value_or(QJsonObject());
        EXPECT_EQ(reply.value("id").toInt(), id);
        EXPECT_EQ(reply.value("result").toObject().value("return"), QJsonValue(QJsonArray{id}));
    }
    EXPECT_EQ(second.Next().value_or(QJsonObject()).value("id").toInt(), 2);
    EXPECT_EQ(eco->calls.size(), 3);
    ASSERT_EQ(outro->calls.size(), 1);
    EXPECT_EQ(outro->contexts.at(0).peer, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(outro->contexts.at(0).operador, TestOperator);
}

// A bad length loses the framing: that client gets a reason and is hung
// up on; the others are not disturbed.
TEST_F(RpcServerTest, OversizedFrameClosesOnlyThatConnection)
{
    server.SetMaxFrame(1024);
    TRawClient good(server.Port());
    EXPECT_FALSE(good.Request(1, "rpc.bind", BindParams("Teste.rdmEco")).contains("error"));

    TRawClient bad(server.Port());
    bad.Send(LengthOnly(2000) + QByteArray(100, 'x'));
    const QJsonObject reply = bad.Next().value_or(QJsonObject());
    EXPECT_EQ(reply.value("id"), QJsonValue());
    EXPECT_EQ(reply.value("error").toObject().value("code").toInt(), Wire::InvalidRequest);
    EXPECT_EQ(reply.value("error").toObject().value("message").toString(),
              "Quadro de 2000 bytes excede o limite de 1024 bytes.");
    EXPECT_TRUE(bad.WaitClosed());

    const QJsonObject after = good.Request(2, "Echo", QJsonArray{"ainda"});
    EXPECT_EQ(after.value("result").toObject().value("return"), QJsonValue(QJsonArray{"ainda"}));
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
}

TEST(RpcServer, ListenReportsABusyPort)
{
    TRpcServer first;
    ASSERT_TRUE(first.Listen());
    TRpcServer second;
    EXPECT_FALSE(second.Listen(QHostAddress::LocalHost, first.Port()));
    EXPECT_EQ(second.ErrorString(), "endereço em uso");
}

} // namespace
