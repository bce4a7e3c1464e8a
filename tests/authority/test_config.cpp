// The endpoint table (who answers for a state, an environment and an
// emission type) and the configuration's check at start.

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <tuple>

#include "authority_support.h"
#include "endpointtable.h"

namespace {

// Returns the path of the written table, or an empty string when the file cannot be opened. The
// name is fixed, so a second call on the same directory replaces the first table, and the
// directory must outlive any use of the path.
QString WriteTable(const QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("autorizadores.txt"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // The QFile destructor closes and flushes the file on return, so a caller can load the path at
    // once.
    file.write(content);
    return path;
}

// The shipped table's states and contingencies, with an address for every
// authority in homologation and MG's alone in production.
TEndpointTable TestTable(const QTemporaryDir &dir)
{
    // The url lines are appended straight after this text, so it has to end with a line break.
    QByteArray content = ShippedStates();
    for (const char *authority : {"SP", "MG", "PR", "SVRS", "SVAN", "SVC-AN", "SVC-RS"})
        content += QByteArray("url ") + authority + " 2 https://" + QByteArray(authority).toLower() + ".teste/ws\n";
    // A single production address lets one table serve both outcomes: MG in environment 1 is
    // found, SP in environment 1 is refused.
    content += "url MG 1 https://mg-producao.teste/ws\n";
    TEndpointTable table;
    const QString failure = table.Load(WriteTable(dir, content));
    // An ASSERT cannot be used in a function that returns a value, so a failed load is recorded
    // and the table is still returned; the lookups that follow may then fail as well.
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    return table;
}

// A row expects either an authority or a refusal: one of autorizador and message is filled and the
// other is "".
struct TLookupCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char *name;
    // The two digits that open the access key, from which the lookup takes the state.
    const char *cUF;
    const char *ambiente;
    const char *tipoEmissao;
    const char *autorizador; // "" when refused
    const char *message;     // the refusal
};

class EndpointLookupTest : public ::testing::TestWithParam<TLookupCase> {};

} // namespace

// Both the authority and the message are compared in every case, so a success must come without a
// message and a refusal must leave the authority empty.
TEST_P(EndpointLookupTest, PicksTheAuthority)
{
    QTemporaryDir dir;
    const TEndpointTable table = TestTable(dir);
    const TLookupCase &row = GetParam();
    // Two digits of state and 42 fixed ones make the 44 of an access key. The tail keeps the same
    // check digit whatever the state, so a lookup that verified that digit would fail valid rows
    // here.
    const QString chave = QString::fromLatin1(row.cUF) + QStringLiteral("260345987321000160550010000010021151789299");
    TEndpoint endpoint;
    const QString failure =
        table.Find(chave, QString::fromLatin1(row.ambiente), QString::fromLatin1(row.tipoEmissao), endpoint);
    // This holds even for NoProductionAddress, where the message names SP: the endpoint may not be
    // filled in before its address is known.
    EXPECT_EQ(endpoint.autorizador, QString::fromLatin1(row.autorizador));
    // The messages carry accents in UTF-8, which fromLatin1 would garble.
    EXPECT_EQ(failure, QString::fromUtf8(row.message));
}

// Emission types 1 and 9 go to the state's own authorizer, 6 to SVC-AN and 7 to SVC-RS. A
// contingency authority answers only for the states assigned to it, so type 6 finds SVC-AN for SP
// but is refused for PR, and type 7 does the reverse.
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

// Each bad line must fail the load with the path, the line number and the exact reason. In the svc
// row the valid SP comes before "Rio", so every state in the list has to be checked, not just the
// first.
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
        // The two-argument arg() fills both places in one pass, so a "%" followed by a digit in
        // the path is not taken for a placeholder.
        EXPECT_EQ(table.Load(path), QStringLiteral("Tabela de autorizadores %1, linha 4: %2").arg(path, QString::fromUtf8(row.reason)));
    }
}

namespace {

// Who answers each state, as the national portal published it in 2025:
// IBGE code, state, own authorizer, contingency authority.
struct TStateRow {
    const char *ibge;
    const char *sigla;
    // Expected for emission type 1.
    const char *normal;
    const char *svc; // "SVC-AN" serves emission type 6, "SVC-RS" type 7
};

// GoogleTest finds this by the argument's namespace. Without it the row would be printed as raw
// bytes, which are pointers and tell the reader nothing.
void PrintTo(const TStateRow &row, std::ostream *out)
{
    *out << row.sigla;
}

// The expected answers are written out here rather than read from the shipped table, so a wrong
// line in that table shows up as a failure. A change of authority has to be made in both places.
const TStateRow States[] = {
    {"11", "RO", "SVRS", "SVC-AN"}, {"12", "AC", "SVRS", "SVC-AN"}, {"13", "AM", "AM", "SVC-RS"},
    {"14", "RR", "SVRS", "SVC-AN"}, {"15", "PA", "SVRS", "SVC-AN"}, {"16", "AP", "SVRS", "SVC-AN"},
    {"17", "TO", "SVRS", "SVC-AN"}, {"21", "MA", "SVAN", "SVC-RS"}, {"22", "PI", "SVRS", "SVC-AN"},
    {"23", "CE", "SVRS", "SVC-AN"}, {"24", "RN", "SVRS", "SVC-AN"}, {"25", "PB", "SVRS", "SVC-AN"},
    {"26", "PE", "PE", "SVC-RS"},   {"27", "AL", "SVRS", "SVC-AN"}, {"28", "SE", "SVRS", "SVC-AN"},
    {"29", "BA", "BA", "SVC-RS"},   {"31", "MG", "MG", "SVC-AN"},   {"32", "ES", "SVRS", "SVC-AN"},
    {"33", "RJ", "SVRS", "SVC-AN"}, {"35", "SP", "SP", "SVC-AN"},   {"41", "PR", "PR", "SVC-RS"},
    {"42", "SC", "SVRS", "SVC-AN"}, {"43", "RS", "RS", "SVC-AN"},   {"50", "MS", "MS", "SVC-RS"},
    {"51", "MT", "MT", "SVC-RS"},   {"52", "GO", "GO", "SVC-RS"},   {"53", "DF", "SVRS", "SVC-AN"},
};

// Each authority's NFeConsultaProtocolo4 address: production, homologation.
const QHash<QString, QStringList> &Addresses()
{
    // Index 0 is production and 1 is homologation. SVRS and SVC-RS share the same addresses, so
    // the URL alone cannot tell them apart and the test also compares the authority's name.
    static const QHash<QString, QStringList> addresses{
        {"AM", {"https://nfe.sefaz.am.gov.br/services2/services/NfeConsulta4",
                "https://homnfe.sefaz.am.gov.br/services2/services/NfeConsulta4"}},
        {"BA", {"https://nfe.sefaz.ba.gov.br/webservices/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx",
                "https://hnfe.sefaz.ba.gov.br/webservices/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx"}},
        {"GO", {"https://nfe.sefaz.go.gov.br/nfe/services/NFeConsultaProtocolo4",
                "https://homolog.sefaz.go.gov.br/nfe/services/NFeConsultaProtocolo4"}},
        {"MG", {"https://nfe.fazenda.mg.gov.br/nfe2/services/NFeConsultaProtocolo4",
                "https://hnfe.fazenda.mg.gov.br/nfe2/services/NFeConsultaProtocolo4"}},
        {"MS", {"https://nfe.sefaz.ms.gov.br/ws/NFeConsultaProtocolo4",
                "https://hom.nfe.sefaz.ms.gov.br/ws/NFeConsultaProtocolo4"}},
        {"MT", {"https://nfe.sefaz.mt.gov.br/nfews/v2/services/NfeConsulta4",
                "https://homologacao.sefaz.mt.gov.br/nfews/v2/services/NfeConsulta4"}},
        {"PE", {"https://nfe.sefaz.pe.gov.br/nfe-service/services/NFeConsultaProtocolo4",
                "https://nfehomolog.sefaz.pe.gov.br/nfe-service/services/NFeConsultaProtocolo4"}},
        {"PR", {"https://nfe.sefa.pr.gov.br/nfe/NFeConsultaProtocolo4",
                "https://homologacao.nfe.sefa.pr.gov.br/nfe/NFeConsultaProtocolo4"}},
        {"RS", {"https://nfe.sefazrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
                "https://nfe-homologacao.sefazrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx"}},
        {"SP", {"https://nfe.fazenda.sp.gov.br/ws/nfeconsultaprotocolo4.asmx",
                "https://homologacao.nfe.fazenda.sp.gov.br/ws/nfeconsultaprotocolo4.asmx"}},
        {"SVAN", {"https://www.sefazvirtual.fazenda.gov.br/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx",
                  "https://hom.sefazvirtual.fazenda.gov.br/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx"}},
        {"SVRS", {"https://nfe.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
                  "https://nfe-homologacao.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx"}},
        {"SVC-AN", {"https://www.svc.fazenda.gov.br/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx",
                    "https://hom.svc.fazenda.gov.br/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx"}},
        {"SVC-RS", {"https://nfe.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
                    "https://nfe-homologacao.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx"}},
    };
    return addresses;
}

using TShippedCase = std::tuple<TStateRow, const char *, const char *>; // state, ambiente, tipo de emissão

// The table is loaded once for the whole suite and the cases only look things up in it, so they do
// not depend on their order.
class ShippedTableTest : public ::testing::TestWithParam<TShippedCase> {
protected:
    static void SetUpTestSuite() { loaded = table.Load(ShippedTablePath()); }
    static TEndpointTable table;
    // What Load returned, empty on success. It is kept because the load runs before any test body;
    // each case checks it first.
    static QString loaded;
};

TEndpointTable ShippedTableTest::table;
QString ShippedTableTest::loaded;

} // namespace

// The table shipped with the server answers every state in both
// environments, in normal emission and in each contingency that serves it.
TEST_P(ShippedTableTest, EveryStateReachesItsAuthority)
{
    // Stops on a failed load with its message, instead of reporting a misleading lookup failure
    // for each state.
    ASSERT_EQ(loaded, QString());
    const auto &[state, ambiente, tipo] = GetParam();
    const QString chave = QString::fromLatin1(state.ibge) + QStringLiteral("260345987321000160550010000010021151789299");
    TEndpoint endpoint;
    const QString failure = table.Find(chave, QString::fromLatin1(ambiente), QString::fromLatin1(tipo), endpoint);

    const QString sigla = QString::fromLatin1(state.sigla);
    // Empty for type 1, which means the state's own authorizer is expected.
    const QString contingency = QString::fromLatin1(tipo) == QLatin1String("6")   ? QStringLiteral("SVC-AN")
                                : QString::fromLatin1(tipo) == QLatin1String("7") ? QStringLiteral("SVC-RS")
                                                                                  : QString();
    // RO with type 7 asks for SVC-RS while its row says SVC-AN, so a refusal naming RO and 7 is
    // expected. AM with type 7 matches its row and goes on to the address checks.
    if (!contingency.isEmpty() && contingency != QLatin1String(state.svc)) {
        EXPECT_EQ(failure, QStringLiteral("Nenhum autorizador de contingência atende o estado %1 no tipo de emissão %2")
                               .arg(sigla, QString::fromLatin1(tipo)));
        return;
    }
    const QString authority = contingency.isEmpty() ? QString::fromLatin1(state.normal) : contingency;
    // A refused lookup ends the case here, before the endpoint's fields are compared.
    ASSERT_EQ(failure, QString());
    EXPECT_EQ(endpoint.autorizador, authority);
    EXPECT_EQ(endpoint.sigla, sigla);
    EXPECT_EQ(endpoint.ambiente, QString::fromLatin1(ambiente));
    // value() gives an empty string for an authority missing from the list, so a gap fails a
    // comparison rather than crashing.
    EXPECT_EQ(endpoint.url, Addresses().value(authority).value(QString::fromLatin1(ambiente) == QLatin1String("1") ? 0 : 1));
    // Catches the case where the expected and the found address are both empty, which the
    // comparison above would accept.
    EXPECT_TRUE(endpoint.url.startsWith(QStringLiteral("https://"))) << endpoint.url.toStdString();
}

// Gives names such as RO_ambiente1_tpEmis6, unique for each combination and without the hyphen of
// the authorities' names, which GoogleTest does not accept.
std::string ShippedCaseName(const ::testing::TestParamInfo<TShippedCase> &info)
{
    return std::string(std::get<0>(info.param).sigla) + "_ambiente" + std::get<1>(info.param) + "_tpEmis"
           + std::get<2>(info.param);
}

// The order of the generators must follow TShippedCase. 27 states, 2 environments and 3 emission
// types make 162 cases; each state lacks one of the two contingencies, so 54 of them expect a
// refusal.
INSTANTIATE_TEST_SUITE_P(Estados, ShippedTableTest,
                         ::testing::Combine(::testing::ValuesIn(States), ::testing::Values("1", "2"),
                                            ::testing::Values("1", "6", "7")),
                         ShippedCaseName);

TEST(ConfigTest, ValidateNamesWhatIsWrong)
{
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    QTemporaryDir dir;
    const TSefazWsConfig good = StandInConfig(QStringLiteral("https://127.0.0.1:9/ws"), dir);
    // The starting configuration must pass, so that each message below can come only from the one
    // field its row changes.
    ASSERT_EQ(good.Validate(), QString());
    // WriteTable always uses the same file name, so a directory of its own keeps the broken table
    // from replacing a file of the good configuration.
    QTemporaryDir other;
    const QString badTable = WriteTable(other, "uf SP 35 SP\nurl SP 2 ftp://x\n");
    const struct {
        const char *name;
        // Changes one field of the copy it is given. The rows that use badTable capture it by
        // reference, which holds because they run within this test.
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
        // A fresh copy for each row, so one row's damage does not reach the next.
        TSefazWsConfig config = good;
        row.breakIt(config);
        // Only the start is compared, which leaves Validate free to add detail after it. Each
        // expected message must stay non-empty, since an empty one would match anything.
        EXPECT_TRUE(config.Validate().startsWith(row.message)) << row.name << ": " << config.Validate().toStdString();
    }
}
