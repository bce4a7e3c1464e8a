// The issuer's A1 certificate: picked by serial however the ERP writes it,
// refused before any connection when missing, expired or not yet valid,
// and its password only from a private file or the environment.

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "authority_support.h"
#include "certificatestore.h"
#include "sefazwebservice.h"

namespace {

TCertificateStore Store()
{
    return TCertificateStore(TestPki().certDir, TPasswordSource::File(TestPki().passwordFile));
}

struct TSerialCase {
    const char *asStored; // NRSERIECERTIFIC
    QString found;        // the certificate's serial, normalised; empty when refused
    const char *refusal = "";
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// TSerialCase; without it a failure would print the row's raw bytes.
void PrintTo(const TSerialCase &row, std::ostream *out)
{
    *out << row.asStored;
}

class SerialTest : public ::testing::TestWithParam<TSerialCase> {};

} // namespace

TEST_P(SerialTest, PicksTheCertificateBySerial)
{
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    TClientIdentity identity;
    const QString failure = Store().Find(QString::fromLatin1(GetParam().asStored), QDateTime::currentDateTimeUtc(), identity);
    if (GetParam().found.isEmpty()) {
        EXPECT_TRUE(failure.contains(QString::fromUtf8(GetParam().refusal))) << failure.toStdString();
        return;
    }
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    // Qt returns the serial as hexadecimal bytes with colons between them, so it goes through the
    // same normalisation before the comparison.
    EXPECT_EQ(TCertificateStore::NormaliseSerial(QString::fromLatin1(identity.certificate.serialNumber())),
              GetParam().found);
    EXPECT_FALSE(identity.key.isNull());
}

// Case, colons, spaces, dashes and leading zeros make no difference: 00 1A 2B 3C and 1a:2b:3c both
// reach 1A2B3C. The x of 0x1A2B3C is no hexadecimal digit, so that form is refused, not stripped.
// The last row opens its file with the * password; the others that succeed use the certificate's
// own.
INSTANTIATE_TEST_SUITE_P(Forms, SerialTest,
                         ::testing::Values(TSerialCase{"1A2B3C", TestSerial::Valid},
                                           TSerialCase{"1a:2b:3c", TestSerial::Valid},
                                           TSerialCase{"00 1A 2B 3C", TestSerial::Valid},
                                           TSerialCase{"0x1A2B3C", QString(), "inválida: esperados dígitos hexadecimais"},
                                           TSerialCase{"5e-6f-70", TestSerial::Other}));

namespace {

struct TBrokenCase {
    const char *name;
    QString serial;
    QString reason; // after "Certificado digital de série <serial>: "
};

void PrintTo(const TBrokenCase &row, std::ostream *out)
{
    *out << row.name;
}

QString Broken(const QString &serial)
{
    return TestPki().brokenCertDir + "/" + serial + ".pfx";
}

// The rows stand in the order of their file names (1E6AC1, ABCDEF, BADF11E, D00D5), which the
// start-up test relies on when it joins the reasons. Building the table calls TestPki through
// Broken, so openssl runs while static objects are being initialised, before the tests. If that
// fails the paths here are wrong, and the tests' first assertion shows the openssl error.
const TBrokenCase BrokenCases[] = {
    // Qt on OpenSSL 3 reads no RC2-40 PKCS#12 (no legacy provider).
    {"LegacyCipher", TestSerial::Legacy,
     "arquivo " + Broken(TestSerial::Legacy)
         + " cifrado com algoritmo antigo (como o RC2-40), que o servidor não lê: reexporte-o com o openssl"},
    {"AnotherSerialInside", TestSerial::Mislabelled,
     "o arquivo " + Broken(TestSerial::Mislabelled) + " contém o certificado de série 5E6F70"},
    {"NotPkcs12", TestSerial::Garbage, "arquivo " + Broken(TestSerial::Garbage) + " não é um PKCS#12 válido"},
    {"WrongPassword", TestSerial::WrongPassword,
     "arquivo " + Broken(TestSerial::WrongPassword) + " não pôde ser aberto: senha incorreta"},
};

class BrokenCertificateTest : public ::testing::TestWithParam<TBrokenCase> {};

// Messages written by the web service while a test runs.
QStringList *g_logged = nullptr;

// qInstallMessageHandler takes a plain function with no user data, hence the global pointer.
// Messages that arrive while this is installed are stored and not printed.
void Keep(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (g_logged)
        g_logged->append(message);
}

// Collects the log for as long as it lives and then puts the former handler back. Use one at a
// time: the end of an inner capture would clear g_logged, and the outer one would stop collecting.
class TLogCapture {
public:
    TLogCapture() : m_previous(qInstallMessageHandler(Keep)) { g_logged = &lines; }
    ~TLogCapture()
    {
        // Cleared first, so that a message arriving before the handler is put back is not appended
        // to a list that is being destroyed.
        g_logged = nullptr;
        qInstallMessageHandler(m_previous);
    }
    TLogCapture(const TLogCapture &) = delete;
    TLogCapture &operator=(const TLogCapture &) = delete;

    QStringList lines;

private:
    QtMessageHandler m_previous;
};

} // namespace

TEST_P(BrokenCertificateTest, NamesTheSerialTheFileAndWhy)
{
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    TClientIdentity identity;
    const QString failure =
        TCertificateStore(TestPki().brokenCertDir, TPasswordSource::File(TestPki().passwordFile))
            .Find(GetParam().serial, QDateTime::currentDateTimeUtc(), identity);
    // The whole text is compared, so a change of wording in the store must be made in BrokenCases
    // too.
    EXPECT_EQ(failure, "Certificado digital de série " + GetParam().serial + ": " + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Arquivos, BrokenCertificateTest, ::testing::ValuesIn(BrokenCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every certificate is opened at start: one that does not stops the
// service with a line naming each, before any query.
TEST(CertificateStartTest, EveryCertificateThatDoesNotOpenIsNamedAtStart)
{
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    TStandIn standIn;
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    QTemporaryDir dir;
    TSefazWsConfig config = StandInConfig(standIn.Url(), dir);
    config.certificateDir = TestPki().brokenCertDir;
    // The capture has to start before the service is built, as its warnings are written during
    // construction.
    TLogCapture log;
    const TSefazWebService service(config);

    // In the folder's order, by file name.
    QStringList each;
    for (const TBrokenCase *row : {&BrokenCases[0], &BrokenCases[1], &BrokenCases[2], &BrokenCases[3]})
        each.append("Certificado digital de série " + row->serial + ": " + row->reason);
    EXPECT_EQ(service.StartError(), "4 de 4 certificados digitais da pasta " + TestPki().brokenCertDir
                                        + " não abrem: " + each.join("; "));
    // A query to a service that did not start returns the start error itself and opens no
    // connection.
    const TSefazAnswer answer = service.QueryStatus(
        {QStringLiteral("2"), TestSerial::Legacy, QStringLiteral("35260345987321000160550010000010021151789299"),
         QStringLiteral("SP"), QStringLiteral("35"), QStringLiteral("1")});
    EXPECT_EQ(answer.refusal, TSefazRefusal::NotSent);
    EXPECT_EQ(answer.message, service.StartError());
    EXPECT_EQ(standIn.Connections(), 0);
    // No warning of a server that does not start, and no secret anywhere.
    EXPECT_FALSE(log.lines.join('\n').contains("aviso")) << log.lines.join('\n').toStdString();
    // All() lacks the password that D00D5.pfx was encrypted with, so it is added here.
    for (const QString &secret : TestSecrets::All() + QStringList{"Outra-Senha-Qualquer"}) {
        EXPECT_FALSE(log.lines.join('\n').contains(secret));
        EXPECT_FALSE(service.StartError().contains(secret));
    }
}

// A certificate near its end is told at start and, once a day, when a
// query uses it; one far from it is not.
TEST(CertificateStartTest, ACertificateNearItsEndIsWarnedOf)
{
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    TStandIn standIn;
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    QTemporaryDir dir;
    TLogCapture log;
    const TSefazWebService service(StandInConfig(standIn.Url(), dir));
    // The folder holds an expired certificate and one not yet valid. Both open, so they lead to
    // warnings and do not stop the start.
    ASSERT_EQ(service.StartError(), QString());

    // The spaces around the serial keep it from matching inside a longer word. The lambda reads
    // log.lines at the time of the call, so it also sees lines logged later.
    const auto about = [&log](const QString &serial) {
        QStringList found;
        for (const QString &line : std::as_const(log.lines)) {
            if (line.contains(" série " + serial + " "))
                found.append(line);
        }
        return found;
    };
    const QString file = TestPki().certDir + "/" + TestSerial::Valid + ".pfx";
    ASSERT_EQ(about(TestSerial::Valid).size(), 1) << log.lines.join('\n').toStdString();
    // The certificate is made for 2 days and some of that has passed, so the days left may be
    // given as 1 or 2. The path is escaped because its dots would otherwise match other
    // characters.
    EXPECT_TRUE(QRegularExpression("^kvappserver: aviso: o certificado digital de série 1A2B3C vence em "
                                   "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d UTC \\(em [12] dias?\\) \\(arquivo "
                                   + QRegularExpression::escape(file) + "\\)$")
                    .match(about(TestSerial::Valid).constFirst())
                    .hasMatch())
        << about(TestSerial::Valid).constFirst().toStdString();
    EXPECT_TRUE(about(TestSerial::Expired).value(0).contains("o certificado digital de série BAD01 venceu em "));
    EXPECT_TRUE(about(TestSerial::NotYet).value(0).contains(
        "o certificado digital de série F0017 só é válido a partir de 01/01/2030 00:00:00 UTC"));
    EXPECT_TRUE(about(TestSerial::LongLived).isEmpty()) << about(TestSerial::LongLived).join('\n').toStdString();

    // From here the list holds what the queries log. The first query warns again in spite of the
    // warning at start, the second on the same day does not, so one line is left; the 400-day
    // certificate adds none.
    log.lines.clear();
    const TSefazRequest request{QStringLiteral("2"), TestSerial::Valid,
                                QStringLiteral("35260345987321000160550010000010021151789299"), QStringLiteral("SP"),
                                QStringLiteral("35"), QStringLiteral("1")};
    EXPECT_TRUE(service.QueryStatus(request).held);
    EXPECT_TRUE(service.QueryStatus(request).held);
    ASSERT_EQ(log.lines.size(), 1) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.lines.constFirst().startsWith("kvappserver: aviso: o certificado digital de série 1A2B3C vence em "));
    TSefazRequest longLived = request;
    longLived.certificado = TestSerial::LongLived;
    EXPECT_TRUE(service.QueryStatus(longLived).held);
    EXPECT_EQ(log.lines.size(), 1);
}

// Every refusal comes before any connection: the stand-in sees none.
TEST(CertificateTest, RefusedBeforeAnyConnection)
{
    TStandIn standIn;
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    // The first two serials have files that open but fail on their dates; 77AA is well formed but
    // has no file; the last two are not serials at all. Messages that go on with a varying date or
    // path are given up to that point.
    const struct {
        QString serial;
        QString message;
    } cases[] = {
        {TestSerial::Expired, QStringLiteral("Certificado digital de série BAD01 vencido em ")},
        {TestSerial::NotYet, QStringLiteral("Certificado digital de série F0017 ainda não é válido: válido a partir "
                                            "de 01/01/2030 00:00:00 UTC")},
        {QStringLiteral("77AA"), QStringLiteral("Certificado digital de série 77AA não encontrado na pasta ")},
        {QStringLiteral("SERIE?"), QStringLiteral("Série do certificado digital \"SERIE?\" inválida")},
        {QString(), QStringLiteral("Série do certificado digital \"\" inválida")},
    };
    for (const auto &row : cases) {
        QTemporaryDir dir;
        const TSefazWebService service(StandInConfig(standIn.Url(), dir));
        const TSefazAnswer answer = service.QueryStatus(
            {QStringLiteral("2"), row.serial, QStringLiteral("35260345987321000160550010000010021151789299"),
             QStringLiteral("SP"), QStringLiteral("35"), QStringLiteral("1")});
        EXPECT_EQ(answer.refusal, TSefazRefusal::NotSent) << row.serial.toStdString();
        EXPECT_TRUE(answer.message.contains(row.message)) << answer.message.toStdString();
    }
    EXPECT_EQ(standIn.Connections(), 0);
}

TEST(CertificateTest, WrongPasswordIsRefusedWithoutShowingIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("senhas");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("*=" + TestSecrets::Env.toUtf8() + "\n");
    file.close();
    // Files that others can read are refused for that reason, and this test is about the password
    // alone.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    TClientIdentity identity;
    const QString failure = TCertificateStore(TestPki().certDir, TPasswordSource::File(path))
                                .Find(TestSerial::Other, QDateTime::currentDateTimeUtc(), identity);
    EXPECT_TRUE(failure.contains(QStringLiteral("não pôde ser aberto: senha incorreta")))
        << failure.toStdString();
    EXPECT_FALSE(failure.contains(TestSecrets::Env));
}

TEST(CertificateTest, PasswordFileOthersCanReadIsRefused)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("senhas");
    // A copy, because the file of TestPki is shared by the other tests and its permissions must
    // stay private.
    ASSERT_TRUE(QFile::copy(TestPki().passwordFile, path));
    // Either bit alone has to be enough: the modes tried are 0604 and then 0640. setPermissions
    // replaces the mode, so the second round does not keep the first bit.
    for (const QFileDevice::Permission open : {QFileDevice::ReadOther, QFileDevice::ReadGroup}) {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | open);
        TSefazWsConfig config = StandInConfig(QStringLiteral("https://127.0.0.1:9/x"), dir);
        config.passwordFile = path;
        const QString failure = config.Validate();
        EXPECT_TRUE(failure.contains(QStringLiteral("pode ser lido ou alterado por outros usuários"))) << failure.toStdString();
        const TSefazAnswer answer = TSefazWebService(config).QueryStatus(
            {QStringLiteral("2"), TestSerial::Valid, QStringLiteral("35260345987321000160550010000010021151789299"),
             QStringLiteral("SP"), QStringLiteral("35"), QStringLiteral("1")});
        EXPECT_EQ(answer.refusal, TSefazRefusal::NotSent);
        EXPECT_EQ(answer.message, failure);
    }
}

TEST(CertificateTest, PasswordFromTheEnvironment)
{
    ASSERT_TRUE(TestPki().error.isEmpty());
    const QByteArray variable = "KV_TESTE_SENHA_CERTIFICADO";
    const TPasswordSource source = TPasswordSource::Environment(QString::fromLatin1(variable));
    // Removed first, in case the test program inherited it; Check must then name the missing
    // variable.
    qunsetenv(variable.constData());
    EXPECT_TRUE(source.Check().contains(QStringLiteral("KV_TESTE_SENHA_CERTIFICADO"))) << source.Check().toStdString();
    // The source was built before the variable was set, so this also shows that the value is read
    // on use and not when the source is made.
    qputenv(variable.constData(), TestSecrets::Default.toUtf8());
    TClientIdentity identity;
    EXPECT_EQ(TCertificateStore(TestPki().certDir, source).Find(TestSerial::Other, QDateTime::currentDateTimeUtc(), identity),
              QString());
    // Later tests in the same process would otherwise still see it.
    qunsetenv(variable.constData());
}
