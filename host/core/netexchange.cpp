// One request on the connected socket and its reply: the wait on the event
// loop with user input held back, the reply read and checked, and whether a
// lost reply leaves the call in doubt.
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <poll.h>

#include "netconnection_p.h"

using namespace NetLink;

void TNetConnection::Private::Drop()
{
    socket->abort();
    decoder.Reset();
    bound = false;
}

void TNetConnection::Private::Pump()
{
    if (socket->bytesAvailable() > 0)
        decoder.Feed(socket->readAll());
}

// A connection the server closed while it sat idle (or that carries
// bytes nobody asked for) would fail the next call: it is opened anew
// instead. Checked without running the event loop.
bool TNetConnection::Private::Stale() const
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
TWaitEnd TNetConnection::Private::Wait(const std::function<bool()> &ready, QAbstractSocket::SocketError &error,
                                       int timeoutMs)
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
TWireReply TNetConnection::Private::Exchange(const QString &method, const QJsonValue &params, bool binding,
                                             const QString &writeId, int timeoutMs, int shownMs)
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
    std::optional<QByteArray> frame;
    auto ready = [&] {
        Pump();
        if (!frame)
            frame = decoder.Next();
        return frame.has_value() || decoder.Failed();
    };
    // A server that refuses the connection says why at once and closes: the
    // request may find the socket closed, the reason already read.
    if (socket->write(EncodeFrame(MakeRequest(id, method, params, writeId))) < 0 && !(binding && ready())) {
        Drop();
        throw EReplyLost(dropped());
    }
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
    TWireReply reply = frame->size() >= Wire::PacketsApartBytes ? ParseReplyApart(*frame) : ParseReply(*frame);
    frame.reset(); // a large reply's text is not kept beside its values
    if (binding && reply.fault.isEmpty() && reply.id < 0 && reply.isError) {
        // The server refused the connection itself: a plain one where it
        // wants TLS, or one past its caps, which the next server may have
        // room for.
        Drop();
        if (reply.errorCode == Wire::ConnectionLimit)
            throw EServerDown(ConnectText(AsCause(reply.errorMessage)));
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
TRemoteResult TNetConnection::Private::Ask(const QString &method, const QJsonArray &args, const QString &writeId)
{
    TWireReply reply = Exchange(method, args, false, writeId, CallBound(), CallBound());
    TRemoteResult result;
    result.method = method;
    if (!reply.packets.isEmpty())
        result.packets = std::make_shared<const QList<TDataPacket>>(std::move(reply.packets));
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
