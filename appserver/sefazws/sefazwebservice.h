#pragma once

#include <QDate>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSslCertificate>
#include <QString>

#include "authority.h"
#include "certificatestore.h"
#include "endpointtable.h"
#include "sefazwsconfig.h"

// The authority's NFeConsultaProtocolo4 web service. Built once at start
// from a validated configuration and read-only afterwards: QueryStatus may
// run in many threads at once, each call with its own connection, its own
// client certificate read from the folder and its own event loop; nothing
// of it needs the main thread.
class TSefazWebService : public IAuthority {
public:
    explicit TSefazWebService(const TSefazWsConfig &config);

    // Empty when the configuration was usable and every certificate of the
    // folder opens; otherwise every query is refused (NotSent) with this
    // text, and the server is meant to stop on it. A certificate that
    // expires within TCertificateStore::ExpiryWarningDays is logged as a
    // warning at start and, once a day, when a query uses it.
    QString StartError() const { return m_startError; }

    TSefazAnswer QueryStatus(const TSefazRequest &request) const override;

private:
    void WarnOfExpiry(const TClientIdentity &identity, const QString &serial, const QDateTime &now) const;
    TSefazAnswer Exchange(const TEndpoint &endpoint, const TSefazRequest &request, const TClientIdentity &identity) const;

    TSefazWsConfig m_config;
    QString m_startError;
    TEndpointTable m_endpoints;
    QList<QSslCertificate> m_authorities;
    TCertificateStore m_certificates;
    mutable QMutex m_warnedLock;
    mutable QHash<QString, QDate> m_warned; // serial → the day it was last warned of
};
