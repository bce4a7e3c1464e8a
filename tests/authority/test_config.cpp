// The endpoint table (who answers for a state, an environment and an
// emission type) and the configuration's check at start.

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "authority_support.h"
#include "endpointtable.h"

namespace {

QString WriteTable(const QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("autorizadores.txt"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(content);
    return path;
}

// The shipped table's states and contingencies, with an address for every
// authority in homologation and MG's alone in production.
TEndpointTable TestTable(const QTemporaryDir &dir)
{
    QByteArray content = ShippedStates();
    for (const char *authority : {"SP", "MG", "PR", "SVRS", "SVAN", "SVC-AN", "SVC-RS"})
        content += QByteArray("url ") + authority + " 2 https://" + QByteArray(authority).toLower() + ".teste/ws\n";
    content += "url MG 1 https://mg-producao.teste/ws\n";
    TEndpointTable table;
    const QString failure = table.Load(WriteTable(dir, content));
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    return table;
}

struct TLookupCase {
    const char *name;
    const char *cUF;
    const char *ambiente;
    const char *tipoEmissao;
    const char *autorizador; // "" when refused
    const char *message;     // the refusal
};

class EndpointLookupTest : public ::testing::TestWithParam<TLookupCase> {};

} // namespace

TEST_P(EndpointLookupTest, PicksTheAuthority)
{
    QTemporaryDir dir;
    const TEndpointTable table = TestTable(dir);
    const TLookupCase &row = GetParam();
    const QString chave = QString::fromLatin1(row.cUF) + QStringLiteral("260345987321000160550010000010021151789299");
    TEndpoint endpoint;
    QString failure;
    const bool found = table.Find(chave, QString::fromLatin1(row.ambiente), QString::fromLatin1(row.tipoEmissao),
                                  endpoint, failure);
    EXPECT_EQ(endpoint.autorizador, QString::fromLatin1(row.autorizador));
    EXPECT_EQ(found, *row.autorizador != '\0');
    EXPECT_EQ(failure, QString::fromUtf8(row.message));
}

INSTANTIATE_TEST_SUITE_P(
    States, EndpointLookupTest,
    ::testing::Values(
        TLookupCase{"SaoPauloOwnService", "35", "2", "1", "SP", ""},
        TLookupCase{"RioDeJaneiroOnSvrs", "33", "2", "1", "SVRS", ""},
        TLookupCase{"MaranhaoOnSvan", "21", "2", "1", "SVAN", ""},
        TLookupCase{"OfflineContingencyStaysHome", "35", "2", "9", "SP", ""},
        TLookupCase{"SaoPauloSvcAn", "35", "2", "6", "SVC-AN", ""},
        TLookupCase{"ParanaSvcRs", "41", "2", "7", "SVC-RS", ""},
        TLookupCase{"MinasProduction", "31", "1", "1", "MG", ""},
        TLookupCase{"ParanaNotOnSvcAn", "41", "2", "6", "",
                    "Nenhum autorizador de contingência atende o estado PR no tipo de emissão 6"},
        TLookupCase{"SaoPauloNotOnSvcRs", "35", "2", "7", "",
                    "Nenhum autorizador de contingência atende o estado SP no tipo de emissão 7"},
        TLookupCase{"UnknownState", "99", "2", "1", "",
                    "Estado de código IBGE 99 (chave de acesso) sem autorizador na tabela"},
        TLookupCase{"NoProductionAddress", "35", "1", "1", "",
                    "Autorizador SP (estado SP) sem endereço do serviço de consulta no ambiente de produção"}),
    [](const ::testing::TestParamInfo<TLookupCase> &info) { return std::string(info.param.name); });

TEST(EndpointTableTest, MalformedLineNamesFileAndLine)
{
    const struct {
        QByteArray line;
        const char *reason;
    } cases[] = {
        {"url SP 2 http://inseguro.teste/ws", "endereço \"http://inseguro.teste/ws\" não é uma URL https"},
        {"url SP 3 https://sp.teste/ws", "ambiente \"3\" inválido (1 produção, 2 homologação)"},
        {"url SP 2", "esperado \"url <autorizador> <ambiente> <endereço>\""},
        {"uf SP 3500 SP", "esperado \"uf <sigla> <código IBGE> <autorizador>\""},
        {"svc 6 SVC-AN SP Rio", "sigla de estado \"Rio\" inválida"},
        {"endpoint SP https://sp.teste", "tipo de linha \"endpoint\" desconhecido (url, uf ou svc)"},
    };
    for (const auto &row : cases) {
        QTemporaryDir dir;
        const QString path = WriteTable(dir, "# tabela\nuf SP 35 SP\n\n" + row.line + "\n");
        TEndpointTable table;
        EXPECT_EQ(table.Load(path), QStringLiteral("Tabela de autorizadores %1, linha 4: %2").arg(path, QString::fromUtf8(row.reason)));
    }
}

// The table shipped with the server loads; an authority whose address is
// still to be confirmed refuses with the state and the environment.
TEST(EndpointTableTest, ShippedTable)
{
    TEndpointTable table;
    ASSERT_EQ(table.Load(ShippedTablePath()), QString());
    TEndpoint endpoint;
    QString failure;
    ASSERT_TRUE(table.Find(QStringLiteral("31260345987321000160550010000010021151789299"), QStringLiteral("1"),
                           QStringLiteral("1"), endpoint, failure));
    EXPECT_EQ(endpoint.url, QStringLiteral("https://nfe.fazenda.mg.gov.br/nfe2/services/NFeConsultaProtocolo4"));
    EXPECT_FALSE(table.Find(QStringLiteral("33260345987321000160550010000010021151789299"), QStringLiteral("2"),
                            QStringLiteral("1"), endpoint, failure));
    EXPECT_EQ(failure, QStringLiteral("Autorizador SVRS (estado RJ) sem endereço do serviço de consulta no ambiente de "
                                      "homologação"));
}

TEST(ConfigTest, ValidateNamesWhatIsWrong)
{
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    QTemporaryDir dir;
    const TSefazWsConfig good = StandInConfig(QStringLiteral("https://127.0.0.1:9/ws"), dir);
    ASSERT_EQ(good.Validate(), QString());
    QTemporaryDir other;
    const QString badTable = WriteTable(other, "uf SP 35 SP\nurl SP 2 ftp://x\n");
    const struct {
        const char *name;
        std::function<void(TSefazWsConfig &)> breakIt;
        QString message;
    } cases[] = {
        {"pasta", [](TSefazWsConfig &c) { c.certificateDir = "/nao/existe"; },
         QStringLiteral("Pasta de certificados digitais \"/nao/existe\" não encontrada")},
        {"senhas", [](TSefazWsConfig &c) { c.passwordFile = "/nao/existe/senhas"; },
         QStringLiteral("Arquivo de senhas dos certificados /nao/existe/senhas não encontrado")},
        {"CA", [](TSefazWsConfig &c) { c.caBundle = "/nao/existe/ca.pem"; },
         QStringLiteral("Cadeia de autoridades certificadoras /nao/existe/ca.pem não pôde ser lida")},
        {"CA vazia", [&](TSefazWsConfig &c) { c.caBundle = badTable; },
         QStringLiteral("Cadeia de autoridades certificadoras %1 não contém certificados PEM").arg(badTable)},
        {"tabela", [&](TSefazWsConfig &c) { c.endpointTable = badTable; },
         QStringLiteral("Tabela de autorizadores %1, linha 2: endereço \"ftp://x\" não é uma URL https").arg(badTable)},
        {"tempos", [](TSefazWsConfig &c) { c.connectTimeoutMs = 40000; },
         QStringLiteral("Tempo de conexão (40000 ms) maior que o tempo total (4000 ms)")},
        {"limite", [](TSefazWsConfig &c) { c.maxReplyBytes = 100; },
         QStringLiteral("Limite de resposta de 100 bytes: o mínimo é 4096")},
    };
    for (const auto &row : cases) {
        TSefazWsConfig config = good;
        row.breakIt(config);
        EXPECT_TRUE(config.Validate().startsWith(row.message)) << row.name << ": " << config.Validate().toStdString();
    }
}
