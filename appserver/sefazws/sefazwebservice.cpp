#include "sefazwebservice.h"

#include <QDateTime>
#include <QSslConfiguration>
#include <QUrl>

#include "accesskey.h"
#include "cabundle.h"
#include "httpspost.h"
#include "replyparser.h"
#include "soapnames.h"
#include "soaprequest.h"

namespace {

TSefazAnswer NotSent(const QString &message)
{
    TSefazAnswer answer;
    answer.refusal = TSefazRefusal::NotSent;
    answer.message = message;
    return answer;
}

TSefazAnswer Failed(const QString &message)
{
    TSefazAnswer answer;
    answer.refusal = TSefazRefusal::Failed;
    answer.message = message;
    return answer;
}

TPasswordSource Passwords(const TSefazWsConfig &config)
{
    return config.passwordEnv.isEmpty() ? TPasswordSource::File(config.passwordFile)
                                        : TPasswordSource::Environment(config.passwordEnv);
}

QString Who(const TEndpoint &endpoint)
{
    return QStringLiteral("%1 (estado %2, %3)")
        .arg(endpoint.autorizador, endpoint.sigla, TEndpointTable::AmbienteName(endpoint.ambiente));
}

} // namespace

TSefazWebService::TSefazWebService(const TSefazWsConfig &config)
    : m_config(config), m_certificates(config.certificateDir, Passwords(config))
{
    m_startError = config.Validate();
    if (m_startError.isEmpty())
        m_startError = m_endpoints.Load(config.endpointTable);
    if (m_startError.isEmpty())
        m_startError = LoadCaBundle(config.caBundle, m_authorities);
    QStringList warnings;
    if (m_startError.isEmpty())
        m_startError = m_certificates.CheckAll(QDateTime::currentDateTimeUtc(), warnings);
    // Only a server that starts has anything to be warned about.
    if (m_startError.isEmpty()) {
        for (const QString &warning : std::as_const(warnings))
            qWarning("kvappserver: aviso: %s", qPrintable(warning));
    }
}

void TSefazWebService::WarnOfExpiry(const TClientIdentity &identity, const QString &serial, const QDateTime &now) const
{
    const QString warning = TCertificateStore::ExpiryWarning(identity.certificate, serial, now);
    if (warning.isEmpty())
        return;
    // Once a day a certificate, not at every query.
    {
        const QMutexLocker lock(&m_warnedLock);
        QDate &last = m_warned[serial];
        if (last == now.date())
            return;
        last = now.date();
    }
    qWarning("kvappserver: aviso: %s", qPrintable(warning));
}

TSefazAnswer TSefazWebService::QueryStatus(const TSefazRequest &request) const
{
    if (!m_startError.isEmpty())
        return NotSent(m_startError);
    if (!Nfe::IsKeyFormat(request.chave))
        return NotSent(QStringLiteral("Chave de acesso \"%1\" inválida: esperados 44 caracteres [0-9A-Z]")
                           .arg(request.chave));
    if (request.ambiente != QLatin1String("1") && request.ambiente != QLatin1String("2"))
        return NotSent(QStringLiteral("Ambiente \"%1\" inválido: 1 produção, 2 homologação").arg(request.ambiente));
    TEndpoint endpoint;
    QString failure = m_endpoints.Find(request.chave, request.ambiente, request.tipoEmissao, endpoint);
    if (!failure.isEmpty())
        return NotSent(failure);
    TClientIdentity identity;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    failure = m_certificates.Find(request.certificado, now, identity);
    if (!failure.isEmpty())
        return NotSent(failure);
    WarnOfExpiry(identity, TCertificateStore::NormaliseSerial(request.certificado), now);
    return Exchange(endpoint, request, identity);
}

TSefazAnswer TSefazWebService::Exchange(const TEndpoint &endpoint, const TSefazRequest &request,
                                        const TClientIdentity &identity) const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setCaCertificates(m_authorities); // the bundle alone: not the system's store
    tls.setLocalCertificateChain(QList<QSslCertificate>{identity.certificate} + identity.chain);
    tls.setPrivateKey(identity.key);

    TPostLimits limits;
    limits.connectTimeoutMs = m_config.connectTimeoutMs;
    limits.totalTimeoutMs = m_config.totalTimeoutMs;
    limits.maxReplyBytes = m_config.maxReplyBytes;
    const QString who = Who(endpoint);
    const TPostTarget target{QUrl(endpoint.url), who, TCertificateStore::NormaliseSerial(request.certificado)};
    TPostReply post;
    if (const QString failure = HttpsPost(target, SoapRequest::ConsultaEnvelope(request.chave, request.ambiente),
                                          SefazNs::ContentType, tls, limits, post);
        !failure.isEmpty())
        return Failed(failure);
    if (post.httpStatus != 200) {
        const QString fault = ReplyParser::SoapFault(post.body, m_config.maxReplyBytes);
        if (!fault.isEmpty())
            return Failed(QStringLiteral("Falha SOAP do autorizador %1 (HTTP %2): %3").arg(who).arg(post.httpStatus).arg(fault));
        return Failed(QStringLiteral("Autorizador %1 respondeu HTTP %2 %3").arg(who).arg(post.httpStatus).arg(post.httpReason));
    }
    return ReplyParser::Parse(post.body, m_config.maxReplyBytes, {request.chave, request.ambiente, who});
}
