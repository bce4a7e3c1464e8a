#pragma once

// What the server's own files share about one client connection: its
// state, and the helpers of more than one of them. Not for the modules.

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include "rpcserver.h"
#include "wireformat.h"

struct TRpcServer::Connection {
    enum class Link { Plain, Sniffing, Handshake, Tls };

    QPointer<QTcpSocket> socket;
    QHostAddress peer;
    TFrameDecoder decoder;
    Link link = Link::Plain;
    QString module;       // bound module's name; empty until rpc.bind
    QString operador;     // authenticated with the module
    bool serving = false; // a Serve() is on the stack for this connection
    bool held = false;    // a login is being checked: later frames wait
    bool closing = false;
    bool paused = false;  // its replies pile up unread: no more frames are read nor served
    bool loggedIn = false; // a login has been accepted on it, at some time
    quint64 serial = 0;   // in the order of acceptance
    QElapsedTimer age;    // since its acceptance
    qint64 counted = 0;   // its decoder's bytes as the server's input counts them
    QTimer *deadline = nullptr; // the login, then the idle, timeout; the socket's child
};

namespace RpcShell {

inline const QString InternalErrorText = QStringLiteral("Erro interno do servidor de aplicação");
// Texts of the request echoed in a reply, such as a method's name.
inline constexpr qsizetype MaxEcho = 100;

inline QString Echoed(const QString &text)
{
    return text.size() <= MaxEcho ? text : text.left(MaxEcho) + QStringLiteral("...");
}

// Reply bytes written and not yet taken by the peer's kernel.
inline qint64 Unread(QTcpSocket &socket)
{
    qint64 bytes = socket.bytesToWrite();
    if (auto *ssl = qobject_cast<QSslSocket *>(&socket))
        bytes += ssl->encryptedBytesToWrite();
    return bytes;
}

// The listening socket: hands every accepted connection over as a
// QSslSocket, still unencrypted (rpctls.cpp).
QTcpServer *NewListener(QObject *parent);

} // namespace RpcShell
