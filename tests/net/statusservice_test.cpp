#include <QDate>
#include <QJsonArray>

#include <gtest/gtest.h>

#include "net_support.h"
#include "rpcserver.h"
#include "statusservice.h"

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

} // namespace
