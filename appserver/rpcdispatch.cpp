// Dispatch: the frames of a connection answered in order, each request to
// rpc.bind or to the bound module's method, on this thread or a worker.
#include <QJsonArray>

#include "rpcconnection.h"
#include "workerpool.h"

using RpcShell::Echoed;
using RpcShell::InternalErrorText;

namespace {

// The reply frame to one module call: its result, or the error it threw.
QByteArray CallFrame(IRemoteModule &module, const QJsonValue &id, const QString &method, const QJsonArray &args,
                     const TCallContext &context)
{
    try {
        if (!module.HasMethod(method))
            return EncodeFrame(MakeError(id, Wire::MethodNotFound,
                                         QStringLiteral("Método remoto desconhecido: %1.%2").arg(context.module, Echoed(method))));
        const TRemoteReturn answer = module.Invoke(method, args, context);
        if (!answer.json.isEmpty())
            return EncodeCallResultFrame(id, answer.json, answer.out);
        return EncodeFrame(MakeResult(id, MakeCallResult(answer.value, answer.out)));
    } catch (const TRemoteError &e) {
        return EncodeFrame(MakeError(id, e.Code() != 0 ? e.Code() : int(Wire::ApplicationError), e.Message()));
    } catch (const std::exception &e) {
        qWarning("kvappserver: falha interna em %s.%s: %s", qPrintable(context.module), qPrintable(method),
                 e.what());
    } catch (...) {
        qWarning("kvappserver: falha interna em %s.%s", qPrintable(context.module), qPrintable(method));
    }
    return EncodeFrame(MakeError(id, Wire::InternalError, InternalErrorText));
}

} // namespace

// Answers the whole frames received, in order. Re-entered from a module
// that runs the event loop, it leaves the new frames to the outer call.
void TRpcServer::Serve(const std::shared_ptr<Connection> &connection)
{
    if (connection->serving)
        return;
    connection->serving = true;
    while (connection->socket && !connection->closing && !connection->held) {
        if (Backlogged(*connection))
            break; // resumed once the client reads (Resume)
        const std::optional<QByteArray> frame = connection->decoder.Next();
        if (!frame) {
            if (connection->decoder.Failed()) {
                // The stream cannot be cut into frames any more: say why, then hang up.
                QString text = connection->decoder.Error();
                text = text.at(0).toUpper() + text.mid(1) + QLatin1Char('.');
                connection->socket->write(EncodeFrame(MakeError(QJsonValue(), Wire::InvalidRequest, text)));
                connection->closing = true;
                connection->socket->disconnectFromHost();
            }
            break;
        }
        const std::optional<QByteArray> reply = Answer(connection, *frame);
        if (reply && connection->socket && !connection->closing) // the client may have left meanwhile
            connection->socket->write(*reply);
    }
    connection->serving = false;
}

// The reply frame to one frame; nothing when it comes later (a login being
// checked, a call running on a worker).
std::optional<QByteArray> TRpcServer::Answer(const std::shared_ptr<Connection> &connection, const QByteArray &frame)
{
    const TWireRequest request = ParseRequest(frame);
    if (!request.Ok())
        return EncodeFrame(MakeError(request.id, request.errorCode, request.errorMessage));
    const QJsonValue &id = request.id;
    if (request.method == QLatin1String(Wire::BindMethod)) {
        const std::optional<QJsonObject> reply = Bind(connection, id, request.params);
        return reply ? std::optional<QByteArray>(EncodeFrame(*reply)) : std::nullopt;
    }
    if (request.method.startsWith(QLatin1String("rpc.")))
        return EncodeFrame(MakeError(id, Wire::MethodNotFound,
                                     QStringLiteral("Método remoto desconhecido: %1").arg(Echoed(request.method))));

    IRemoteModule *module = m_modules.value(connection->module);
    if (!module || connection->operador.isEmpty())
        return EncodeFrame(MakeError(id, Wire::InvalidRequest,
                                     QStringLiteral("Nenhum módulo remoto vinculado: chame rpc.bind antes de %1.")
                                         .arg(Echoed(request.method))));
    if (!request.params.isUndefined() && !request.params.isArray())
        return EncodeFrame(MakeError(id, Wire::InvalidParams,
                                     QStringLiteral("Os argumentos de %1 devem ser uma lista posicional.")
                                         .arg(Echoed(request.method))));

    TCallContext context;
    context.peer = connection->peer;
    context.module = connection->module;
    context.operador = connection->operador;
    context.encrypted = connection->link == Connection::Link::Tls;
    context.jsonText = true;
    context.writeId = request.writeId;
    if (!m_workers)
        return CallFrame(*module, id, request.method, request.params.toArray(), context);

    // The connection's next frames wait for this reply, which keeps its
    // calls in order; the other connections go on meanwhile.
    connection->held = true;
    const std::weak_ptr<Connection> weak = connection;
    m_workers->Run([this, weak, module, id, method = request.method, args = request.params.toArray(), context] {
        QByteArray reply = CallFrame(*module, id, method, args, context);
        QMetaObject::invokeMethod(this, [this, weak, reply = std::move(reply)] {
            if (const std::shared_ptr<Connection> connection = weak.lock())
                Finish(connection, reply);
        }, Qt::QueuedConnection);
    });
    return std::nullopt;
}

// Sends a held reply and goes on with the frames that came meanwhile.
void TRpcServer::Finish(const std::shared_ptr<Connection> &connection, const QJsonObject &reply)
{
    Finish(connection, EncodeFrame(reply));
}

void TRpcServer::Finish(const std::shared_ptr<Connection> &connection, const QByteArray &frame)
{
    connection->held = false;
    if (!connection->socket || connection->closing)
        return;
    connection->socket->write(frame);
    Read(connection->socket); // the frames it held back, then the ones Qt kept
}
