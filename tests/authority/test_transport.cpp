// What goes on the wire: the request's envelope as the stand-in received
// it, TLS with the configured authorities only, and the connect timeout.

#include <QFile>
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
    EXPECT_TRUE(head.startsWith("POST /ws/NFeConsultaProtocolo4.asmx HTTP/1.1\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nContent-Type: application/soap+xml; charset=utf-8; "
                              "action=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4/nfeConsultaNF\""))
        << head.toStdString();
    EXPECT_EQ(received.mid(split + 4).toStdString(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<soap12:Envelope xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\"><soap12:Body>"
              "<nfeDadosMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4\">"
              "<consSitNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
              "<xServ>CONSULTAR</xServ><chNFe>35260345987321000160550010000010021151789299</chNFe></consSitNFe>"
              "</nfeDadosMsg></soap12:Body></soap12:Envelope>\n");
}

// Trust comes from the configured bundle alone, and the authority accepts
// only certificates of its CA: either side failing is a TLS refusal.
TEST(TransportTest, RefusesTlsOutsideTheConfiguredAuthorities)
{
    TStandIn standIn;
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    struct TCase {
        const char *name;
        QString caBundle;
        QString certificado;
    };
    const TCase cases[] = {
        {"servidor fora da cadeia configurada", TestPki().otherCaFile, TestSerial::Valid},
        {"cliente de outra CA", TestPki().caFile, TestSerial::Untrusted},
    };
    for (const TCase &row : cases) {
        QTemporaryDir dir;
        TSefazWsConfig config = StandInConfig(standIn.Url(), dir);
        config.caBundle = row.caBundle;
        const TSefazAnswer answer = TSefazWebService(config).QueryStatus(Request(row.certificado));
        EXPECT_FALSE(answer.held) << row.name;
        EXPECT_EQ(answer.refusal, TSefazRefusal::Failed) << row.name;
        EXPECT_TRUE(answer.message.startsWith(QStringLiteral("Conexão TLS com o autorizador SP (estado SP, homologação)"))
                    || answer.message.startsWith(QStringLiteral("Falha de conexão com o autorizador SP")))
            << row.name << ": " << answer.message.toStdString();
    }
    EXPECT_EQ(standIn.Request(1), QByteArray()) << "no request may pass a failed handshake";
}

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
