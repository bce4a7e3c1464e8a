#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

struct TPostLimits {
    int connectTimeoutMs = 10000; // until the TLS handshake is done
    int totalTimeoutMs = 30000;   // the whole exchange, connection included
    qint64 maxReplyBytes = 1024 * 1024;
};

struct TPostResult {
    QString failure;    // empty when an HTTP answer came whole
    int httpStatus = 0;
    QString httpReason; // "Internal Server Error"
    QByteArray body;
    bool timedOut = false;
};

// One HTTPS POST, blocking the calling thread: its own
// QNetworkAccessManager and a local event loop, so any thread may call it
// and no connection (nor client certificate) outlives the call. TLS errors
// are never ignored. `who` names the authority in the failure texts.
TPostResult HttpsPost(const QUrl &url, const QByteArray &body, const QString &contentType,
                      const QSslConfiguration &tls, const TPostLimits &limits, const QString &who);
