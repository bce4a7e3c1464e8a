#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include "host_global.h"

// Whom a TLS connection to the application server trusts, and why a server's
// certificate was refused. Texts are causes, worded to follow a colon.
namespace TlsTrust {

// The trust for one connect. With a problem (TLS unavailable, a settings file
// unreadable or without certificates) nothing else is to be used.
struct HOST_EXPORT TTrust {
    QSslConfiguration configuration;
    QList<QSslCertificate> pinned;
    QString problem;
};

// Only the configured authorities (caFile) and pinned certificates
// (pinnedCertFile) are trusted; the system's when neither is given. Paths
// are taken trimmed; an empty one is not configured.
HOST_EXPORT TTrust Prepare(const QString &caFile, const QString &pinnedCertFile);

// PEM certificates of a settings file; `problem` names the file when none.
HOST_EXPORT QList<QSslCertificate> ReadCertificates(const QString &path, const QString &what, QString &problem);

// Errors that only say the chain does not reach a configured authority:
// beside a pinned certificate that the server did present, they do not count.
HOST_EXPORT bool IsChainError(QSslError::SslError error);

// A pinned certificate stands for itself: when the server presents it, only
// the lack of a chain to an authority is forgiven (never a wrong name or an
// expired certificate).
HOST_EXPORT bool PinForgives(const QList<QSslError> &errors, const QList<QSslCertificate> &pinned,
                             const QSslCertificate &presented);

// Why the server's certificate was refused, worst first; empty without errors.
HOST_EXPORT QString CertificateCause(const QList<QSslError> &errors, const QString &peerName);

// Empty when nothing is pinned or the server presented a pinned certificate.
HOST_EXPORT QString PinCause(const QList<QSslCertificate> &pinned, const QSslCertificate &presented);

} // namespace TlsTrust
