#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpServer>

struct ssl_ctx_st;

// An authority that refuses every client certificate during the TLS
// handshake with the alert the reason given asks for, through OpenSSL
// itself (Qt's server only drops the connection). TLS 1.2 at most, so that
// the alert comes before the client has sent its request. Reasons:
// "verificar" (the real check against the clients' CA: an unknown CA's
// certificate gets unknown_ca), "ca-desconhecida", "revogado", "vencido",
// "invalido" (bad_certificate), "outro" (handshake_failure).
class TAlertServer : public QTcpServer {
public:
    TAlertServer(const QString &certificate, const QString &key, const QString &clientCa, const QString &reason);
    ~TAlertServer() override;
    TAlertServer(const TAlertServer &) = delete;
    TAlertServer &operator=(const TAlertServer &) = delete;

    QString error; // empty when the TLS context is ready

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    ssl_ctx_st *m_context = nullptr;
};
