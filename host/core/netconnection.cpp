// TNetConnection's interface: its settings from the host, open and close,
// and the calls, a write asked once more with its identity when its reply
// was lost.
#include "netconnection.h"

#include <QPointer>
#include <QUuid>

#include "netconnection_p.h"

using namespace NetLink;

namespace {

// Marks the connection busy for one connect or call; re-entrant use from
// an event delivered during the wait is refused rather than interleaved.
class TBusyScope {
public:
    TBusyScope(TNetConnection *connection, bool &busy) : m_guard(connection), m_busy(busy) { m_busy = true; }
    ~TBusyScope()
    {
        if (m_guard)
            m_busy = false;
    }
    TBusyScope(const TBusyScope &) = delete;
    TBusyScope &operator=(const TBusyScope &) = delete;

private:
    QPointer<TNetConnection> m_guard;
    bool &m_busy;
};

} // namespace

TNetConnection::TNetConnection(QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(this))
{
    // The host's settings for every remote link; a caller may still change them.
    TimeoutMs = HostSession::CallTimeoutMs();
    ConnectTimeoutMs = HostSession::ConnectTimeoutMs();
    MaxFrame = quint32(HostSession::MaxFrameBytes());
    d->socket = new QSslSocket(this);
    connect(d->socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError> &errors) { d->OnSslErrors(errors); });
}

TNetConnection::~TNetConnection()
{
    if (d->waitLoop)
        d->waitLoop->quit();
    // No wait handler may run on a half-destroyed connection.
    d->socket->disconnect();
    d->socket->disconnectFromHost();
    delete d->socket;
}

void TNetConnection::Open()
{
    if (d->busy) {
        m_lastError = QStringLiteral("A conexão com o servidor de aplicação %1 já aguarda uma resposta.")
                          .arg(d->Address());
        if (ThrowException)
            throw ENetError(m_lastError);
        return;
    }
    TBusyScope scope(this, d->busy);
    try {
        d->ConnectKeepingError();
    } catch (const EConnectionGone &) {
        throw;
    } catch (const ENetError &) {
        if (ThrowException)
            throw;
    }
}

void TNetConnection::Close()
{
    if (d->busy)
        d->closedByUs = true;
    d->socket->disconnectFromHost();
    if (d->socket->state() != QAbstractSocket::UnconnectedState)
        d->socket->abort();
    d->decoder.Reset();
    d->bound = false;
}

TNetSecurity TNetSecurity::FromHostSession()
{
    const THostContext &context = HostSession::Context();
    TNetSecurity security;
    security.operador = context.operador;
    security.senha = context.senha;
    security.tls = context.tls;
    security.caFile = context.tlsCaFile;
    security.pinnedCertFile = context.tlsPinnedCertFile;
    security.peerName = context.tlsPeerName;
    return security;
}

bool TNetConnection::Encrypted() const
{
    return Connected() && d->socket->isEncrypted();
}

bool TNetConnection::Connected() const
{
    return d->bound && d->socket->state() == QAbstractSocket::ConnectedState;
}

TRemoteResult TNetConnection::Call(const QString &method, const QJsonArray &args)
{
    return Perform(method, args, QString());
}

TRemoteResult TNetConnection::CallWrite(const QString &method, const QJsonArray &args, const QString &writeId)
{
    return Perform(method, args, writeId.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : writeId);
}

TRemoteResult TNetConnection::Perform(const QString &method, const QJsonArray &args, const QString &writeId)
{
    if (d->busy)
        throw ENetError(QStringLiteral("A chamada %1 não pode ser feita enquanto a conexão com o servidor de "
                                       "aplicação %2 aguarda outra resposta.")
                            .arg(method, d->Address()));
    TBusyScope scope(this, d->busy);
    if (Connected() && d->Stale())
        d->Drop(); // the server hung up while idle: a new login, not a failed call
    if (!Connected())
        d->ConnectKeepingError();
    if (writeId.isEmpty())
        return d->Ask(method, args, writeId);

    QString lost;
    try {
        return d->Ask(method, args, writeId);
    } catch (const EReplyLost &e) {
        lost = e.Message();
    }
    // The server may have done the write: the same identity asks it for
    // the outcome it recorded, or has it done now if it was not.
    try {
        d->ConnectKeepingError();
        return d->Ask(method, args, writeId);
    } catch (const EConnectionGone &) {
        throw;
    } catch (const ENetError &again) {
        throw ENetError(QStringLiteral("%1 A nova tentativa também falhou: %2 Não se sabe se a operação foi "
                                       "gravada: consulte os dados antes de repeti-la.")
                            .arg(lost, again.Message()));
    }
}
