#include "tlstrust.h"

#include <QFile>
#include <QSslSocket>

namespace TlsTrust {

TTrust Prepare(const QString &caFile, const QString &pinnedCertFile)
{
    TTrust trust;
    if (!QSslSocket::supportsSsl()) {
        trust.problem = QStringLiteral("conexão segura (TLS) indisponível nesta máquina");
        return trust;
    }
    QList<QSslCertificate> authorities;
    if (!caFile.trimmed().isEmpty())
        authorities = ReadCertificates(caFile.trimmed(), QStringLiteral("de autoridades certificadoras"), trust.problem);
    if (trust.problem.isEmpty() && !pinnedCertFile.trimmed().isEmpty())
        trust.pinned = ReadCertificates(pinnedCertFile.trimmed(), QStringLiteral("do certificado fixado"), trust.problem);
    if (!trust.problem.isEmpty())
        return trust;

    trust.configuration = QSslConfiguration::defaultConfiguration();
    trust.configuration.setProtocol(QSsl::TlsV1_2OrLater);
    trust.configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!authorities.isEmpty() || !trust.pinned.isEmpty())
        trust.configuration.setCaCertificates(authorities + trust.pinned);
    return trust;
}

QList<QSslCertificate> ReadCertificates(const QString &path, const QString &what, QString &problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("o arquivo %1 %2 não pôde ser lido").arg(what, path);
        return {};
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        problem = QStringLiteral("o arquivo %1 %2 não contém certificados").arg(what, path);
    return certificates;
}

bool IsChainError(QSslError::SslError error)
{
    switch (error) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
    case QSslError::InvalidCaCertificate:
        return true;
    default:
        return false;
    }
}

bool PinForgives(const QList<QSslError> &errors, const QList<QSslCertificate> &pinned,
                 const QSslCertificate &presented)
{
    if (pinned.isEmpty() || !pinned.contains(presented))
        return false;
    for (const QSslError &e : errors) {
        if (!IsChainError(e.error()))
            return false;
    }
    return true;
}

QString CertificateCause(const QList<QSslError> &errors, const QString &peerName)
{
    for (const QSslError &e : errors) {
        if (e.error() == QSslError::HostNameMismatch)
            return QStringLiteral("o certificado do servidor não é válido para o nome %1").arg(peerName);
    }
    for (const QSslError &e : errors) {
        switch (e.error()) {
        case QSslError::CertificateExpired:
            return QStringLiteral("o certificado do servidor expirou");
        case QSslError::CertificateNotYetValid:
            return QStringLiteral("o certificado do servidor ainda não é válido");
        case QSslError::CertificateRevoked:
            return QStringLiteral("o certificado do servidor foi revogado");
        case QSslError::NoPeerCertificate:
            return QStringLiteral("o servidor não apresentou certificado");
        default:
            break;
        }
    }
    for (const QSslError &e : errors) {
        if (IsChainError(e.error()))
            return QStringLiteral("o certificado do servidor não foi emitido por uma autoridade certificadora confiável");
    }
    if (!errors.isEmpty())
        return QStringLiteral("o certificado do servidor foi recusado (erro %1)").arg(int(errors.first().error()));
    return {};
}

QString PinCause(const QList<QSslCertificate> &pinned, const QSslCertificate &presented)
{
    if (pinned.isEmpty() || pinned.contains(presented))
        return {};
    return QStringLiteral("o certificado do servidor não é o certificado fixado nas configurações");
}

} // namespace TlsTrust
