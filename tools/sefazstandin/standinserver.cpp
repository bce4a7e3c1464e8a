#include "standinserver.h"

#include <QDir>
#include <QFile>
#include <QSslSocket>
#include <QTimer>

#include <memory>
#include <utility>

#include <zlib.h>

#include "requestcheck.h"
#include "soapnames.h"

namespace {

constexpr qsizetype MaxHead = 16 * 1024;
constexpr qsizetype MaxBody = 1024 * 1024;

QByteArray StatusLine(int status)
{
    switch (status) {
    case 200:
        return "200 OK";
    case 400:
        return "400 Bad Request";
    case 405:
        return "405 Method Not Allowed";
    case 415:
        return "415 Unsupported Media Type";
    case 500:
        return "500 Internal Server Error";
    default:
        return QByteArray::number(status) + " Status";
    }
}

QByteArray Header(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray Head(int status, const QByteArray &extra)
{
    return "HTTP/1.1 " + StatusLine(status) + "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" + extra
           + "Connection: close\r\n\r\n";
}

QByteArray Chunk(const QByteArray &data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

// Writes a large body in pieces as the socket drains, then closes.
void SendLarge(QSslSocket *socket, qint64 bytes, bool declared)
{
    socket->write(Head(200, declared ? "Content-Length: " + QByteArray::number(bytes) + "\r\n"
                                     : QByteArray("Transfer-Encoding: chunked\r\n")));
    auto left = std::make_shared<qint64>(bytes);
    auto more = [socket, left, declared] {
        if (*left <= 0 || socket->bytesToWrite() > 256 * 1024)
            return;
        const QByteArray piece(int(qMin<qint64>(*left, 64 * 1024)), ' ');
        *left -= piece.size();
        socket->write(declared ? piece : Chunk(piece));
        if (*left <= 0) {
            if (!declared)
                socket->write("0\r\n\r\n");
            socket->disconnectFromHost();
        }
    };
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, more);
    more();
}

// `size` bytes of `piece` repeated, gzip-compressed, a piece at a time:
// a bomb of 50 MB never needs its 50 MB here.
QByteArray Gzip(const QByteArray &piece, qint64 size)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out;
    char buffer[64 * 1024];
    qint64 left = size;
    int flush = Z_NO_FLUSH;
    do {
        const qint64 now = qMin<qint64>(left, piece.size());
        left -= now;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.constData()));
        stream.avail_in = uInt(now);
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// A 200 that trickles a blank every 200 ms and never ends.
void SendEndless(QSslSocket *socket)
{
    socket->write(Head(200, "Transfer-Encoding: chunked\r\n"));
    auto *timer = new QTimer(socket);
    QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write(Chunk(" ")); });
    timer->start(200);
}

} // namespace

TStandInServer::TStandInServer(QSslConfiguration tls, TReplyTable replies, QString recordDir)
    : m_tls(std::move(tls)), m_replies(std::move(replies)), m_recordDir(std::move(recordDir))
{
}

void TStandInServer::Record(const QString &name, const QByteArray &data, bool append) const
{
    if (m_recordDir.isEmpty())
        return;
    QFile file(QDir(m_recordDir).filePath(name));
    if (file.open(append ? QIODevice::Append : QIODevice::WriteOnly))
        file.write(data);
}

void TStandInServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    Record(QStringLiteral("conexoes.log"), "conexão\n", true);
    socket->setSslConfiguration(m_tls);
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::sslErrors, socket, [this, socket](const QList<QSslError> &errors) {
        for (const QSslError &error : errors)
            Record(QStringLiteral("tls.log"), error.errorString().toUtf8() + '\n', true);
        socket->abort();
    });
    connect(socket, &QSslSocket::encrypted, socket, [this, socket] { Serve(socket); });
    socket->startServerEncryption();
}

void TStandInServer::Serve(QSslSocket *socket)
{
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) {
            if (buffer->size() > MaxHead)
                socket->abort();
            return;
        }
        const QByteArray head = buffer->left(end);
        const qsizetype length = Header(head, "Content-Length").toLongLong();
        if (length < 0 || length > MaxBody) {
            socket->abort();
            return;
        }
        if (buffer->size() < end + 4 + length)
            return;
        const QByteArray body = buffer->mid(end + 4, length);
        disconnect(socket, &QSslSocket::readyRead, socket, nullptr);
        Answer(socket, head, body);
    });
}

void TStandInServer::Answer(QSslSocket *socket, const QByteArray &head, const QByteArray &body)
{
    Record(QStringLiteral("pedido-%1.txt").arg(++m_requests), head + "\r\n\r\n" + body, false);
    TBehaviour behaviour;
    if (!head.startsWith("POST ")) {
        behaviour.status = 405;
    } else if (Header(head, "Content-Type") != SefazNs::ContentType.toUtf8()) {
        behaviour.status = 415;
    } else {
        const TReceivedQuery query = CheckQuery(body);
        behaviour = query.failure.isEmpty() ? m_replies.For(query.chave, query.ambiente)
                                            : m_replies.SchemaFailure(query.failure);
    }
    if (behaviour.delayMs > 0)
        QTimer::singleShot(behaviour.delayMs, socket, [this, socket, behaviour] { Send(socket, behaviour); });
    else
        Send(socket, behaviour);
}

void TStandInServer::Send(QSslSocket *socket, const TBehaviour &behaviour)
{
    switch (behaviour.kind) {
    case TBehaviour::Endless:
        SendEndless(socket);
        return;
    case TBehaviour::Large:
    case TBehaviour::LargeUndeclared:
        SendLarge(socket, behaviour.bytes, behaviour.kind == TBehaviour::Large);
        return;
    case TBehaviour::GzipBomb: {
        const QByteArray body = Gzip(QByteArray(64 * 1024, ' '), behaviour.bytes);
        socket->write(Head(200, "Content-Encoding: gzip\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n")
                      + body);
        socket->disconnectFromHost();
        return;
    }
    case TBehaviour::Reply: {
        QByteArray extra;
        QByteArray body = behaviour.body;
        if (!behaviour.encoding.isEmpty())
            extra = "Content-Encoding: " + behaviour.encoding + "\r\n";
        if (behaviour.encoding == "gzip")
            body = Gzip(body, body.size());
        socket->write(Head(behaviour.status, extra + "Content-Length: " + QByteArray::number(body.size()) + "\r\n")
                      + body);
        socket->disconnectFromHost();
        return;
    }
    }
}
