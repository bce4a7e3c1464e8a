// What each client may hold of the server: a connection slot within the
// caps per machine and in all (those that have not logged in yield to
// newcomers, those that have never do), and its part of the request bytes
// the server holds read and not yet served.
#include <QTcpServer>

#include <algorithm>
#include <memory>
#include <tuple>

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
    const bool peerFull = m_perPeer.value(key) >= m_limits.connectionsPerPeer && !MakeRoom(&key);
    const bool full = !peerFull && m_connections.size() >= m_limits.connections && !MakeRoom(nullptr);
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
        MakeRoom(&key);
    if (m_notLoggedIn >= m_limits.notLoggedIn)
        MakeRoom(nullptr);
    return true;
}

// The refusal goes out as an error with no id, as a refused plain link's
// does: a client tells it from a dropped connection.
void TRpcServer::Refuse(QTcpSocket *socket, const QString &text)
{
    socket->readAll(); // unread bytes would turn the close into a reset that loses the reply
    socket->write(EncodeFrame(MakeError(QJsonValue(), Wire::ConnectionLimit, text)));
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

// Drops a connection that has not logged in (from the machine of
// `peerKey`, or from any), false when none may go: first those that have
// sent nothing at all, then those that sent something other than a login,
// then logins waiting from machines that have failed lately. A login from
// a machine that has not failed is never dropped, nor a connection newer
// than the grace, whose login may be on its way: a burst of honest logins
// from one machine gets in. Among equals, from any machine, the machine
// holding the most goes first, and its oldest connection.
bool TRpcServer::MakeRoom(const QString *peerKey)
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
    const std::shared_ptr<Connection> oldest = victim;
    bool &noted = peerKey ? m_peerRoomNoted[*peerKey] : m_roomNoted;
    if (!noted)
        qWarning("kvappserver: conexões sem login%s%s encerradas para dar lugar às novas: limite de %d atingido",
                 peerKey ? " de " : "", peerKey ? qPrintable(*peerKey) : "",
                 peerKey ? m_limits.notLoggedInPerPeer : m_limits.notLoggedIn);
    noted = true;
    oldest->closing = true;
    QTcpSocket *socket = oldest->socket;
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
