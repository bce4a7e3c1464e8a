// The server's TLS: its certificate and key read and checked at start, and
// each new connection's first byte telling a TLS client from a plain one.
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "rpcconnection.h"

namespace {

// Whether the certificate's public key is the private key's: a mismatch
// would let the server start and then fail every handshake.
bool KeyMatches(const QSslCertificate &certificate, const QSslKey &key)
{
    const QByteArray certPem = certificate.toPem();
    const QByteArray keyPem = key.toPem();
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(certPem.constData(), int(certPem.size())),
                                                      &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())),
                                                     &BIO_free);
    if (!certBio || !keyBio)
        return false;
    char noPassphrase[] = "";
    std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, noPassphrase), &EVP_PKEY_free);
    const bool matches = x509 && pkey && X509_check_private_key(x509.get(), pkey.get()) == 1;
    ERR_clear_error(); // a mismatch leaves its reasons on this thread's queue
    return matches;
}

// Hands every accepted socket over as a QSslSocket, still unencrypted, so
// that a connection can turn to TLS once its first byte shows a handshake.
class TSslListener : public QTcpServer {
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (socket->setSocketDescriptor(descriptor))
            addPendingConnection(socket);
        else
            delete socket;
    }
};

std::optional<QByteArray> ReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace

QTcpServer *RpcShell::NewListener(QObject *parent)
{
    return new TSslListener(parent);
}

bool TRpcServer::SetTls(const QString &certFile, const QString &keyFile, const QString &chainFile,
                        const QByteArray &keyPassphrase)
{
    m_error.clear();
    if (!QSslSocket::supportsSsl()) {
        m_error = QStringLiteral("TLS indisponível nesta máquina (biblioteca OpenSSL não encontrada)");
        return false;
    }
    const std::optional<QByteArray> certData = ReadFile(certFile);
    if (!certData) {
        m_error = QStringLiteral("o certificado %1 não pôde ser lido").arg(certFile);
        return false;
    }
    QList<QSslCertificate> chain = QSslCertificate::fromData(*certData, QSsl::Pem);
    if (chain.isEmpty()) {
        m_error = QStringLiteral("o arquivo %1 não contém certificado PEM").arg(certFile);
        return false;
    }
    if (!chainFile.isEmpty()) {
        const std::optional<QByteArray> chainData = ReadFile(chainFile);
        const QList<QSslCertificate> intermediates =
            chainData ? QSslCertificate::fromData(*chainData, QSsl::Pem) : QList<QSslCertificate>();
        if (intermediates.isEmpty()) {
            m_error = QStringLiteral("a cadeia de certificados %1 não pôde ser lida").arg(chainFile);
            return false;
        }
        chain += intermediates;
    }
    const std::optional<QByteArray> keyData = ReadFile(keyFile);
    if (!keyData) {
        m_error = QStringLiteral("a chave privada %1 não pôde ser lida").arg(keyFile);
        return false;
    }
    QSslKey key;
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(*keyData, algorithm, QSsl::Pem, QSsl::PrivateKey, keyPassphrase);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        m_error = QStringLiteral("o arquivo %1 não contém chave privada PEM legível").arg(keyFile);
        return false;
    }
    if (!KeyMatches(chain.constFirst(), key)) {
        m_error = QStringLiteral("a chave privada %1 não corresponde ao certificado %2").arg(keyFile, certFile);
        return false;
    }

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients prove themselves at rpc.bind
    m_tls = configuration;
    m_tlsEnabled = true;
    return true;
}

bool TRpcServer::PlainAllowed(const QHostAddress &peer) const
{
    return peer.isLoopback() && !m_tlsRequired;
}


// Decides a new connection's link from its first byte, left unread: a TLS
// handshake record (0x16) starts TLS; a frame's length never begins so, as
// it would exceed any frame bound. True when the connection goes on plain.
bool TRpcServer::Sniff(Connection &connection)
{
    char first = 0;
    if (connection.socket->peek(&first, 1) < 1)
        return false;
    auto *ssl = qobject_cast<QSslSocket *>(connection.socket.data());
    if (first == 0x16 && m_tlsEnabled && ssl) {
        connection.link = Connection::Link::Handshake;
        ssl->setSslConfiguration(m_tls);
        ssl->startServerEncryption();
        return false;
    }
    if (PlainAllowed(connection.peer)) {
        connection.link = Connection::Link::Plain;
        return true;
    }
    RefusePlain(connection);
    return false;
}

void TRpcServer::RefusePlain(Connection &connection)
{
    QTcpSocket *socket = connection.socket;
    qWarning("kvappserver: conexão sem TLS de %s recusada", qPrintable(connection.peer.toString()));
    // Unread bytes would turn the close into a reset that loses the reply.
    socket->readAll();
    const QString text = m_tlsEnabled
                             ? QStringLiteral("Este servidor de aplicação aceita somente conexões seguras (TLS).")
                             : QStringLiteral("Conexões de outras máquinas exigem TLS, que não está configurado "
                                              "neste servidor de aplicação.");
    socket->write(EncodeFrame(MakeError(QJsonValue(), Wire::TlsRequired, text)));
    connection.closing = true;
    socket->disconnectFromHost();
}
