// The issuer's A1 certificate: picked by serial however the ERP writes it,
// refused before any connection when missing, expired or not yet valid,
// and its password only from a private file or the environment.

#include <QFile>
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
    EXPECT_EQ(TCertificateStore::NormaliseSerial(QString::fromLatin1(identity.certificate.serialNumber())),
              GetParam().found);
    EXPECT_FALSE(identity.key.isNull());
}

INSTANTIATE_TEST_SUITE_P(Forms, SerialTest,
                         ::testing::Values(TSerialCase{"1A2B3C", TestSerial::Valid},
                                           TSerialCase{"1a:2b:3c", TestSerial::Valid},
                                           TSerialCase{"00 1A 2B 3C", TestSerial::Valid},
                                           TSerialCase{"0x1A2B3C", QString(), "inválida: esperados dígitos hexadecimais"},
                                           TSerialCase{"5e-6f-70", TestSerial::Other},
                                           // Qt on OpenSSL 3 reads no RC2-40 PKCS#12 (no legacy provider).
                                           TSerialCase{"1E6AC1", QString(), "cifrado com algoritmo antigo"}));

// Every refusal comes before any connection: the stand-in sees none.
TEST(CertificateTest, RefusedBeforeAnyConnection)
{
    TStandIn standIn;
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    const struct {
        QString serial;
        QString message;
    } cases[] = {
        {TestSerial::Expired, QStringLiteral("Certificado digital de série BAD01 vencido em ")},
        {TestSerial::NotYet, QStringLiteral("Certificado digital de série F0017 ainda não é válido: válido a partir "
                                            "de 01/01/2030 00:00:00 UTC")},
        {QStringLiteral("77AA"), QStringLiteral("Certificado digital de série 77AA não encontrado na pasta ")},
        {TestSerial::Mislabelled, QStringLiteral("o arquivo ") + TestPki().certDir
                                      + QStringLiteral("/ABCDEF.pfx contém o certificado de série 5E6F70")},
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
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    TClientIdentity identity;
    const QString failure = TCertificateStore(TestPki().certDir, TPasswordSource::File(path))
                                .Find(TestSerial::Other, QDateTime::currentDateTimeUtc(), identity);
    EXPECT_TRUE(failure.contains(QStringLiteral("não pôde ser aberto (senha incorreta")))
        << failure.toStdString();
    EXPECT_FALSE(failure.contains(TestSecrets::Env));
}

TEST(CertificateTest, PasswordFileOthersCanReadIsRefused)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("senhas");
    ASSERT_TRUE(QFile::copy(TestPki().passwordFile, path));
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
    qunsetenv(variable.constData());
    EXPECT_TRUE(source.Check().contains(QStringLiteral("KV_TESTE_SENHA_CERTIFICADO"))) << source.Check().toStdString();
    qputenv(variable.constData(), TestSecrets::Default.toUtf8());
    TClientIdentity identity;
    EXPECT_EQ(TCertificateStore(TestPki().certDir, source).Find(TestSerial::Other, QDateTime::currentDateTimeUtc(), identity),
              QString());
    qunsetenv(variable.constData());
}
