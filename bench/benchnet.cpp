// The network ends of the benchmarks.

#include "benchnet.h"

#include <QSqlDatabase>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>

#include "auth.h"
#include "benchcommon.h"
#include "dbconnectionsetup.h"
#include "rpcserver.h"
#include "sefazsim.h"
#include "statusmodule.h"

namespace KvBench {

// Blocks until run() hands over the port, so on return the server can be connected to. A promise
// gives its future only once, so one object can be started only once.
quint16 TServerThread::Start()
{
    std::future<quint16> port = m_port.get_future();
    start();
    return port.get();
}

// Waiting lets run() take down its server and connection before the members go. The check makes a
// second call harmless, as when the destructor follows an explicit Stop.
void TServerThread::Stop()
{
    if (isRunning()) {
        quit();
        wait();
    }
}

void TServerThread::run()
{
    // Qt's connection names are global to the process, so each server thread needs one of its own.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("bench-server-%1").arg(++serial);
    {
        // The connection is made inside run() because a QSqlDatabase belongs to the thread that
        // created it. The handle ends with the block, but the connection stays registered, and the
        // objects below find it by name.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_dbPath);
        db.open();
        Db::SetUpConnection(db); // its own file attached, as the server's are
    }
    {
        // Destruction runs in reverse, so the server goes before the module and the authenticator
        // it points to, and all of them before the connection is removed.
        const TSefazSim sefaz(name);
        TStatusModule module(name, sefaz);
        TDbAuthenticator operators(name);
        operators.SetIterationBounds({1000, 1000}); // the benchmark's quick hash
        TRpcServer server;
        server.SetWorkers(g_workers); // the production pool: each call on a worker with its own connections
        server.RegisterModule(&module);
        server.SetAuthenticator(&operators);
        // Port 0 lets the system choose a free one, so several servers can run side by side; the
        // choice is published only after listening has begun.
        server.Listen(QHostAddress::LocalHost, 0);
        m_port.set_value(server.Port());
        exec();
    }
    QSqlDatabase::removeDatabase(name);
}

TEchoThread::~TEchoThread()
{
    // Done in this destructor and not left to the base, because run() reads m_replies until its
    // loop ends.
    quit();
    wait();
}

quint16 TEchoThread::Start()
{
    std::future<quint16> port = m_port.get_future();
    start();
    return port.get();
}

void TEchoThread::run()
{
    QTcpServer server;
    // Each connection has its own decoder and its own place in the list of replies, so every
    // client starts at the first one.
    std::map<QTcpSocket *, std::pair<TFrameDecoder, int>> state;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // Turns off Nagle's delay, which could hold back small replies and count as time of
            // the echo.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            state[socket] = {TFrameDecoder(), 0};
            QObject::connect(socket, &QIODevice::readyRead, [&, socket] {
                auto &[decoder, next] = state[socket];
                decoder.Feed(socket->readAll());
                // One read may bring part of a frame or several frames; the decoder keeps the rest
                // for the next read.
                while (decoder.Next()) {
                    socket->write(m_replies.at(next));
                    // Goes round the list: with two replies the indexes run 0, 1, 0. The list must
                    // not be empty.
                    next = (next + 1) % int(m_replies.size());
                }
            });
        }
    });
    server.listen(QHostAddress::LocalHost, 0);
    m_port.set_value(server.serverPort());
    exec();
}

TRawSocket::TRawSocket(quint16 port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
}

QByteArray TRawSocket::RoundTrip(const QByteArray &frame)
{
    // send may take only part of the frame, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    for (qsizetype sent = 0; sent < frame.size();) {
        const ssize_t n = ::send(m_fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send");
        sent += n;
    }
    // The decoder is asked before the socket, since an earlier read may already have brought this
    // whole frame, and recv would then block for nothing.
    for (;;) {
        if (std::optional<QByteArray> reply = m_decoder.Next())
            return *reply;
        char buffer[1 << 16];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed the connection; without a whole frame that is as much a
        // failure as an error.
        if (n <= 0)
            throw std::runtime_error("recv");
        m_decoder.Feed(QByteArray(buffer, n));
    }
}

} // namespace KvBench
