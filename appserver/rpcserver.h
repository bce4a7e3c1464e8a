#pragma once

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QThreadPool>

#include <memory>
#include <optional>

#include "loginthrottle.h"
#include "remotemodule.h"

class IAuthenticator;
class QTcpServer;
class TWorkerPool;
class QTcpSocket;

// The application server's network shell: accepts JSON-RPC connections
// (docs/PROTOCOL.md), authenticates the operator of each when it binds to
// a registered module, and answers its requests in order. Whatever a
// client sends or a module throws, it answers or drops that one
// connection and goes on serving.
//
// With workers (SetWorkers) the calls of different connections run side by
// side, each on a worker thread with database connections of its own
// (Db::Connection); a connection's own calls still run one after another,
// and every reply is written on the server's thread.
//
// Plain TCP is accepted from loopback peers only; with a certificate set
// (SetTls) a connection may be TLS, and must be from any other peer.
class TRpcServer : public QObject {
    Q_OBJECT
public:
    explicit TRpcServer(QObject *parent = nullptr);
    ~TRpcServer() override;

    // Not owned; must outlive the server. A module of the same name is
    // replaced.
    void RegisterModule(IRemoteModule *module);
    // Not owned; must outlive the server. Without one every bind is refused.
    void SetAuthenticator(IAuthenticator *authenticator) { m_authenticator = authenticator; }

    // Serves TLS with the PEM certificate (possibly followed by its chain),
    // its private key and, optionally, a file of intermediate certificates.
    // False with ErrorString() when a file cannot be read.
    bool SetTls(const QString &certFile, const QString &keyFile, const QString &chainFile = {},
                const QByteArray &keyPassphrase = {});
    bool TlsEnabled() const { return m_tlsEnabled; }
    // On: plain connections are refused from every peer, loopback included.
    void SetTlsRequired(bool required) { m_tlsRequired = required; }

    // After failed logins from a peer, its next login is checked only
    // after a delay: `firstMs`, doubling with each further failure up to
    // `maxMs`; a success forgets the failures (TLoginThrottle).
    void SetLoginDelay(int firstMs, int maxMs) { m_throttle.SetDelays(firstMs, maxMs); }
    // How long a login from `peer` would wait now before being checked.
    int LoginDelayMs(const QHostAddress &peer) const { return m_throttle.DelayMs(peer); }

    // Port 0 picks a free port, reported by Port(). False with
    // ErrorString() when the address cannot be taken.
    bool Listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void Close(); // stops listening and drops every connection
    bool IsListening() const;
    QHostAddress Address() const;
    quint16 Port() const;
    QString ErrorString() const { return m_error; }

    int ConnectionCount() const;
    // Threads that run module calls; 1 (the default) runs each call on the
    // server's thread, one at a time, on the connections that thread opened.
    // Set before serving.
    void SetWorkers(int count);
    int Workers() const;
    // Largest request frame accepted; a longer one loses the connection.
    void SetMaxFrame(quint32 bytes) { m_maxFrame = bytes; }

private:
    struct Connection;

    void Accept();
    void Read(QTcpSocket *socket);
    bool Sniff(Connection &connection);
    void RefusePlain(Connection &connection);
    void Serve(const std::shared_ptr<Connection> &connection);
    std::optional<QByteArray> Answer(const std::shared_ptr<Connection> &connection, const QByteArray &frame);
    std::optional<QJsonObject> Bind(const std::shared_ptr<Connection> &connection, const QJsonValue &id,
                                    const QJsonValue &params);
    void CheckLogin(const std::weak_ptr<Connection> &connection, const QJsonValue &id, const QString &module,
                    const QString &operador, const QString &password);
    void Finish(const std::shared_ptr<Connection> &connection, const QJsonObject &reply);
    void Finish(const std::shared_ptr<Connection> &connection, const QByteArray &frame);
    bool PlainAllowed(const QHostAddress &peer) const;
    void Forget(QTcpSocket *socket);

    QTcpServer *m_server;
    QHash<QString, IRemoteModule *> m_modules;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> m_connections;
    IAuthenticator *m_authenticator = nullptr;
    quint32 m_maxFrame;
    QString m_error;

    bool m_tlsEnabled = false;
    bool m_tlsRequired = false;
    QSslConfiguration m_tls;

    TLoginThrottle m_throttle;
    QThreadPool m_hashing;               // password checks, off the event loop
    std::unique_ptr<TWorkerPool> m_workers; // none: calls run on this thread
};
