// What no client may take from the others: memory, connections, password
// checks, the log, the operator's turn to log in.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <memory>

#include "hostexceptions.h"
#include "net_support.h"
#include "security_support.h"

namespace {

const QHostAddress Loopback(QHostAddress::LocalHost);
const QString OtherMachine = QStringLiteral("127.0.0.2"); // loopback too, another peer

QJsonObject BindAs(const QString &operador, const QString &senha)
{
    return {{"module", TStatusModule::ModuleName}, {"operator", operador}, {"password", senha}};
}

// A raw client from any loopback address, plain or TLS, that reads only
// when told to.
class TPeer {
public:
    TPeer(quint16 port, const QString &from = QStringLiteral("127.0.0.1"), bool tls = false)
    {
        if (tls) {
            auto *ssl = new QSslSocket;
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setCaCertificates(QSslCertificate::fromPath(TestPki().caFile));
            ssl->setSslConfiguration(configuration);
            m_socket.reset(ssl);
        } else {
            m_socket = std::make_unique<QTcpSocket>();
        }
        m_socket->bind(QHostAddress(from));
        if (tls) {
            static_cast<QSslSocket *>(m_socket.get())->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            WaitUntil([this] { return static_cast<QSslSocket *>(m_socket.get())->isEncrypted() || Closed(); });
        } else {
            m_socket->connectToHost(Loopback, port);
            // A refused connection may be closed before it is seen connected.
            WaitUntil([this] { return m_socket->state() == QAbstractSocket::ConnectedState || Closed(); });
        }
    }

    void Send(const QByteArray &bytes) { m_socket->write(bytes); }
    void Request(qint64 id, const QString &method, const QJsonValue &params)
    {
        Send(EncodeFrame(MakeRequest(id, method, params)));
    }
    // Stops taking replies from the kernel: they pile up at the server.
    void StopReading() { m_socket->setReadBufferSize(4096); }
    // Frames received so far, without waiting.
    int Drain()
    {
        m_socket->setReadBufferSize(0);
        m_decoder.Feed(m_socket->readAll());
        int count = 0;
        while (std::optional<QByteArray> frame = m_decoder.Next()) {
            m_last = *frame;
            ++count;
        }
        return count;
    }
    std::optional<QJsonObject> Next(int ms = 10000)
    {
        std::optional<QByteArray> frame;
        WaitUntil([&] {
            m_decoder.Feed(m_socket->readAll());
            frame = m_decoder.Next();
            return frame.has_value();
        }, ms);
        if (!frame)
            return std::nullopt;
        const QJsonDocument doc = QJsonDocument::fromJson(*frame);
        return doc.isObject() ? std::optional<QJsonObject>(doc.object()) : std::nullopt;
    }
    bool Closed() const { return m_socket->state() == QAbstractSocket::UnconnectedState; }
    bool WaitClosed(int ms = 10000)
    {
        return WaitUntil([this] {
            m_socket->readAll();
            return Closed();
        }, ms);
    }
    bool Encrypted() const
    {
        auto *ssl = qobject_cast<QSslSocket *>(m_socket.get());
        return ssl && ssl->isEncrypted();
    }
    QByteArray Last() const { return m_last; }

private:
    std::unique_ptr<QTcpSocket> m_socket;
    TFrameDecoder m_decoder;
    QByteArray m_last;
};

int ErrorCode(const std::optional<QJsonObject> &reply)
{
    return reply ? reply->value("error").toObject().value("code").toInt() : 0;
}

QString ErrorText(const std::optional<QJsonObject> &reply)
{
    return reply ? reply->value("error").toObject().value("message").toString() : QStringLiteral("<no reply>");
}

// A reply that came, and is a result.
bool Accepted(const std::optional<QJsonObject> &reply)
{
    return reply && reply->contains("result");
}

// ---------------------------------------------------------------------------
// Memory: replies nobody reads, frames, echoed texts.

struct UnreadCase {
    const char *name;
    bool tls;
    int frames;
    int methodChars; // 0: zero-length frames
};

void PrintTo(const UnreadCase &c, std::ostream *os) { *os << c.name; }

class UnreadRepliesTest : public ::testing::TestWithParam<UnreadCase> {};

// A client that sends requests before any login and never reads the
// replies: the server stops serving it past its bound instead of queueing
// every reply, and answers everything once the client reads again.
TEST_P(UnreadRepliesTest, PauseTheClientInsteadOfPilingUp)
{
    const UnreadCase &c = GetParam();
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    if (c.tls) {
        ASSERT_TRUE(server.SetTls(TestPki().serverCert, TestPki().serverKey));
    }
    TPeer flooder(server.Port(), OtherMachine, c.tls);
    ASSERT_EQ(flooder.Encrypted(), c.tls);
    flooder.StopReading();

    const QByteArray frame = c.methodChars == 0
                                 ? Frame(QByteArray())
                                 : EncodeFrame(MakeRequest(1, QString(c.methodChars, QLatin1Char('m')), QJsonArray()));
    QByteArray burst;
    for (int i = 0; i < c.frames; ++i)
        burst += frame;
    flooder.Send(burst);

    // Served with no bound, the replies would hold several times this.
    constexpr qint64 Bound = 4 * 1024 * 1024;
    qint64 most = 0;
    WaitUntil([&] {
        most = std::max(most, server.BufferedBytes());
        return most > Bound;
    }, 3000);
    EXPECT_LE(most, Bound) << "bytes held for one client";

    // A logged-in operator is served meanwhile.
    auto other = Client(server.Port(), Login(Sec::Outro, Sec::SenhaOutro));
    const TRemoteResult listed = other->Call("GetNotaFiscal", ListArgs());
    EXPECT_FALSE(listed.isError) << listed.errorMessage.toStdString();

    int replies = 0;
    WaitUntil([&] {
        replies += flooder.Drain();
        most = std::max(most, server.BufferedBytes());
        return replies >= c.frames;
    }, 120000);
    EXPECT_EQ(replies, c.frames) << "every request is answered once the client reads";
    EXPECT_LE(most, Bound);
    EXPECT_LT(flooder.Last().size(), 400) << "the echoed method name is cut short";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadRepliesTest,
    ::testing::Values(UnreadCase{"empty_frames", false, 120000, 0},
                      UnreadCase{"long_method_names", false, 400, 60000},
                      UnreadCase{"empty_frames_over_tls", true, 120000, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Before the login a frame is small; after it, as large as the protocol
// allows. A method's name is echoed cut short.
TEST(LimitsTest, FramesAreSmallUntilTheLogin)
{
    TSecureServer fixture;
    const quint16 port = fixture.server->Port();
    const QByteArray large = EncodeFrame(MakeRequest(1, "Nada", QJsonArray{QString(70000, QLatin1Char('p'))}));

    TPeer stranger(port);
    stranger.Send(large);
    EXPECT_EQ(ErrorText(stranger.Next()),
              QStringLiteral("Quadro de %1 bytes excede o limite de 65536 bytes.").arg(large.size() - 4));
    EXPECT_TRUE(stranger.WaitClosed());

    TPeer echoed(port);
    echoed.Request(1, QString(20000, QLatin1Char('m')), QJsonArray());
    const QString text = ErrorText(echoed.Next());
    EXPECT_TRUE(text.startsWith("Nenhum módulo remoto vinculado: chame rpc.bind antes de mmm")) << text.toStdString();
    EXPECT_LT(text.size(), 300);

    TPeer known(port);
    known.Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::Senha));
    ASSERT_EQ(ErrorCode(known.Next()), 0);
    known.Send(large);
    EXPECT_EQ(ErrorCode(known.Next()), Wire::MethodNotFound) << "read whole and answered";
    EXPECT_FALSE(known.Closed());
}

// ---------------------------------------------------------------------------
// Connections: a cap per machine and in all, and timeouts.

// Logged-in connections fill the caps: a newcomer is refused with the cap
// it met named, and the client shows that text.
TEST(LimitsTest, ConnectionsAreCappedPerMachineAndInAll)
{
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    TServerLimits limits;
    limits.connectionsPerPeer = 3;
    limits.connections = 5;
    server.SetLimits(limits);
    const quint16 port = server.Port();
    const auto loggedIn = [port](const QString &from) {
        auto peer = std::make_unique<TPeer>(port, from);
        peer->Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::Senha));
        EXPECT_TRUE(Accepted(peer->Next()));
        return peer;
    };

    std::vector<std::unique_ptr<TPeer>> first;
    for (int i = 0; i < 3; ++i)
        first.push_back(loggedIn(QStringLiteral("127.0.0.1")));
    const QString perMachine = QStringLiteral("Limite de 3 conexões por máquina atingido no servidor de aplicação; "
                                              "tente de novo em instantes.");
    const QString inAll = QStringLiteral("Limite de 5 conexões atingido no servidor de aplicação; tente de novo "
                                         "em instantes.");
    const struct {
        const char *name;
        QString from;
        QString refusal; // empty: accepted
    } steps[] = {
        {"fourth_from_one_machine", QStringLiteral("127.0.0.1"), perMachine},
        {"another_machine", OtherMachine, {}},
        {"another_machine_again", OtherMachine, {}},
        {"past_the_total", QStringLiteral("127.0.0.3"), inAll},
    };
    std::vector<std::unique_ptr<TPeer>> kept;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.refusal.isEmpty()) {
            kept.push_back(loggedIn(step.from));
            continue;
        }
        TPeer peer(port, step.from);
        const std::optional<QJsonObject> reply = peer.Next();
        EXPECT_EQ(ErrorCode(reply), Wire::ConnectionLimit);
        EXPECT_EQ(ErrorText(reply), step.refusal);
        EXPECT_TRUE(peer.WaitClosed());
    }
    EXPECT_EQ(server.ConnectionCount(), 5);

    // The screen's connection says why, not that the link dropped.
    auto client = Client(port, Login(Sec::Operador, Sec::Senha));
    try {
        client->Call("GetNotaFiscal", ListArgs());
        ADD_FAILURE() << "connected past the caps";
    } catch (const ENetError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Não foi possível conectar ao servidor de aplicação 127.0.0.1:%1: "
                                              "limite de 3 conexões por máquina atingido no servidor de aplicação; "
                                              "tente de novo em instantes.")
                                   .arg(port));
    }
    // With a list, the next server is tried: this one may have room.
    TSecureServer roomy;
    client->Host = QStringLiteral("127.0.0.1:%1,127.0.0.1:%2").arg(port).arg(roomy.server->Port());
    const TRemoteResult listed = client->Call("GetNotaFiscal", ListArgs());
    EXPECT_FALSE(listed.isError) << listed.errorMessage.toStdString();

    // One leaves: its machine may connect again.
    first.pop_back();
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 4; }));
    kept.push_back(loggedIn(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(LogCapture::Lines().filter("limite de 3 conexões por máquina").size(), 1) << "logged once";
}

// Silent sockets from five machines, far more than those not logged in may
// hold: the oldest of them make room for the newest, a logged-in
// connection keeps its place, and the operator's reconnect gets in at once.
// Then honest logins from one machine, more at once than its cap before
// login, all get in: neither a login being checked nor a connection within
// its grace is dropped.
TEST(LimitsTest, SilentConnectionsNeverTakeALoggedInOperatorsPlace)
{
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    TServerLimits limits;
    limits.connections = 40;
    limits.connectionsPerPeer = 40;
    limits.notLoggedIn = 16;
    limits.notLoggedInPerPeer = 6;
    limits.newConnectionGraceMs = 0;
    server.SetLimits(limits);
    const quint16 port = server.Port();

    TPeer staying(port);
    staying.Request(1, "rpc.bind", BindAs(Sec::Outro, Sec::SenhaOutro));
    ASSERT_TRUE(Accepted(staying.Next()));
    auto operador = Client(port, Login(Sec::Operador, Sec::Senha));
    ASSERT_FALSE(operador->Call("GetNotaFiscal", ListArgs()).isError);

    std::vector<std::unique_ptr<TPeer>> silent;
    for (int machine = 2; machine <= 6; ++machine) {
        for (int i = 0; i < 20; ++i)
            silent.push_back(std::make_unique<TPeer>(port, QStringLiteral("127.0.0.%1").arg(machine)));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() <= 2 + limits.notLoggedIn; }));
    EXPECT_TRUE(silent.front()->WaitClosed()) << "the oldest made room";
    EXPECT_FALSE(silent.back()->Closed()) << "the newest stays until its login timeout";

    staying.Request(2, "Nada", QJsonArray());
    EXPECT_EQ(ErrorCode(staying.Next()), Wire::MethodNotFound) << "the logged-in connection is still served";
    operador->Close();
    QElapsedTimer clock;
    clock.start();
    const TRemoteResult again = operador->Call("GetNotaFiscal", ListArgs());
    EXPECT_FALSE(again.isError) << again.errorMessage.toStdString();
    EXPECT_LT(clock.elapsed(), 5000) << "the reconnect waited for a login timeout";
    EXPECT_EQ(LogCapture::Lines().filter("conexões sem login de 127.0.0.2 encerradas").size(), 1) << "logged once";

    // A slower hash keeps the honest logins waiting for their checks.
    const QString slow = QStringLiteral("LENTOSEG");
    TDbAuthenticator::Store(QSqlDatabase::database(fixture.ConnectionName()),
                            PasswordHash::Make(slow, Sec::Senha, 4000), QStringLiteral("Lento"));
    fixture.counting->bounds = {1000, 4000};
    limits.newConnectionGraceMs = TServerLimits().newConnectionGraceMs;
    server.SetLimits(limits);
    std::vector<std::unique_ptr<TPeer>> burst;
    for (int i = 0; i < 3 * limits.notLoggedInPerPeer; ++i) {
        burst.push_back(std::make_unique<TPeer>(port, QStringLiteral("127.0.0.7")));
        burst.back()->Request(1, "rpc.bind", BindAs(slow, Sec::Senha));
    }
    for (size_t i = 0; i < burst.size(); ++i) {
        const std::optional<QJsonObject> reply = burst[i]->Next(30000);
        EXPECT_TRUE(Accepted(reply)) << "login " << i << ": " << ErrorText(reply).toStdString();
    }
}

// With TLS on, the refusal waits for the client's first byte: a TLS client
// is told inside TLS, a plain one in the clear, and each shows the text.
TEST(LimitsTest, ARefusedConnectionIsToldWhyOverTlsToo)
{
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    ASSERT_TRUE(server.SetTls(TestPki().serverCert, TestPki().serverKey));
    TServerLimits limits;
    limits.connectionsPerPeer = 1;
    server.SetLimits(limits);
    const quint16 port = server.Port();
    TPeer first(port);
    first.Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::Senha));
    ASSERT_TRUE(Accepted(first.Next()));

    TNetSecurity tls = Login(Sec::Operador, Sec::Senha);
    tls.tls = true;
    tls.caFile = TestPki().caFile;
    tls.peerName = Sec::PeerName;
    for (const TNetSecurity &security : {tls, Login(Sec::Operador, Sec::Senha)}) {
        SCOPED_TRACE(security.tls ? "tls" : "plain");
        auto client = Client(port, security);
        client->Open();
        EXPECT_FALSE(client->Connected());
        EXPECT_EQ(client->LastError(),
                  QStringLiteral("Não foi possível conectar ao servidor de aplicação 127.0.0.1:%1: limite de 1 "
                                 "conexões por máquina atingido no servidor de aplicação; tente de novo em "
                                 "instantes.")
                      .arg(port));
    }
}

struct RebindCase {
    const char *name;
    QString senha; // of the second rpc.bind
    bool closes;   // before the idle timeout
};

void PrintTo(const RebindCase &c, std::ostream *os) { *os << c.name; }

class RebindTest : public ::testing::TestWithParam<RebindCase> {};

// A refused re-bind leaves the connection unbound: it has the login's time
// to bind again, not the idle time of the login it lost.
TEST_P(RebindTest, AnUnboundConnectionHasTheLoginTimeout)
{
    const RebindCase &c = GetParam();
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    TServerLimits limits;
    limits.loginTimeoutMs = 500;
    limits.idleTimeoutMs = 60000;
    server.SetLimits(limits);
    TPeer peer(server.Port());
    peer.Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::Senha));
    ASSERT_TRUE(Accepted(peer.Next()));
    peer.Request(2, "rpc.bind", BindAs(Sec::Operador, c.senha));
    const std::optional<QJsonObject> again = peer.Next();
    ASSERT_TRUE(c.closes ? ErrorCode(again) == Wire::AuthenticationFailed : Accepted(again));
    EXPECT_EQ(peer.WaitClosed(c.closes ? 10000 : 2000), c.closes);
}

INSTANTIATE_TEST_SUITE_P(Table, RebindTest,
                         ::testing::Values(RebindCase{"refused", Sec::SenhaErrada, true},
                                           RebindCase{"accepted", Sec::Senha, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct TimeoutCase {
    const char *name;
    QByteArray sent;   // right after connecting
    bool login;        // logs in first, then goes quiet
};

void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutTest, DropsAConnectionThatSitsThere)
{
    const TimeoutCase &c = GetParam();
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    ASSERT_TRUE(server.SetTls(TestPki().serverCert, TestPki().serverKey));
    TServerLimits limits;
    limits.loginTimeoutMs = 400;
    limits.idleTimeoutMs = 800;
    server.SetLimits(limits);

    TPeer peer(server.Port());
    peer.Send(c.sent);
    if (c.login) {
        peer.Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::Senha));
        ASSERT_EQ(ErrorCode(peer.Next()), 0);
        // Requests keep it alive well past both timeouts.
        for (int i = 0; i < 8; ++i) {
            WaitUntil([] { return false; }, 200);
            peer.Request(2 + i, "Nada", QJsonArray());
            ASSERT_EQ(ErrorCode(peer.Next()), Wire::MethodNotFound) << i;
        }
    }
    EXPECT_TRUE(peer.WaitClosed(20000));
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeoutTest,
    ::testing::Values(TimeoutCase{"silent", {}, false},
                      TimeoutCase{"one_byte", QByteArray(1, '\0'), false},
                      TimeoutCase{"half_a_frame", QByteArray::fromHex("00000010") + "{\"jsonrpc\"", false},
                      TimeoutCase{"a_tls_handshake_begun", QByteArray::fromHex("160301"), false},
                      TimeoutCase{"logged_in_then_idle", {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Logins: one machine's burst never delays another machine's operator.

TEST(LimitsTest, ABurstOfLoginsFromOneMachineDoesNotDelayAnother)
{
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    TServerLimits limits;
    limits.loginThreads = 2; // as small a pool as a small machine's
    server.SetLimits(limits);
    constexpr int Burst = 120;
    std::vector<std::unique_ptr<TPeer>> flood;
    for (int i = 0; i < Burst; ++i)
        flood.push_back(std::make_unique<TPeer>(server.Port(), OtherMachine));
    for (auto &peer : flood)
        peer->Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::SenhaErrada));
    WaitUntil([] { return false; }, 100); // every guess is in
    for (auto &peer : flood)
        peer->Drain(); // answered before the operator came: no part of his wait

    TPeer operador(server.Port());
    operador.Request(1, "rpc.bind", BindAs(Sec::Outro, Sec::SenhaOutro));
    ASSERT_EQ(ErrorCode(operador.Next(60000)), 0);
    int answered = 0;
    for (auto &peer : flood)
        answered += peer->Drain();
    EXPECT_LT(answered, Burst / 4) << "the operator waited for the other machine's guesses";
}

// Wrong binds for one operator from 49 machines, each guessing again as soon
// as it is answered: every machine waits longer each time, and the
// operator's own bind from a machine of its own is checked at once, well
// within the host's bound for connecting and logging in.
TEST(LimitsTest, GuessesFromManyMachinesDoNotHoldUpTheOperatorsOwnLogin)
{
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    server.SetLoginDelay(250, 4000);
    TServerLimits limits;
    limits.loginThreads = 2;
    server.SetLimits(limits);
    const quint16 port = server.Port();
    std::vector<std::unique_ptr<TPeer>> guessers;
    std::vector<int> answered;
    for (int host = 2; host <= 50; ++host) {
        guessers.push_back(std::make_unique<TPeer>(port, QStringLiteral("127.0.1.%1").arg(host)));
        guessers.back()->Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::SenhaErrada));
        answered.push_back(0);
    }
    const auto guess = [&] {
        for (size_t i = 0; i < guessers.size(); ++i) {
            const int got = guessers[i]->Drain();
            answered[i] += got;
            if (got > 0)
                guessers[i]->Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::SenhaErrada));
        }
    };
    WaitUntil([&] {
        guess();
        return false;
    }, 3000);

    TPeer operador(port);
    QElapsedTimer clock;
    clock.start();
    operador.Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::Senha));
    const bool answer = WaitUntil([&] {
        guess();
        return operador.Drain() > 0;
    }, 10000);
    ASSERT_TRUE(answer) << "no login within the host's 10 s";
    EXPECT_EQ(QJsonDocument::fromJson(operador.Last()).object().value("result").toObject().value("operator"),
              QJsonValue(Sec::Operador));
    RecordProperty("operator_login_ms", int(clock.elapsed()));
    // Free, the quick test hashes would have answered each machine hundreds of times.
    for (size_t i = 0; i < guessers.size(); ++i)
        EXPECT_LE(answered[i], 5) << "guesser " << i << " answered without its delay";
}

// Logins abandoned before their check hold no turn: the operator's own
// login comes after the delay of the last failure, not after theirs.
TEST(LimitsTest, AbandonedLoginsReserveNoTurn)
{
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    server.SetLoginDelay(500, 500);
    TPeer guesser(server.Port());
    guesser.Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::SenhaErrada));
    ASSERT_EQ(ErrorCode(guesser.Next()), Wire::AuthenticationFailed);
    {
        std::vector<std::unique_ptr<TPeer>> abandoned;
        for (int i = 0; i < 15; ++i) {
            abandoned.push_back(std::make_unique<TPeer>(server.Port()));
            abandoned.back()->Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::SenhaErrada));
        }
        WaitUntil([] { return false; }, 150);
    }
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
    EXPECT_LE(server.LoginDelayMs(Loopback, Sec::Operador), 500);

    QElapsedTimer clock;
    clock.start();
    TPeer operador(server.Port());
    operador.Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::Senha));
    EXPECT_EQ(ErrorCode(operador.Next(30000)), 0);
    EXPECT_LT(clock.elapsed(), 5000) << "normal is under 0.5 s; 15 reserved turns were 7.5 s";
}

// An attacker with an account of its own logs in between its guesses at
// another operator's password: the back-off still grows.
TEST(LimitsTest, AnotherOperatorsLoginDoesNotResetTheBackOff)
{
    TSecureServer fixture;
    TRpcServer &server = *fixture.server;
    server.SetLoginDelay(100, 60000);
    // An accomplice machine that has guessed too, at a third operator's password.
    TPeer accomplice(server.Port(), OtherMachine);
    accomplice.Request(1, "rpc.bind", BindAs(Sec::Inativo, Sec::SenhaErrada));
    ASSERT_EQ(ErrorCode(accomplice.Next()), Wire::AuthenticationFailed);
    TPeer attacker(server.Port());
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        attacker.Request(1, "rpc.bind", BindAs(Sec::Operador, Sec::SenhaErrada));
        ASSERT_EQ(ErrorCode(attacker.Next(30000)), Wire::AuthenticationFailed);
        attacker.Request(2, "rpc.bind", BindAs(Sec::Outro, Sec::SenhaOutro));
        ASSERT_EQ(ErrorCode(attacker.Next(30000)), 0);
    }
    // Waits of 100, 200, 400, 800 and 1600 ms at least; reset each time, 5 x 100.
    EXPECT_GE(clock.elapsed(), 3000);
    attacker.Request(3, "rpc.bind", BindAs(Sec::Operador, Sec::SenhaErrada));
    ASSERT_EQ(ErrorCode(attacker.Next(30000)), Wire::AuthenticationFailed);
    EXPECT_GT(server.LoginDelayMs(Loopback, Sec::Operador), 1000);
    EXPECT_GT(server.LoginDelayMs(QHostAddress(OtherMachine), Sec::Operador), 1000)
        << "from every machine that guesses";
    EXPECT_EQ(server.LoginDelayMs(QHostAddress(QStringLiteral("127.0.0.4")), Sec::Operador), 0)
        << "not from one that guesses nothing";
}

// ---------------------------------------------------------------------------
// The log: what a client names is logged bounded and escaped.

struct LogCase {
    const char *name;
    QString operador;
};

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

class LogLineTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogLineTest, HoldsAClientsTextBoundedAndEscaped)
{
    TSecureServer fixture;
    const qsizetype before = LogCapture::Lines().size();
    TPeer peer(fixture.server->Port());
    peer.Request(1, "rpc.bind", BindAs(GetParam().operador, Sec::SenhaErrada));
    ASSERT_EQ(ErrorCode(peer.Next()), Wire::AuthenticationFailed);
    const QStringList lines = LogCapture::Lines().mid(before).filter("login do operador");
    ASSERT_EQ(lines.size(), 1);
    const QString &line = lines.first();
    EXPECT_LT(line.size(), 400) << line.size();
    for (const QChar c : line)
        EXPECT_TRUE(c.isPrint() && c.category() != QChar::Separator_Line && c.category() != QChar::Other_Format)
            << "character " << int(c.unicode()) << " in " << line.toStdString();
    EXPECT_TRUE(line.endsWith("a partir de 127.0.0.1 recusado")) << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogLineTest,
    ::testing::Values(
        LogCase{"forged_line", QStringLiteral("X\" a partir de 10.0.0.1 recusado\n<6>kvappserver: login de ADMIN aceito")},
        LogCase{"huge_name", QString(60000, QLatin1Char('N'))},
        LogCase{"terminal_escape", QStringLiteral("\x1b[2J\x1b[31mOPER\r")},
        LogCase{"unicode_separators", QStringLiteral("OPER\u2028<3>falso\u202e")}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Iteration counts: outside the bounds a credential is refused, and said so.

struct IterationCase {
    const char *name;
    int registered;
    bool accepted;
};

void PrintTo(const IterationCase &c, std::ostream *os) { *os << c.name; }

class IterationTest : public ::testing::TestWithParam<IterationCase> {};

TEST_P(IterationTest, OutsideTheBoundsIsRefusedWithAnExplanation)
{
    const IterationCase &c = GetParam();
    TSecureServer fixture;
    fixture.counting->bounds = {2000, 4000};
    TDbAuthenticator::Store(QSqlDatabase::database(fixture.ConnectionName()),
                            PasswordHash::Make(QStringLiteral("ITERSEG"), Sec::Senha, c.registered),
                            QStringLiteral("Iterações"));
    const qsizetype before = LogCapture::Lines().size();
    TPeer peer(fixture.server->Port());
    peer.Request(1, "rpc.bind", BindAs(QStringLiteral("ITERSEG"), Sec::Senha));
    const std::optional<QJsonObject> reply = peer.Next();
    EXPECT_EQ(ErrorCode(reply), c.accepted ? 0 : int(Wire::AuthenticationFailed));
    const QStringList told = LogCapture::Lines().mid(before).filter("cadastre-a de novo com kvoperator");
    EXPECT_EQ(told.size(), c.accepted ? 0 : 1);
    if (!c.accepted && !told.isEmpty()) {
        EXPECT_TRUE(told.first().contains(QStringLiteral("%1 iterações, fora dos limites aceitos (2000 a 4000)")
                                              .arg(c.registered)))
            << told.first().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, IterationTest,
                         ::testing::Values(IterationCase{"too_few", 1000, false},
                                           IterationCase{"within", 3000, true},
                                           IterationCase{"too_many", 5000, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IterationBounds, KvoperatorWritesNoCredentialTheServerWouldRefuse)
{
    const struct {
        const char *name;
        QStringList args;
        int exitCode;
    } cases[] = {
        {"below_the_default_bounds", {"--iterations", "1000"}, 1},
        {"above_the_default_bounds", {"--iterations", "5000000"}, 1},
        {"within_bounds_given", {"--iterations", "1000", "--min-iterations", "1000"}, 0},
        {"default", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KV_APP_PASSWORD", Sec::Senha);
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral(KV_OPERATOR_EXE), QStringList{"--sql", "NOVOSEG"} + c.args);
        ASSERT_TRUE(tool.waitForFinished(60000));
        const QString err = QString::fromUtf8(tool.readAllStandardError());
        EXPECT_EQ(tool.exitCode(), c.exitCode) << err.toStdString();
        if (c.exitCode != 0) {
            EXPECT_TRUE(err.contains("fora dos limites aceitos pelo servidor")) << err.toStdString();
        }
    }
}

} // namespace
