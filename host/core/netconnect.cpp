// A connect: the server list read, each server tried in turn from the one
// last reached, the TCP or TLS link with its trust checked, and the bind
// that logs the operator in.
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QPointer>

#include <utility>

#include "netconnection_p.h"
#include "tlstrust.h"

using namespace NetLink;

QString TNetConnection::Private::Address() const
{
    return server ? FormatAddress(server->host, server->port) : FormatAddress(q->Host, q->Port);
}

QString TNetConnection::Private::ConnectText(const QString &cause) const
{
    return QStringLiteral("Não foi possível conectar ao servidor de aplicação %1: %2.")
        .arg(Address(), cause);
}

void TNetConnection::Private::PrepareTls(const TNetSecurity &security)
{
    TlsTrust::TTrust trust = TlsTrust::Prepare(security.caFile, security.pinnedCertFile);
    if (!trust.problem.isEmpty())
        throw ENetError(ConnectText(trust.problem));
    pinned = std::move(trust.pinned);
    socket->setSslConfiguration(trust.configuration);
}

void TNetConnection::Private::OnSslErrors(const QList<QSslError> &errors)
{
    sslErrors = errors;
    if (TlsTrust::PinForgives(errors, pinned, socket->peerCertificate()))
        socket->ignoreSslErrors(errors);
}

void TNetConnection::Private::Connect()
{
    if (q->Connected())
        return;
    Drop();
    QPointer<TNetConnection> guard(q);
    const auto before = q->BeforeConnect;
    if (before)
        before(q);
    if (!guard)
        throw EConnectionGone(QStringLiteral("A conexão com o servidor de aplicação foi destruída."));
    decoder.SetMaxFrame(q->MaxFrame > 0 ? q->MaxFrame : quint32(THostContext::DefaultMaxFrameBytes));

    server.reset();
    if (q->Host.trimmed().isEmpty())
        throw ENetError(ConnectText(QStringLiteral("endereço do servidor não informado")));
    QString problem;
    const QList<TServerAddress> servers = ParseServerList(q->Host, q->Port, problem);
    if (servers.isEmpty())
        throw ENetError(QStringLiteral("Não foi possível conectar ao servidor de aplicação: %1.").arg(problem));
    if (q->Host != listSeen) {
        listSeen = q->Host;
        preferred = 0;
    }

    const TNetSecurity security = q->Security ? *q->Security : TNetSecurity::FromHostSession();
    QStringList failures;
    for (qsizetype n = 0; n < servers.size(); ++n) {
        const int index = int((preferred + n) % servers.size());
        server = servers.at(index);
        try {
            ConnectTo(security);
            preferred = index;
            return;
        } catch (const EServerDown &down) {
            failures << down.Message();
        }
    }
    if (servers.size() == 1)
        throw ENetError(failures.first());
    throw ENetError(QStringLiteral("Não foi possível conectar a nenhum dos %1 servidores de aplicação: %2")
                        .arg(servers.size())
                        .arg(failures.join(QLatin1Char(' '))));
}

// Connects to `server` and binds. EServerDown when that server cannot
// be used, ENetError when it answered and refused, or the settings are
// wrong for every server.
void TNetConnection::Private::ConnectTo(const TNetSecurity &security)
{
    const QString host = server->host;
    const int port = server->port;
    if (port <= 0 || port > 65535)
        throw ENetError(ConnectText(QStringLiteral("porta %1 inválida").arg(port)));
    const QString peerName = security.peerName.trimmed().isEmpty() ? host : security.peerName.trimmed();
    pinned.clear();
    if (security.tls)
        PrepareTls(security);

    // Connecting and logging in share one bound.
    const int limitMs = ConnectBound();
    const QDeadlineTimer deadline(limitMs);
    closedByUs = false;
    sslErrors.clear();
    if (security.tls)
        socket->connectToHostEncrypted(host, quint16(port), peerName);
    else
        socket->connectToHost(host, quint16(port));
    QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
    const bool tls = security.tls;
    const TWaitEnd end = Wait([this, tls] {
        return socket->state() == QAbstractSocket::ConnectedState && (!tls || socket->isEncrypted());
    }, error, limitMs);
    if (end == TWaitEnd::Gone)
        throw EConnectionGone(ConnectText(QStringLiteral("a conexão foi fechada")));
    if (end != TWaitEnd::Ready) {
        const bool ours = closedByUs;
        const QString certificate = TlsTrust::CertificateCause(sslErrors, peerName);
        Drop();
        if (end == TWaitEnd::Timeout)
            throw EServerDown(ConnectText(QStringLiteral("o servidor não respondeu em %1 s").arg(Seconds(limitMs))));
        if (end == TWaitEnd::Closed && !ours)
            throw EServerDown(ConnectText(certificate.isEmpty() ? SocketCause(error) : certificate));
        throw ENetError(ConnectText(QStringLiteral("a conexão foi fechada")));
    }
    if (tls) {
        const QString pinCause = TlsTrust::PinCause(pinned, socket->peerCertificate());
        if (!pinCause.isEmpty()) {
            Drop();
            throw EServerDown(ConnectText(pinCause));
        }
    }
    // The password goes out in the clear only to this machine.
    if (!tls && !socket->peerAddress().isLoopback()) {
        Drop();
        throw EServerDown(ConnectText(QStringLiteral("a conexão com um servidor em outra máquina deve ser segura: "
                                                     "ative TLS no grupo [Servidor] das configurações")));
    }

    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QString module = q->ServerName;
    TWireReply reply;
    try {
        reply = Exchange(QString::fromLatin1(Wire::BindMethod),
                         QJsonObject{{"module", module},
                                     {"operator", security.operador},
                                     {"password", security.senha}},
                         true, QString(), int(qMax<qint64>(deadline.remainingTime(), 0)), limitMs);
    } catch (const EReplyLost &lost) {
        throw EServerDown(lost.Message());
    }
    // An answer, even a refusal, comes from a working server: the
    // operator's login or the module would fare no better at the next.
    if (reply.isError) {
        Drop();
        if (reply.errorCode == Wire::AuthenticationFailed)
            throw ENetError(AuthFailedText);
        throw ENetError(ConnectText(AsCause(reply.errorMessage)));
    }
    if (reply.result.toObject().value("module") != QJsonValue(module)) {
        Drop();
        throw ENetError(ConnectText(QStringLiteral("resposta inválida (módulo vinculado não é %1)").arg(module)));
    }
    bound = true;
}

// Connect(), keeping a failure's text as the connection's last error.
// A connection destroyed meanwhile is not touched.
void TNetConnection::Private::ConnectKeepingError()
{
    try {
        Connect();
        q->m_lastError.clear();
    } catch (const EConnectionGone &) {
        throw;
    } catch (const ENetError &e) {
        q->m_lastError = e.Message();
        throw;
    }
}
