#include "alertserver.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The verification result the handshake fails with; OpenSSL turns it into
// the matching alert. 0: OpenSSL's own verdict.
int g_forcedError = 0;

int ForcedError(const QString &reason, bool &known)
{
    known = true;
    if (reason == QLatin1String("verificar"))
        return 0;
    if (reason == QLatin1String("ca-desconhecida"))
        return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    if (reason == QLatin1String("revogado"))
        return X509_V_ERR_CERT_REVOKED;
    if (reason == QLatin1String("vencido"))
        return X509_V_ERR_CERT_HAS_EXPIRED;
    if (reason == QLatin1String("invalido"))
        return X509_V_ERR_CERT_REJECTED;
    if (reason == QLatin1String("outro"))
        return X509_V_ERR_APPLICATION_VERIFICATION;
    known = false;
    return 0;
}

int Verify(int ok, X509_STORE_CTX *store)
{
    if (g_forcedError == 0)
        return ok;
    X509_STORE_CTX_set_error(store, g_forcedError);
    return 0;
}

} // namespace

TAlertServer::TAlertServer(const QString &certificate, const QString &key, const QString &clientCa,
                           const QString &reason)
{
    bool known = false;
    g_forcedError = ForcedError(reason, known);
    if (!known) {
        error = QStringLiteral("motivo de recusa \"%1\" desconhecido").arg(reason);
        return;
    }
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context || SSL_CTX_set_max_proto_version(m_context, TLS1_2_VERSION) != 1
        || SSL_CTX_use_certificate_chain_file(m_context, certificate.toLocal8Bit().constData()) != 1
        || SSL_CTX_use_PrivateKey_file(m_context, key.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_load_verify_locations(m_context, clientCa.toLocal8Bit().constData(), nullptr) != 1) {
        error = QStringLiteral("contexto TLS do OpenSSL: %1").arg(QString::fromLatin1(ERR_error_string(ERR_get_error(), nullptr)));
        return;
    }
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, Verify);
}

TAlertServer::~TAlertServer()
{
    SSL_CTX_free(m_context);
}

// One handshake at a time, blocking: the tests connect once per query.
void TAlertServer::incomingConnection(qintptr descriptor)
{
    const int fd = int(descriptor);
    const timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (SSL *ssl = m_context ? SSL_new(m_context) : nullptr) {
        SSL_set_fd(ssl, fd);
        SSL_accept(ssl); // fails, sending the alert
        SSL_free(ssl);
    }
    ERR_clear_error();
    ::close(fd);
}
