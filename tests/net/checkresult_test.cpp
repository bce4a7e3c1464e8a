#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

#include "checkresult.h"
#include "hostexceptions.h"
#include "net_support.h"

namespace {

QJsonValue Json(const char *text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

const char *const GoodPacket = R"({"$packet":{"fields":[{"name":"CSTAT","type":"string","size":3}],"rows":[["100"]]}})";

struct ShapeCase {
    const char *name;
    QJsonValue payload;
    std::function<void(const TReply &)> read;
    const char *message; // after "Resposta inválida do servidor de aplicação (GetSituacao): "
};

TEST(ReplyShape, ReadingTheWrongShapeNamesMethodAndElement)
{
    const QList<ShapeCase> cases = {
        {"element_missing", Json(R"(["S","100"])"), [](const TReply &r) { r.Item(3); },
         "elemento 3 ausente (a lista tem 2 elementos)."},
        {"nested_element_missing", Json(R"(["S","100",["a"]])"), [](const TReply &r) { r.Item(2).Item(1); },
         "elemento 2.1 ausente (a lista tem 1 elemento)."},
        {"packet_expected_string_found", Json(R"(["S","100"])"), [](const TReply &r) { r.Item(1).AsPacket(); },
         "elemento 1 não é um pacote de dados (é um texto)."},
        {"string_expected_list_found", Json(R"([["S"]])"), [](const TReply &r) { r.Item(0).AsString(); },
         "elemento 0 não é um texto (é uma lista)."},
        {"string_expected_null_found", Json(R"([null])"), [](const TReply &r) { r.Item(0).AsString(); },
         "elemento 0 não é um texto (é nulo)."},
        {"list_expected_packet_found", Json(GoodPacket), [](const TReply &r) { r.Item(0); },
         "a resposta não é uma lista (é um pacote de dados)."},
    };
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.read(TReply("GetSituacao", c.payload));
            ADD_FAILURE() << "no EHostError";
        } catch (const EHostError &e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Resposta inválida do servidor de aplicação (GetSituacao): ") +
                                       QString::fromUtf8(c.message));
        }
    }
}

TEST(ReplyShape, BrokenPacketIsReportedWithItsElement)
{
    const TReply reply("GetSituacao", QJsonArray{"S", "100", Json(R"({"$packet":{"fields":[{"name":"A"}],"rows":[]}})")});
    try {
        reply.Item(2).AsPacket();
        FAIL() << "no EHostError";
    } catch (const EHostError &e) {
        EXPECT_TRUE(e.Message().startsWith("Resposta inválida do servidor de aplicação (GetSituacao): elemento 2: "
                                           "pacote de dados inválido"))
            << e.Message().toStdString();
    }
    EXPECT_EQ(TReply("M", QJsonArray{Json(GoodPacket)}).Item(0).AsPacket().rows.at(0).at(0), "100");
}

TEST(ReplyShape, NumbersReadAsText)
{
    const TReply reply("M", QJsonArray{100, -7, 1.5, 1e15, "0100"});
    EXPECT_EQ(reply.Count(), 5);
    const QStringList expected = {"100", "-7", "1.5", "1000000000000000", "0100"};
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(reply.Item(i).AsString(), expected.at(i)) << i;
    EXPECT_EQ(TReply("M", "texto").Count(), 0);
}

TEST(CheckResultServ, RaisesErrorRepliesOnlyWhenAsked)
{
    TRemoteResult error;
    error.method = "GetAtual_Situ";
    error.isError = true;
    error.errorMessage = "Nota fiscal bloqueada.";
    try {
        CheckResultServ(error, true, 0);
        FAIL() << "no EHostError";
    } catch (const EHostError &e) {
        EXPECT_EQ(e.Message(), "Nota fiscal bloqueada.");
    }
    EXPECT_NO_THROW(CheckResultServ(error, false, 0));

    error.errorMessage.clear();
    try {
        CheckResultServ(error, true, 0);
        FAIL() << "no EHostError";
    } catch (const EHostError &e) {
        EXPECT_EQ(e.Message(), "O servidor de aplicação recusou a chamada GetAtual_Situ.");
    }

    TRemoteResult ok;
    ok.method = "GetSituacao";
    ok.value = QJsonArray{"S", "100"};
    EXPECT_EQ(CheckResultServ(ok, true, 0).Item(1).AsString(), "100");
}

} // namespace
