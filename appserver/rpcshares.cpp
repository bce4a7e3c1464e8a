// What each client may hold of the server: a connection slot within the
// caps per machine and in all (those that have not logged in yield to
// newcomers, those that have never do), and its part of the request bytes
// the server holds read and not yet served.
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include <sys/ioctl.h>

#include "rpcconnection.h"

namespace {

// Bytes the kernel holds for the socket, not yet read by Qt.
int KernelBytes(QTcpSocket &socket)
{
    int bytes = 0;
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0 || ::ioctl(int(descriptor), FIONREAD, &bytes) != 0)
        return 0;
    return bytes;
}

} // namespace

// Makes room for a new connection from `peer`, or refuses it, saying which
// cap it met. Only connections that have not logged in are dropped for it.
bool TRpcServer::Admit(QTcpSocket *socket, const QHostAddress &peer)
{
    const QString key = TLoginThrottle::PeerKey(peer);
    const bool peerFull = m_perPeer.value(key) >= m_limits.connectionsPerPeer
                          && !MakeRoom(&key, m_limits.connectionsPerPeer, " por máquina");
    const bool full = !peerFull && m_connections.size() >= m_limits.connections
                      && !MakeRoom(nullptr, m_limits.connections, "");
    if (peerFull || full) {
        // Once per episode in the log, not once per connection.
        bool &noted = full ? m_fullNoted : m_peerFullNoted[key];
        if (!noted)
            qWarning("kvappserver: conexões recusadas de %s: limite de %d conexões%s atingido",
                     qPrintable(peer.toString()), full ? m_limits.connections : m_limits.connectionsPerPeer,
                     full ? "" : " por máquina");
        noted = true;
        Refuse(socket, full ? QStringLiteral("Limite de %1 conexões atingido no servidor de aplicação; tente de "
                                             "novo em instantes.")
                                  .arg(m_limits.connections)
                            : QStringLiteral("Limite de %1 conexões por máquina atingido no servidor de aplicação; "
                                             "tente de novo em instantes.")
                                  .arg(m_limits.connectionsPerPeer));
        return false;
    }
    if (m_notLoggedInPerPeer.value(key) >= m_limits.notLoggedInPerPeer)
        MakeRoom(&key, m_limits.notLoggedInPerPeer, " sem login por máquina");
    if (m_notLoggedIn >= m_limits.notLoggedIn)
        MakeRoom(nullptr, m_limits.notLoggedIn, " sem login");
    return true;
}

// The refusal goes out as an error with no id, as a refused plain link's
// does: a client tells it from a dropped connection. With TLS on, the
// client's first byte tells whether it goes inside TLS, after a handshake;
// such refusals wait at most the login timeout, and no more of them at
// once than connections may wait for their login in all (past that the
// connection is just closed).
void TRpcServer::Refuse(QTcpSocket *socket, const QString &text)
{
    const QByteArray frame = EncodeFrame(MakeError(QJsonValue(), Wire::ConnectionLimit, text));
    const auto answer = [socket, frame, told = std::make_shared<bool>(false)] {
        if (std::exchange(*told, true))
            return;
        socket->readAll(); // unread bytes would turn the close into a reset that loses the reply
        socket->write(frame);
        socket->disconnectFromHost();
    };
    auto *ssl = qobject_cast<QSslSocket *>(socket);
    if (!m_tlsEnabled || !ssl) {
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        answer();
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
        return;
    }
    if (m_refusing.size() >= m_limits.notLoggedIn) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    m_refusing.insert(socket);
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
        m_refusing.remove(socket);
        socket->disconnect(this);
        socket->deleteLater();
    });
    QTimer::singleShot(m_limits.loginTimeoutMs, socket, [socket] { socket->abort(); });
    connect(ssl, &QSslSocket::encrypted, socket, answer);
    const auto sniff = [this, ssl, answer] {
        if (ssl->mode() != QSslSocket::UnencryptedMode)
            return; // the handshake's, or read past once encrypted
        char first = 0;
        if (ssl->peek(&first, 1) < 1)
            return;
        if (first == 0x16) {
            ssl->setSslConfiguration(m_tls);
            ssl->startServerEncryption();
        } else {
            answer();
        }
    };
    connect(socket, &QIODevice::readyRead, socket, sniff);
    if (socket->bytesAvailable() > 0)
        sniff();
}

// Drops a connection that has not logged in (from the machine of
// `peerKey`, or from any), false when none may go: first those that have
// sent nothing at all, then those that sent something other than a login,
// then logins waiting from machines that have failed lately. A login from
// a machine that has not failed is never dropped, nor a connection newer
// than the grace, whose login may be on its way: a burst of honest logins
// from one machine gets in. Among equals, from any machine, the machine
// holding the most goes first, and its oldest connection. `cap` and
// `which` name the cap met, for the log.
bool TRpcServer::MakeRoom(const QString *peerKey, int cap, const char *which)
{
    std::shared_ptr<Connection> victim;
    std::tuple<int, int, quint64> rank;
    for (const std::shared_ptr<Connection> &connection : std::as_const(m_connections)) {
        if (connection->loggedIn || connection->closing || !connection->socket
            || connection->age.elapsed() < m_limits.newConnectionGraceMs)
            continue;
        const QString key = TLoginThrottle::PeerKey(connection->peer);
        if (peerKey && key != *peerKey)
            continue;
        int kind = 0;
        if (connection->held) {
            if (!m_throttle.HasFailed(connection->peer))
                continue;
            kind = 2;
        } else if (connection->decoder.Buffered() > 0 || connection->socket->bytesAvailable() > 0
                   || KernelBytes(*connection->socket) > 0) {
            kind = 1;
        }
        const std::tuple<int, int, quint64> its{kind, -m_notLoggedInPerPeer.value(key), connection->serial};
        if (!victim || its < rank) {
            victim = connection;
            rank = its;
        }
    }
    if (!victim)
        return false;
    bool &noted = peerKey ? m_peerRoomNoted[*peerKey] : m_roomNoted;
    if (!noted)
        qWarning("kvappserver: conexões sem login%s%s encerradas para dar lugar às novas: limite de %d conexões%s "
                 "atingido",
                 peerKey ? " de " : "", peerKey ? qPrintable(*peerKey) : "", cap, which);
    noted = true;
    victim->closing = true;
    QTcpSocket *socket = victim->socket;
    if (socket) {
        socket->abort();
        Forget(socket); // at once: the newcomer takes its place now
    }
    return true;
}

void TRpcServer::LoggedIn(Connection &connection)
{
    if (connection.loggedIn)
        return;
    connection.loggedIn = true;
    LeaveNotLoggedIn(TLoginThrottle::PeerKey(connection.peer));
}

// One connection fewer that has not logged in. The episode of dropping
// them for newcomers, logged once, ends when they are down to half a cap.
void TRpcServer::LeaveNotLoggedIn(const QString &peerKey)
{
    --m_notLoggedIn;
    const int left = --m_notLoggedInPerPeer[peerKey];
    if (left <= 0)
        m_notLoggedInPerPeer.remove(peerKey);
    if (left <= m_limits.notLoggedInPerPeer / 2)
        m_peerRoomNoted.remove(peerKey);
    if (m_notLoggedIn <= m_limits.notLoggedIn / 2)
        m_roomNoted = false;
}

void TRpcServer::Account(Connection &connection)
{
    const qint64 held = connection.closing ? 0 : qint64(connection.decoder.Buffered());
    m_input += held - connection.counted;
    connection.counted = held;
}

// Past the budget the connection holding the most goes: the largest
// unfinished frame, which no honest client sends to many connections at
// once. The others go on.
void TRpcServer::KeepInputBudget()
{
    while (m_input > m_limits.inputBudget) {
        std::shared_ptr<Connection> largest;
        for (const std::shared_ptr<Connection> &connection : std::as_const(m_connections)) {
            if (!connection->closing && (!largest || connection->counted > largest->counted))
                largest = connection;
        }
        if (!largest || largest->counted <= 0)
            return;
        qWarning("kvappserver: conexão de %s encerrada: %lld bytes de requisição não atendidos passam a entrada "
                 "do servidor de %lld bytes",
                 qPrintable(largest->peer.toString()), static_cast<long long>(largest->counted),
                 static_cast<long long>(m_limits.inputBudget));
        m_input -= largest->counted;
        largest->counted = 0;
        largest->decoder.Reset();
        largest->closing = true;
        if (QTcpSocket *socket = largest->socket)
            socket->abort();
    }
}
