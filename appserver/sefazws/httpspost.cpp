#include "httpspost.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>

#include <memory>

namespace {

QString Seconds(int ms)
{
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

QString TlsErrors(const QList<QSslError> &errors)
{
    QStringList texts;
    for (const QSslError &error : errors)
        texts.append(error.errorString());
    return texts.join(QStringLiteral("; "));
}

// Reads one reply to its end, or cuts it at a timeout or at the bound.
class TExchange {
public:
    TExchange(QNetworkReply &reply, const TPostLimits &limits, const QString &who)
        : m_reply(reply), m_limits(limits), m_who(who)
    {
        m_connect.setSingleShot(true);
        m_total.setSingleShot(true);
        QObject::connect(&m_connect, &QTimer::timeout, &m_loop, [this] {
            Cut(QStringLiteral("Tempo esgotado ao conectar ao autorizador %1: a conexão TLS não se completou em %2"
                               " (tempo de conexão)")
                    .arg(m_who, Seconds(m_limits.connectTimeoutMs)),
                true);
        });
        QObject::connect(&m_total, &QTimer::timeout, &m_loop, [this] {
            Cut(QStringLiteral("Tempo esgotado aguardando a resposta do autorizador %1: sem resposta completa em %2"
                               " (tempo total)")
                    .arg(m_who, Seconds(m_limits.totalTimeoutMs)),
                true);
        });
        QObject::connect(&reply, &QNetworkReply::encrypted, &m_connect, &QTimer::stop);
        QObject::connect(&reply, &QNetworkReply::sslErrors, &m_loop,
                         [this](const QList<QSslError> &errors) { m_tlsErrors = TlsErrors(errors); });
        QObject::connect(&reply, &QNetworkReply::metaDataChanged, &m_loop, [this] { CheckDeclaredLength(); });
        QObject::connect(&reply, &QNetworkReply::readyRead, &m_loop, [this] { Take(); });
        QObject::connect(&reply, &QNetworkReply::finished, &m_loop, &QEventLoop::quit);
    }

    TPostResult Run()
    {
        m_connect.start(m_limits.connectTimeoutMs);
        m_total.start(m_limits.totalTimeoutMs);
        if (!m_reply.isFinished())
            m_loop.exec();
        if (m_result.failure.isEmpty())
            Take();
        if (m_result.failure.isEmpty())
            Finish();
        return m_result;
    }

private:
    void Cut(const QString &failure, bool timedOut)
    {
        if (!m_result.failure.isEmpty())
            return;
        m_result.failure = failure;
        m_result.timedOut = timedOut;
        m_reply.abort();
    }

    QString TooLarge() const
    {
        return QStringLiteral("Resposta do autorizador %1 excede o limite de %2 bytes")
            .arg(m_who)
            .arg(m_limits.maxReplyBytes);
    }

    void CheckDeclaredLength()
    {
        const QVariant length = m_reply.header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > m_limits.maxReplyBytes)
            Cut(TooLarge(), false);
    }

    void Take()
    {
        if (!m_result.failure.isEmpty())
            return;
        m_result.body += m_reply.read(m_limits.maxReplyBytes + 1 - m_result.body.size());
        if (m_result.body.size() > m_limits.maxReplyBytes)
            Cut(TooLarge(), false);
    }

    void Finish()
    {
        m_result.httpStatus = m_reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        m_result.httpReason = m_reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        if (m_result.httpStatus != 0)
            return; // an HTTP answer, whatever its status: the caller reads it
        if (m_reply.error() == QNetworkReply::SslHandshakeFailedError || !m_tlsErrors.isEmpty())
            m_result.failure = QStringLiteral("Conexão TLS com o autorizador %1 recusada: %2")
                                   .arg(m_who, m_tlsErrors.isEmpty() ? m_reply.errorString() : m_tlsErrors);
        else
            m_result.failure =
                QStringLiteral("Falha de conexão com o autorizador %1: %2").arg(m_who, m_reply.errorString());
    }

    QNetworkReply &m_reply;
    const TPostLimits &m_limits;
    QString m_who;
    QEventLoop m_loop;
    QTimer m_connect;
    QTimer m_total;
    QString m_tlsErrors;
    TPostResult m_result;
};

} // namespace

TPostResult HttpsPost(const QUrl &url, const QByteArray &body, const QString &contentType,
                      const QSslConfiguration &tls, const TPostLimits &limits, const QString &who)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // A redirect is the authority's mistake or someone else's server.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(0); // the exchange's own timers rule
    const std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    TExchange exchange(*reply, limits, who);
    return exchange.Run();
}
