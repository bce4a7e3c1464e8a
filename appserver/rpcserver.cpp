// The network shell's connections: listening, accepting those admitted
// (rpcshares.cpp), reading into each connection's frames, its unread
// replies and timeouts, and forgetting it when it goes.
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

#include "rpcconnection.h"
#include "serverlog.h"
#include "workerpool.h"

using RpcShell::Unread;

namespace {

// Bytes Qt may hold read from a socket and not yet taken by the server;
// the kernel keeps the rest, and its window stops the client.
constexpr qint64 ReadChunk = 64 * 1024;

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
    : QObject(parent), m_server(RpcShell::NewListener(this)), m_wakeup(new QTimer(this))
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

void TRpcServer::SetLimits(const TServerLimits &limits)
{
    m_limits = limits;
    m_limits.maxLoginFrame = std::min(m_limits.maxLoginFrame, m_limits.maxFrame);
    m_limits.dropOutput = std::max(m_limits.dropOutput, m_limits.pauseOutput);
    m_limits.checksPerPeer = std::max(1, m_limits.checksPerPeer);
    m_limits.connections = std::max(1, m_limits.connections);
    m_limits.connectionsPerPeer = std::clamp(m_limits.connectionsPerPeer, 1, m_limits.connections);
    m_limits.notLoggedIn = std::clamp(m_limits.notLoggedIn, 1, m_limits.connections);
    m_limits.notLoggedInPerPeer =
        std::clamp(m_limits.notLoggedInPerPeer, 1, std::min(m_limits.notLoggedIn, m_limits.connectionsPerPeer));
    m_limits.newConnectionGraceMs = std::max(0, m_limits.newConnectionGraceMs);
    // One frame of the largest size must fit.
    m_limits.inputBudget = std::max(m_limits.inputBudget, qint64(m_limits.maxFrame) + Wire::HeaderSize);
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
    const QSet<QTcpSocket *> refusing = std::exchange(m_refusing, {});
    for (QTcpSocket *socket : refusing) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_perPeer.clear();
    m_notLoggedIn = 0;
    m_notLoggedInPerPeer.clear();
    m_input = 0;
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

void TRpcServer::Accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const QHostAddress peer = socket->peerAddress();
        if (!Admit(socket, peer))
            continue;
        const QString key = TLoginThrottle::PeerKey(peer);
        ++m_perPeer[key];
        ++m_notLoggedIn;
        ++m_notLoggedInPerPeer[key];
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        connection->peer = peer;
        connection->serial = ++m_accepted;
        connection->age.start();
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
        // whose buffer is bounded too, and then with the kernel. Only what
        // is there is asked for: read() allocates all it is asked for.
        while (!connection->paused && !connection->closing && connection->socket) {
            const qint64 room =
                qint64(connection->decoder.MaxFrame()) + Wire::HeaderSize - qint64(connection->decoder.Buffered());
            const qint64 wanted = std::min(room, socket->bytesAvailable());
            const QByteArray bytes = wanted > 0 ? socket->read(wanted) : QByteArray();
            if (!bytes.isEmpty()) {
                connection->decoder.Feed(bytes);
                Account(*connection);
                KeepInputBudget();
                if (connection->closing)
                    break;
                if (!connection->operador.isEmpty())
                    StartDeadline(*connection); // a request: not idle
            }
            const qsizetype before = connection->decoder.Buffered();
            Serve(connection);
            Account(*connection);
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

void TRpcServer::Forget(QTcpSocket *socket)
{
    const std::shared_ptr<Connection> connection = m_connections.take(socket);
    if (connection) {
        connection->closing = true;
        m_input -= connection->counted;
        connection->counted = 0;
        const QString key = TLoginThrottle::PeerKey(connection->peer);
        if (--m_perPeer[key] <= 0)
            m_perPeer.remove(key);
        if (!connection->loggedIn)
            LeaveNotLoggedIn(key);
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
