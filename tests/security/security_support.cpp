/*
 * Builds what the security tests run against: a log capture, short-lived certificates, a server
 * inside the test process over a seeded SQLite database, and a server run as its own process.
 * TestPki has openssl make two authorities and one server certificate from each, so a test can
 * present a certificate that the client's CA file does not cover. TSecureServer seeds the database
 * first and then wires the module and the authenticator into a server on a free loopback port,
 * which Login and Client are used to reach. Log lines from all threads share one list behind a
 * mutex and are kept only once LogCapture::Install has run.
 */
#include "security_support.h"

#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "dbsetup.h"
#include "net_support.h"
#include "serverprocess.h"
#include "sqlscript.h"

// ExpectNoSecretIn searches for exactly these values, so a password added to the tests is watched
// only once it is listed here.
QStringList Sec::Secrets()
{
    return {Senha, SenhaOutro, SenhaInativo, SenhaErrada};
}

namespace {

// Qt calls the message handler on whichever thread logs, so g_logLines is read and written only
// under this mutex.
QMutex g_logMutex;
QStringList g_logLines;
QtMessageHandler g_previousHandler = nullptr;

void Capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        // The inner block releases the lock before the previous handler runs. QMutex is not
        // recursive, so a handler that logged something itself would otherwise block here.
        QMutexLocker lock(&g_logMutex);
        g_logLines.append(message);
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

QString SourcePath(const QString &relative)
{
    // The environment variable lets the sources lie elsewhere at run time; the path set at build
    // time is the fallback.
    return qEnvironmentVariable("KV_SOURCE_DIR", QStringLiteral(KV_SOURCE_DIR_DEFAULT)) + QLatin1Char('/') + relative;
}

// Runs openssl in `dir`; the failure's text, empty on success.
QString OpenSsl(const QString &dir, const QStringList &args)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    // openssl writes its diagnostics to standard error; merging the channels gets them into the
    // failure text below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForStarted(10000))
        return QStringLiteral("openssl não pôde ser executado (pacote openssl instalado?)");
    // Treats a timeout, a crash and a nonzero exit code alike. After a timeout the process is
    // still running, and QProcess's destructor kills it on return.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("openssl %1: %2").arg(args.join(QLatin1Char(' ')), QString::fromUtf8(process.readAll()));
    return {};
}

// Arguments for a new P-256 key. It is written without a passphrase, so a server can load it
// without asking for one.
QStringList NewKey(const QString &keyFile)
{
    return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
            keyFile};
}

// Makes a self-signed certificate that is valid for two days. CA:TRUE and keyCertSign are what
// allow it to sign the server certificates.
QString MakeCa(const QString &dir, const QString &name, const QString &cn)
{
    return OpenSsl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + NewKey(name + ".key")
                            + QStringList{QStringLiteral("-out"), name + ".pem", QStringLiteral("-days"),
                                          QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + cn,
                                          QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                          QStringLiteral("-addext"),
                                          QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

// A server certificate for Sec::PeerName and 127.0.0.1 signed by `ca`.
QString MakeServer(const QString &dir, const QString &name, const QString &ca, const QString &serial)
{
    // The request and its key come first, then the authority signs the request.
    QString failure = OpenSsl(dir, QStringList{QStringLiteral("req")} + NewKey(name + ".key")
                                       + QStringList{QStringLiteral("-out"), name + ".csr", QStringLiteral("-subj"),
                                                     QStringLiteral("/CN=") + Sec::PeerName});
    if (!failure.isEmpty())
        return failure;
    // The names and usages come from server.ext, which must already lie in the folder. The serial
    // is given explicitly, so openssl needs no serial file.
    return OpenSsl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), name + ".csr",
                         QStringLiteral("-CA"), ca + ".pem", QStringLiteral("-CAkey"), ca + ".key",
                         QStringLiteral("-set_serial"), serial, QStringLiteral("-days"), QStringLiteral("2"),
                         QStringLiteral("-out"), name + ".pem", QStringLiteral("-extfile"),
                         QStringLiteral("server.ext")});
}

TTestPki MakePki(const QTemporaryDir &dir)
{
    TTestPki pki;
    if (!dir.isValid()) {
        pki.error = QStringLiteral("no temporary folder");
        return pki;
    }
    const QString path = dir.path();
    QFile ext(dir.filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly)) {
        pki.error = QStringLiteral("cannot write server.ext");
        return pki;
    }
    ext.write(QStringLiteral("subjectAltName=DNS:%1,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                             "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
                  .arg(Sec::PeerName)
                  .toUtf8());
    // Closing flushes the file to disk, where the openssl processes started next read it.
    ext.close();
    // The list is evaluated from left to right before the loop starts, so both authorities exist
    // when the server certificates are signed. All four steps run even if an early one fails, and
    // the first failure is the one reported. The two server certificates carry the same names and
    // differ in their issuer.
    for (const QString &failure : {MakeCa(path, "ca", "KV Teste CA"), MakeCa(path, "outraca", "KV Outra CA"),
                                   MakeServer(path, "server", "ca", "1001"),
                                   MakeServer(path, "rogue", "outraca", "2002")}) {
        if (!failure.isEmpty()) {
            pki.error = failure;
            return pki;
        }
    }
    // The paths are filled in only when every step worked; otherwise error holds the reason and
    // they stay unset.
    pki.caFile = dir.filePath("ca.pem");
    pki.serverCert = dir.filePath("server.pem");
    pki.serverKey = dir.filePath("server.key");
    pki.otherCaFile = dir.filePath("outraca.pem");
    pki.rogueCert = dir.filePath("rogue.pem");
    pki.rogueKey = dir.filePath("rogue.key");
    return pki;
}

} // namespace

void LogCapture::Install()
{
    // Call this once only: a second call would get Capture back as the previous handler, and
    // Capture would then call itself without end.
    g_previousHandler = qInstallMessageHandler(Capture);
}

QStringList LogCapture::Lines()
{
    // The list is copied under the lock, so the caller can walk through it while other threads go
    // on logging.
    QMutexLocker lock(&g_logMutex);
    return g_logLines;
}

void ExpectNoSecretIn(const QStringList &texts, const char *where)
{
    for (const QString &secret : Sec::Secrets()) {
        // EXPECT lets the search go on, so each text that holds a password is reported. An empty
        // list passes.
        for (const QString &text : texts)
            EXPECT_FALSE(text.contains(secret)) << where << " shows a password: " << text.toStdString();
    }
}

const TTestPki &TestPki()
{
    // Both statics are made on the first call and shared by the whole process. The folder is
    // declared first, so it is destroyed last and its files stay until exit.
    static QTemporaryDir dir;
    static const TTestPki pki = MakePki(dir);
    return pki;
}

TSecureServer::TSecureServer()
{
    static std::atomic<int> counter{0};
    // Qt keeps connection names process-wide, and adding a name again replaces the earlier
    // connection. The counter gives each server its own: security-1, security-2 and so on.
    m_connection = QStringLiteral("security-%1").arg(++counter);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(DbPath());
    if (!db.open()) {
        ADD_FAILURE() << db.lastError().text().toStdString();
        // Leaves server and module null; the destructor copes with that.
        return;
    }
    AttachNewServerDatabase(db);
    RunSqlScript(db, SourcePath(QStringLiteral("database/schema.sql")));
    // The registration the invoice was issued under, and the authority's
    // authorisation of it: the server changes a status only on that.
    Exec(QStringLiteral("INSERT INTO ESTADO (CDPAIS, SGESTADO, NMESTADO, CDESTADOIBGE) VALUES ('105', 'SP', 'São Paulo', '35')"));
    Exec(QStringLiteral("INSERT INTO INSCRESTAD (CDEMPRESA, CDINSCESTA, NRSERIECERTIFIC, IDTPAMBIENTENFE, SGESTADO, CDPAIS)"
                        " VALUES ('01', 'IE1', 'CERT', '2', 'SP', '105')"));
    // The access key must be the same here, in the NOTAFISCAL row and in AtualSituArgs, since it
    // links the authorisation to the invoice.
    Exec(QStringLiteral("INSERT INTO SEFAZ_NFE (NRACESSONFE, CDAMBIENTE, CDPROTOCOLO, DTHRPROTOCOLO, CDSTATUS, DSSTATUS)"
                        " VALUES ('35260345987321000160550010000000101123456784', '2', '135260000000001',"
                        " '2026-03-16T10:00:00', '100', 'Autorizado o uso da NF-e')"));
    Exec(QStringLiteral("INSERT INTO LOTENFE (NRLOTENFE, CDFILIAL, IDSITUACAO, DTCONCLUSAO)"
                        " VALUES ('LOTE1', '0001', 'A', NULL)"));
    // The invoice starts as T and points to the open batch LOTE1, which is the state that
    // AtualSituArgs asks to change to A.
    Exec(QStringLiteral("INSERT INTO NOTAFISCAL (CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE, IDTIPOEMISNFE,"
                        " IDSTATUSNFE, IDSTATUS, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DTEMISSAO, NRLOTENFE)"
                        " VALUES ('0001', 'L1', '000000010', '35260345987321000160550010000000101123456784', '1',"
                        " 'T', 'P', '01', 'IE1', 'IM1', '1', '2026-03-16', 'LOTE1')"));
    TDbAuthenticator::Store(db, PasswordHash::Make(Sec::Operador, Sec::Senha, 1000), QStringLiteral("Operador"));
    TDbAuthenticator::Store(db, PasswordHash::Make(Sec::Outro, Sec::SenhaOutro, 1000), QStringLiteral("Outro"));
    // This operator has a valid password and differs only in being inactive, so a refused login
    // can be put down to that flag.
    TCredential inativo = PasswordHash::Make(Sec::Inativo, Sec::SenhaInativo, 1000);
    inativo.active = false;
    TDbAuthenticator::Store(db, inativo, QStringLiteral("Inativo"));

    // The order matters: the module takes a reference to sefaz, counting wraps operators, and the
    // server receives plain pointers to the module and to counting.
    sefaz = std::make_unique<TSefazSim>(m_connection);
    module = std::make_unique<TStatusModule>(m_connection, *sefaz);
    operators = std::make_unique<TDbAuthenticator>(m_connection);
    counting = std::make_unique<TCountingAuthenticator>(*operators);
    server = std::make_unique<TRpcServer>();
    server->RegisterModule(module.get());
    server->SetAuthenticator(counting.get());
    server->SetLoginDelay(0, 0);
    // Port 0 lets the system pick a free port, so several servers can exist side by side.
    if (!server->Listen(QHostAddress::LocalHost, 0))
        ADD_FAILURE() << server->ErrorString().toStdString();
}

TSecureServer::~TSecureServer()
{
    // The server goes first because it holds plain pointers to the module and the authenticator.
    server.reset();
    module.reset();
    // The handle is a temporary that is gone by the end of this statement; Qt wants no handle left
    // open when the connection is removed.
    QSqlDatabase::database(m_connection, false).close();
    QSqlDatabase::removeDatabase(m_connection);
}

QString TSecureServer::Value(const QString &select) const
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(select) || !query.next())
        return QStringLiteral("<none>");
    return query.value(0).isNull() ? QStringLiteral("<null>") : query.value(0).toString();
}

void TSecureServer::Exec(const QString &sql) const
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    // A failed statement is recorded as a test failure, and the seeding goes on.
    if (!query.exec(sql))
        ADD_FAILURE() << sql.toStdString() << ": " << query.lastError().text().toStdString();
}

// Joins the invoice's status, its CDOPERULTATU, the batch's state and the number of audit rows.
// Comparing the text before and after a request shows whether it changed any of them; in a newly
// seeded database the first part is T and the third is A.
QString TSecureServer::Snapshot() const
{
    return QStringList{
        Value(QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE CDFILIAL = '0001' AND NRLANCTONF = 'L1'")),
        Value(QStringLiteral("SELECT CDOPERULTATU FROM NOTAFISCAL WHERE CDFILIAL = '0001' AND NRLANCTONF = 'L1'")),
        Value(QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = 'LOTE1'")),
        Value(QStringLiteral("SELECT COUNT(*) FROM AUDITSITUNFE")),
    }.join(QLatin1Char('|'));
}

TNetSecurity Login(const QString &operador, const QString &senha)
{
    TNetSecurity security;
    security.operador = operador;
    security.senha = senha;
    return security;
}

std::unique_ptr<TNetConnection> Client(quint16 port, const TNetSecurity &security)
{
    // Only sets the connection up; nothing here connects, so a test can still change the settings.
    auto connection = std::make_unique<TNetConnection>();
    connection->Host = QStringLiteral("127.0.0.1");
    connection->Port = port;
    connection->ServerName = QString::fromLatin1(TStatusModule::ModuleName);
    connection->TimeoutMs = 10000;
    connection->Security = security;
    return connection;
}

QJsonArray AtualSituArgs(const QString &operador)
{
    // The values repeat the seeded rows, with T as the old status and A as the new one. The
    // operator is an argument apart from the login, so a test can name someone other than the user
    // logged in.
    return {operador, "0001", "L1", "T", "A", "2", "CERT", "35260345987321000160550010000000101123456784",
            "SP", "35", "1", "01", "IE1"};
}

QJsonArray AtualizaLoteArgs(const QString &operador)
{
    return {operador, "0001", "L1", "2", "CERT", "SP", "35", "01", "IE1"};
}

QJsonArray ListArgs()
{
    // The period covers March 2026 and so takes in the seeded invoice, issued on the 16th.
    return {"2026-03-01", "2026-03-31", "01", "IE1", "IM1", "1", "", "N", ""};
}

TServerProcess::TServerProcess(const QString &dbPath, const QStringList &args, const QProcessEnvironment &env)
{
    // Must come before the start, as a running process no longer takes up a changed environment.
    m_process.setProcessEnvironment(env);
    // The child is told port 0, and the port it really got is read from the start's result. The
    // caller's arguments follow the fixed ones.
    m_port = StartServerProcess(m_process, QStringLiteral(KV_APPSERVER_EXE),
                                QStringList{"--db", dbPath, "--port", "0", "--min-iterations", "1000",
                                            "--max-iterations", "1000"}
                                    + args,
                                30000)
                 .port;
}

TServerProcess::~TServerProcess()
{
    Stop();
}

qint64 TServerProcess::StatusKib(const char *field) const
{
    // Reads Linux's /proc. A line such as "VmRSS:   5120 kB" gives 5120; a stopped process or an
    // unknown field gives -1.
    QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
    if (m_process.state() != QProcess::Running || !status.open(QIODevice::ReadOnly))
        return -1;
    // The colon makes the whole field name match, so a name that merely begins the same way is not
    // taken.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QString TServerProcess::Stop()
{
    // SIGTERM gives the server up to 30 seconds to finish in order; only after that is it killed.
    // If it is no longer running, this is skipped, so Stop can be called again, as the destructor
    // does.
    if (m_process.state() != QProcess::NotRunning) {
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    // Reading empties the channel, so a second call adds nothing twice and returns the same log.
    m_log += QString::fromUtf8(m_process.readAllStandardError());
    return m_log;
}
