#include "rpcserver.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include "wireformat.h"

struct TRpcServer::Connection {
    QPointer<QTcpSocket> socket;
    TFrameDecoder decoder;
    QString module;       // bound module's name; empty until rpc.bind
    bool serving = false; // a Serve() is on the stack for this connection
    bool closing = false;
};

namespace {

const QString InternalErrorText = QStringLiteral("Erro interno do servidor de aplicação");

QString ListenCause(const QTcpServer &server)
{
    switch (server.serverError()) {
    case QAbstractSocket::AddressInUseError:
        return QStringLiteral("endereço em uso");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("acesso negado");
    case QAbstractSocket::SocketAddressNotAvailableError:
        return QStringLiteral("endereço indisponível nesta máquina");
    default:
        return server.errorString();
    }
}

} // namespace

TRpcServer::TRpcServer(QObject *parent)
    : QObject(parent), m_server(new QTcpServer(this)), m_maxFrame(Wire::DefaultMaxFrame)
{
    connect(m_server, &QTcpServer::newConnection, this, &TRpcServer::Accept);
}

TRpcServer::~TRpcServer()
{
    m_server->disconnect(this);
    Close();
}

void TRpcServer::RegisterModule(IRemoteModule *module)
{
    if (module)
        m_modules.insert(module->Name(), module);
}

bool TRpcServer::Listen(const QHostAddress &address, quint16 port)
{
    m_error.clear();
    if (m_server->listen(address, port))
        return true;
    m_error = ListenCause(*m_server);
    return false;
}

void TRpcServer::Close()
{
    m_server->close();
    const auto connections = m_connections;
    m_connections.clear();
    for (const auto &connection : connections) {
        connection->closing = true;
        if (QTcpSocket *socket = connection->socket) {
            socket->disconnect(this);
            socket->disconnectFromHost();
            socket->deleteLater();
        }
    }
}

bool TRpcServer::IsListening() const
{
    return m_server->isListening();
}

QHostAddress TRpcServer::Address() const
{
    return m_server->serverAddress();
}

quint16 TRpcServer::Port() const
{
    return m_server->serverPort();
}

int TRpcServer::ConnectionCount() const
{
    return int(m_connections.size());
}

void TRpcServer::Accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        connection->decoder.SetMaxFrame(m_maxFrame);
        m_connections.insert(socket, connection);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QIODevice::readyRead, this, [this, socket] { Read(socket); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { Forget(socket); });
        if (socket->bytesAvailable() > 0)
            Read(socket);
    }
}

void TRpcServer::Read(QTcpSocket *socket)
{
    const std::shared_ptr<Connection> connection = m_connections.value(socket);
    if (!connection || connection->closing)
        return;
    try {
        connection->decoder.Feed(socket->readAll());
        Serve(connection);
    } catch (...) {
        // Nothing may escape into the event loop; this client is lost.
        connection->closing = true;
        socket->abort();
    }
}

// Answers the whole frames received, in order. Re-entered from a module
// that runs the event loop, it leaves the new frames to the outer call.
void TRpcServer::Serve(const std::shared_ptr<Connection> &connection)
{
    if (connection->serving)
        return;
    connection->serving = true;
    while (connection->socket && !connection->closing) {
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
        const QJsonObject reply = Answer(*connection, *frame);
        if (connection->socket && !connection->closing) // the client may have left meanwhile
            connection->socket->write(EncodeFrame(reply));
    }
    connection->serving = false;
}

QJsonObject TRpcServer::Answer(Connection &connection, const QByteArray &frame)
{
    const TWireRequest request = ParseRequest(frame);
    if (!request.Ok())
        return MakeError(request.id, request.errorCode, request.errorMessage);
    const QJsonValue &id = request.id;
    if (request.method == QLatin1String(Wire::BindMethod))
        return Bind(connection, id, request.params);
    if (request.method.startsWith(QLatin1String("rpc.")))
        return MakeError(id, Wire::MethodNotFound,
                         QStringLiteral("Método remoto desconhecido: %1").arg(request.method));

    IRemoteModule *module = m_modules.value(connection.module);
    if (!module)
        return MakeError(id, Wire::InvalidRequest,
                         QStringLiteral("Nenhum módulo remoto vinculado: chame rpc.bind antes de %1.")
                             .arg(request.method));
    if (!request.params.isUndefined() && !request.params.isArray())
        return MakeError(id, Wire::InvalidParams,
                         QStringLiteral("Os argumentos de %1 devem ser uma lista posicional.").arg(request.method));

    try {
        if (!module->HasMethod(request.method))
            return MakeError(id, Wire::MethodNotFound,
                             QStringLiteral("Método remoto desconhecido: %1.%2").arg(connection.module, request.method));
        TCallContext context;
        if (connection.socket)
            context.peer = connection.socket->peerAddress();
        context.module = connection.module;
        const TRemoteReturn answer = module->Invoke(request.method, request.params.toArray(), context);
        return MakeResult(id, MakeCallResult(answer.value, answer.out));
    } catch (const TRemoteError &e) {
        return MakeError(id, e.Code() != 0 ? e.Code() : int(Wire::ApplicationError), e.Message());
    } catch (const std::exception &e) {
        qWarning("kvappserver: falha interna em %s.%s: %s", qPrintable(connection.module),
                 qPrintable(request.method), e.what());
    } catch (...) {
        qWarning("kvappserver: falha interna em %s.%s", qPrintable(connection.module), qPrintable(request.method));
    }
    return MakeError(id, Wire::InternalError, InternalErrorText);
}

QJsonObject TRpcServer::Bind(Connection &connection, const QJsonValue &id, const QJsonValue &params)
{
    const QJsonValue name = params.toObject().value("module");
    if (!name.isString())
        return MakeError(id, Wire::InvalidParams,
                         QStringLiteral("rpc.bind espera o parâmetro \"module\" com o nome do módulo remoto."));
    if (!m_modules.contains(name.toString()))
        return MakeError(id, Wire::UnknownModule,
                         QStringLiteral("Módulo remoto desconhecido: %1").arg(name.toString()));
    connection.module = name.toString();
    return MakeResult(id, QJsonObject{{"module", connection.module}});
}

void TRpcServer::Forget(QTcpSocket *socket)
{
    const std::shared_ptr<Connection> connection = m_connections.take(socket);
    if (connection)
        connection->closing = true;
    socket->disconnect(this);
    socket->deleteLater();
}
