#pragma once

#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include "passwordsource.h"

// The issuer's A1 certificate and its key, as TLS presents them.
struct TClientIdentity {
    QSslCertificate certificate;
    QSslKey key;
    QList<QSslCertificate> chain; // the intermediates the PKCS#12 file carries
};

// The issuers' A1 certificates: PKCS#12 files in one folder, each named
// after its certificate's serial number (<série>.pfx or .p12), their
// passwords from a TPasswordSource. A file is read at every query, so a
// renewed certificate needs no restart.
class TCertificateStore {
public:
    // A certificate this close to its end gets a warning at start and in
    // the log of the queries made with it.
    static constexpr int ExpiryWarningDays = 30;

    TCertificateStore(QString folder, TPasswordSource passwords);

    // The certificate of serial `nrSerie` (the ERP's NRSERIECERTIFIC),
    // valid at `now`. Empty on success; otherwise why it is refused, in
    // Portuguese, naming the serial: none, unreadable, wrong password,
    // legacy cipher, another serial inside, expired or not yet valid.
    QString Find(const QString &nrSerie, const QDateTime &now, TClientIdentity &identity) const;

    // Opens every certificate of the folder as a query would, so that a
    // wrong password or an unreadable file stops the server at start rather
    // than failing its queries. Empty when every one opens; otherwise one
    // line naming each serial and file that does not. `warnings` gets a
    // line for each that has expired, is not yet valid or expires within
    // ExpiryWarningDays of `now`.
    QString CheckAll(const QDateTime &now, QStringList &warnings) const;

    // A line when `certificate` expires within ExpiryWarningDays of `now`
    // (or already has, or is not yet valid); empty otherwise.
    static QString ExpiryWarning(const QSslCertificate &certificate, const QString &serial, const QDateTime &now);

    // A serial as hexadecimal digits, upper case, without separators
    // (":", " ", "-") and leading zeros; empty when it is not hexadecimal.
    // "00:1A:2b" and "1a2B" are the same certificate.
    static QString NormaliseSerial(const QString &serial);

private:
    QString FileFor(const QString &serial) const;
    QString Open(const QString &serial, const QString &path, TClientIdentity &identity) const;

    QString m_folder;
    TPasswordSource m_passwords;
};
