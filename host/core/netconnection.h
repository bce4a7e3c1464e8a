#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "datapacket.h"
#include "host_global.h"
#include "hostsession.h"

// Who a connection presents when it binds, and how it protects the link.
struct HOST_EXPORT TNetSecurity {
    QString operador;
    QString senha;          // a secret: never logged, shown or written
    bool tls = false;       // off: plain TCP, to this machine only
    QString caFile;         // PEM: the server's certificate must chain to one of these
    QString pinnedCertFile; // PEM: the server's certificate must be one of these
    QString peerName;       // name the certificate must carry; empty: Host

    // The working context's operator, password and [Servidor] TLS settings.
    static TNetSecurity FromHostSession();
};

// One application server of a list.
struct HOST_EXPORT TServerAddress {
    QString host;
    int port = 0;
    bool operator==(const TServerAddress &) const = default;
};

// Reads a server list: addresses separated by commas, each "host",
// "host:port", "[v6]" or "[v6]:port" (a bare IPv6 address stands without
// a port); one without a port takes `defaultPort`. Empty with `problem`
// set (Portuguese) when an entry cannot be read.
HOST_EXPORT QList<TServerAddress> ParseServerList(const QString &list, int defaultPort, QString &problem);

// What a remote call returned. An application error of the server (its
// JSON-RPC error reply) is carried as a value when ThrowException is off, so
// that CheckResultServ reports it; transport faults always throw ENetError.
struct HOST_EXPORT TRemoteResult {
    QString method;
    QJsonValue value;
    bool isError = false;
    QString errorMessage;
    QHash<int, QJsonValue> out; // by-reference arguments written back, by index
    // The packets of a large reply, read straight into rows; `value` holds
    // their stand-ins (TDataPacket::StandInJson), which CheckResultServ's
    // TReply reads back. Null for a reply read whole as JSON values.
    std::shared_ptr<const QList<TDataPacket>> packets;
};

// Socket connection to a remote module of the application server
// (JSON-RPC 2.0 over TCP or TLS, length-prefixed frames: docs/PROTOCOL.md).
// Binding authenticates the operator; a plain connection goes only to a
// server on this machine, so that the password never travels in the clear.
// Calls are synchronous: the caller waits while the event loop keeps
// painting, with user input held back, never longer than the bounds.
//
// Host may name several servers (ParseServerList). A connect tries them in
// turn, from the one last connected, and moves on from a server that
// cannot be reached or does not answer (refused, unreachable, no answer
// within the connect bound, a certificate that does not verify); a server
// that answers and refuses (the login, the module) ends the connect.
class HOST_EXPORT TNetConnection : public QObject {
    Q_OBJECT
public:
    explicit TNetConnection(QObject *parent = nullptr);
    ~TNetConnection() override;

    QString Host;                // one server or a list: "a,b:8301"
    int Port = 0;                // of the servers named without one
    QString ServerName;          // remote module, e.g. "KVT83000.rdmSituacao"
    bool ThrowException = false; // off: a failed connect is remembered, not thrown
    // Bound of each call, and of a connect and login (the lesser of the
    // two); from the host's settings. 0 or less stands for the default.
    int TimeoutMs = 60000;
    int ConnectTimeoutMs = THostContext::DefaultConnectTimeoutMs;
    quint32 MaxFrame = THostContext::DefaultMaxFrameBytes; // largest reply frame; taken at each connect
    std::function<void(TNetConnection *sender)> BeforeConnect;
    // Unset: TNetSecurity::FromHostSession(), read at each connect (after
    // BeforeConnect).
    std::optional<TNetSecurity> Security;

    // Runs BeforeConnect, connects and binds to ServerName. With
    // ThrowException off a failure is kept in LastError() and the next call
    // tries again.
    void Open();
    void Close();
    bool Connected() const;
    bool Encrypted() const; // connected over TLS
    QString LastError() const { return m_lastError; }

    // Calls `method` with positional arguments. Connects first when not
    // connected, or when the server closed the idle connection meanwhile.
    // Throws ENetError with a Portuguese text naming the method, the server
    // address and what failed (refused, dropped, timeout, malformed or
    // oversized reply, refused login or certificate).
    TRemoteResult Call(const QString &method, const QJsonArray &args);

    // A call that changes data, sent with an identity (a new UUID when
    // `writeId` is empty) that the server keeps with its outcome. When the
    // reply is lost (dropped, timeout, malformed reply) it is asked once
    // more with the same identity, after connecting again (to the same
    // server or the next one): a server that had done the write answers
    // with the outcome it recorded instead of doing it twice.
    TRemoteResult CallWrite(const QString &method, const QJsonArray &args, const QString &writeId = {});

private:
    TRemoteResult Perform(const QString &method, const QJsonArray &args, const QString &writeId);

    struct Private;
    std::unique_ptr<Private> d;
    QString m_lastError;
};
