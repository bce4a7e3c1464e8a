// TLS between the screen's connection and the application server, with
// throwaway certificates made by openssl for each test program.
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>

#include "hostexceptions.h"
#include "net_support.h"
#include "serverprocess.h"
#include "security_support.h"

namespace {

const QString Untouched = QStringLiteral("T|<null>|A|0");

QString ConnectFailure(quint16 port, const QString &cause)
{
    return QStringLiteral("Não foi possível conectar ao servidor de aplicação 127.0.0.1:%1: %2.").arg(port).arg(cause);
}

TNetSecurity Tls(const QString &caFile, const QString &pinned, const QString &peerName = Sec::PeerName)
{
    TNetSecurity security = Login(Sec::Operador, Sec::Senha);
    security.tls = true;
    security.caFile = caFile;
    security.pinnedCertFile = pinned;
    security.peerName = peerName;
    return security;
}

// What a client gets from `method` on `connection`: the reply's value or
// error text, or the ENetError's text.
QString Outcome(TNetConnection &connection, const QString &method, const QJsonArray &args)
{
    try {
        const TRemoteResult result = connection.Call(method, args);
        return result.isError ? result.errorMessage : QStringLiteral("ok");
    } catch (const ENetError &e) {
        return e.Message();
    }
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString(); }
    const TTestPki &pki = TestPki();
};

TEST_F(TlsTest, TheProtocolRunsOverTlsTrustingACaOrAPinnedCertificate)
{
    TSecureServer fixture;
    ASSERT_TRUE(fixture.server->SetTls(pki.serverCert, pki.serverKey)) << fixture.server->ErrorString().toStdString();
    const struct {
        const char *name;
        TNetSecurity security;
    } cases[] = {
        {"ca", Tls(pki.caFile, {})},
        {"ca_and_the_address_as_name", Tls(pki.caFile, {}, QString())},
        {"pinned", Tls({}, pki.serverCert)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Client(fixture.server->Port(), c.security);
        EXPECT_EQ(Outcome(*client, "GetNotaFiscal", ListArgs()), "ok");
        EXPECT_TRUE(client->Encrypted());
    }
    auto writer = Client(fixture.server->Port(), Tls(pki.caFile, {}));
    EXPECT_EQ(Outcome(*writer, "GetAtual_Situ", AtualSituArgs(Sec::Operador)), "ok");
    EXPECT_EQ(fixture.Value("SELECT COUNT(*) FROM AUDITSITUNFE"), "1");

    // Loopback may stay plain unless the server requires TLS.
    auto plain = Client(fixture.server->Port(), Login(Sec::Operador, Sec::Senha));
    EXPECT_EQ(Outcome(*plain, "GetNotaFiscal", ListArgs()), "ok");
    EXPECT_FALSE(plain->Encrypted());
}

struct CertificateCase {
    const char *name;
    bool rogueServer;  // the server shows the certificate of the other CA
    bool pinRogue;     // the client pins the other CA's certificate
    bool trustCa;      // the client trusts the CA
    const char *peerName;
    const char *cause;
};

void PrintTo(const CertificateCase &c, std::ostream *os) { *os << c.name; }

class CertificateTest : public TlsTest, public ::testing::WithParamInterface<CertificateCase> {};

// The password never leaves for a server that does not prove itself: no
// login reaches it, and nothing changes.
TEST_P(CertificateTest, ThatDoesNotVerifyIsRefusedBeforeTheLogin)
{
    const CertificateCase &c = GetParam();
    TSecureServer fixture;
    ASSERT_TRUE(c.rogueServer ? fixture.server->SetTls(pki.rogueCert, pki.rogueKey)
                              : fixture.server->SetTls(pki.serverCert, pki.serverKey));
    auto client = Client(fixture.server->Port(), Tls(c.trustCa ? pki.caFile : QString(),
                                                     c.pinRogue ? pki.rogueCert : QString(),
                                                     QString::fromLatin1(c.peerName)));
    const QString text = Outcome(*client, "GetAtual_Situ", AtualSituArgs(Sec::Operador));
    EXPECT_EQ(text, ConnectFailure(fixture.server->Port(), QString::fromUtf8(c.cause)));
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(fixture.counting->finds, 0) << "a login reached the server";
    EXPECT_EQ(fixture.Snapshot(), Untouched);
    ExpectNoSecretIn({text}, "the refusal");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CertificateTest,
    ::testing::Values(
        CertificateCase{"signed_by_another_ca", true, false, true, "kvappserver.test",
                        "o certificado do servidor não foi emitido por uma autoridade certificadora confiável"},
        CertificateCase{"wrong_name", false, false, true, "outro.test",
                        "o certificado do servidor não é válido para o nome outro.test"},
        CertificateCase{"not_the_pinned_one", false, true, false, "kvappserver.test",
                        "o certificado do servidor não foi emitido por uma autoridade certificadora confiável"},
        CertificateCase{"trusted_by_the_ca_but_not_the_pinned_one", false, true, true, "kvappserver.test",
                        "o certificado do servidor não é o certificado fixado nas configurações"},
        CertificateCase{"pinned_but_wrong_name", true, true, false, "outro.test",
                        "o certificado do servidor não é válido para o nome outro.test"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TlsTest, APlainConnectionWhereTlsIsRequiredIsRefused)
{
    TSecureServer fixture;
    ASSERT_TRUE(fixture.server->SetTls(pki.serverCert, pki.serverKey));
    fixture.server->SetTlsRequired(true);

    auto plain = Client(fixture.server->Port(), Login(Sec::Operador, Sec::Senha));
    EXPECT_EQ(Outcome(*plain, "GetAtual_Situ", AtualSituArgs(Sec::Operador)),
              ConnectFailure(fixture.server->Port(),
                             "este servidor de aplicação aceita somente conexões seguras (TLS)"));
    EXPECT_EQ(fixture.counting->finds, 0);
    EXPECT_EQ(fixture.Snapshot(), Untouched);

    TRawClient raw(fixture.server->Port());
    const QJsonObject refusal = raw.Request(1, "rpc.bind", BindParams(TStatusModule::ModuleName));
    EXPECT_EQ(refusal.value("id"), QJsonValue());
    EXPECT_EQ(refusal.value("error").toObject().value("code").toInt(), Wire::TlsRequired);
    EXPECT_TRUE(raw.WaitClosed());

    auto secure = Client(fixture.server->Port(), Tls(pki.caFile, {}));
    EXPECT_EQ(Outcome(*secure, "GetNotaFiscal", ListArgs()), "ok");
    EXPECT_TRUE(secure->Encrypted());
}

TEST_F(TlsTest, AServerKeyThatCannotBeReadIsReportedAtStart)
{
    TRpcServer server;
    EXPECT_FALSE(server.SetTls(pki.serverCert, pki.caFile));
    EXPECT_EQ(server.ErrorString(), QStringLiteral("o arquivo %1 não contém chave privada PEM legível").arg(pki.caFile));
    EXPECT_FALSE(server.TlsEnabled());
}

// A key that is not the certificate's would start the server and then fail
// every handshake: it is refused at start, in one line.
TEST_F(TlsTest, AKeyThatIsNotTheCertificatesIsRefusedAtStart)
{
    const QString text = QStringLiteral("a chave privada %1 não corresponde ao certificado %2")
                             .arg(pki.rogueKey, pki.serverCert);
    TRpcServer server;
    EXPECT_FALSE(server.SetTls(pki.serverCert, pki.rogueKey));
    EXPECT_EQ(server.ErrorString(), text);
    EXPECT_FALSE(server.TlsEnabled());

    TSecureServer fixture; // only its database file
    QProcess process;
    process.start(QStringLiteral(KV_APPSERVER_EXE), {"--db", fixture.DbPath(), "--port", "0", "--tls-cert",
                                                     pki.serverCert, "--tls-key", pki.rogueKey});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardOutput()), QString()) << "it never says it listens";
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardError()).trimmed(),
              QStringLiteral("<3>kvappserver: TLS: %1.").arg(text));
}

// The executables: kvoperator registers an operator, kvappserver serves
// TLS from its options; neither writes a password anywhere.
TEST_F(TlsTest, TheApplicationServerServesTlsFromItsOptions)
{
    TSecureServer fixture; // only its database file
    QStringList output;

    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KV_APP_PASSWORD", Sec::Senha);
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(KV_OPERATOR_EXE),
               {"--db", fixture.DbPath(), "--add", "NOVOSEG", "--name", "Novo", "--iterations", "1000",
                "--min-iterations", "1000"});
    ASSERT_TRUE(tool.waitForFinished(30000));
    output << QString::fromUtf8(tool.readAllStandardOutput()) << QString::fromUtf8(tool.readAllStandardError());
    ASSERT_EQ(tool.exitCode(), 0) << output.join('\n').toStdString();

    QProcess server;
    // Quick hashes for the test: the bounds let them in.
    const TStartedServer started =
        StartServerProcess(server, QStringLiteral(KV_APPSERVER_EXE),
                           {"--db", fixture.DbPath(), "--port", "0", "--tls-cert", pki.serverCert, "--tls-key",
                            pki.serverKey, "--tls-required", "--min-iterations", "1000", "--max-iterations", "1000"});
    ASSERT_TRUE(started) << started.failure.toStdString() << server.readAllStandardError().toStdString();
    ASSERT_TRUE(QRegularExpression(R"(^kvappserver: escutando em 127\.0\.0\.1:\d+ \(TLS\)$)").match(started.line).hasMatch())
        << started.line.toStdString();
    const quint16 port = started.port;

    TNetSecurity novo = Tls(pki.caFile, {});
    novo.operador = QStringLiteral("NOVOSEG");
    auto client = Client(port, novo);
    EXPECT_EQ(Outcome(*client, "GetNotaFiscal", ListArgs()), "ok");
    EXPECT_TRUE(client->Encrypted());

    TNetSecurity wrong = novo;
    wrong.senha = Sec::SenhaErrada;
    auto guesser = Client(port, wrong);
    EXPECT_EQ(Outcome(*guesser, "GetNotaFiscal", ListArgs()),
              QStringLiteral("Usuário ou senha inválidos no servidor de aplicação."));
    auto plain = Client(port, Login(QStringLiteral("NOVOSEG"), Sec::Senha));
    EXPECT_EQ(Outcome(*plain, "GetNotaFiscal", ListArgs()),
              ConnectFailure(port, "este servidor de aplicação aceita somente conexões seguras (TLS)"));

    ::kill(pid_t(server.processId()), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return server.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(server.exitCode(), 0);
    output << QString::fromUtf8(server.readAllStandardOutput()) << QString::fromUtf8(server.readAllStandardError());
    EXPECT_TRUE(output.join('\n').contains("login do operador \"NOVOSEG\"")) << output.join('\n').toStdString();
    ExpectNoSecretIn(output, "the programs' output");
}

} // namespace
