// What goes on the wire: the request's envelope as the stand-in received
// it, TLS with the configured authorities only, and the connect timeout.

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "authority_support.h"
#include "sefazwebservice.h"

namespace {

const QString Key = QStringLiteral("35260345987321000160550010000010021151789299");

TSefazRequest Request(const QString &certificado = TestSerial::Valid)
{
    return TSefazRequest{QStringLiteral("2"), certificado, Key, QStringLiteral("SP"), QStringLiteral("35"),
                         QStringLiteral("1")};
}

} // namespace

TEST(TransportTest, SendsTheSoap12EnvelopeOfConsSitNFe)
{
    TStandIn standIn;
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    QTemporaryDir dir;
    const TSefazWebService service(StandInConfig(standIn.Url(), dir));
    ASSERT_TRUE(service.QueryStatus(Request()).held);

    const QByteArray received = standIn.Request(1);
    const qsizetype split = received.indexOf("\r\n\r\n");
    ASSERT_GT(split, 0) << received.toStdString();
    const QByteArray head = received.left(split);
    // Every header: the program's own name, only the compression it
    // inflates itself, a language that does not follow the machine's locale.
    const QString version = QRegularExpression(QStringLiteral("User-Agent: kvappserver/(\\d+\\.\\d+(\\.\\d+)?)\r\n"))
                                .match(QString::fromLatin1(head))
                                .captured(1);
    EXPECT_FALSE(version.isEmpty()) << head.toStdString();
    EXPECT_EQ(head.toStdString(),
              QStringLiteral("POST /ws/NFeConsultaProtocolo4.asmx HTTP/1.1\r\n"
                             "Host: 127.0.0.1:%1\r\n"
                             "Content-Type: application/soap+xml; charset=utf-8; "
                             "action=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4/nfeConsultaNF\"\r\n"
                             "User-Agent: kvappserver/%2\r\n"
                             "Accept-Encoding: gzip\r\n"
                             "Accept-Language: pt-BR\r\n"
                             "Content-Length: 434\r\n"
                             "Connection: Keep-Alive")
                  .arg(standIn.port)
                  .arg(version)
                  .toStdString());
    EXPECT_EQ(received.mid(split + 4).toStdString(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<soap12:Envelope xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\"><soap12:Body>"
              "<nfeDadosMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4\">"
              "<consSitNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
              "<xServ>CONSULTAR</xServ><chNFe>35260345987321000160550010000010021151789299</chNFe></consSitNFe>"
              "</nfeDadosMsg></soap12:Body></soap12:Envelope>\n");
}

namespace {

struct TTlsCase {
    const char *name;
    const char *refusal; // the stand-in's --recusar-cliente; "": it answers as usual
    bool otherBundle;    // the client trusts another CA than the stand-in's
    QString certificado;
    QString message;
};

void PrintTo(const TTlsCase &row, std::ostream *out)
{
    *out << row.name;
}

const QString Refused = QStringLiteral("O autorizador SP (estado SP, homologação) recusou a conexão com o certificado "
                                       "digital de série ");

const TTlsCase TlsCases[] = {
    {"ServerOutsideTheBundle", "", true, TestSerial::Valid,
     "O certificado do servidor do autorizador SP (estado SP, homologação) não é de uma autoridade certificadora da "
     "cadeia configurada (--ws-ca): a conexão não foi feita (certificado digital de série 1A2B3C)"},
    {"ClientOfAnotherCa", "verificar", false, TestSerial::Untrusted,
     Refused + "C0FFE: não reconhece a autoridade certificadora que o emitiu (o serviço exige um certificado "
               "ICP-Brasil)"},
    {"UnknownCaAlert", "ca-desconhecida", false, TestSerial::Valid,
     Refused + "1A2B3C: não reconhece a autoridade certificadora que o emitiu (o serviço exige um certificado "
               "ICP-Brasil)"},
    {"RevokedAlert", "revogado", false, TestSerial::Valid,
     Refused + "1A2B3C: o certificado foi revogado pela autoridade certificadora"},
    {"ExpiredAlert", "vencido", false, TestSerial::Valid,
     Refused + "1A2B3C: o autorizador o considera vencido (confira também a data e a hora deste servidor)"},
    {"BadCertificateAlert", "invalido", false, TestSerial::Valid,
     Refused + "1A2B3C: o autorizador o considera inválido"},
    {"AnyOtherAlert", "outro", false, TestSerial::Valid, Refused + "1A2B3C (alerta TLS \"handshake failure\")"},
};

class TlsRefusalTest : public ::testing::TestWithParam<TTlsCase> {};

} // namespace

// Trust comes from the configured bundle alone, and the authority accepts
// only certificates of its CA: either side refusing is told in Portuguese,
// naming the authority, its state and environment and our certificate.
TEST_P(TlsRefusalTest, SaysInPortugueseWhoRefusedWhat)
{
    const TTlsCase &row = GetParam();
    TStandIn standIn({}, *row.refusal ? QStringList{"--recusar-cliente", row.refusal} : QStringList{});
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    QTemporaryDir dir;
    TSefazWsConfig config = StandInConfig(standIn.Url(), dir);
    if (row.otherBundle)
        config.caBundle = TestPki().otherCaFile;
    const TSefazAnswer answer = TSefazWebService(config).QueryStatus(Request(row.certificado));
    EXPECT_FALSE(answer.held);
    EXPECT_EQ(answer.refusal, TSefazRefusal::Failed);
    EXPECT_EQ(answer.message, row.message);
    EXPECT_EQ(standIn.Request(1), QByteArray()) << "no request may pass a failed handshake";
}

INSTANTIATE_TEST_SUITE_P(Recusas, TlsRefusalTest, ::testing::ValuesIn(TlsCases),
                         [](const ::testing::TestParamInfo<TTlsCase> &info) { return std::string(info.param.name); });

// A server that takes the connection and never speaks TLS.
TEST(TransportTest, ConnectTimeoutIsItsOwnMessage)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QTemporaryDir dir;
    TSefazWsConfig config =
        StandInConfig(QStringLiteral("https://127.0.0.1:%1/ws/NFeConsultaProtocolo4.asmx").arg(silent.serverPort()), dir);
    config.connectTimeoutMs = 500;
    const TSefazAnswer answer = TSefazWebService(config).QueryStatus(Request());
    EXPECT_EQ(answer.refusal, TSefazRefusal::Failed);
    EXPECT_EQ(answer.message, QStringLiteral("Tempo esgotado ao conectar ao autorizador SP (estado SP, homologação): a "
                                             "conexão TLS não se completou em 500 ms (tempo de conexão)"));
}
