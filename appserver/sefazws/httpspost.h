#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

struct TPostLimits {
    int connectTimeoutMs = 10000; // until the TLS handshake is done
    int totalTimeoutMs = 30000;   // the whole exchange, connection included
    qint64 maxReplyBytes = 1024 * 1024; // the body as received and, when gzip, as inflated
};

// Where a POST goes, and what its failure texts name.
struct TPostTarget {
    QUrl url;
    QString who;    // the authority, its state and environment: "SP (estado SP, homologação)"
    QString serial; // the client certificate's
};

struct TPostReply {
    int httpStatus = 0;
    QString httpReason; // "Internal Server Error"
    QByteArray body;    // inflated when it came gzip-compressed
};

// The headers every request carries besides Content-Type and Qt's own
// (Host, Content-Length, Connection): the program's name and version, the
// one compression it inflates itself (within the reply bound) and a fixed
// language.
namespace PostHeaders {
QByteArray UserAgent(); // "kvappserver/<versão>"
inline constexpr const char *AcceptEncoding = "gzip";
inline constexpr const char *AcceptLanguage = "pt-BR";
} // namespace PostHeaders

// One HTTPS POST, blocking the calling thread: its own
// QNetworkAccessManager and a local event loop, so any thread may call it
// and no connection (nor client certificate) outlives the call. TLS errors
// are never ignored. Empty when an HTTP answer came whole (whatever its
// status); otherwise why not, in Portuguese, naming the target.
QString HttpsPost(const TPostTarget &target, const QByteArray &body, const QString &contentType,
                  const QSslConfiguration &tls, const TPostLimits &limits, TPostReply &reply);
