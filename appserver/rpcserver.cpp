#include "rpcserver.h"

#include <QFile>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>

#include "auth.h"
#include "wireformat.h"
#include "workerpool.h"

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
};

namespace {

const QString InternalErrorText = QStringLiteral("Erro interno do servidor de aplicação");
const QString AuthFailedText = QStringLiteral("Usuário ou senha inválidos.");
constexpr int MaxHashingThreads = 2;

// Hands every accepted socket over as a QSslSocket, still unencrypted, so
// that a connection can turn to TLS once its first byte shows a handshake.
class TSslListener : public QTcpServer {
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (socket->setSocketDescriptor(descriptor))
            addPendingConnection(socket);
        else
            delete socket;
    }
};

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

std::optional<QByteArray> ReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// A credential that matches nothing, checked for an unknown operator so
// that the work, and the time, is the same as for a known one.
TCredential Decoy(int iterations)
{
    TCredential decoy;
    decoy.algorithm = QString::fromLatin1(PasswordHash::Algorithm);
    decoy.salt = QByteArray(PasswordHash::SaltBytes, '\x5a');
    decoy.hash = QByteArray(PasswordHash::HashBytes, '\0');
    decoy.iterations = std::max(1, iterations);
    return decoy;
}

// The reply frame to one module call: its result, or the error it threw.
QByteArray CallFrame(IRemoteModule &module, const QJsonValue &id, const QString &method, const QJsonArray &args,
                     const TCallContext &context)
{
    try {
        if (!module.HasMethod(method))
            return EncodeFrame(MakeError(id, Wire::MethodNotFound,
                                         QStringLiteral("Método remoto desconhecido: %1.%2").arg(context.module, method)));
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

TRpcServer::TRpcServer(QObject *parent)
    : QObject(parent), m_server(new TSslListener(this)), m_maxFrame(Wire::DefaultMaxFrame)
{
    connect(m_server, &QTcpServer::newConnection, this, &TRpcServer::Accept);
    m_hashing.setMaxThreadCount(MaxHashingThreads);
}

TRpcServer::~TRpcServer()
{
    m_server->disconnect(this);
    Close();
    m_workers.reset(); // calls running end; their replies go nowhere
    m_hashing.clear(); // checks not started yet are dropped; running ones end
    m_hashing.waitForDone();
}

void TRpcServer::RegisterModule(IRemoteModule *module)
{
    if (module)
        m_modules.insert(module->Name(), module);
}

bool TRpcServer::SetTls(const QString &certFile, const QString &keyFile, const QString &chainFile,
                        const QByteArray &keyPassphrase)
{
    m_error.clear();
    if (!QSslSocket::supportsSsl()) {
        m_error = QStringLiteral("TLS indisponível nesta máquina (biblioteca OpenSSL não encontrada)");
        return false;
    }
    const std::optional<QByteArray> certData = ReadFile(certFile);
    if (!certData) {
        m_error = QStringLiteral("o certificado %1 não pôde ser lido").arg(certFile);
        return false;
    }
    QList<QSslCertificate> chain = QSslCertificate::fromData(*certData, QSsl::Pem);
    if (chain.isEmpty()) {
        m_error = QStringLiteral("o arquivo %1 não contém certificado PEM").arg(certFile);
        return false;
    }
    if (!chainFile.isEmpty()) {
        const std::optional<QByteArray> chainData = ReadFile(chainFile);
        const QList<QSslCertificate> intermediates =
            chainData ? QSslCertificate::fromData(*chainData, QSsl::Pem) : QList<QSslCertificate>();
        if (intermediates.isEmpty()) {
            m_error = QStringLiteral("a cadeia de certificados %1 não pôde ser lida").arg(chainFile);
            return false;
        }
        chain += intermediates;
    }
    const std::optional<QByteArray> keyData = ReadFile(keyFile);
    if (!keyData) {
        m_error = QStringLiteral("a chave privada %1 não pôde ser lida").arg(keyFile);
        return false;
    }
    QSslKey key;
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(*keyData, algorithm, QSsl::Pem, QSsl::PrivateKey, keyPassphrase);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        m_error = QStringLiteral("o arquivo %1 não contém chave privada PEM legível").arg(keyFile);
        return false;
    }

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients prove themselves at rpc.bind
    m_tls = configuration;
    m_tlsEnabled = true;
    return true;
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

void TRpcServer::SetWorkers(int count)
{
    m_workers.reset();
    if (count > 1)
        m_workers = std::make_unique<TWorkerPool>(count);
}

int TRpcServer::Workers() const
{
    return m_workers ? m_workers->Size() : 1;
}

bool TRpcServer::PlainAllowed(const QHostAddress &peer) const
{
    return peer.isLoopback() && !m_tlsRequired;
}

void TRpcServer::Accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        connection->peer = socket->peerAddress();
        connection->decoder.SetMaxFrame(m_maxFrame);
        // Whether the client speaks TLS shows in its first byte.
        connection->link = m_tlsEnabled || !PlainAllowed(connection->peer) ? Connection::Link::Sniffing
                                                                            : Connection::Link::Plain;
        m_connections.insert(socket, connection);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QIODevice::readyRead, this, [this, socket] { Read(socket); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { Forget(socket); });
        if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
            connect(ssl, &QSslSocket::encrypted, this, [this, socket] {
                if (const auto c = m_connections.value(socket)) {
                    c->link = Connection::Link::Tls;
                    if (socket->bytesAvailable() > 0)
                        Read(socket);
                }
            });
            connect(ssl, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError e) {
                const auto c = m_connections.value(socket);
                if (c && c->link == Connection::Link::Handshake && e != QAbstractSocket::RemoteHostClosedError)
                    qWarning("kvappserver: a negociação TLS com %s falhou: %s", qPrintable(c->peer.toString()),
                             qPrintable(socket->errorString()));
            });
        }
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
        if (connection->link == Connection::Link::Sniffing && !Sniff(*connection))
            return;
        if (connection->link == Connection::Link::Handshake)
            return; // the handshake is QSslSocket's until encrypted()
        connection->decoder.Feed(socket->readAll());
        Serve(connection);
    } catch (...) {
        // Nothing may escape into the event loop; this client is lost.
        connection->closing = true;
        socket->abort();
    }
}

// Decides a new connection's link from its first byte, left unread: a TLS
// handshake record (0x16) starts TLS; a frame's length never begins so, as
// it would exceed any frame bound. True when the connection goes on plain.
bool TRpcServer::Sniff(Connection &connection)
{
    char first = 0;
    if (connection.socket->peek(&first, 1) < 1)
        return false;
    auto *ssl = qobject_cast<QSslSocket *>(connection.socket.data());
    if (first == 0x16 && m_tlsEnabled && ssl) {
        connection.link = Connection::Link::Handshake;
        ssl->setSslConfiguration(m_tls);
        ssl->startServerEncryption();
        return false;
    }
    if (PlainAllowed(connection.peer)) {
        connection.link = Connection::Link::Plain;
        return true;
    }
    RefusePlain(connection);
    return false;
}

void TRpcServer::RefusePlain(Connection &connection)
{
    QTcpSocket *socket = connection.socket;
    qWarning("kvappserver: conexão sem TLS de %s recusada", qPrintable(connection.peer.toString()));
    // Unread bytes would turn the close into a reset that loses the reply.
    socket->readAll();
    const QString text = m_tlsEnabled
                             ? QStringLiteral("Este servidor de aplicação aceita somente conexões seguras (TLS).")
                             : QStringLiteral("Conexões de outras máquinas exigem TLS, que não está configurado "
                                              "neste servidor de aplicação.");
    socket->write(EncodeFrame(MakeError(QJsonValue(), Wire::TlsRequired, text)));
    connection.closing = true;
    socket->disconnectFromHost();
}

// Answers the whole frames received, in order. Re-entered from a module
// that runs the event loop, it leaves the new frames to the outer call.
void TRpcServer::Serve(const std::shared_ptr<Connection> &connection)
{
    if (connection->serving)
        return;
    connection->serving = true;
    while (connection->socket && !connection->closing && !connection->held) {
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
                                     QStringLiteral("Método remoto desconhecido: %1").arg(request.method)));

    IRemoteModule *module = m_modules.value(connection->module);
    if (!module || connection->operador.isEmpty())
        return EncodeFrame(MakeError(id, Wire::InvalidRequest,
                                     QStringLiteral("Nenhum módulo remoto vinculado: chame rpc.bind antes de %1.")
                                         .arg(request.method)));
    if (!request.params.isUndefined() && !request.params.isArray())
        return EncodeFrame(MakeError(id, Wire::InvalidParams,
                                     QStringLiteral("Os argumentos de %1 devem ser uma lista posicional.")
                                         .arg(request.method)));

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

// Checks the module at once; the operator and password later, off the
// event loop and after the peer's delay, holding the connection's further
// frames until the answer is out.
std::optional<QJsonObject> TRpcServer::Bind(const std::shared_ptr<Connection> &connection, const QJsonValue &id,
                                            const QJsonValue &params)
{
    const QJsonObject args = params.toObject();
    const QJsonValue name = args.value("module");
    if (!name.isString())
        return MakeError(id, Wire::InvalidParams,
                         QStringLiteral("rpc.bind espera o parâmetro \"module\" com o nome do módulo remoto."));
    if (!m_modules.contains(name.toString()))
        return MakeError(id, Wire::UnknownModule,
                         QStringLiteral("Módulo remoto desconhecido: %1").arg(name.toString()));
    const QJsonValue operador = args.value("operator");
    const QJsonValue password = args.value("password");
    if (!operador.isString() || !password.isString())
        return MakeError(id, Wire::InvalidParams,
                         QStringLiteral("rpc.bind espera os parâmetros \"operator\" e \"password\" com o operador "
                                        "e a sua senha."));

    // Whatever the outcome, the connection is no longer bound as before.
    connection->module.clear();
    connection->operador.clear();
    connection->held = true;
    const int wait = m_throttle.Reserve(connection->peer);
    const std::weak_ptr<Connection> weak = connection;
    const QString module = name.toString();
    const QString who = operador.toString().trimmed();
    const QString secret = password.toString();
    QTimer::singleShot(wait, Qt::PreciseTimer, this,
                       [this, weak, id, module, who, secret] { CheckLogin(weak, id, module, who, secret); });
    return std::nullopt;
}

void TRpcServer::CheckLogin(const std::weak_ptr<Connection> &weak, const QJsonValue &id, const QString &module,
                            const QString &operador, const QString &password)
{
    const std::shared_ptr<Connection> alive = weak.lock();
    if (!alive || alive->closing)
        return; // the client left before its turn: nothing was checked
    const QHostAddress peer = alive->peer;

    std::optional<TCredential> credential;
    try {
        if (m_authenticator && !operador.isEmpty())
            credential = m_authenticator->Find(operador);
    } catch (const std::exception &e) {
        qWarning("kvappserver: falha ao consultar o operador \"%s\": %s", qPrintable(operador), e.what());
        Finish(alive, MakeError(id, Wire::InternalError, InternalErrorText));
        return;
    }
    const TCredential subject = credential ? *credential
                                           : Decoy(m_authenticator ? m_authenticator->DecoyIterations()
                                                                   : PasswordHash::DefaultIterations);

    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> verdict = promise->future();
    promise->start();
    m_hashing.start([promise, subject, password] {
        promise->addResult(PasswordHash::Matches(subject, password));
        promise->finish();
    });
    verdict.then(this, [this, weak, id, module, operador, peer, credential](bool matches) {
        const bool accepted = credential && credential->active && matches;
        m_throttle.Record(peer, accepted);
        const std::shared_ptr<Connection> connection = weak.lock();
        if (!accepted)
            qWarning("kvappserver: login do operador \"%s\" a partir de %s recusado", qPrintable(operador),
                     qPrintable(peer.toString()));
        if (!connection || !connection->socket || connection->closing)
            return;
        if (!accepted) {
            Finish(connection, MakeError(id, Wire::AuthenticationFailed, AuthFailedText));
            return;
        }
        connection->module = module;
        connection->operador = credential->operador;
        Finish(connection, MakeResult(id, QJsonObject{{"module", module}, {"operator", credential->operador}}));
    });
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
    Serve(connection);
}

void TRpcServer::Forget(QTcpSocket *socket)
{
    const std::shared_ptr<Connection> connection = m_connections.take(socket);
    if (connection)
        connection->closing = true;
    socket->disconnect(this);
    socket->deleteLater();
}
