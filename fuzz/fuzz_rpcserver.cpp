// The application server's request handler: the input is what one client
// sends on one connection, raw. The real network shell serves it with the
// real status module over an in-memory copy of the demo database and an
// operator "RALBUQUERQUE" whose password is "demo". Each whole frame gets
// exactly one reply, in order, a well-formed one; and the connection is
// gone once the client has hung up.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSqlDatabase>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth.h"
#include "fuzz_common.h"
#include "rpcserver.h"
#include "sqlscript.h"
#include "sefazsim.h"
#include "statusmodule.h"
#include "wireformat.h"

#ifndef KV_SOURCE_DIR
#define KV_SOURCE_DIR "."
#endif

namespace {

const QString Connection = QStringLiteral("fuzz-appserver");

struct TServer {
    std::unique_ptr<TSefazSim> sefaz;
    std::unique_ptr<TStatusModule> module;
    std::unique_ptr<TMemoryAuthenticator> operators;
    std::unique_ptr<TRpcServer> server;
};

TServer &Server()
{
    static TServer s;
    return s;
}

void StartServer()
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Connection);
    db.setDatabaseName(QStringLiteral(":memory:"));
    Require(db.open(), "in-memory database");
    const QString root = qEnvironmentVariable("KV_SOURCE_DIR", QStringLiteral(KV_SOURCE_DIR));
    RunSqlScript(db, root + QStringLiteral("/database/schema.sql"));
    RunSqlScript(db, root + QStringLiteral("/database/demo.sql"));
    Server().sefaz = std::make_unique<TSefazSim>(Connection);
    Server().module = std::make_unique<TStatusModule>(Connection, *Server().sefaz);
    // One hash round: the fuzzer is after the shell, not the hash.
    Server().operators = std::make_unique<TMemoryAuthenticator>(1);
    Server().operators->Add(QStringLiteral("RALBUQUERQUE"), QStringLiteral("demo"));
    Server().server = std::make_unique<TRpcServer>();
    Server().server->RegisterModule(Server().module.get());
    Server().server->SetAuthenticator(Server().operators.get());
    Server().server->SetLoginDelay(0, 0);
    Require(Server().server->Listen(QHostAddress::LocalHost, 0), "listen");
}

int ConnectClient()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Require(fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Server().server->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Require(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0, "connect");
    return fd;
}

bool g_reset = false;

// Reads what has arrived; false once the server has closed.
bool Drain(int fd, TFrameDecoder &replies)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            replies.Feed(QByteArray(buffer, got));
            continue;
        }
        if (got == 0)
            return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        if (errno == EINTR)
            continue;
        g_reset = true; // what was on its way may be lost
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    InitFuzzApplication(argc, argv);
    StartServer();
    return 0;
}

// The ids the replies must carry, frame by frame (-1: none readable),
// and whether the stream breaks off with an oversized length. A frame's
// bound is the login one until a bind is accepted, and again after a bind
// that reaches the password check is refused (docs/PROTOCOL.md, Limites);
// whether it was accepted shows in its reply, so the frames after a bind
// still unanswered are not known yet (`pending`).
struct TExpected {
    QList<qint64> ids;
    bool oversized = false;
    bool pending = false;
    qsizetype Due() const { return ids.size() + (oversized ? 1 : 0); }
};

// Whether the server takes this bind to the password check; one refused
// for its parameters leaves the connection as it was.
bool ChecksLogin(const TWireRequest &request)
{
    if (!request.Ok() || request.method != QLatin1String(Wire::BindMethod))
        return false;
    const QJsonObject args = request.params.toObject();
    const QJsonValue module = args.value("module");
    return module.isString() && module.toString() == Server().module->Name() && args.value("operator").isString() &&
           args.value("password").isString();
}

TExpected Expect(const std::uint8_t *data, std::size_t size, const QList<TWireReply> &answered)
{
    const TServerLimits &limits = Server().server->Limits();
    const quint32 loginBound = std::min(limits.maxLoginFrame, limits.maxFrame);
    TExpected expected;
    TFrameDecoder decoder(loginBound);
    decoder.Feed(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    while (const std::optional<QByteArray> frame = decoder.Next()) {
        const TWireRequest request = ParseRequest(*frame);
        expected.ids << WireId(request.id).value_or(-1);
        if (!ChecksLogin(request))
            continue;
        const qsizetype at = expected.ids.size() - 1;
        if (at >= answered.size()) {
            expected.pending = true;
            return expected;
        }
        decoder.SetMaxFrame(answered.at(at).isError ? loginBound : limits.maxFrame);
    }
    expected.oversized = decoder.Failed();
    return expected;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const int fd = ConnectClient();
    g_reset = false;
    std::size_t sent = 0;
    TFrameDecoder replies;
    QList<TWireReply> answered;
    const auto collect = [&] {
        while (const std::optional<QByteArray> frame = replies.Next())
            answered << ParseReply(*frame);
    };
    QDeadlineTimer deadline(10000);
    // The server reads as the event loop turns; write as it makes room.
    bool open = true;
    while (sent < size && open) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent += std::size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break; // the server hung up on an oversized frame
        QCoreApplication::processEvents();
        open = Drain(fd, replies);
        collect();
        Require(!deadline.hasExpired(), "server stopped reading");
    }
    // Every whole frame is answered (a login is checked off the event loop).
    while (open && answered.size() < Expect(data, size, answered).Due()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        open = Drain(fd, replies);
        collect();
        Require(!deadline.hasExpired(), "a request went unanswered");
    }
    ::shutdown(fd, SHUT_WR);
    while (open || Server().server->ConnectionCount() > 0) {
        QCoreApplication::processEvents();
        if (open)
            open = Drain(fd, replies);
        Require(!deadline.hasExpired(), "server kept the connection after the client left");
    }
    collect();
    ::close(fd);
    const TExpected expected = Expect(data, size, answered);
    const qsizetype due = expected.Due();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    Require(!replies.Failed(), "server wrote a frame beyond the bound");
    Require(g_reset || replies.Buffered() == 0, "server wrote half a frame");
    Require(answered.size() <= due, "more replies than requests");
    Require(g_reset || answered.size() == due, "a request went unanswered");
    for (qsizetype i = 0; i < answered.size(); ++i) {
        const TWireReply &reply = answered.at(i);
        Require(reply.fault.isEmpty(), "server wrote something that is no JSON-RPC reply");
        if (i < expected.ids.size())
            Require(reply.id == expected.ids.at(i), "replies out of order or with the wrong id");
        else
            Require(reply.isError && reply.id == -1, "an oversized frame not answered with an error");
        if (!reply.isError) {
            QJsonValue value;
            QHash<int, QJsonValue> out;
            QString fault;
            Require(ParseCallResult(reply.result, value, out, fault) ||
                        reply.result.toObject().contains(QStringLiteral("module")),
                    "server wrote a result of neither shape");
        }
    }
    return 0;
}
