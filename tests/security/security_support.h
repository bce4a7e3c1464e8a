#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

#include "auth.h"
#include "netconnection.h"
#include "rpcserver.h"
#include "sefazsim.h"
#include "statusmodule.h"

// Operators and passwords of these tests. No password may ever show in a
// log line, an error text or a dialog: TSecretWatch checks every test.
namespace Sec {
inline const QString Operador = QStringLiteral("OPERSEG");
inline const QString Senha = QStringLiteral("Certa-Senha-4821");
inline const QString Outro = QStringLiteral("OUTROSEG");
inline const QString SenhaOutro = QStringLiteral("Outra-Senha-1174");
inline const QString Inativo = QStringLiteral("INATIVOSEG");
inline const QString SenhaInativo = QStringLiteral("Inativa-Senha-6650");
inline const QString SenhaErrada = QStringLiteral("Errada-Senha-9035");
inline const QString PeerName = QStringLiteral("kvappserver.test"); // in the test certificates
QStringList Secrets();
} // namespace Sec

// Every line Qt logs while the test program runs (and still prints it).
namespace LogCapture {
void Install();
QStringList Lines();
} // namespace LogCapture

// Fails the test whose log lines hold a password of Sec.
void ExpectNoSecretIn(const QStringList &texts, const char *where);

// A throwaway PKI made with the openssl command in a temporary folder,
// once per test program: a CA and a server certificate it signed for
// Sec::PeerName and 127.0.0.1, and a second CA with a server certificate
// of the same names.
struct TTestPki {
    QString error; // empty when every file was made
    QString caFile, serverCert, serverKey;
    QString otherCaFile, rogueCert, rogueKey;
};
const TTestPki &TestPki();

// Counts the logins that reached the server.
class TCountingAuthenticator : public IAuthenticator {
public:
    explicit TCountingAuthenticator(IAuthenticator &inner) : m_inner(inner) {}
    std::optional<TCredential> Find(const QString &operador) override
    {
        ++finds;
        return m_inner.Find(operador);
    }
    TIterationBounds IterationBounds() const override { return bounds; }
    int finds = 0;
    TIterationBounds bounds{1000, 1000}; // the fixture's operators are hashed with 1000

private:
    IAuthenticator &m_inner;
};

// The real status module and the operators' table on a SQLite file, served
// on loopback: one transmitted invoice (0001/L1, status T) in an open batch
// (LOTE1), and the operators of Sec (Inativo disabled), hashed with few
// iterations to keep the tests quick.
class TSecureServer {
public:
    TSecureServer();
    ~TSecureServer();
    TSecureServer(const TSecureServer &) = delete;
    TSecureServer &operator=(const TSecureServer &) = delete;

    QString Value(const QString &select) const; // first column of the first row, "<none>" when none
    void Exec(const QString &sql) const;
    // The invoice's NF-e status, its batch's state, the audit's row count
    // and the invoice's last operator: what a refused call must not change.
    QString Snapshot() const;

    QString ConnectionName() const { return m_connection; }
    QString DbPath() const { return m_dir.filePath(QStringLiteral("erp.db")); }

    QTemporaryDir m_dir;
    QString m_connection;
    std::unique_ptr<TSefazSim> sefaz;
    std::unique_ptr<TStatusModule> module;
    std::unique_ptr<TDbAuthenticator> operators;
    std::unique_ptr<TCountingAuthenticator> counting;
    std::unique_ptr<TRpcServer> server;
};

// A client of `server` as `operador`.
std::unique_ptr<TNetConnection> Client(quint16 port, const TNetSecurity &security);
TNetSecurity Login(const QString &operador, const QString &senha);

// The 13 arguments of GetAtual_Situ for invoice 0001/L1 seen as T, to A.
QJsonArray AtualSituArgs(const QString &operador);
// The 9 arguments of AtualizaLoteNFe for invoice 0001/L1.
QJsonArray AtualizaLoteArgs(const QString &operador);
// GetNotaFiscal's arguments listing the fixture's period.
QJsonArray ListArgs();

// kvappserver itself on a fixture's database file (the fixture's quick
// hashes let in), on a free port of 127.0.0.1; stopped with SIGTERM when
// it goes. `env` is the process's environment. Port() is 0 when it did not
// start listening: Stop() then tells why.
class TServerProcess {
public:
    TServerProcess(const QString &dbPath, const QStringList &args,
                   const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    ~TServerProcess();
    TServerProcess(const TServerProcess &) = delete;
    TServerProcess &operator=(const TServerProcess &) = delete;

    quint16 Port() const { return m_port; } // 0 when it did not start
    // A field of /proc/<pid>/status in KiB (VmRSS, VmPeak), -1 when unreadable.
    qint64 StatusKib(const char *field) const;
    // Stops it; its standard error, every line of the log.
    QString Stop();

private:
    QProcess m_process;
    quint16 m_port = 0;
    QString m_log;
};
