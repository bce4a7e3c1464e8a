#include "certificatestore.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace {

constexpr qint64 MaxPkcs12File = 1024 * 1024;

QString Moment(const QDateTime &moment)
{
    return moment.toUTC().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")) + QStringLiteral(" UTC");
}

enum class TPkcs12Fault { None, WrongPassword, LegacyCipher, NotPkcs12 };

// What stands in the way of opening a PKCS#12 file, asked of OpenSSL before
// Qt opens it (Qt would only log its own English text): its MAC tells a
// wrong password from contents this OpenSSL cannot decrypt (RC2-40 and
// other legacy ciphers).
TPkcs12Fault Pkcs12Fault(const QByteArray &content, const QByteArray &password)
{
    const unsigned char *data = reinterpret_cast<const unsigned char *>(content.constData());
    PKCS12 *pkcs12 = d2i_PKCS12(nullptr, &data, long(content.size()));
    TPkcs12Fault fault = TPkcs12Fault::NotPkcs12;
    if (pkcs12) {
        fault = TPkcs12Fault::WrongPassword;
        if (PKCS12_verify_mac(pkcs12, password.constData(), int(password.size())) == 1) {
            EVP_PKEY *key = nullptr;
            X509 *certificate = nullptr;
            STACK_OF(X509) *chain = nullptr;
            const bool parsed = PKCS12_parse(pkcs12, password.constData(), &key, &certificate, &chain) == 1;
            fault = parsed ? TPkcs12Fault::None : TPkcs12Fault::LegacyCipher;
            EVP_PKEY_free(key);
            X509_free(certificate);
            sk_X509_pop_free(chain, X509_free);
        }
        PKCS12_free(pkcs12);
    }
    ERR_clear_error();
    return fault;
}

} // namespace

TCertificateStore::TCertificateStore(QString folder, TPasswordSource passwords)
    : m_folder(std::move(folder)), m_passwords(std::move(passwords))
{
}

QString TCertificateStore::NormaliseSerial(const QString &serial)
{
    QString digits = serial.toUpper();
    digits.remove(QRegularExpression(QStringLiteral("[:\\s-]")));
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]+$"));
    if (!hex.match(digits).hasMatch())
        return {};
    qsizetype zeros = 0;
    while (zeros < digits.size() - 1 && digits.at(zeros) == QLatin1Char('0'))
        ++zeros;
    return digits.mid(zeros);
}

QString TCertificateStore::FileFor(const QString &serial) const
{
    const QFileInfoList files =
        QDir(m_folder).entryInfoList({QStringLiteral("*.pfx"), QStringLiteral("*.p12")}, QDir::Files);
    for (const QFileInfo &file : files) {
        if (NormaliseSerial(file.completeBaseName()) == serial)
            return file.filePath();
    }
    return {};
}

QString TCertificateStore::Open(const QString &serial, const QString &path, TClientIdentity &identity) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxPkcs12File)
        return QStringLiteral("Certificado digital de série %1: arquivo %2 não pôde ser lido").arg(serial, path);
    const QByteArray content = file.readAll();

    QByteArray password;
    if (const QString failure = m_passwords.Find(serial, password); !failure.isEmpty())
        return failure;
    TClientIdentity found;
    const TPkcs12Fault fault = Pkcs12Fault(content, password);
    bool imported = false;
    if (fault == TPkcs12Fault::None) {
        QBuffer buffer;
        buffer.setData(content);
        buffer.open(QIODevice::ReadOnly);
        imported = QSslCertificate::importPkcs12(&buffer, &found.key, &found.certificate, &found.chain, password);
    }
    password.fill('\0');
    if (!imported || found.certificate.isNull() || found.key.isNull()) {
        switch (fault) {
        case TPkcs12Fault::WrongPassword:
            return QStringLiteral("Certificado digital de série %1: arquivo %2 não pôde ser aberto: senha incorreta")
                .arg(serial, path);
        case TPkcs12Fault::LegacyCipher:
            return QStringLiteral("Certificado digital de série %1: arquivo %2 cifrado com algoritmo antigo (como o"
                                  " RC2-40), que o servidor não lê: reexporte-o com o openssl")
                .arg(serial, path);
        default:
            return QStringLiteral("Certificado digital de série %1: arquivo %2 não é um PKCS#12 válido").arg(serial, path);
        }
    }
    const QString inside = NormaliseSerial(QString::fromLatin1(found.certificate.serialNumber()));
    if (inside != serial)
        return QStringLiteral("Certificado digital de série %1: o arquivo %2 contém o certificado de série %3")
            .arg(serial, path, inside);
    identity = std::move(found);
    return {};
}

QString TCertificateStore::Find(const QString &nrSerie, const QDateTime &now, TClientIdentity &identity) const
{
    const QString serial = NormaliseSerial(nrSerie);
    if (serial.isEmpty())
        return QStringLiteral("Série do certificado digital \"%1\" inválida: esperados dígitos hexadecimais")
            .arg(nrSerie.trimmed());
    const QString path = FileFor(serial);
    if (path.isEmpty())
        return QStringLiteral("Certificado digital de série %1 não encontrado na pasta %2 (esperado %1.pfx)")
            .arg(serial, m_folder);
    TClientIdentity found;
    if (const QString failure = Open(serial, path, found); !failure.isEmpty())
        return failure;
    if (now < found.certificate.effectiveDate())
        return QStringLiteral("Certificado digital de série %1 ainda não é válido: válido a partir de %2")
            .arg(serial, Moment(found.certificate.effectiveDate()));
    if (now > found.certificate.expiryDate())
        return QStringLiteral("Certificado digital de série %1 vencido em %2")
            .arg(serial, Moment(found.certificate.expiryDate()));
    identity = std::move(found);
    return {};
}

QString TCertificateStore::ExpiryWarning(const QSslCertificate &certificate, const QString &serial,
                                         const QDateTime &now)
{
    if (now < certificate.effectiveDate())
        return QStringLiteral("o certificado digital de série %1 só é válido a partir de %2")
            .arg(serial, Moment(certificate.effectiveDate()));
    if (now > certificate.expiryDate())
        return QStringLiteral("o certificado digital de série %1 venceu em %2").arg(serial, Moment(certificate.expiryDate()));
    const qint64 days = now.daysTo(certificate.expiryDate());
    if (days >= ExpiryWarningDays)
        return {};
    return QStringLiteral("o certificado digital de série %1 vence em %2 (%3)")
        .arg(serial, Moment(certificate.expiryDate()),
             days == 0 ? QStringLiteral("hoje") : days == 1 ? QStringLiteral("em 1 dia") : QStringLiteral("em %1 dias").arg(days));
}

QString TCertificateStore::CheckAll(const QDateTime &now, QStringList &warnings) const
{
    QStringList failures;
    const QFileInfoList files =
        QDir(m_folder).entryInfoList({QStringLiteral("*.pfx"), QStringLiteral("*.p12")}, QDir::Files, QDir::Name);
    for (const QFileInfo &file : files) {
        const QString serial = NormaliseSerial(file.completeBaseName());
        if (serial.isEmpty()) {
            failures.append(QStringLiteral("o arquivo %1 não tem por nome a série do certificado (<série>.pfx)")
                                .arg(file.filePath()));
            continue;
        }
        TClientIdentity identity;
        if (const QString failure = Open(serial, file.filePath(), identity); !failure.isEmpty()) {
            failures.append(failure);
            continue;
        }
        if (const QString warning = ExpiryWarning(identity.certificate, serial, now); !warning.isEmpty())
            warnings.append(QStringLiteral("%1 (arquivo %2)").arg(warning, file.filePath()));
    }
    if (failures.isEmpty())
        return {};
    return QStringLiteral("%1 de %2 certificados digitais da pasta %3 não abrem: %4")
        .arg(failures.size())
        .arg(files.size())
        .arg(m_folder, failures.join(QStringLiteral("; ")));
}
