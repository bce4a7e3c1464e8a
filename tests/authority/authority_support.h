#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include "sefazwsconfig.h"

// Passwords of the throwaway client certificates: no answer may show them.
namespace TestSecrets {
inline const QString Own = QStringLiteral("Senha-Propria-8841");     // 1A2B3C's own line
inline const QString Default = QStringLiteral("Senha-Padrao-3317"); // "*" line
inline const QString Env = QStringLiteral("Senha-Ambiente-5520");
QStringList All();
} // namespace TestSecrets

// Serials of the client certificates in TestPki().certDir, each in
// <serial>.pfx; the ones that do not open in TestPki().brokenCertDir.
namespace TestSerial {
inline const QString Valid = QStringLiteral("1A2B3C");      // its own password
inline const QString Other = QStringLiteral("5E6F70");      // the default password
inline const QString Expired = QStringLiteral("BAD01");
inline const QString NotYet = QStringLiteral("F0017");
inline const QString Untrusted = QStringLiteral("C0FFE");   // signed by the other CA
inline const QString LongLived = QStringLiteral("10A6");     // valid for 400 days; the others for 2
inline const QString Mislabelled = QStringLiteral("ABCDEF");   // broken: holds 5E6F70
inline const QString Legacy = QStringLiteral("1E6AC1");        // broken: PKCS#12 with legacy ciphers
inline const QString WrongPassword = QStringLiteral("D00D5");  // broken: no password of the file opens it
inline const QString Garbage = QStringLiteral("BADF11E");      // broken: no PKCS#12 at all
// demo.sql's registrations: company 01 in SP, in PR; company 02.
inline const QString Demo = QStringLiteral("5A3F9C0D7E21B84466C1A0F2938D7B15");
inline const QString DemoParana = QStringLiteral("1C8E44B9F0D2A7736E05B1C9D4A28F60");
inline const QString DemoPampa = QStringLiteral("7D20E6A19B3C4F58801E2D7C6B5A4930");
} // namespace TestSerial

// A throwaway PKI made with openssl once per test program: a CA, the
// stand-in's server certificate for 127.0.0.1, client certificates as
// PKCS#12 files named by serial (those that open, and in a folder of their
// own those that do not), a password file (0600) and a second CA.
struct TAuthorityPki {
    QString error; // empty when every file was made
    QString dir;
    QString caFile, otherCaFile, serverCert, serverKey;
    QString certDir, brokenCertDir, passwordFile;
};
const TAuthorityPki &TestPki();

QString FixturePath(const QString &name);
QString ShippedTablePath();
// The shipped table's lines but its addresses: states and contingencies.
QByteArray ShippedStates();

// kvsefazstandin as a real process on loopback, answering from the
// fixtures, recording into its own folder.
class TStandIn {
public:
    // `replies`: the stand-in's table (respostas.txt by default); `more`:
    // further options (--recusar-cliente).
    explicit TStandIn(const QString &replies = {}, const QStringList &more = {});
    ~TStandIn();
    TStandIn(const TStandIn &) = delete;
    TStandIn &operator=(const TStandIn &) = delete;

    QString error; // empty when it listens
    quint16 port = 0;
    QString Url() const;
    int Connections() const;
    QByteArray Request(int number) const; // head and body of the n-th request, from 1

private:
    QTemporaryDir m_record;
    QProcess m_process;
};

// A configuration for the stand-in: the shipped table's states with SP's
// homologation URL pointing at `url`, the test PKI, short timeouts.
TSefazWsConfig StandInConfig(const QString &url, const QTemporaryDir &dir);
