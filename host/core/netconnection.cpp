#include "netconnection.h"

#include <QEventLoop>
#include <QJsonObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>

#include <optional>
#include <utility>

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

enum class TWaitEnd { Ready, Closed, Timeout, Interrupted, Gone };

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

    QString Address() const
    {
        const QString host = q->Host.contains(QLatin1Char(':')) && !q->Host.startsWith(QLatin1Char('['))
                                 ? QStringLiteral("[%1]").arg(q->Host)
                                 : q->Host;
        return QStringLiteral("%1:%2").arg(host).arg(q->Port);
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

    // Runs the event loop, user input held back, until `ready` holds, the
    // socket fails or closes, or TimeoutMs passes. Other events are
    // delivered meanwhile; this Private may be destroyed by one of them
    // (Gone), in which case nothing of it is touched afterwards.
    TWaitEnd Wait(const std::function<bool()> &ready, QAbstractSocket::SocketError &error)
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
        if (q->TimeoutMs > 0)
            timer.start(q->TimeoutMs);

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

    // Sends one request and waits for its reply. Transport and protocol
    // faults close the connection and throw ENetError; a `binding` request
    // words them as a failed connect.
    TWireReply Exchange(const QString &method, const QJsonValue &params, bool binding)
    {
        const QString where = Address();
        const QString seconds = Seconds(q->TimeoutMs);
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
        if (socket->write(EncodeFrame(MakeRequest(id, method, params))) < 0) {
            Drop();
            throw ENetError(dropped());
        }

        std::optional<QByteArray> frame;
        auto ready = [&] {
            Pump();
            if (!frame)
                frame = decoder.Next();
            return frame.has_value() || decoder.Failed();
        };
        QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
        switch (Wait(ready, error)) {
        case TWaitEnd::Gone:
            throw EConnectionGone(closedText);
        case TWaitEnd::Ready:
            break;
        case TWaitEnd::Timeout:
            Drop();
            throw ENetError(binding ? ConnectText(QStringLiteral("o servidor não respondeu em %1 s").arg(seconds))
                                    : QStringLiteral("O servidor de aplicação %1 não respondeu à chamada %2 em %3 s.")
                                          .arg(where, method, seconds));
        case TWaitEnd::Closed: {
            const bool ours = closedByUs;
            Drop();
            throw ENetError(ours ? closedText : dropped());
        }
        case TWaitEnd::Interrupted:
            Drop();
            throw ENetError(closedText);
        }

        if (decoder.Failed()) {
            const QString detail = decoder.Error();
            Drop();
            throw ENetError(invalid(detail));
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
            throw ENetError(invalid(fault));
        }
        return reply;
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

        if (q->Host.trimmed().isEmpty())
            throw ENetError(ConnectText(QStringLiteral("endereço do servidor não informado")));
        if (q->Port <= 0 || q->Port > 65535)
            throw ENetError(ConnectText(QStringLiteral("porta %1 inválida").arg(q->Port)));

        const TNetSecurity security = q->Security ? *q->Security : TNetSecurity::FromHostSession();
        const QString peerName = security.peerName.trimmed().isEmpty() ? q->Host : security.peerName.trimmed();
        pinned.clear();
        if (security.tls)
            PrepareTls(security);

        closedByUs = false;
        sslErrors.clear();
        if (security.tls)
            socket->connectToHostEncrypted(q->Host, quint16(q->Port), peerName);
        else
            socket->connectToHost(q->Host, quint16(q->Port));
        QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
        const bool tls = security.tls;
        const TWaitEnd end = Wait([this, tls] {
            return socket->state() == QAbstractSocket::ConnectedState && (!tls || socket->isEncrypted());
        }, error);
        if (end == TWaitEnd::Gone)
            throw EConnectionGone(ConnectText(QStringLiteral("a conexão foi fechada")));
        if (end != TWaitEnd::Ready) {
            const bool ours = closedByUs;
            const QString certificate = TlsTrust::CertificateCause(sslErrors, peerName);
            Drop();
            if (end == TWaitEnd::Timeout)
                throw ENetError(ConnectText(QStringLiteral("o servidor não respondeu em %1 s").arg(Seconds(q->TimeoutMs))));
            if (end == TWaitEnd::Closed && !ours)
                throw ENetError(ConnectText(certificate.isEmpty() ? SocketCause(error) : certificate));
            throw ENetError(ConnectText(QStringLiteral("a conexão foi fechada")));
        }
        if (tls) {
            const QString pinCause = TlsTrust::PinCause(pinned, socket->peerCertificate());
            if (!pinCause.isEmpty()) {
                Drop();
                throw ENetError(ConnectText(pinCause));
            }
        }
        // The password goes out in the clear only to this machine.
        if (!tls && !socket->peerAddress().isLoopback()) {
            Drop();
            throw ENetError(ConnectText(QStringLiteral("a conexão com um servidor em outra máquina deve ser segura: "
                                                       "ative TLS no grupo [Servidor] das configurações")));
        }

        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const QString module = q->ServerName;
        const TWireReply reply = Exchange(QString::fromLatin1(Wire::BindMethod),
                                          QJsonObject{{"module", module},
                                                      {"operator", security.operador},
                                                      {"password", security.senha}},
                                          true);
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
    if (d->busy)
        throw ENetError(QStringLiteral("A chamada %1 não pode ser feita enquanto a conexão com o servidor de "
                                       "aplicação %2 aguarda outra resposta.")
                            .arg(method, d->Address()));
    TBusyScope scope(this, d->busy);
    if (!Connected())
        d->ConnectKeepingError();

    const TWireReply reply = d->Exchange(method, args, false);
    TRemoteResult result;
    result.method = method;
    if (reply.isError) {
        if (ThrowException)
            throw ENetError(reply.errorMessage);
        result.isError = true;
        result.errorMessage = reply.errorMessage;
        return result;
    }
    QString fault;
    if (!ParseCallResult(reply.result, result.value, result.out, fault)) {
        d->Drop();
        throw ENetError(QStringLiteral("Resposta inválida do servidor de aplicação à chamada %1: %2.")
                            .arg(method, fault));
    }
    return result;
}
