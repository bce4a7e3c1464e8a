#pragma once

#include <QList>
#include <QSslError>
#include <QString>

// Why a TLS connection to the authority failed, in the Portuguese an
// administrator reads: the authority, its state and environment (`who`) and
// the client certificate's serial are named in every line.
namespace TlsRefusal {

// The authority refused our certificate with a handshake alert: unknown
// CA, revoked, expired, bad certificate, any other alert. `failure` is the
// TLS library's text of the failed connection; empty when it names no alert.
QString FromAlert(const QString &failure, const QString &who, const QString &serial);

// The authority's own certificate did not verify against the configured
// CA bundle: not from one of its CAs, expired, revoked, another host.
QString FromPeerErrors(const QList<QSslError> &errors, const QString &who, const QString &serial);

} // namespace TlsRefusal
