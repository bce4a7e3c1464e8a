// kvsefazstandin: the authority's status service on loopback, for tests.
//   kvsefazstandin --certificado server.pem --chave server.key
//                  --ca-clientes ca.pem --respostas respostas.txt
//                  [--porta 0] [--registro pasta] [--recusar-cliente motivo]
// Prints "PORTA <n>" once it listens. With --recusar-cliente it answers no
// query: every handshake fails with that reason's alert (alertserver.h).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <cstdio>

#include "alertserver.h"
#include "replytable.h"
#include "standinserver.h"

namespace {

int Fail(const QString &text)
{
    std::fprintf(stderr, "kvsefazstandin: %s\n", qPrintable(text));
    return 2;
}

QByteArray Read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    const QCommandLineOption certificate(QStringLiteral("certificado"), QStringLiteral("certificado PEM do servidor"),
                                         QStringLiteral("arquivo"));
    const QCommandLineOption key(QStringLiteral("chave"), QStringLiteral("chave PEM do servidor"),
                                 QStringLiteral("arquivo"));
    const QCommandLineOption clientCa(QStringLiteral("ca-clientes"),
                                      QStringLiteral("CA que assina os certificados dos clientes"),
                                      QStringLiteral("arquivo"));
    const QCommandLineOption replies(QStringLiteral("respostas"), QStringLiteral("tabela de respostas"),
                                     QStringLiteral("arquivo"));
    const QCommandLineOption port(QStringLiteral("porta"), QStringLiteral("porta (0: qualquer)"),
                                  QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption record(QStringLiteral("registro"), QStringLiteral("pasta do registro"),
                                    QStringLiteral("pasta"));
    const QCommandLineOption refuse(QStringLiteral("recusar-cliente"),
                                    QStringLiteral("recusa todo certificado de cliente com este alerta TLS"),
                                    QStringLiteral("motivo"));
    options.addOptions({certificate, key, clientCa, replies, port, record, refuse});
    options.process(app);
    if (options.isSet(refuse)) {
        TAlertServer alerts(options.value(certificate), options.value(key), options.value(clientCa),
                            options.value(refuse));
        if (!alerts.error.isEmpty())
            return Fail(alerts.error);
        if (!alerts.listen(QHostAddress::LocalHost, quint16(options.value(port).toUInt())))
            return Fail(alerts.errorString());
        std::printf("PORTA %u\n", unsigned(alerts.serverPort()));
        std::fflush(stdout);
        return app.exec();
    }

    const QList<QSslCertificate> chain = QSslCertificate::fromData(Read(options.value(certificate)), QSsl::Pem);
    const QSslKey privateKey(Read(options.value(key)), QSsl::Ec, QSsl::Pem);
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(Read(options.value(clientCa)), QSsl::Pem);
    if (chain.isEmpty() || privateKey.isNull() || authorities.isEmpty())
        return Fail(QStringLiteral("certificado, chave (EC) ou CA dos clientes ilegível"));
    TReplyTable table;
    if (const QString failure = table.Load(options.value(replies)); !failure.isEmpty())
        return Fail(failure);

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(privateKey);
    tls.setCaCertificates(authorities);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer); // no client certificate, no handshake
    TStandInServer server(tls, table, options.value(record));
    if (!server.listen(QHostAddress::LocalHost, quint16(options.value(port).toUInt())))
        return Fail(server.errorString());
    std::printf("PORTA %u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}
