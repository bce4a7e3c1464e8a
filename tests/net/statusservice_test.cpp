#include <QDate>
#include <QJsonArray>

#include <gtest/gtest.h>

#include "net_support.h"
#include "rpcserver.h"
#include "statusservice.h"
#include "wireformat.h"

namespace {

// Records what each method received; writes back the by-reference
// arguments as the real module does.
class StatusServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = std::make_unique<TTestModule>(TStatusService::ModuleName);
        module->Add("GetNotaFiscal", [](const QJsonArray &) { return TRemoteReturn{"pacote", {{8, "NOVA"}}}; });
        module->Add("GetSituacao", [](const QJsonArray &) { return TRemoteReturn{QJsonArray{"S"}, {}}; });
        module->Add("GetAtual_Situ", [](const QJsonArray &) { return TRemoteReturn{QJsonArray{"S"}, {{4, "A"}}}; });
        module->Add("AtualizaLoteNFe", [](const QJsonArray &) { return TRemoteReturn{QJsonArray{"S"}, {}}; });
        server.RegisterModule(module.get());
        AcceptTestOperator(server);
        UseTestOperator();
        ASSERT_TRUE(server.Listen());
        connection.Host = "127.0.0.1";
        connection.Port = server.Port();
        connection.ServerName = TStatusService::ModuleName;
    }

    QJsonArray LastArgs(const char *method) const
    {
        EXPECT_FALSE(module->calls.isEmpty());
        if (module->calls.isEmpty())
            return {};
        EXPECT_EQ(module->calls.last().method, method);
        return module->calls.last().args;
    }

    std::unique_ptr<TTestModule> module;
    TRpcServer server;
    TNetConnection connection;
};

TEST_F(StatusServiceTest, SendsArgumentsInTheModulesOrder)
{
    TStatusService service(connection);

    QString chave = "T";
    service.GetNotaFiscal(QDate(2024, 1, 1), QDate(2024, 1, 31), "01", "IE", "IM", "1", "000000123", "S", chave);
    EXPECT_EQ(LastArgs("GetNotaFiscal"),
              QJsonArray({"2024-01-01", "2024-01-31", "01", "IE", "IM", "1", "000000123", "S", "T"}));
    EXPECT_EQ(chave, "NOVA");

    QString semChave;
    service.GetNotaFiscal(QDate(), QDate(2024, 12, 5), "01", "", "", "", "", "N", semChave);
    EXPECT_EQ(LastArgs("GetNotaFiscal"),
              QJsonArray({QJsonValue(), "2024-12-05", "01", "", "", "", "", "N", ""}));

    service.GetSituacao("2", "CERT", "3524", "SP", "01", "35", "1", "IE");
    EXPECT_EQ(LastArgs("GetSituacao"), QJsonArray({"2", "CERT", "3524", "SP", "01", "35", "1", "IE"}));

    QString statusSefaz = "P";
    service.GetAtual_Situ("OPER", "0001", "77", "P", statusSefaz, "2", "CERT", "3524", "SP", "35", "1", "01", "IE");
    EXPECT_EQ(LastArgs("GetAtual_Situ"),
              QJsonArray({"OPER", "0001", "77", "P", "P", "2", "CERT", "3524", "SP", "35", "1", "01", "IE"}));
    EXPECT_EQ(statusSefaz, "A");

    service.AtualizaLoteNFe("OPER", "0001", "77", "2", "CERT", "SP", "35", "01", "IE");
    EXPECT_EQ(LastArgs("AtualizaLoteNFe"), QJsonArray({"OPER", "0001", "77", "2", "CERT", "SP", "35", "01", "IE"}));
}

// Only the two writes carry an identity, a new one each time.
TEST_F(StatusServiceTest, TheWritesGoWithAnIdentityOfTheirOwn)
{
    TStatusService service(connection);
    QString chave;
    QString statusSefaz;
    service.GetNotaFiscal(QDate(2024, 1, 1), QDate(2024, 1, 31), "01", "IE", "IM", "1", "1", "S", chave);
    service.GetSituacao("2", "CERT", "3524", "SP", "01", "35", "1", "IE");
    service.GetAtual_Situ("OPER", "0001", "77", "P", statusSefaz, "2", "CERT", "3524", "SP", "35", "1", "01", "IE");
    service.AtualizaLoteNFe("OPER", "0001", "77", "2", "CERT", "SP", "35", "01", "IE");
    service.AtualizaLoteNFe("OPER", "0001", "77", "2", "CERT", "SP", "35", "01", "IE");
    ASSERT_EQ(module->contexts.size(), 5);
    EXPECT_TRUE(module->contexts.at(0).writeId.isEmpty());
    EXPECT_TRUE(module->contexts.at(1).writeId.isEmpty());
    QStringList identities;
    for (int i = 2; i < 5; ++i)
        identities << module->contexts.at(i).writeId;
    for (const QString &identity : identities)
        EXPECT_EQ(identity.size(), 36) << identity.toStdString();
    identities.removeDuplicates();
    EXPECT_EQ(identities.size(), 3);
}

struct WriteIdCase {
    const char *name;
    QByteArray member; // the member's JSON text; empty: absent
    bool accepted;
    QString writeId;
};

void PrintTo(const WriteIdCase &c, std::ostream *os) { *os << c.name; }

class WriteIdParseTest : public ::testing::TestWithParam<WriteIdCase> {};

// What a server takes from the request; a write identity it could not keep
// as sent is refused, never mended.
TEST_P(WriteIdParseTest, TakesAPrintableBoundedIdentityOrRefusesTheRequest)
{
    const WriteIdCase &c = GetParam();
    QByteArray json = R"({"jsonrpc":"2.0","id":7,"method":"GetAtual_Situ","params":[])";
    if (!c.member.isEmpty())
        json += ",\"kvWriteId\":" + c.member;
    json += "}";
    const TWireRequest request = ParseRequest(json);
    EXPECT_EQ(request.Ok(), c.accepted) << request.errorMessage.toStdString();
    if (c.accepted) {
        EXPECT_EQ(request.writeId, c.writeId);
    } else {
        EXPECT_EQ(request.errorCode, Wire::InvalidRequest);
        EXPECT_EQ(request.id, QJsonValue(7));
        EXPECT_TRUE(request.errorMessage.contains("kvWriteId")) << request.errorMessage.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteIdParseTest,
    ::testing::Values(
        WriteIdCase{"absent", "", true, ""},
        WriteIdCase{"uuid", "\"3f2a4c1e-9b7d-4e55-8a10-c2d4e6f80911\"", true, "3f2a4c1e-9b7d-4e55-8a10-c2d4e6f80911"},
        WriteIdCase{"longest", "\"" + QByteArray(64, 'x') + "\"", true, QString(64, 'x')},
        WriteIdCase{"too_long", "\"" + QByteArray(65, 'x') + "\"", false, ""},
        WriteIdCase{"empty", "\"\"", false, ""},
        WriteIdCase{"blank_inside", "\"a b\"", false, ""},
        WriteIdCase{"control", "\"a\\u0001\"", false, ""},
        WriteIdCase{"not_ascii", "\"escrita-é\"", false, ""},
        WriteIdCase{"number", "42", false, ""},
        WriteIdCase{"null", "null", false, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The identity travels as a member of the request object, beside "method".
TEST(WriteIdWireTest, TravelsAsAMemberOfTheRequest)
{
    EXPECT_EQ(MakeRequest(3, "AtualizaLoteNFe", QJsonArray{}, "abc").value("kvWriteId"), QJsonValue("abc"));
    EXPECT_FALSE(MakeRequest(3, "GetSituacao", QJsonArray{}).contains("kvWriteId"));
}

} // namespace
