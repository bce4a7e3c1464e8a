#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "host_global.h"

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

// What a remote call returned. An application error of the server (its
// JSON-RPC error reply) is carried as a value when ThrowException is off, so
// that CheckResultServ reports it; transport faults always throw ENetError.
struct HOST_EXPORT TRemoteResult {
    QString method;
    QJsonValue value;
    bool isError = false;
    QString errorMessage;
    QHash<int, QJsonValue> out; // by-reference arguments written back, by index
};

// Socket connection to a remote module of the application server
// (JSON-RPC 2.0 over TCP or TLS, length-prefixed frames: docs/PROTOCOL.md).
// Binding authenticates the operator; a plain connection goes only to a
// server on this machine, so that the password never travels in the clear.
// Calls are synchronous: the caller waits while the event loop keeps
// painting, with user input held back.
class HOST_EXPORT TNetConnection : public QObject {
    Q_OBJECT
public:
    explicit TNetConnection(QObject *parent = nullptr);
    ~TNetConnection() override;

    QString Host;
    int Port = 0;
    QString ServerName;          // remote module, e.g. "KVT83000.rdmSituacao"
    bool ThrowException = false; // off: a failed connect is remembered, not thrown
    int TimeoutMs = 60000;       // connect and each call; from the host's settings
    quint32 MaxFrame = 64u * 1024u * 1024u; // largest reply frame; taken at each connect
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
    // connected. Throws ENetError with a Portuguese text naming the method,
    // the server address and what failed (refused, dropped, timeout,
    // malformed or oversized reply, refused login or certificate).
    TRemoteResult Call(const QString &method, const QJsonArray &args);

private:
    struct Private;
    std::unique_ptr<Private> d;
    QString m_lastError;
};
