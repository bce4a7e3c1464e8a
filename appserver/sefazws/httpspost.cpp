#include "httpspost.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>

#include <memory>

#include <zlib.h>

#include "tlsrefusal.h"

namespace {

QString Seconds(int ms)
{
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

// Inflates a gzip body as it arrives, never past the bound.
class TGunzip {
public:
    TGunzip() { m_ready = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK; }
    ~TGunzip() { inflateEnd(&m_stream); }
    TGunzip(const TGunzip &) = delete;
    TGunzip &operator=(const TGunzip &) = delete;

    enum TResult { More, Ended, TooLarge, Corrupt };

    TResult Feed(const QByteArray &input, qint64 bound, QByteArray &out)
    {
        if (!m_ready)
            return Corrupt;
        if (m_ended)
            return Ended;
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
        m_stream.avail_in = uInt(input.size());
        char piece[16 * 1024];
        while (m_stream.avail_in > 0 || m_stream.avail_out == 0) {
            m_stream.next_out = reinterpret_cast<Bytef *>(piece);
            m_stream.avail_out = sizeof piece;
            const int status = inflate(&m_stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                return Corrupt;
            out.append(piece, qsizetype(sizeof piece - m_stream.avail_out));
            if (out.size() > bound)
                return TooLarge;
            if (status == Z_STREAM_END) {
                m_ended = true;
                return Ended;
            }
            if (status == Z_BUF_ERROR)
                break;
        }
        return More;
    }

    bool Complete() const { return m_ended; }

private:
    z_stream m_stream{};
    bool m_ready = false;
    bool m_ended = false;
};

// Reads one reply to its end, or cuts it at a timeout or at the bound.
class TExchange {
public:
    TExchange(QNetworkReply &reply, const TPostLimits &limits, const TPostTarget &target, TPostReply &result)
        : m_reply(reply), m_limits(limits), m_target(target), m_result(result)
    {
        m_connect.setSingleShot(true);
        m_total.setSingleShot(true);
        QObject::connect(&m_connect, &QTimer::timeout, &m_loop, [this] {
            Cut(QStringLiteral("Tempo esgotado ao conectar ao autorizador %1: a conexão TLS não se completou em %2"
                               " (tempo de conexão)")
                    .arg(m_target.who, Seconds(m_limits.connectTimeoutMs)));
        });
        QObject::connect(&m_total, &QTimer::timeout, &m_loop, [this] {
            Cut(QStringLiteral("Tempo esgotado aguardando a resposta do autorizador %1: sem resposta completa em %2"
                               " (tempo total)")
                    .arg(m_target.who, Seconds(m_limits.totalTimeoutMs)));
        });
        QObject::connect(&reply, &QNetworkReply::encrypted, &m_connect, &QTimer::stop);
        QObject::connect(&reply, &QNetworkReply::sslErrors, &m_loop,
                         [this](const QList<QSslError> &errors) { m_peerErrors = errors; });
        QObject::connect(&reply, &QNetworkReply::metaDataChanged, &m_loop, [this] { CheckHead(); });
        QObject::connect(&reply, &QNetworkReply::readyRead, &m_loop, [this] { Take(); });
        QObject::connect(&reply, &QNetworkReply::finished, &m_loop, &QEventLoop::quit);
    }

    QString Run()
    {
        m_connect.start(m_limits.connectTimeoutMs);
        m_total.start(m_limits.totalTimeoutMs);
        if (!m_reply.isFinished())
            m_loop.exec();
        if (m_failure.isEmpty())
            Take();
        if (m_failure.isEmpty())
            Finish();
        return m_failure;
    }

private:
    void Cut(const QString &failure)
    {
        if (!m_failure.isEmpty())
            return;
        m_failure = failure;
        m_reply.abort();
    }

    QString TooLarge(const char *how) const
    {
        return QStringLiteral("Resposta do autorizador %1 excede o limite de %2 bytes%3")
            .arg(m_target.who)
            .arg(m_limits.maxReplyBytes)
            .arg(QString::fromUtf8(how));
    }

    void CheckHead()
    {
        const QVariant length = m_reply.header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > m_limits.maxReplyBytes)
            return Cut(TooLarge(""));
        const QByteArray encoding = m_reply.rawHeader("Content-Encoding").trimmed().toLower();
        if (encoding == "gzip" || encoding == "x-gzip")
            m_gunzip = std::make_unique<TGunzip>();
        else if (!encoding.isEmpty() && encoding != "identity")
            Cut(QStringLiteral("Resposta do autorizador %1 na codificação \"%2\", que não foi pedida (aceita-se só gzip)")
                    .arg(m_target.who, QString::fromLatin1(encoding.left(40))));
    }

    void Take()
    {
        if (!m_failure.isEmpty())
            return;
        const QByteArray piece = m_reply.read(m_limits.maxReplyBytes + 1 - m_received);
        m_received += piece.size();
        if (m_received > m_limits.maxReplyBytes)
            return Cut(TooLarge(""));
        if (!m_gunzip) {
            m_result.body += piece;
            return;
        }
        switch (m_gunzip->Feed(piece, m_limits.maxReplyBytes, m_result.body)) {
        case TGunzip::TooLarge:
            return Cut(TooLarge(" depois de descomprimida (gzip)"));
        case TGunzip::Corrupt:
            return Cut(QStringLiteral("Resposta do autorizador %1 comprimida (gzip) com erro").arg(m_target.who));
        case TGunzip::More:
        case TGunzip::Ended:
            return;
        }
    }

    void Finish()
    {
        m_result.httpStatus = m_reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        m_result.httpReason = m_reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        if (m_result.httpStatus != 0) {
            // An HTTP answer, whatever its status: the caller reads it.
            if (m_gunzip && !m_gunzip->Complete())
                m_failure = QStringLiteral("Resposta do autorizador %1 comprimida (gzip) incompleta").arg(m_target.who);
            return;
        }
        if (const QString peer = TlsRefusal::FromPeerErrors(m_peerErrors, m_target.who, m_target.serial);
            !peer.isEmpty()) {
            m_failure = peer;
        } else if (const QString alert = TlsRefusal::FromAlert(m_reply.errorString(), m_target.who, m_target.serial);
                   !alert.isEmpty()) {
            m_failure = alert;
        } else if (m_reply.error() == QNetworkReply::SslHandshakeFailedError) {
            m_failure = QStringLiteral("Conexão TLS com o autorizador %1 recusada (certificado digital de série %2): %3")
                            .arg(m_target.who, m_target.serial, m_reply.errorString());
        } else {
            m_failure =
                QStringLiteral("Falha de conexão com o autorizador %1: %2").arg(m_target.who, m_reply.errorString());
        }
    }

    QNetworkReply &m_reply;
    const TPostLimits &m_limits;
    const TPostTarget &m_target;
    TPostReply &m_result;
    QEventLoop m_loop;
    QTimer m_connect;
    QTimer m_total;
    QList<QSslError> m_peerErrors;
    std::unique_ptr<TGunzip> m_gunzip;
    qint64 m_received = 0;
    QString m_failure;
};

} // namespace

QByteArray PostHeaders::UserAgent()
{
    return QByteArrayLiteral("kvappserver/" KV_VERSION);
}

QString HttpsPost(const TPostTarget &target, const QByteArray &body, const QString &contentType,
                  const QSslConfiguration &tls, const TPostLimits &limits, TPostReply &reply)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(target.url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setHeader(QNetworkRequest::UserAgentHeader, PostHeaders::UserAgent());
    // Set here, Qt leaves the body as it came (it would otherwise ask for
    // and inflate every encoding it knows, without our bound).
    request.setRawHeader("Accept-Encoding", PostHeaders::AcceptEncoding);
    request.setRawHeader("Accept-Language", PostHeaders::AcceptLanguage); // not the machine's locale
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // A redirect is the authority's mistake or someone else's server.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(0); // the exchange's own timers rule
    const std::unique_ptr<QNetworkReply> pending(manager.post(request, body));
    TExchange exchange(*pending, limits, target, reply);
    return exchange.Run();
}
