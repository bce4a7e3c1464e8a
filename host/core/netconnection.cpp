#include "netconnection.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>
#include <QUuid>

#include <optional>
#include <utility>

#include <poll.h>

#include "hostexceptions.h"
#include "hostsession.h"
#include "tlstrust.h"
#include "wireformat.h"

namespace {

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
// certificate that does not verify): the connect moves on to the next.
class EServerDown : public ENetError {
public:
    using ENetError::ENetError;
};

enum class TWaitEnd { Ready, Closed, Timeout, Interrupted, Gone };

int Positive(int ms, int fallback)
{
    return ms > 0 ? ms : fallback;
}

QString FormatAddress(const QString &host, int port)
{
    const QString shown = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))
                              ? QStringLiteral("[%1]").arg(host)
                              : host;
    return QStringLiteral("%1:%2").arg(shown).arg(port);
}

QString SocketCause(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("conexão recusada");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("conexão encerrada pelo servidor");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("servidor não encontrado");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("tempo de conexão esgotado");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("rede inacessível");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("acesso à rede negado pelo sistema");
    case QAbstractSocket::SocketResourceError:
        return QStringLiteral("recursos de rede esgotados");
    case QAbstractSocket::UnsupportedSocketOperationError:
        return QStringLiteral("tipo de endereço não suportado");
    case QAbstractSocket::SslHandshakeFailedError:
        return QStringLiteral("falha na negociação da conexão segura (TLS)");
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QStringLiteral("falha interna da conexão segura (TLS)");
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QStringLiteral("falha no proxy de rede");
    default:
        return QStringLiteral("falha de rede (código %1)").arg(int(error));
    }
}

// "60", "0,3": seconds as an operator reads them.
QString Seconds(int ms)
{
    if (ms % 1000 == 0)
        return QString::number(ms / 1000);
    QString text = QString::number(ms / 1000.0, 'f', 3);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    return text.replace(QLatin1Char('.'), QLatin1Char(','));
}

const QString AuthFailedText = QStringLiteral("Usuário ou senha inválidos no servidor de aplicação.");

// A server's sentence used as the cause after a colon.
QString AsCause(QString text)
{
    text = text.trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

} // namespace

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

    int CallBound() const { return Positive(q->TimeoutMs, THostContext::DefaultCallTimeoutMs); }
    int ConnectBound() const
    {
        return qMin(Positive(q->ConnectTimeoutMs, THostContext::DefaultConnectTimeoutMs), CallBound());
    }

    QString Address() const
    {
        return server ? FormatAddress(server->host, server->port) : FormatAddress(q->Host, q->Port);
    }

    QString ConnectText(const QString &cause) const
    {
        return QStringLiteral("Não foi possível conectar ao servidor de aplicação %1: %2.")
            .arg(Address(), cause);
    }

    void Drop()
    {
        socket->abort();
        decoder.Reset();
        bound = false;
    }

    void Pump()
    {
        if (socket->bytesAvailable() > 0)
            decoder.Feed(socket->readAll());
    }

    // A connection the server closed while it sat idle (or that carries
    // bytes nobody asked for) would fail the next call: it is opened anew
    // instead. Checked without running the event loop.
    bool Stale() const
    {
        if (socket->bytesAvailable() > 0)
            return true;
        const qintptr descriptor = socket->socketDescriptor();
        if (descriptor < 0)
            return true;
        // TLS may have records of its own pending (session tickets); only a
        // plain link must be silent when idle.
        const short ended = POLLRDHUP | POLLHUP | POLLERR;
        pollfd probe{int(descriptor), short(ended | POLLIN), 0};
        if (::poll(&probe, 1, 0) <= 0)
            return false;
        return (probe.revents & ended) || (!socket->isEncrypted() && (probe.revents & POLLIN));
    }

    // Runs the event loop, user input held back, until `ready` holds, the
    // socket fails or closes, or `timeoutMs` passes. Other events are
    // delivered meanwhile; this Private may be destroyed by one of them
    // (Gone), in which case nothing of it is touched afterwards.
    TWaitEnd Wait(const std::function<bool()> &ready, QAbstractSocket::SocketError &error, int timeoutMs)
    {
        if (ready())
            return TWaitEnd::Ready;
        QSslSocket *s = socket;
        bool failed = false;
        bool timedOut = false;
        if (s->state() == QAbstractSocket::UnconnectedState)
            return TWaitEnd::Closed;

        QPointer<TNetConnection> guard(q);
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject context; // the wait's connections end with it
        auto settle = [&] {
            if (ready() || s->state() == QAbstractSocket::UnconnectedState)
                loop.quit();
        };
        QObject::connect(s, &QIODevice::readyRead, &context, settle);
        QObject::connect(s, &QAbstractSocket::stateChanged, &context, settle);
        QObject::connect(s, &QSslSocket::encrypted, &context, settle);
        QObject::connect(s, &QAbstractSocket::errorOccurred, &context,
                         [&](QAbstractSocket::SocketError e) {
                             failed = true;
                             error = e;
                             loop.quit();
                         });
        QObject::connect(&timer, &QTimer::timeout, &context, [&] {
            timedOut = true;
            loop.quit();
        });
        timer.start(qMax(timeoutMs, 0));

        waitLoop = &loop;
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!guard)
            return TWaitEnd::Gone;
        waitLoop = nullptr;

        if (ready())
            return TWaitEnd::Ready;
        if (timedOut)
            return TWaitEnd::Timeout;
        const auto state = s->state();
        if (failed || state == QAbstractSocket::UnconnectedState || state == QAbstractSocket::ClosingState)
            return TWaitEnd::Closed;
        return TWaitEnd::Interrupted; // someone ended every event loop
    }

    // Sends one request and waits for its reply, at most `timeoutMs`
    // (`shownMs` is the bound the operator is told of). Transport and
    // protocol faults close the connection and throw ENetError (EReplyLost
    // once the request may have reached the server); a `binding` request
    // words them as a failed connect.
    TWireReply Exchange(const QString &method, const QJsonValue &params, bool binding, const QString &writeId,
                        int timeoutMs, int shownMs)
    {
        const QString where = Address();
        const QString seconds = Seconds(shownMs);
        auto dropped = [&] {
            return binding ? ConnectText(QStringLiteral("a conexão caiu durante a identificação do módulo"))
                           : QStringLiteral("A conexão com o servidor de aplicação %1 caiu durante a chamada %2.")
                                 .arg(where, method);
        };
        auto invalid = [&](const QString &detail) {
            return binding ? ConnectText(QStringLiteral("resposta inválida (%1)").arg(detail))
                           : QStringLiteral("Resposta inválida do servidor de aplicação à chamada %1: %2.")
                                 .arg(method, detail);
        };
        const QString closedText =
            binding ? ConnectText(QStringLiteral("a conexão foi fechada"))
                    : QStringLiteral("A conexão com o servidor de aplicação %1 foi fechada durante a chamada %2.")
                          .arg(where, method);

        const qint64 id = nextId++;
        closedByUs = false;
        if (socket->write(EncodeFrame(MakeRequest(id, method, params, writeId))) < 0) {
            Drop();
            throw EReplyLost(dropped());
        }

        std::optional<QByteArray> frame;
        auto ready = [&] {
            Pump();
            if (!frame)
                frame = decoder.Next();
            return frame.has_value() || decoder.Failed();
        };
        QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
        switch (Wait(ready, error, timeoutMs)) {
        case TWaitEnd::Gone:
            throw EConnectionGone(closedText);
        case TWaitEnd::Ready:
            break;
        case TWaitEnd::Timeout:
            Drop();
            throw EReplyLost(binding ? ConnectText(QStringLiteral("o servidor não respondeu em %1 s").arg(seconds))
                                     : QStringLiteral("O servidor de aplicação %1 não respondeu à chamada %2 em %3 s.")
                                           .arg(where, method, seconds));
        case TWaitEnd::Closed: {
            const bool ours = closedByUs;
            Drop();
            if (ours)
                throw ENetError(closedText);
            throw EReplyLost(dropped());
        }
        case TWaitEnd::Interrupted:
            Drop();
            throw ENetError(closedText);
        }

        if (decoder.Failed()) {
            const QString detail = decoder.Error();
            Drop();
            throw EReplyLost(invalid(detail));
        }
        TWireReply reply = ParseReply(*frame);
        if (binding && reply.fault.isEmpty() && reply.id < 0 && reply.isError) {
            // The server refused the connection itself (a plain one where it wants TLS).
            Drop();
            throw ENetError(ConnectText(AsCause(reply.errorMessage)));
        }
        QString fault = reply.fault;
        if (fault.isEmpty() && reply.id != id) {
            fault = reply.id < 0 && reply.isError
                        ? QStringLiteral("o servidor rejeitou a requisição: %1").arg(AsCause(reply.errorMessage))
                        : QStringLiteral("identificador %1 inesperado (esperado %2)").arg(reply.id).arg(id);
        }
        if (!fault.isEmpty()) {
            Drop();
            throw EReplyLost(invalid(fault));
        }
        return reply;
    }

    // One call on the bound connection, its reply read into a result.
    TRemoteResult Ask(const QString &method, const QJsonArray &args, const QString &writeId)
    {
        const TWireReply reply = Exchange(method, args, false, writeId, CallBound(), CallBound());
        TRemoteResult result;
        result.method = method;
        if (reply.isError) {
            if (q->ThrowException)
                throw ENetError(reply.errorMessage);
            result.isError = true;
            result.errorMessage = reply.errorMessage;
            return result;
        }
        QString fault;
        if (!ParseCallResult(reply.result, result.value, result.out, fault)) {
            Drop();
            throw EReplyLost(QStringLiteral("Resposta inválida do servidor de aplicação à chamada %1: %2.")
                                 .arg(method, fault));
        }
        return result;
    }

    void PrepareTls(const TNetSecurity &security)
    {
        TlsTrust::TTrust trust = TlsTrust::Prepare(security.caFile, security.pinnedCertFile);
        if (!trust.problem.isEmpty())
            throw ENetError(ConnectText(trust.problem));
        pinned = std::move(trust.pinned);
        socket->setSslConfiguration(trust.configuration);
    }

    void OnSslErrors(const QList<QSslError> &errors)
    {
        sslErrors = errors;
        if (TlsTrust::PinForgives(errors, pinned, socket->peerCertificate()))
            socket->ignoreSslErrors(errors);
    }

    void Connect()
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
        decoder.SetMaxFrame(q->MaxFrame > 0 ? q->MaxFrame : Wire::DefaultMaxFrame);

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
    void ConnectTo(const TNetSecurity &security)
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
    void ConnectKeepingError()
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
};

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
    if (HostSession::MaxFrameBytes() > 0)
        MaxFrame = quint32(HostSession::MaxFrameBytes());
    d->socket = new QSslSocket(this);
    connect(d->socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) { d->OnSslErrors(errors); });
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

QList<TServerAddress> ParseServerList(const QString &list, int defaultPort, QString &problem)
{
    QList<TServerAddress> servers;
    problem.clear();
    const QStringList entries = list.split(QLatin1Char(','));
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        TServerAddress server{entry, defaultPort};
        QString portText;
        if (entry.startsWith(QLatin1Char('['))) {
            const qsizetype close = entry.indexOf(QLatin1Char(']'));
            const QString rest = close < 0 ? QString() : entry.mid(close + 1);
            if (close < 2 || !(rest.isEmpty() || rest.startsWith(QLatin1Char(':')))) {
                problem = QStringLiteral("endereço \"%1\" inválido na lista de servidores").arg(entry);
                return {};
            }
            server.host = entry.mid(1, close - 1);
            if (!rest.isEmpty())
                portText = rest.mid(1);
        } else if (entry.count(QLatin1Char(':')) == 1) {
            const qsizetype colon = entry.indexOf(QLatin1Char(':'));
            server.host = entry.left(colon).trimmed();
            portText = entry.mid(colon + 1);
            if (server.host.isEmpty()) {
                problem = QStringLiteral("endereço \"%1\" sem servidor na lista de servidores").arg(entry);
                return {};
            }
        } // more colons: an IPv6 address without a port
        if (!portText.isNull()) {
            bool ok = false;
            server.port = portText.trimmed().toInt(&ok);
            if (!ok || server.port <= 0 || server.port > 65535) {
                problem = QStringLiteral("porta \"%1\" inválida em \"%2\" na lista de servidores")
                              .arg(portText, entry);
                return {};
            }
        }
        servers.append(server);
    }
    if (servers.isEmpty())
        problem = QStringLiteral("endereço do servidor não informado");
    return servers;
}
