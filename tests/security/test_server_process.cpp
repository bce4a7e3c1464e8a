// The application server's own process under attack: what it holds in
// memory (as the kernel counts it) and what it writes to its log.
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "net_support.h"
#include "security_support.h"
#include "wireformat.h"

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Requests of a few hundred bytes cost no room for the largest frame: the
// server's address space never grows by the frame bound (64 MiB) while an
// operator works.
TEST(ServerProcessTest, SmallRequestsTakeNoRoomForTheLargestFrame)
{
    TSecureServer fixture; // only its database file
    TServerProcess server(fixture.DbPath(), {"--workers", "1"});
    ASSERT_NE(server.Port(), 0);
    auto client = Client(server.Port(), Login(Sec::Operador, Sec::Senha));
    client->Open();
    ASSERT_TRUE(client->Connected()) << client->LastError().toStdString();
    const qint64 before = server.StatusKib("VmPeak");
    ASSERT_GT(before, 0);
    for (int i = 0; i < 20; ++i) {
        const TRemoteResult listed = client->Call("GetNotaFiscal", ListArgs());
        ASSERT_FALSE(listed.isError) << listed.errorMessage.toStdString();
    }
    const qint64 grown = (server.StatusKib("VmPeak") - before) * 1024;
    EXPECT_LT(grown, 16 * MiB) << "bytes of address space taken by 20 small requests";
}

// A logged-in raw client that sends what it is told and reads nothing more.
std::unique_ptr<QTcpSocket> LoggedIn(quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    socket->write(EncodeFrame(MakeRequest(1, "rpc.bind",
                                          QJsonObject{{"module", TStatusModule::ModuleName},
                                                      {"operator", Sec::Operador},
                                                      {"password", Sec::Senha}})));
    TFrameDecoder decoder;
    std::optional<QByteArray> reply;
    WaitUntil([&] {
        decoder.Feed(socket->readAll());
        reply = decoder.Next();
        return reply.has_value() || socket->state() == QAbstractSocket::UnconnectedState;
    }, 30000);
    EXPECT_TRUE(reply && reply->contains("\"result\"")) << (reply ? reply->toStdString() : "no reply");
    return socket;
}

// 30 logged-in connections each send a 60 MB frame's header and part of
// the frame, far more than the server's budget of buffered input in all:
// the server's memory stays within the budget and a fixed margin, the
// connections holding the most are dropped, the others stay, and an
// operator is served meanwhile.
TEST(ServerProcessTest, UnfinishedFramesStayWithinTheInputBudget)
{
    constexpr qint64 Budget = 128 * MiB;
    constexpr qint64 Part = 12 * MiB; // of each frame: 360 MiB in all
    constexpr qint64 Margin = 96 * MiB;
    constexpr int Connections = 30;
    TSecureServer fixture; // only its database file
    // Freed buffers go back to the system as without the sanitizer, instead
    // of waiting in its quarantine (256 MB unless told).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":quarantine_size_mb=16");
    TServerProcess server(fixture.DbPath(), {"--max-buffered-input", QString::number(Budget)}, env);
    ASSERT_NE(server.Port(), 0);
    const qint64 atRest = server.StatusKib("VmRSS") * 1024;
    ASSERT_GT(atRest, 0);

    std::vector<std::unique_ptr<QTcpSocket>> senders;
    for (int i = 0; i < Connections; ++i)
        senders.push_back(LoggedIn(server.Port()));
    for (auto &sender : senders)
        sender->write(LengthOnly(60'000'000) + QByteArray(Part, 'x'));
    qint64 most = 0;
    const auto sent = [&] {
        most = std::max(most, server.StatusKib("VmRSS") * 1024);
        return std::all_of(senders.begin(), senders.end(), [](const auto &s) {
            return s->state() != QAbstractSocket::ConnectedState || s->bytesToWrite() == 0;
        });
    };
    ASSERT_TRUE(WaitUntil(sent, 120000));
    WaitUntil([&] {
        sent();
        return false;
    }, 500); // what the kernel still held reaches the server
    const auto open = std::count_if(senders.begin(), senders.end(), [](const auto &s) {
        return s->state() == QAbstractSocket::ConnectedState;
    });
    EXPECT_GT(open, 0) << "the others go on";
    EXPECT_LT(open, Connections) << "those holding the most are dropped";
    EXPECT_LE(most - atRest, Budget + Margin) << "bytes the server's memory grew";
    RecordProperty("rss_growth_mib", int((most - atRest) / MiB));

    auto client = Client(server.Port(), Login(Sec::Outro, Sec::SenhaOutro));
    const TRemoteResult listed = client->Call("GetNotaFiscal", ListArgs());
    EXPECT_FALSE(listed.isError) << listed.errorMessage.toStdString();
    EXPECT_TRUE(server.Stop().contains("passam a entrada do servidor de 134217728 bytes"));
}

struct SecretCase {
    const char *name;
    QString dbPassword;   // KV_DB_PASSWORD (SQLite has no use for it)
    bool tls;             // the key, encrypted with TlsPassphrase
    QString keyPassword;  // KV_TLS_KEY_PASSWORD
    bool starts;
};

const QString TlsPassphrase = QStringLiteral("Frase-da-Chave-5519");

void PrintTo(const SecretCase &c, std::ostream *os) { *os << c.name; }

class SecretLogTest : public ::testing::TestWithParam<SecretCase> {};

// Whatever secret the server is given, its log neither holds it nor shows
// a mark where one was cut out: a one-letter password spoils no word.
TEST_P(SecretLogTest, HoldsNeitherTheSecretNorAMask)
{
    const SecretCase &c = GetParam();
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    TSecureServer fixture; // only its database file
    QStringList args;
    const QString key = fixture.m_dir.filePath("chave-cifrada.pem");
    if (c.tls) {
        QProcess openssl;
        openssl.start("openssl", {"pkey", "-in", TestPki().serverKey, "-aes256", "-passout",
                                  "pass:" + TlsPassphrase, "-out", key});
        ASSERT_TRUE(openssl.waitForFinished(30000) && openssl.exitCode() == 0) << openssl.readAllStandardError().toStdString();
        args += QStringList{"--tls-cert", TestPki().serverCert, "--tls-key", key};
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KV_DB_PASSWORD", c.dbPassword);
    env.insert("KV_TLS_KEY_PASSWORD", c.keyPassword);
    TServerProcess server(fixture.DbPath(), args, env);
    EXPECT_EQ(server.Port() != 0, c.starts);
    if (server.Port() != 0) {
        // A refused login, whose line holds letters of every kind.
        auto guesser = Client(server.Port(), Login(Sec::Operador, Sec::SenhaErrada));
        guesser->Open();
        EXPECT_FALSE(guesser->Connected());
    }
    const QString log = server.Stop();
    EXPECT_FALSE(log.contains("***")) << log.toStdString();
    if (c.dbPassword.size() > 1) {
        EXPECT_FALSE(log.contains(c.dbPassword)) << log.toStdString();
    }
    EXPECT_FALSE(log.contains(c.keyPassword.isEmpty() ? TlsPassphrase : c.keyPassword)) << log.toStdString();
    EXPECT_FALSE(log.contains(TlsPassphrase)) << log.toStdString();
    if (c.starts) {
        // The listening line goes to standard output only; the last line
        // of the log is whole too.
        EXPECT_TRUE(log.contains(QStringLiteral("<6>kvappserver: encerrado"))) << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("<4>kvappserver: login do operador \"%1\" a partir de 127.0.0.1 "
                                                "recusado").arg(Sec::Operador)))
            << log.toStdString();
    } else {
        EXPECT_TRUE(log.contains(QStringLiteral("<3>kvappserver: TLS: o arquivo %1 não contém chave privada PEM "
                                                "legível.").arg(key)))
            << log.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecretLogTest,
    ::testing::Values(SecretCase{"one_letter_database_password", "e", false, {}, true},
                      SecretCase{"database_password_and_tls_key_passphrase", "Senha-do-Banco-7731", true,
                                 TlsPassphrase, true},
                      SecretCase{"wrong_tls_key_passphrase", {}, true, "Frase-Errada-2208", false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
