// Each fixture reply of the stand-in, through the real client: the packets
// of a held NF-e field by field, or the refusal's kind and message.

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "authority_support.h"
#include "protocolmoment.h"
#include "sefazwebservice.h"

namespace {

// Both correction letters of DuasCartasECancelada carry this text in their DSCONDUSO field and the
// rows are compared whole, so one changed character here fails that case. It is built at start-up
// and has to stay above ReplyCases, which copies it.
const QString CondUso = QStringLiteral(
    "A Carta de Correção é disciplinada pelo § 1º-A do art. 7º do Convênio S/N, de 15 de dezembro de 1970 e pode "
    "ser utilizada para regularização de erro ocorrido na emissão de documento fiscal, desde que o erro não esteja "
    "relacionado com: I - as variáveis que determinam o valor do imposto tais como: base de cálculo, alíquota, "
    "diferença de preço, quantidade, valor da operação ou da prestação; II - a correção de dados cadastrais que "
    "implique mudança do remetente ou do destinatário; III - a data de emissão ou de saída.");

// A row is read in one of two ways. When held is true, cStat and the three lists are compared
// exactly with the answer; when it is false, refusal and message are checked and the lists are
// left at their empty defaults.
struct TReplyCase {
    const char *name;
    const char *chave;
    bool held;
    const char *cStat;            // held: the current status; refused: the authority's code or ""
    TSefazRefusal refusal;        // when not held
    // Matched with contains, so a row may give just the stable part: XmlInvalido stops at "XML
    // malformado" and leaves out the parser's own detail.
    const char *message;          // refused: a part of the message ("" when held)
    bool consumoIndevido;
    // Each inner list is one packet row, its values in the order of the matching SefazPacket field
    // list. The moments are written as the operator reads them, dd/MM/yyyy HH:mm:ss.
    QList<QStringList> autorizacao = {};
    QList<QStringList> cartas = {};
    QList<QStringList> cancelamento = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TReplyCase; without it a failing parameter would be printed as raw bytes.
void PrintTo(const TReplyCase &row, std::ostream *out)
{
    *out << row.name;
}

// These three keys are named because each appears more than once in its case: as the key asked
// about and again as NRACESSONFE, the last value of every expected row.
const char *const K2 = "35260345987321000160550010000010021151789299";
const char *const K7 = "35260345987321000160550010000010071951603323";
const char *const K3 = "35260345987321000160550010000010031395144456";

// A held row needs an explicit list for each packet, empty ones included: Denegada302 is held
// although the use was denied, because the authority has a protocol for it, while 217 and 656 are
// refusals that carry the authority's code.
const TReplyCase ReplyCases[] = {
    {"Autorizada", K2, true, "100", TSefazRefusal::Authority, "", false,
     {{"2", "135260001000111", "16/03/2026 10:24:04", "100", "Autorizado o uso da NF-e", K2}}, {}, {}},
    {"AutorizadaLenta", "35260345987321000402550010000003011905551388", true, "100", TSefazRefusal::Authority, "",
     false,
     {{"2", "135260001000111", "16/03/2026 10:24:04", "100", "Autorizado o uso da NF-e",
       "35260345987321000402550010000003011905551388"}},
     {},
     {}},
    {"Comprimida", "35260345987321000160550010000010171000000171", true, "100", TSefazRefusal::Authority, "", false,
     {{"2", "135260001000111", "16/03/2026 10:24:04", "100", "Autorizado o uso da NF-e",
       "35260345987321000160550010000010171000000171"}},
     {},
     {}},
    {"BombaGzip", "35260345987321000160550010000010181000000182", false, "", TSefazRefusal::Failed,
     "Resposta do autorizador SP (estado SP, homologação) excede o limite de 1048576 bytes depois de descomprimida "
     "(gzip)",
     false},
    {"CodificacaoNaoPedida", "35260345987321000160550010000010191000000193", false, "", TSefazRefusal::Failed,
     "Resposta do autorizador SP (estado SP, homologação) na codificação \"br\", que não foi pedida (aceita-se só "
     "gzip)",
     false},
    {"DuasCartasECancelada", K7, true, "101", TSefazRefusal::Authority, "", false,
     {{"2", "135260001000259", "13/03/2026 10:59:24", "100", "Autorizado o uso da NF-e", K7}},
     {{"2", "1", "14/03/2026 08:31:44", "135260001000296",
       "Onde se lê 'Transportadora Rápido Sul Ltda', leia-se 'Transportadora Rápido Sul Logística Ltda'.", CondUso,
       "135", "Evento registrado e vinculado a NF-e", K7},
      {"2", "2", "16/03/2026 11:05:19", "135260001000333",
       "Inclusão nas informações complementares do número do pedido de compra do cliente: 4500123987.", CondUso, "135",
       "Evento registrado e vinculado a NF-e", K7}},
     {{"2", "17/03/2026 09:15:01", "135260001000407",
       "Erro na emissão: quantidade faturada em duplicidade; nova nota fiscal emitida.", "135",
       "Evento registrado e vinculado a NF-e", K7}}},
    {"Denegada302", K3, true, "302", TSefazRefusal::Authority, "", false,
     {{"2", "135260001000148", "16/03/2026 09:55:06", "302", "Uso Denegado: Irregularidade fiscal do destinatário",
       K3}},
     {},
     {}},
    {"NaoConsta217", "35260345987321000160550010000010061322216670", false, "217", TSefazRefusal::Authority,
     "217 - Rejeição: NF-e não consta na base de dados da SEFAZ", false},
    {"ConsumoIndevido656", "35260345987321000160550010000010111111270232", false, "656", TSefazRefusal::Authority,
     "656 - Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova solicitação)", true},
    {"SoapFault", "35260345987321000160550010000010121846053920", false, "", TSefazRefusal::Failed,
     "Falha SOAP do autorizador SP (estado SP, homologação) (HTTP 500): Servidor indisponível para processar a "
     "requisição (soap:Receiver)",
     false},
    {"Http500", "35260345987321000160550010000010131663848956", false, "", TSefazRefusal::Failed,
     "Autorizador SP (estado SP, homologação) respondeu HTTP 500 Internal Server Error", false},
    {"XmlInvalido", "35260345987321000160550010000010141583970639", false, "", TSefazRefusal::Failed,
     "Resposta ilegível do autorizador SP (estado SP, homologação): XML malformado", false},
    {"DtdComEntidadeExterna", "35260345987321000160550020000005011169382060", false, "", TSefazRefusal::Failed,
     "declaração DTD não aceita", false},
    {"ForaDoNamespace", "35260345987321000160550000000000011446098450", false, "", TSefazRefusal::Failed,
     "elemento nfeResultMsg/retConsSitNFe no namespace \"http://www.portalfiscal.inf.br/nfe/wsdl/"
     "NFeConsultaProtocolo4\", esperado \"http://www.portalfiscal.inf.br/nfe\"",
     false},
    {"SemNumeroDeProtocolo", "35260345987321000160550010000010041583332083", false, "", TSefazRefusal::Failed,
     "elemento protNFe/infProt/nProt ausente", false},
    {"AlemDoLimiteComTamanho", "35260345987321000160550010000010151863270650", false, "", TSefazRefusal::Failed,
     "Resposta do autorizador SP (estado SP, homologação) excede o limite de 1048576 bytes", false},
    {"AlemDoLimiteSemTamanho", "35260245987321000160550010000009901814946129", false, "", TSefazRefusal::Failed,
     "Resposta do autorizador SP (estado SP, homologação) excede o limite de 1048576 bytes", false},
    {"NuncaTermina", "35260345987321000160550020000010041679620655", false, "", TSefazRefusal::Failed,
     "Tempo esgotado aguardando a resposta do autorizador SP (estado SP, homologação): sem resposta completa em 4 s"
     " (tempo total)",
     false},
};

class ReplyTest : public ::testing::TestWithParam<TReplyCase> {
protected:
    static void SetUpTestSuite() { standIn = std::make_unique<TStandIn>(); }
    static void TearDownTestSuite() { standIn.reset(); }

    static std::unique_ptr<TStandIn> standIn;
};

// A static data member that is not inline needs this one definition outside the class.
std::unique_ptr<TStandIn> ReplyTest::standIn;

TSefazRequest Request(const QString &chave)
{
    // Filled by position: environment, certificate serial, key, state, the state's IBGE code and
    // emission type. The operator is left unset, as the client is asked here directly, with no
    // consumption guard counting queries per operator.
    return TSefazRequest{QStringLiteral("2"), TestSerial::Valid, chave, QStringLiteral("SP"), QStringLiteral("35"),
                         QStringLiteral("1")};
}

} // namespace

TEST_P(ReplyTest, AnswersAsTheFixtureSays)
{
    ASSERT_TRUE(standIn->error.isEmpty()) << standIn->error.toStdString();
    const TReplyCase &row = GetParam();
    // Declared before the service, so the directory given to its configuration is removed after
    // the service is gone.
    QTemporaryDir dir;
    const TSefazWebService service(StandInConfig(standIn->Url(), dir));
    ASSERT_TRUE(service.StartError().isEmpty()) << service.StartError().toStdString();

    const TSefazAnswer answer = service.QueryStatus(Request(QString::fromLatin1(row.chave)));

    // The message is printed with a mismatch because an unexpected refusal explains itself there.
    EXPECT_EQ(answer.held, row.held) << answer.message.toStdString();
    // Checked for refusals too: a code such as 217 comes from the authority's reply, while a
    // Failed row expects an empty one, as with the HTTP 500 that never yielded a status.
    EXPECT_EQ(answer.cStat, QString::fromUtf8(row.cStat));
    EXPECT_EQ(answer.consumoIndevido, row.consumoIndevido);
    // Placed before the branch on held, so that the messages of held answers are searched for
    // secrets as well as those of refusals.
    for (const QString &secret : TestSecrets::All())
        EXPECT_FALSE(answer.message.contains(secret));
    if (!row.held) {
        EXPECT_EQ(answer.refusal, row.refusal);
        EXPECT_TRUE(answer.message.contains(QString::fromUtf8(row.message))) << answer.message.toStdString();
        // A refusal has no packets to compare, so the checks below are for held answers alone.
        return;
    }
    // The field lists must be there even when a packet has no rows: Autorizada has no letters, yet
    // its cartasCorrecao must still describe its columns. Names, kinds and sizes are compared in
    // PacketFieldsTest.
    EXPECT_EQ(answer.autorizacao.fields.size(), SefazPacket::AuthorizationFields().size());
    EXPECT_EQ(answer.cartasCorrecao.fields.size(), SefazPacket::CorrectionFields().size());
    EXPECT_EQ(answer.cancelamento.fields.size(), SefazPacket::CancellationFields().size());
    // Whole lists are compared, so the number and order of the rows count too: K7 must give letter
    // 1 before letter 2.
    EXPECT_EQ(answer.autorizacao.rows, row.autorizacao);
    EXPECT_EQ(answer.cartasCorrecao.rows, row.cartas);
    EXPECT_EQ(answer.cancelamento.rows, row.cancelamento);
}

// The generator turns each row's name into the test's suffix, so names must be unique and made of
// letters and digits, for example Fixtures/ReplyTest.AnswersAsTheFixtureSays/Autorizada.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReplyTest, ::testing::ValuesIn(ReplyCases),
                         [](const ::testing::TestParamInfo<TReplyCase> &info) { return std::string(info.param.name); });

// The packets carry exactly the fields, kinds and sizes the screen's client
// data sets define, whoever answers.
TEST(PacketFieldsTest, MatchTheScreensDataSets)
{
    // Writes a field list as one line of name:kind:size items, such as CDSTATUS:string:3.
    // Comparing the lines checks the order and number of fields along with their contents, and a
    // failure shows both lists in full.
    auto describe = [](const QList<TPacketField> &fields) {
        QStringList out;
        for (const TPacketField &field : fields)
            out.append(QStringLiteral("%1:%2:%3").arg(field.name, FieldKindName(field.kind)).arg(field.size));
        return out.join(QLatin1Char(' ')).toStdString();
    };
    EXPECT_EQ(describe(SefazPacket::AuthorizationFields()),
              "CDAMBIENTE:string:1 CDPROTOCOLO:string:15 DTHRPROTOCOLO:string:19 CDSTATUS:string:3 "
              "DSSTATUS:memo:255 NRACESSONFE:string:44");
    // DSSTATUS is a string in this packet but a memo in the other two, and the moment comes before
    // the protocol here but after it in the authorization. The three lists are not
    // interchangeable.
    EXPECT_EQ(describe(SefazPacket::CorrectionFields()),
              "CDAMBIENTE:string:1 NRSEQUENCIA:string:2 DTHRPROTOCOLO:string:19 CDPROTOCOLO:string:15 "
              "DSCORRECAO:memo:1000 DSCONDUSO:memo:1000 CDSTATUS:string:3 DSSTATUS:string:255 NRACESSONFE:string:44");
    EXPECT_EQ(describe(SefazPacket::CancellationFields()),
              "CDAMBIENTE:string:1 DTHRPROTOCOLO:string:19 CDPROTOCOLO:string:15 DSMOTCANCELA:memo:255 "
              "CDSTATUS:string:3 DSSTATUS:memo:255 NRACESSONFE:string:44");
}

namespace {

// One text handed to ProtocolMoment::ForOperator and the text it must give back; an empty result
// stands for input that is refused as a moment.
struct TMomentCase {
    const char *name;
    const char *authority; // as the authority or the simulator's table writes it
    const char *shown;     // "" when it is no moment
};

class ProtocolMomentTest : public ::testing::TestWithParam<TMomentCase> {};

} // namespace

// The operator reads the authority's own clock, whatever its offset.
TEST_P(ProtocolMomentTest, AsTheOperatorReadsIt)
{
    // The offset is accepted but not applied, and anything that does not match as a whole gives an
    // empty string rather than a partial date.
    EXPECT_EQ(ProtocolMoment::ForOperator(QString::fromLatin1(GetParam().authority)), QString::fromLatin1(GetParam().shown));
}

// AmazonasKeepsItsClock shows the rule: 10:15:22-04:00 stays 10:15:22, where a conversion to
// Brasília time would give 11:15:22. The refusals cover a 29 February in 2026, which is no leap
// year, an hour of 24, missing seconds, and one stray character after a good moment.
INSTANTIATE_TEST_SUITE_P(
    Momentos, ProtocolMomentTest,
    ::testing::Values(TMomentCase{"Brasilia", "2026-03-16T10:15:22-03:00", "16/03/2026 10:15:22"},
                      TMomentCase{"AmazonasKeepsItsClock", "2026-03-16T10:15:22-04:00", "16/03/2026 10:15:22"},
                      TMomentCase{"Utc", "2026-12-31T23:59:59Z", "31/12/2026 23:59:59"},
                      TMomentCase{"WithoutZone", "2026-03-16T10:15:22", "16/03/2026 10:15:22"},
                      TMomentCase{"FractionsDropped", "2026-03-16T10:15:22.250-03:00", "16/03/2026 10:15:22"},
                      TMomentCase{"LeapDay", "2028-02-29T08:00:00-03:00", "29/02/2028 08:00:00"},
                      TMomentCase{"NoSuchDay", "2026-02-29T08:00:00-03:00", ""},
                      TMomentCase{"NoSuchHour", "2026-03-16T24:00:00-03:00", ""},
                      TMomentCase{"AlreadyShown", "16/03/2026 10:15:22", ""},
                      TMomentCase{"WithoutSeconds", "2026-03-16T10:15-03:00", ""},
                      TMomentCase{"TrailingText", "2026-03-16T10:15:22-03:00x", ""},
                      TMomentCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<TMomentCase> &info) { return std::string(info.param.name); });
