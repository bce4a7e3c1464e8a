// What each client may hold of the server: a connection slot within the
// caps per machine and in all (those that have not logged in yield to
// newcomers, those that have never do), and its part of the request bytes
// the server holds read and not yet served.
#include <QTcpServer>

#include <algorithm>
#include <memory>

#include "rpcconnection.h"

// Makes room for a new connection from `peer`, or refuses it, saying which
// cap it met. Only connections that have not logged in are dropped for it.
bool TRpcServer::Admit(QTcpSocket *socket, const QHostAddress &peer)
{
    const QString key = TLoginThrottle::PeerKey(peer);
    const bool peerFull = m_perPeer.value(key) >= m_limits.connectionsPerPeer;
    if ((peerFull && !MakeRoom(&key)) || (m_connections.size() >= m_limits.connections && !MakeRoom(nullptr))) {
        const bool full = !peerFull;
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

// Drops the oldest connection that has not logged in (from the machine of
// `peerKey`, or from any); false when there is none.
bool TRpcServer::MakeRoom(const QString *peerKey)
{
    std::shared_ptr<Connection> oldest;
    for (const std::shared_ptr<Connection> &connection : std::as_const(m_connections)) {
        if (connection->loggedIn || connection->closing || (oldest && oldest->serial < connection->serial))
            continue;
        if (peerKey && TLoginThrottle::PeerKey(connection->peer) != *peerKey)
            continue;
        oldest = connection;
    }
    if (!oldest)
        return false;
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
    const QString key = TLoginThrottle::PeerKey(connection.peer);
    --m_notLoggedIn;
    if (--m_notLoggedInPerPeer[key] <= 0)
        m_notLoggedInPerPeer.remove(key);
    if (m_notLoggedInPerPeer.value(key) < m_limits.notLoggedInPerPeer)
        m_peerRoomNoted.remove(key);
    if (m_notLoggedIn < m_limits.notLoggedIn)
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
