/*
 * Turns a failed TLS handshake into one Portuguese sentence, by two separate paths. FromAlert
 * works on the library's error text: it cuts out the alert's name and looks it up in Alerts.
 * FromPeerErrors works on Qt's error codes, which PeerReason turns into short predicates to be
 * joined in one sentence. Both return an empty string when their input shows no such failure, so
 * an empty result means "not this case", not success.
 */
#include "tlsrefusal.h"

#include <QRegularExpression>

namespace {

// `alert` must be written in lower case, because FromAlert lowers the text before comparing; `why`
// is UTF-8 and follows a colon.
struct TAlertText {
    const char *alert; // as OpenSSL names the alert it received
    const char *why;
};

// OpenSSL reports a received alert as "... alert <name>" (e.g. "tlsv1 alert
// unknown ca"); the names are the TLS alert descriptions.
const TAlertText Alerts[] = {
    {"unknown ca", "não reconhece a autoridade certificadora que o emitiu (o serviço exige um certificado ICP-Brasil)"},
    {"certificate revoked", "o certificado foi revogado pela autoridade certificadora"},
    {"certificate expired", "o autorizador o considera vencido (confira também a data e a hora deste servidor)"},
    {"bad certificate", "o autorizador o considera inválido"},
    {"unsupported certificate", "o autorizador não aceita esse tipo de certificado"},
    {"certificate unknown", "o autorizador não o aceita"},
};

QString Prefix(const QString &who, const QString &serial)
{
    return QStringLiteral("O autorizador %1 recusou a conexão com o certificado digital de série %2").arg(who, serial);
}

// Each text continues "O certificado do servidor do autorizador X", so a new one must start with a
// verb.
QString PeerReason(const QSslError &error)
{
    switch (error.error()) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
    case QSslError::InvalidCaCertificate:
        return QStringLiteral("não é de uma autoridade certificadora da cadeia configurada (--ws-ca)");
    case QSslError::CertificateExpired:
        return QStringLiteral("está vencido");
    case QSslError::CertificateNotYetValid:
        return QStringLiteral("ainda não é válido (confira também a data e a hora deste servidor)");
    case QSslError::CertificateRevoked:
        return QStringLiteral("foi revogado");
    case QSslError::HostNameMismatch:
        return QStringLiteral("não é do endereço da tabela de autorizadores");
    case QSslError::NoPeerCertificate:
        return QStringLiteral("não foi apresentado");
    default:
        return QStringLiteral("não pôde ser verificado (erro TLS %1)").arg(int(error.error()));
    }
}

} // namespace

QString TlsRefusal::FromAlert(const QString &failure, const QString &who, const QString &serial)
{
    // The name must end the text: "... tlsv1 alert unknown ca" gives "unknown ca", while a digit
    // or bracket after the name means no match and an empty result.
    static const QRegularExpression alert(QStringLiteral("alert ([a-z ]+)$"));
    const QRegularExpressionMatch match = alert.match(failure.trimmed().toLower());
    if (!match.hasMatch())
        return {};
    const QString name = match.captured(1).trimmed();
    for (const TAlertText &known : Alerts) {
        if (name == QLatin1String(known.alert))
            return QStringLiteral("%1: %2").arg(Prefix(who, serial), QString::fromUtf8(known.why));
    }
    // An alert missing from the table, such as "handshake failure", is still a refusal and is told
    // by its raw name.
    return QStringLiteral("%1 (alerta TLS \"%2\")").arg(Prefix(who, serial), name);
}

QString TlsRefusal::FromPeerErrors(const QList<QSslError> &errors, const QString &who, const QString &serial)
{
    if (errors.isEmpty())
        return {};
    QStringList reasons;
    for (const QSslError &error : errors) {
        const QString reason = PeerReason(error);
        // One broken chain can raise several codes that share a text, e.g. an unknown issuer and
        // an unverifiable first certificate; the text is kept once, in order of first appearance.
        if (!reasons.contains(reason))
            reasons.append(reason);
    }
    return QStringLiteral("O certificado do servidor do autorizador %1 %2: a conexão não foi feita (certificado "
                          "digital de série %3)")
        .arg(who, reasons.join(QStringLiteral("; ")), serial);
}
