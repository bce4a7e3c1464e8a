#pragma once

// The network ends of the benchmarks: the application server in a thread
// of its own, an echo server that only sends, and a bare client socket.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThread>

#include <future>

#include "wireformat.h"

namespace KvBench {

// The application server in a thread of its own, as a separate process
// would be: the real shell, module and operators on the database file.
class TServerThread : public QThread {
public:
    explicit TServerThread(QString dbPath) : m_dbPath(std::move(dbPath)) {}
    ~TServerThread() override { Stop(); }

    quint16 Start();
    void Stop();

protected:
    void run() override;

private:
    QString m_dbPath;
    std::promise<quint16> m_port;
};

// Answers each frame with the next of a fixed list of frames, in a thread
// of its own: what a server does that does nothing but send.
class TEchoThread : public QThread {
public:
    explicit TEchoThread(QList<QByteArray> replies) : m_replies(std::move(replies)) {}
    ~TEchoThread() override;
    quint16 Start();

protected:
    void run() override;

private:
    QList<QByteArray> m_replies;
    std::promise<quint16> m_port;
};

// A blocking client socket: frames out, whole frames back.
class TRawSocket {
public:
    explicit TRawSocket(quint16 port);
    ~TRawSocket() { ::close(m_fd); }
    QByteArray RoundTrip(const QByteArray &frame);

private:
    int m_fd = -1;
    TFrameDecoder m_decoder;
};

} // namespace KvBench
