#pragma once

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QSet>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <optional>

#include "loginthrottle.h"
#include "remotemodule.h"
#include "wireformat.h"

class IAuthenticator;
class QTcpServer;
class TWorkerPool;
class QTcpSocket;
class QTimer;

// The bounds a server keeps to, so that no client, logged in or not, holds
// more than its share of memory, connections or password checks
// (docs/PROTOCOL.md, "Limites").
struct TServerLimits {
    quint32 maxFrame = Wire::DefaultMaxFrame; // a request frame, once logged in
    quint32 maxLoginFrame = 64 * 1024;        // a request frame before the login
    // Replies the client has not read: past `pauseOutput` bytes its frames
    // wait (and the kernel stops taking more from it); past `dropOutput` it
    // is hung up on.
    qint64 pauseOutput = 1024 * 1024;
    qint64 dropOutput = 128 * 1024 * 1024;
    int connectionsPerPeer = 256; // open connections from one machine
    int connections = 1024;       // open connections in all
    // Of them, connections that have not logged in yet: past either cap one
    // of them (silent ones first, never an honest login being checked)
    // makes room for the newcomer.
    int notLoggedInPerPeer = 64;
    int notLoggedIn = 256;
    // A new connection is not dropped for another this long: an honest
    // client's login is on its way.
    int newConnectionGraceMs = 1000;
    // Request bytes read and not yet served, all connections together:
    // past it the connection holding the most is dropped.
    qint64 inputBudget = 256 * 1024 * 1024;
    int loginTimeoutMs = 30 * 1000;   // from accept to a successful rpc.bind
    int idleTimeoutMs = 30 * 60 * 1000; // logged in, without a request; 0: none
    int loginThreads = 0;  // password checks at once; 0: one per core
    int checksPerPeer = 2; // of them from one machine (1 once it has failed)
};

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

    // After failed logins from a peer or against an operator, the next
    // login is checked only after a delay: `firstMs`, doubling with each
    // further failure up to `maxMs` (TLoginThrottle).
    void SetLoginDelay(int firstMs, int maxMs) { m_throttle.SetDelays(firstMs, maxMs); }
    // How long a login from `peer` (as `operador`) would wait now before being checked.
    int LoginDelayMs(const QHostAddress &peer) const { return m_throttle.DelayMs(peer); }
    int LoginDelayMs(const QHostAddress &peer, const QString &operador) const
    {
        return m_throttle.DelayMs(peer, operador);
    }
    // Set before serving; the iteration counts accepted at login are the
    // authenticator's (IAuthenticator::IterationBounds).
    void SetLimits(const TServerLimits &limits);
    const TServerLimits &Limits() const { return m_limits; }

    // Port 0 picks a free port, reported by Port(). False with
    // ErrorString() when the address cannot be taken.
    bool Listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void Close(); // stops listening and drops every connection
    bool IsListening() const;
    QHostAddress Address() const;
    quint16 Port() const;
    QString ErrorString() const { return m_error; }

    int ConnectionCount() const;
    // Bytes the connections hold in memory: requests read and not yet
    // served, replies written and not yet taken by the peers.
    qint64 BufferedBytes() const;
    // Threads that run module calls; 1 (the default) runs each call on the
    // server's thread, one at a time, on the connections that thread opened.
    // Set before serving.
    void SetWorkers(int count);
    int Workers() const;
    // Largest request frame accepted; a longer one loses the connection.
    void SetMaxFrame(quint32 bytes)
    {
        m_limits.maxFrame = bytes;
        m_limits.inputBudget = std::max(m_limits.inputBudget, qint64(bytes) + Wire::HeaderSize);
    }

private:
    struct Connection;
    // An rpc.bind waiting for its password check.
    struct PendingLogin {
        std::weak_ptr<Connection> connection;
        QHostAddress peer;
        QJsonValue id;
        QString module;
        QString operador;
        QString password;
    };

    // Connection slots and buffered input, shared out among the clients (rpcshares.cpp).
    bool Admit(QTcpSocket *socket, const QHostAddress &peer);
    void Refuse(QTcpSocket *socket, const QString &text);
    bool MakeRoom(const QString *peerKey, int cap, const char *which);
    void LoggedIn(Connection &connection);
    void LeaveNotLoggedIn(const QString &peerKey);
    void Account(Connection &connection);
    void KeepInputBudget();

    void Accept();
    void Read(QTcpSocket *socket);
    bool Sniff(Connection &connection);
    void RefusePlain(Connection &connection);
    void Serve(const std::shared_ptr<Connection> &connection);
    std::optional<QByteArray> Answer(const std::shared_ptr<Connection> &connection, const QByteArray &frame);
    std::optional<QJsonObject> Bind(const std::shared_ptr<Connection> &connection, const QJsonValue &id,
                                    const QJsonValue &params);
    void Pump();
    void CheckLogin(PendingLogin login);
    void EndCheck(const QString &peerKey);
    bool Backlogged(Connection &connection);
    void Resume(QTcpSocket *socket);
    void Expire(QTcpSocket *socket);
    void StartDeadline(Connection &connection);
    void Finish(const std::shared_ptr<Connection> &connection, const QJsonObject &reply);
    void Finish(const std::shared_ptr<Connection> &connection, const QByteArray &frame);
    bool PlainAllowed(const QHostAddress &peer) const;
    void Forget(QTcpSocket *socket);

    QTcpServer *m_server;
    QHash<QString, IRemoteModule *> m_modules;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> m_connections;
    IAuthenticator *m_authenticator = nullptr;
    TServerLimits m_limits;
    QHash<QString, int> m_perPeer; // open connections by TLoginThrottle::PeerKey
    bool m_fullNoted = false;      // the refusals past a limit are logged once
    QHash<QString, bool> m_peerFullNoted;
    int m_notLoggedIn = 0;         // connections that have never logged in
    QHash<QString, int> m_notLoggedInPerPeer;
    bool m_roomNoted = false;      // and the connections dropped to make room, once
    QHash<QString, bool> m_peerRoomNoted;
    QSet<QTcpSocket *> m_refusing; // refused, the reason not yet told
    quint64 m_accepted = 0;        // connections accepted so far
    qint64 m_input = 0;            // request bytes held by the decoders
    QString m_error;

    bool m_tlsEnabled = false;
    bool m_tlsRequired = false;
    QSslConfiguration m_tls;

    TLoginThrottle m_throttle;
    QThreadPool m_hashing;               // password checks, off the event loop
    // Logins waiting for their check, by peer, oldest first; the peers take
    // turns (m_turns), each with a few checks at a time (m_checking).
    QHash<QString, QList<PendingLogin>> m_waiting;
    QStringList m_turns;
    QHash<QString, int> m_checking;
    int m_checksRunning = 0;
    QTimer *m_wakeup;
    std::unique_ptr<TWorkerPool> m_workers; // none: calls run on this thread
};
