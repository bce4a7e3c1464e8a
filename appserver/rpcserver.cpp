#include "rpcserver.h"

#include <QFile>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "auth.h"
#include "serverlog.h"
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
    bool paused = false;  // its replies pile up unread: no more frames are read nor served
    QTimer *deadline = nullptr; // the login, then the idle, timeout; the socket's child
};

namespace {

const QString InternalErrorText = QStringLiteral("Erro interno do servidor de aplicação");
const QString AuthFailedText = QStringLiteral("Usuário ou senha inválidos.");
// Bytes Qt may hold read from a socket and not yet taken by the server;
// the kernel keeps the rest, and its window stops the client.
constexpr qint64 ReadChunk = 64 * 1024;
// Texts of the request echoed in a reply, such as a method's name.
constexpr qsizetype MaxEcho = 100;

QString Echoed(const QString &text)
{
    return text.size() <= MaxEcho ? text : text.left(MaxEcho) + QStringLiteral("...");
}

// Reply bytes written and not yet taken by the peer's kernel.
qint64 Unread(QTcpSocket &socket)
{
    qint64 bytes = socket.bytesToWrite();
    if (auto *ssl = qobject_cast<QSslSocket *>(&socket))
        bytes += ssl->encryptedBytesToWrite();
    return bytes;
}

// Whether the certificate's public key is the private key's: a mismatch
// would let the server start and then fail every handshake.
bool KeyMatches(const QSslCertificate &certificate, const QSslKey &key)
{
    const QByteArray certPem = certificate.toPem();
    const QByteArray keyPem = key.toPem();
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(certPem.constData(), int(certPem.size())),
                                                      &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())),
                                                     &BIO_free);
    if (!certBio || !keyBio)
        return false;
    char noPassphrase[] = "";
    std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, noPassphrase), &EVP_PKEY_free);
    const bool matches = x509 && pkey && X509_check_private_key(x509.get(), pkey.get()) == 1;
    ERR_clear_error(); // a mismatch leaves its reasons on this thread's queue
    return matches;
}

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

TRpcServer::TRpcServer(QObject *parent)
    : QObject(parent), m_server(new TSslListener(this)), m_wakeup(new QTimer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &TRpcServer::Accept);
    m_hashing.setMaxThreadCount(QThread::idealThreadCount());
    m_wakeup->setSingleShot(true);
    m_wakeup->setTimerType(Qt::PreciseTimer);
    connect(m_wakeup, &QTimer::timeout, this, &TRpcServer::Pump);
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
    if (!KeyMatches(chain.constFirst(), key)) {
        m_error = QStringLiteral("a chave privada %1 não corresponde ao certificado %2").arg(keyFile, certFile);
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

void TRpcServer::SetLimits(const TServerLimits &limits)
{
    m_limits = limits;
    m_limits.maxLoginFrame = std::min(m_limits.maxLoginFrame, m_limits.maxFrame);
    m_limits.dropOutput = std::max(m_limits.dropOutput, m_limits.pauseOutput);
    m_limits.checksPerPeer = std::max(1, m_limits.checksPerPeer);
    m_hashing.setMaxThreadCount(m_limits.loginThreads > 0 ? m_limits.loginThreads : QThread::idealThreadCount());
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
    m_perPeer.clear();
    m_waiting.clear();
    m_turns.clear();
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

qint64 TRpcServer::BufferedBytes() const
{
    qint64 bytes = 0;
    for (const auto &connection : m_connections) {
        bytes += connection->decoder.Buffered();
        if (QTcpSocket *socket = connection->socket)
            bytes += Unread(*socket) + socket->bytesAvailable();
    }
    return bytes;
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
        const QHostAddress peer = socket->peerAddress();
        const QString key = TLoginThrottle::PeerKey(peer);
        const bool full = m_connections.size() >= m_limits.connections;
        if (full || m_perPeer.value(key) >= m_limits.connectionsPerPeer) {
            // Once per episode in the log, not once per connection.
            bool &noted = full ? m_fullNoted : m_peerFullNoted[key];
            if (!noted)
                qWarning("kvappserver: conexões recusadas de %s: limite de %d conexões%s atingido",
                         qPrintable(peer.toString()), full ? m_limits.connections : m_limits.connectionsPerPeer,
                         full ? "" : " por máquina");
            noted = true;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_perPeer[key];
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        connection->peer = peer;
        connection->decoder.SetMaxFrame(std::min(m_limits.maxLoginFrame, m_limits.maxFrame));
        socket->setReadBufferSize(ReadChunk);
        connection->deadline = new QTimer(socket);
        connection->deadline->setSingleShot(true);
        connect(connection->deadline, &QTimer::timeout, this, [this, socket] { Expire(socket); });
        StartDeadline(*connection);
        // Whether the client speaks TLS shows in its first byte.
        connection->link = m_tlsEnabled || !PlainAllowed(connection->peer) ? Connection::Link::Sniffing
                                                                            : Connection::Link::Plain;
        m_connections.insert(socket, connection);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QIODevice::readyRead, this, [this, socket] { Read(socket); });
        connect(socket, &QIODevice::bytesWritten, this, [this, socket] { Resume(socket); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { Forget(socket); });
        if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this, socket] { Resume(socket); });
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
        // At most one frame's bound waits in the decoder; while the frames
        // wait (a login, a call, unread replies) the rest stays with Qt,
        // whose buffer is bounded too, and then with the kernel.
        while (!connection->paused && !connection->closing && connection->socket) {
            const qint64 room =
                qint64(connection->decoder.MaxFrame()) + Wire::HeaderSize - qint64(connection->decoder.Buffered());
            const QByteArray bytes = room > 0 ? socket->read(room) : QByteArray();
            if (!bytes.isEmpty()) {
                connection->decoder.Feed(bytes);
                if (!connection->operador.isEmpty())
                    StartDeadline(*connection); // a request: not idle
            }
            const qsizetype before = connection->decoder.Buffered();
            Serve(connection);
            const bool served = connection->decoder.Buffered() < before;
            if (socket->bytesAvailable() <= 0 || connection->held || (bytes.isEmpty() && !served))
                break;
        }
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
                         QStringLiteral("Módulo remoto desconhecido: %1").arg(Echoed(name.toString())));
    const QJsonValue operador = args.value("operator");
    const QJsonValue password = args.value("password");
    if (!operador.isString() || !password.isString())
        return MakeError(id, Wire::InvalidParams,
                         QStringLiteral("rpc.bind espera os parâmetros \"operator\" e \"password\" com o operador "
                                        "e a sua senha."));

    // Whatever the outcome, the connection is no longer bound as before.
    connection->module.clear();
    connection->operador.clear();
    connection->decoder.SetMaxFrame(std::min(m_limits.maxLoginFrame, m_limits.maxFrame));
    connection->held = true;
    const QString key = TLoginThrottle::PeerKey(connection->peer);
    m_waiting[key].append(PendingLogin{connection, connection->peer, id, name.toString(),
                                       operador.toString().trimmed(), password.toString()});
    if (!m_turns.contains(key))
        m_turns.append(key);
    m_wakeup->start(0); // Pump, from the event loop
    return std::nullopt;
}

// Starts the checks that may start: the peers take turns, each with at most
// a few checks at a time (one once it has failed lately), each check after
// its peer's and operator's wait. Logins whose client left are dropped.
void TRpcServer::Pump()
{
    qint64 soonest = -1;
    while (m_checksRunning < std::max(1, m_hashing.maxThreadCount())) {
        bool started = false;
        for (qsizetype turn = m_turns.size(); turn > 0 && !started; --turn) {
            const QString key = m_turns.takeFirst();
            QList<PendingLogin> &queue = m_waiting[key];
            queue.removeIf([](const PendingLogin &login) {
                const std::shared_ptr<Connection> c = login.connection.lock();
                return !c || c->closing || !c->socket;
            });
            if (queue.isEmpty()) {
                m_waiting.remove(key);
                continue;
            }
            m_turns.append(key);
            const PendingLogin &next = queue.constFirst();
            const int inFlight = m_checking.value(key);
            if (inFlight >= (m_throttle.HasFailed(next.peer) ? 1 : m_limits.checksPerPeer))
                continue;
            const int wait = m_throttle.DelayMs(next.peer, next.operador);
            if (wait > 0) {
                soonest = soonest < 0 ? wait : std::min<qint64>(soonest, wait);
                continue;
            }
            PendingLogin login = queue.takeFirst();
            if (queue.isEmpty()) {
                m_waiting.remove(key);
                m_turns.removeLast();
            }
            ++m_checksRunning;
            ++m_checking[key];
            CheckLogin(std::move(login));
            started = true;
        }
        if (!started)
            break;
    }
    if (soonest >= 0 && (!m_wakeup->isActive() || m_wakeup->remainingTime() > soonest))
        m_wakeup->start(int(soonest));
}

void TRpcServer::EndCheck(const QString &peerKey)
{
    --m_checksRunning;
    if (--m_checking[peerKey] <= 0)
        m_checking.remove(peerKey);
    m_wakeup->start(0);
}

// Finds the operator here, checks the password on the pool. Every refusal
// costs the largest accepted count of rounds, whoever the operator.
void TRpcServer::CheckLogin(PendingLogin login)
{
    const QString key = TLoginThrottle::PeerKey(login.peer);
    const std::shared_ptr<Connection> alive = login.connection.lock();
    std::optional<TCredential> credential;
    try {
        if (m_authenticator && !login.operador.isEmpty())
            credential = m_authenticator->Find(login.operador);
    } catch (const std::exception &e) {
        qWarning("kvappserver: falha ao consultar o operador \"%s\": %s", qPrintable(ServerLog::Outside(login.operador)),
                 qPrintable(ServerLog::Outside(QString::fromLocal8Bit(e.what()), 500)));
        EndCheck(key);
        if (alive)
            Finish(alive, MakeError(login.id, Wire::InternalError, InternalErrorText));
        return;
    }
    const TIterationBounds bounds = m_authenticator ? m_authenticator->IterationBounds() : TIterationBounds();
    const bool inBounds = credential && bounds.Contains(credential->iterations);
    if (credential && !inBounds)
        qWarning("kvappserver: a senha do operador \"%s\" está cifrada com %d iterações, fora dos limites aceitos "
                 "(%d a %d): cadastre-a de novo com kvoperator --add",
                 qPrintable(ServerLog::Outside(login.operador)), credential->iterations, bounds.min, bounds.max);
    const bool usable = inBounds && credential->active;
    const TCredential subject = inBounds ? *credential : Decoy(bounds.max);
    const int work = bounds.max;

    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> verdict = promise->future();
    promise->start();
    m_hashing.start([promise, subject, usable, work, password = login.password] {
        const bool accepted = PasswordHash::Matches(subject, password) && usable;
        if (!accepted)
            PasswordHash::Spend(password, work - subject.iterations);
        promise->addResult(accepted);
        promise->finish();
    });
    verdict.then(this, [this, login = std::move(login), key, credential](bool accepted) {
        m_throttle.Record(login.peer, login.operador, accepted);
        EndCheck(key);
        const std::shared_ptr<Connection> connection = login.connection.lock();
        if (!accepted)
            qWarning("kvappserver: login do operador \"%s\" a partir de %s recusado",
                     qPrintable(ServerLog::Outside(login.operador)), qPrintable(login.peer.toString()));
        if (!connection || !connection->socket || connection->closing)
            return;
        if (!accepted) {
            Finish(connection, MakeError(login.id, Wire::AuthenticationFailed, AuthFailedText));
            return;
        }
        connection->module = login.module;
        connection->operador = credential->operador;
        connection->decoder.SetMaxFrame(m_limits.maxFrame);
        StartDeadline(*connection);
        Finish(connection,
               MakeResult(login.id, QJsonObject{{"module", login.module}, {"operator", credential->operador}}));
    });
}

// True when the connection's replies pile up unread: it pauses, or past
// the second bound is hung up on.
bool TRpcServer::Backlogged(Connection &connection)
{
    QTcpSocket *socket = connection.socket;
    const qint64 unread = Unread(*socket);
    if (unread > m_limits.dropOutput) {
        qWarning("kvappserver: conexão de %s encerrada: %lld bytes de respostas não lidos",
                 qPrintable(connection.peer.toString()), static_cast<long long>(unread));
        connection.closing = true;
        socket->abort();
        return true;
    }
    connection.paused = unread > m_limits.pauseOutput;
    return connection.paused;
}

// Some replies reached the client: a paused connection goes on once half
// the bound has been read.
void TRpcServer::Resume(QTcpSocket *socket)
{
    const std::shared_ptr<Connection> connection = m_connections.value(socket);
    if (!connection || !connection->paused || Unread(*socket) > m_limits.pauseOutput / 2)
        return;
    connection->paused = false;
    Read(socket);
}

void TRpcServer::StartDeadline(Connection &connection)
{
    const int ms = connection.operador.isEmpty() ? m_limits.loginTimeoutMs : m_limits.idleTimeoutMs;
    if (ms > 0)
        connection.deadline->start(ms);
    else
        connection.deadline->stop();
}

// No login in time, or idle too long: the connection goes (a client
// reconnects on its next call).
void TRpcServer::Expire(QTcpSocket *socket)
{
    const std::shared_ptr<Connection> connection = m_connections.value(socket);
    if (!connection)
        return;
    if (connection->operador.isEmpty())
        qInfo("kvappserver: conexão de %s encerrada: sem login em %d s", qPrintable(connection->peer.toString()),
              m_limits.loginTimeoutMs / 1000);
    connection->closing = true;
    socket->abort();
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

void TRpcServer::Forget(QTcpSocket *socket)
{
    const std::shared_ptr<Connection> connection = m_connections.take(socket);
    if (connection) {
        connection->closing = true;
        const QString key = TLoginThrottle::PeerKey(connection->peer);
        if (--m_perPeer[key] <= 0)
            m_perPeer.remove(key);
        if (m_perPeer.value(key) < m_limits.connectionsPerPeer)
            m_peerFullNoted.remove(key);
        if (m_connections.size() < m_limits.connections)
            m_fullNoted = false;
        // Its waiting login, if any, reserves nothing any more.
        if (m_waiting.contains(key))
            m_wakeup->start(0);
    }
    socket->disconnect(this);
    socket->deleteLater();
}
