#pragma once

#include "Cli_kvt83000.h"
#include "hostsession.h"
#include "mainwindow.h"
#include "scripted_dialogs.h"

#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <map>
#include <memory>
#include <thread>

#include "qt_print.h"
#include "wireformat.h"

class QTcpSocket;

// The demo context's operator and password (database/demo-context.ini).
inline const QString DemoOperator = QStringLiteral("RALBUQUERQUE");
inline const QString DemoPassword = QStringLiteral("demo-ralbuquerque");
// The rounds of the demo operator's hash in the test databases, the only
// ones the test's servers accept.
inline constexpr int QuickIterations = 1000;

// Demo invoices of the default filter (docs/DATABASE.md).
namespace Demo {
inline const QString Transmitida = QStringLiteral("1004");   // T, authorised: update and batch
inline const QString NaoConsta = QStringLiteral("1006");     // T, not held: batch concluded
inline const QString Aceita = QStringLiteral("1010");        // A, authorised: nothing to offer
inline const QString Lancto1004 = QStringLiteral("0000045104");
inline const QString Lancto1006 = QStringLiteral("0000045106");
inline const QString Lote1004 = QStringLiteral("202603160003");
inline const QString Lote1006 = QStringLiteral("202603160005");
} // namespace Demo

QString SourcePath(const QString &relative);


// Schema plus demo data in a new SQLite file; the demo operator's
// password hash is a quick one.
void CreateDemoDatabase(const QString &path);

// Every invoice's status, operator and time of change, and every batch's
// state, read through a fresh read-only connection: what a failed call must
// leave as it was, one line each. A read that fails gives a line naming
// the failure.
QString ErpState(const QString &path);
// The invoice's and the batch's lines of ErpState.
QString InvoiceState(const QString &path, const QString &lancto);
QString BatchState(const QString &path, const QString &lote);
// The invoice's audit rows, oldest first: method, status before and after,
// batch, whether it was concluded.
QStringList AuditRows(const QString &path, const QString &lancto);

// What one Confirm left: every text the screen showed, and the invoice, its
// batch and its audit as the database holds them (times left out).
struct TOutcome {
    QStringList texts;
    QString invoice;
    QString batch;
    QStringList audit;
    bool operator==(const TOutcome &) const = default;
};
void PrintTo(const TOutcome &outcome, std::ostream *os);

// Runs the event loop until `done` holds or `ms` pass; true if it held.
bool WaitFor(const std::function<bool()> &done, int ms = 10000);

// An application server as a process of its own: started, stopped (SIGTERM)
// or killed (SIGKILL) by the test.
class TServerProcess {
public:
    ~TServerProcess();
    // Starts `exe` with `args` plus --port; true once it listens. Port 0
    // picks a free one.
    bool Start(const QString &exe, const QStringList &args, quint16 port = 0);
    void Stop();
    void Kill();
    bool Running() const { return m_process && m_process->state() != QProcess::NotRunning; }
    quint16 Port() const { return m_port; }
    QString Output() const { return m_output; }

private:
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_output;
};

QString FaultServerExe();
QString AppServerExe();

// Sits between the screen and the application server, forwarding frames
// both ways, and spoils the first reply to the armed method in the armed
// way.
class TFaultProxy : public QObject {
public:
    enum class Fault {
        CutAndClose,  // half of the reply, then the connection closes
        CutAndStall,  // half of the reply, then nothing more
        BadJson,      // a whole frame whose JSON breaks off
        HugeLength,   // a length prefix beyond any bound
        Inflated,     // the real reply, padded past `size` bytes
        Rewritten,    // the real reply's message through `rewrite`
    };
    using Rewrite = std::function<QJsonObject(QJsonObject reply)>;

    explicit TFaultProxy(quint16 upstreamPort);
    ~TFaultProxy() override;
    quint16 Port() const { return m_server.serverPort(); }

    void Arm(const QString &method, Fault fault, Rewrite rewrite = {}, int size = 0);
    bool Spoilt() const { return m_spoilt; }
    QStringList Requests() const { return m_requests; } // methods, in order

private:
    struct Link;
    void Accept();
    void FromClient(Link &link);
    void FromServer(Link &link);
    void Spoil(Link &link, const QByteArray &frame);

    quint16 m_upstream;
    QTcpServer m_server;
    std::map<QTcpSocket *, std::shared_ptr<Link>> m_links;
    QString m_method;
    Fault m_fault = Fault::BadJson;
    Rewrite m_rewrite;
    int m_size = 0;
    bool m_armed = false;
    bool m_spoilt = false;
    QStringList m_requests;
};

struct TDbSettings;
class TDbAuthenticator;
class TRpcServer;
class TSefazSim;
class TStatusModule;

// The real status module on the real network shell, in this process, on
// a read-write connection of its own to the database (a SQLite file, or a
// database server's). With `workers` (2 or more) the calls run as
// kvappserver runs them: on worker threads, each on its own connection set
// up as the server sets up every one (SQLite: the write-ahead log).
class TInProcessServer {
public:
    explicit TInProcessServer(const QString &dbPath, int workers = 0);
    explicit TInProcessServer(const TDbSettings &db, int workers = 0);
    ~TInProcessServer();
    bool Listening() const;
    quint16 Port() const;

private:
    QString m_connection;
    std::unique_ptr<TSefazSim> m_sefaz;
    std::unique_ptr<TStatusModule> m_module;
    std::unique_ptr<TDbAuthenticator> m_authenticator;
    std::unique_ptr<TRpcServer> m_server;
};

// Passes TCP bytes on to another port unchanged, on a thread of its own
// (database clients block the caller's thread while they wait): a
// database server as the screen sees it, which the test can stop (every
// connection cut, nothing listening) and start again on the same port.
class TTcpRelay {
public:
    TTcpRelay(QString upstreamHost, quint16 upstreamPort);
    ~TTcpRelay();
    bool Start(quint16 port = 0);
    void Stop();
    quint16 Port() const { return m_port; }

private:
    void Run();

    QString m_host;
    quint16 m_upstream;
    quint16 m_port = 0;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

// The host window with the screen opened on a copy of the demo database,
// as the menu opens it, with scripted dialogs; the application server is
// whatever the derived fixture puts at `port`.
class FaultScreenTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the screen as the host's menu does, with the demo context
    // pointed at `port`; null when it did not open.
    TfrmSituacao *OpenScreen(quint16 port, int callTimeoutMs = 10000, int maxFrameBytes = 0);
    void ClosePackageScreen();
    // Points the open screen's next connect at another port.
    void Repoint(quint16 port);
    // Types the number and presses Confirm.
    void Confirm(const QString &numero);
    // What the last action left: one error message that holds every
    // fragment (after the questions the action asked, if any), no busy
    // indicator, Confirm enabled, and the screen still open.
    void ExpectOneMessage(const QStringList &fragments);
    // A Confirm of the accepted demo invoice that fills the authorization
    // page without a question: the screen and its link work again.
    void ExpectUsable();
    // The outcome of Confirm(numero) when nothing goes wrong: the open
    // screen runs it against a copy of the demo database of its own, through
    // a server of its own, then is pointed back where it was.
    TOutcome Reference(const QString &numero, const QString &lancto, const QString &lote);
    // The outcome the last action left on the test's own database.
    TOutcome Outcome(const QString &lancto, const QString &lote) const;

    QTemporaryDir dir;
    QString dbPath;
    THostContext context;
    std::unique_ptr<THostMainWindow> window;
    std::unique_ptr<TScriptedDialogs> dialogs;
};
