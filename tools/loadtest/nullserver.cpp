// The server that answers without work.

#include "nullserver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

#include "wireformat.h"

namespace {

using TSamples = std::map<QString, QByteArray>;

// The name the load client reports a call under (TClient), from the request.
QString KindOf(const TWireRequest &request)
{
    if (request.method != QLatin1String("GetNotaFiscal"))
        return request.method;
    // A missing or short parameter list gives an empty string here, so the call counts as
    // "período". The names have to equal the keys of the samples file.
    const bool byNumber = request.params.toArray().at(7).toString() == QLatin1String("S");
    return byNumber ? QStringLiteral("GetNotaFiscal/número") : QStringLiteral("GetNotaFiscal/período");
}

// The reply frame as EncodeFrame(MakeResult(id, result)) writes it, from
// the result's text kept ready: compact JSON puts the members in this order.
QByteArray Reply(const QJsonValue &id, const QByteArray &resultJson)
{
    QByteArray payload = "{\"id\":";
    // QJsonDocument takes only an array or an object, so the id is wrapped and the brackets cut
    // off again: [7] becomes 7, and a text id keeps its quotes and escapes.
    payload += QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    payload += ",\"jsonrpc\":\"2.0\",\"result\":";
    payload += resultJson;
    payload += '}';
    QByteArray frame(Wire::HeaderSize, '\0');
    // The length counts the payload without the header and goes high byte first: in a header of 4
    // bytes, 300 is written as 0, 0, 1, 44.
    const quint32 length = quint32(payload.size());
    for (int i = 0; i < Wire::HeaderSize; ++i)
        frame[i] = char((length >> (8 * (Wire::HeaderSize - 1 - i))) & 0xff);
    return frame + payload;
}

bool SendAll(int fd, const QByteArray &bytes)
{
    for (qsizetype sent = 0; sent < bytes.size();) {
        // send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a closed peer into an error return; SIGPIPE would end the process with all its
        // other connections.
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

void Serve(int fd, const TSamples &samples)
{
    // Small replies leave at once; held back to be merged, they would add waiting time to the
    // ceiling's figures.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    TFrameDecoder decoder;
    QByteArray buffer(1 << 16, '\0');
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), size_t(buffer.size()), 0);
        if (got <= 0)
            break;
        // One recv can bring part of a frame or several frames. The inner loop answers the
        // complete ones before the next read, and the decoder outlives the pass so a partial frame
        // can be completed.
        decoder.Feed(QByteArray(buffer.constData(), got));
        bool alive = true;
        while (alive) {
            const std::optional<QByteArray> frame = decoder.Next();
            if (!frame)
                break;
            const TWireRequest request = ParseRequest(*frame);
            QByteArray reply;
            if (request.method == QLatin1String(Wire::BindMethod)) {
                reply = EncodeFrame(MakeResult(request.id, QJsonObject{{"module", request.params.toObject().value("module")}}));
            } else {
                // find, unlike operator[], never inserts, so the threads can share the map without
                // a lock. A call with no sample gets an error reply and the connection stays open.
                const auto sample = samples.find(KindOf(request));
                reply = sample != samples.end()
                            ? Reply(request.id, sample->second)
                            : EncodeFrame(MakeError(request.id, Wire::MethodNotFound,
                                                    QStringLiteral("sem resposta gravada para %1").arg(KindOf(request))));
            }
            alive = SendAll(fd, reply);
        }
        if (!alive || decoder.Failed())
            break;
    }
    ::close(fd);
}

} // namespace

namespace KvLoad {

void WriteSamples(const QString &file, const std::map<QString, QByteArray> &samples)
{
    QJsonObject all;
    // Each result has to be a JSON object; anything else would be stored as {}.
    for (const auto &[kind, json] : samples)
        all.insert(kind, QJsonDocument::fromJson(json).object());
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(all).toJson(QJsonDocument::Compact)) < 0)
        throw std::runtime_error(("não foi possível gravar " + file).toStdString());
}

int ServeWithoutWork(const QString &samplesFile)
{
    QFile in(samplesFile);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "kvloadtest: não foi possível ler %s\n", qPrintable(samplesFile));
        return 1;
    }
    // Filled completely before the first thread starts. Being static, it needs no capture in the
    // thread's lambda.
    static TSamples samples; // read by every connection's thread until the process ends
    const QJsonObject all = QJsonDocument::fromJson(in.readAll()).object();
    // Serialized once here, so that a reply only joins ready bytes.
    for (auto it = all.begin(); it != all.end(); ++it)
        samples[it.key()] = QJsonDocument(it.value().toObject()).toJson(QJsonDocument::Compact);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays 0, so bind takes a free one and getsockname then reads it back into `address`
    // for the line printed below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        std::perror("kvloadtest: servidor sem trabalho");
        return 1;
    }
    std::printf("kvloadtest: escutando em 127.0.0.1:%u\n", unsigned(ntohs(address.sin_port)));
    // Launch waits for this line on a pipe, where it would otherwise stay in the buffer. It comes
    // after listen, so a client may connect as soon as the port is known.
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // out of descriptors: let some close
            continue;
        }
        // The descriptor is captured by value and belongs to the thread from here on; Serve closes
        // it.
        std::thread([fd] { Serve(fd, samples); }).detach();
    }
}

} // namespace KvLoad
