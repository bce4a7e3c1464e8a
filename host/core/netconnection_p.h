#pragma once

// What TNetConnection's own files share: the link's private state and the
// faults that decide between retrying, moving on and giving up. Not part of
// the library's interface.

#include <QEventLoop>
#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QSslSocket>
#include <QString>

#include <functional>
#include <optional>

#include "hostexceptions.h"
#include "hostsession.h"
#include "netconnection.h"
#include "wireformat.h"

namespace NetLink {

// Thrown when the connection was destroyed while a call waited: the caller
// must not touch it again, whatever ThrowException says.
class EConnectionGone : public ENetError {
public:
    using ENetError::ENetError;
};

// The reply to a request that went out never came whole: dropped, timed
// out, malformed. Whether the server did the call is unknown.
class EReplyLost : public ENetError {
public:
    using ENetError::ENetError;
};

// One server of the list could not be used (unreachable, silent, a
// certificate that does not verify, full): the connect moves on to the next.
class EServerDown : public ENetError {
public:
    using ENetError::ENetError;
};

enum class TWaitEnd { Ready, Closed, Timeout, Interrupted, Gone };

// The operator's texts of the link (nettexts.cpp).
inline int Positive(int ms, int fallback)
{
    return ms > 0 ? ms : fallback;
}
QString FormatAddress(const QString &host, int port);
QString SocketCause(QAbstractSocket::SocketError error);
// "60", "0,3": seconds as an operator reads them.
QString Seconds(int ms);
// A server's sentence used as the cause after a colon.
QString AsCause(QString text);
extern const QString AuthFailedText;

} // namespace NetLink

struct TNetConnection::Private {
    explicit Private(TNetConnection *owner) : q(owner) {}

    TNetConnection *q;
    QSslSocket *socket = nullptr;
    QList<QSslCertificate> pinned; // of the connect under way
    QList<QSslError> sslErrors;    // of the last handshake
    TFrameDecoder decoder;
    qint64 nextId = 1;
    bool bound = false;
    bool busy = false;           // a connect or call is waiting
    bool closedByUs = false;     // Close() ran while waiting
    QEventLoop *waitLoop = nullptr;
    std::optional<TServerAddress> server; // the one connected, or being tried
    QString listSeen;            // Host as the last connect read it
    int preferred = 0;           // in that list: the server last connected

    int CallBound() const { return NetLink::Positive(q->TimeoutMs, THostContext::DefaultCallTimeoutMs); }
    int ConnectBound() const
    {
        return qMin(NetLink::Positive(q->ConnectTimeoutMs, THostContext::DefaultConnectTimeoutMs), CallBound());
    }
    QString Address() const;
    QString ConnectText(const QString &cause) const;

    // One request and its reply (netexchange.cpp).
    void Drop();
    void Pump();
    bool Stale() const;
    NetLink::TWaitEnd Wait(const std::function<bool()> &ready, QAbstractSocket::SocketError &error, int timeoutMs);
    TWireReply Exchange(const QString &method, const QJsonValue &params, bool binding, const QString &writeId,
                        int timeoutMs, int shownMs);
    TRemoteResult Ask(const QString &method, const QJsonArray &args, const QString &writeId);

    // Choosing a server, connecting, TLS and the bind (netconnect.cpp).
    void PrepareTls(const TNetSecurity &security);
    void OnSslErrors(const QList<QSslError> &errors);
    void Connect();
    void ConnectTo(const TNetSecurity &security);
    void ConnectKeepingError();
};
