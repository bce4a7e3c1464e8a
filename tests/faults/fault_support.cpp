/*
 * Sets up and inspects the fault tests of a screen that talks to an application server.
 * FaultScreenTest builds a demo database, opens the screen against a given port and compares what
 * the user saw with what the database holds. Between screen and server a test can put TFaultProxy,
 * which understands frames and spoils one reply, or TTcpRelay, which copies raw bytes and can
 * vanish. The server itself is a child process or a TInProcessServer. The state readers open
 * connections of their own, so they see what reached the file rather than what a tested connection
 * believes.
 */
#include "fault_support.h"

#include "screen_fixture.h"

#include "auth.h"
#include "busy.h"
#include "dbgeral.h"
#include "dbsetup.h"
#include "editplus.h"
#include "guard.h"
#include "netconnection.h"
#include "rpcserver.h"
#include "serverprocess.h"
#include "sqlscript.h"
#include "sefazsim.h"
#include "statusmodule.h"
#include "ui_Cli_kvt83000.h"
#include "pagecontrol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QMdiSubWindow>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <stdexcept>

// Throws if the file cannot be opened. The server's tables have to be attached before the scripts
// run and before Store writes the operator on the same connection.
void CreateDemoDatabase(const QString &path)
{
    const QString name = QStringLiteral("faults-create");
    {
        // The inner block destroys the handle before removeDatabase(), since Qt warns about and
        // breaks a connection removed while a QSqlDatabase still refers to it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open())
            throw std::runtime_error("demo database: cannot create");
        // The server's own tables in their file beside the ERP's, as kvdbinit does.
        AttachNewServerDatabase(db);
        RunSqlScript(db, SourcePath(QStringLiteral("database/schema.sql")));
        RunSqlScript(db, SourcePath(QStringLiteral("database/demo.sql")));
        // The demo operator with a quick hash, which the test's servers are
        // told to accept (QuickIterations): each reconnect logs in again.
        TDbAuthenticator::Store(db, PasswordHash::Make(DemoOperator, DemoPassword, QuickIterations),
                                QStringLiteral("Renata Cristina Albuquerque"));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

namespace {

// Turns each record into its columns joined by '|'. Failures come back as lines that start with
// '<', so a broken read shows up in a comparison instead of looking like an empty table.
QStringList ReadRows(const QString &path, const QString &sql)
{
    // A new connection name for each read, because addDatabase() replaces an existing connection
    // of the same name.
    static int serial = 0;
    const QString name = QStringLiteral("faults-state-%1").arg(++serial);
    QStringList rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        // Read-only also means that a wrong path fails to open; SQLite would otherwise create an
        // empty file there.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open()) {
            rows << QStringLiteral("<não abriu: %1>").arg(db.lastError().text());
        } else {
            QSqlQuery query(db);
            if (!query.exec(sql))
                rows << QStringLiteral("<falhou: %1>").arg(query.lastError().text());
            while (query.next()) {
                QStringList values;
                for (int i = 0; i < query.record().count(); ++i)
                    values << query.value(i).toString();
                rows << values.join(QLatin1Char('|'));
            }
            if (query.lastError().isValid())
                rows << QStringLiteral("<falhou: %1>").arg(query.lastError().text());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

// The constant first column puts a bar on both sides of the keys, which InvoiceState searches for.
// The time stays last because WithoutTime cuts off the last field.
const QString InvoicesSql = QStringLiteral(
    "SELECT 'NF', CDFILIAL, NRLANCTONF, IDSTATUSNFE, COALESCE(CDOPERULTATU, ''), COALESCE(DTHRULTATU, '')"
    "  FROM NOTAFISCAL ORDER BY CDFILIAL, NRLANCTONF");
const QString BatchesSql = QStringLiteral(
    "SELECT 'LOTE', NRLOTENFE, IDSITUACAO, COALESCE(DTCONCLUSAO, '') FROM LOTENFE ORDER BY NRLOTENFE");

} // namespace

QString ErpState(const QString &path)
{
    return (ReadRows(path, InvoicesSql) + ReadRows(path, BatchesSql)).join(QLatin1Char('\n'));
}

QString InvoiceState(const QString &path, const QString &lancto)
{
    const QStringList rows = ReadRows(path, InvoicesSql);
    // A failure line is returned as it stands, so the test prints the database error and not a
    // misleading "ausente".
    for (const QString &row : rows)
        if (row.contains(QLatin1Char('|') + lancto + QLatin1Char('|')) || row.startsWith(QLatin1Char('<')))
            return row;
    return QStringLiteral("<nota %1 ausente>").arg(lancto);
}

// Reads the server's own database file, not the ERP's. Rows with the same time are ordered by
// method name, descending, so the list has a stable order.
QStringList AuditRows(const QString &path, const QString &lancto)
{
    return ReadRows(DefaultServerDatabase(path), QStringLiteral("SELECT NMMETODO, COALESCE(IDSTATUSANTERIOR, ''), COALESCE(IDSTATUSNOVO, ''),"
                                         " COALESCE(NRLOTENFE, ''), IDLOTECONCLUIDO FROM AUDITSITUNFE"
                                         " WHERE NRLANCTONF = '%1' ORDER BY DTHRAUDITORIA, NMMETODO DESC")
                              .arg(lancto));
}

// GoogleTest finds this overload by argument lookup and uses it to print both sides of a failed
// comparison.
void PrintTo(const TOutcome &outcome, std::ostream *os)
{
    *os << "\n  textos: " << outcome.texts.join(QStringLiteral(" | ")).toStdString()
        << "\n  nota: " << outcome.invoice.toStdString() << "\n  lote: " << outcome.batch.toStdString()
        << "\n  auditoria: " << outcome.audit.join(QStringLiteral(" ; ")).toStdString();
}

QString BatchState(const QString &path, const QString &lote)
{
    const QStringList rows = ReadRows(path, BatchesSql);
    for (const QString &row : rows)
        if (row.contains(QLatin1Char('|') + lote + QLatin1Char('|')) || row.startsWith(QLatin1Char('<')))
            return row;
    return QStringLiteral("<lote %1 ausente>").arg(lote);
}

// The condition is tested before the deadline, so it is tried at least once and a condition that
// already holds succeeds even with 0 ms.
bool WaitFor(const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// ---------------------------------------------------------------------------

QString FaultServerExe()
{
    // The environment variable wins over the path compiled in.
    return qEnvironmentVariable("KV_FAULTSERVER_EXE", QStringLiteral(KV_FAULTSERVER_EXE));
}

QString AppServerExe()
{
    return qEnvironmentVariable("KV_APPSERVER_EXE", QStringLiteral(KV_APPSERVER_EXE));
}

TServerProcess::~TServerProcess()
{
    Kill();
}

// Ends an earlier process first, so one object can be started repeatedly. Port() then gives the
// port the server reported, which matters when 0 was asked for.
bool TServerProcess::Start(const QString &exe, const QStringList &args, quint16 port)
{
    Kill();
    m_output.clear();
    m_port = 0;
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    const TStartedServer started =
        StartServerProcess(*m_process, exe, args + QStringList{QStringLiteral("--port"), QString::number(port)});
    // On success the line the server announced itself with; on failure the reason, followed by
    // whatever it wrote to standard error.
    m_output = started ? started.line
                       : started.failure + QLatin1Char('\n') + QString::fromUtf8(m_process->readAllStandardError());
    m_port = started.port;
    return bool(started);
}

void TServerProcess::Stop()
{
    // processId() is 0 once the process has ended, and kill(0, ...) would signal the test's own
    // process group.
    if (!Running())
        return;
    ::kill(pid_t(m_process->processId()), SIGTERM);
    // A server that has not ended 10 seconds after SIGTERM is killed.
    if (!m_process->waitForFinished(10000))
        Kill();
}

void TServerProcess::Kill()
{
    if (!Running())
        return;
    ::kill(pid_t(m_process->processId()), SIGKILL);
    // Waiting also reaps the child, so its port is released before the caller starts another
    // server on it.
    m_process->waitForFinished(10000);
}

// ---------------------------------------------------------------------------

struct TFaultProxy::Link {
    // One client connection and its upstream counterpart. Each direction has its own decoder,
    // which keeps an incomplete frame until the rest arrives.
    QTcpSocket *client = nullptr;
    QTcpSocket *server = nullptr;
    TFrameDecoder fromClient;
    TFrameDecoder fromServer;
    // Replies carry only the request id, so the method has to be remembered from the request.
    QHash<qint64, QString> methods; // request id -> method
    bool stalled = false;
};

namespace {

// The announced length is separate from the payload so that Spoil can make the two disagree.
QByteArray Prefixed(const QByteArray &payload, quint32 length)
{
    QByteArray header(Wire::HeaderSize, Qt::Uninitialized);
    qToBigEndian<quint32>(length, header.data());
    return header + payload;
}

} // namespace

TFaultProxy::TFaultProxy(quint16 upstreamPort)
    : m_upstream(upstreamPort)
{
    // Port 0 lets the system choose a free port, which Port() reports.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &TFaultProxy::Accept);
}

TFaultProxy::~TFaultProxy()
{
    // The handlers hold a bare pointer to the Link, so they are disconnected before the sockets
    // are aborted and before m_links frees it.
    for (auto &[socket, link] : m_links) {
        link->client->disconnect(this);
        link->server->disconnect(this);
        link->client->abort();
        link->server->abort();
        link->client->deleteLater();
        link->server->deleteLater();
    }
}

// Good for one reply; call it again for another fault. Fault::Rewritten needs a rewrite, since
// calling an empty std::function throws, and size counts only for Fault::Inflated. The list of
// requests is kept across calls.
void TFaultProxy::Arm(const QString &method, Fault fault, Rewrite rewrite, int size)
{
    m_method = method;
    m_fault = fault;
    m_rewrite = std::move(rewrite);
    m_size = size;
    m_armed = true;
    m_spoilt = false;
}

void TFaultProxy::Accept()
{
    // One newConnection signal may stand for several waiting clients.
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = new QTcpSocket(this);
        // The map owns the Link until the proxy is destroyed, even after its sockets disconnect,
        // which keeps the raw pointer in the handlers valid.
        m_links.emplace(client, link);
        Link *raw = link.get();
        connect(client, &QIODevice::readyRead, this, [this, raw] { FromClient(*raw); });
        connect(link->server, &QIODevice::readyRead, this, [this, raw] { FromServer(*raw); });
        // Requests that arrived before the upstream connection was up are still in the client's
        // buffer, and no further readyRead is due for them; this call forwards them.
        connect(link->server, &QTcpSocket::connected, this, [this, raw] { FromClient(*raw); });
        // Either side leaving takes the other with it.
        connect(client, &QAbstractSocket::disconnected, link->server, &QAbstractSocket::disconnectFromHost);
        connect(link->server, &QAbstractSocket::disconnected, client, &QAbstractSocket::disconnectFromHost);
        link->server->connectToHost(QHostAddress::LocalHost, m_upstream);
    }
}

// Forwards the bytes exactly as received, partial frames included. Decoding serves only to note
// ids and methods.
void TFaultProxy::FromClient(Link &link)
{
    if (link.server->state() != QAbstractSocket::ConnectedState)
        return; // forwarded once connected
    const QByteArray bytes = link.client->readAll();
    link.fromClient.Feed(bytes);
    // Ids are recorded before the bytes go upstream, so a reply finds its method. Messages without
    // a usable id are forwarded but not listed.
    while (const std::optional<QByteArray> frame = link.fromClient.Next()) {
        const TWireRequest request = ParseRequest(*frame);
        if (const std::optional<qint64> id = WireId(request.id)) {
            link.methods.insert(*id, request.method);
            m_requests << request.method;
        }
    }
    link.server->write(bytes);
}

// Unlike requests, replies are passed on only as whole frames, so a chosen one can be replaced
// before the client sees part of it.
void TFaultProxy::FromServer(Link &link)
{
    link.fromServer.Feed(link.server->readAll());
    while (const std::optional<QByteArray> frame = link.fromServer.Next()) {
        // Frames after a stall are still taken from the decoder, but dropped.
        if (link.stalled)
            continue;
        const TWireReply reply = ParseReply(*frame);
        // take() also forgets the id, so the table holds only requests still waiting for a reply.
        const QString method = link.methods.take(reply.id);
        if (m_armed && method == m_method) {
            // Disarmed before spoiling: later replies to the same method pass through, and a retry
            // can succeed.
            m_armed = false;
            m_spoilt = true;
            Spoil(link, *frame);
            continue;
        }
        link.client->write(Prefixed(*frame, quint32(frame->size())));
    }
}

void TFaultProxy::Spoil(Link &link, const QByteArray &frame)
{
    const quint32 length = quint32(frame.size());
    switch (m_fault) {
    case Fault::CutAndClose:
        // The prefix announces the full length: of a 200-byte reply the client gets the prefix 200
        // and 100 bytes. disconnectFromHost() still delivers buffered data, where abort() would
        // discard it.
        link.client->write(Prefixed(frame.left(frame.size() / 2), length));
        link.client->flush();
        link.client->disconnectFromHost();
        break;
    case Fault::CutAndStall:
        link.client->write(Prefixed(frame.left(frame.size() / 2), length));
        // The connection stays open with half a frame owed. The flag belongs to this Link, so a
        // client that connects anew is served normally.
        link.stalled = true;
        break;
    case Fault::BadJson: {
        // The prefix matches the shortened text, 200 for a 300-byte reply cut to 200, so the
        // framing stays intact and only the JSON parser fails.
        const QByteArray broken = frame.left(frame.size() * 2 / 3);
        link.client->write(Prefixed(broken, quint32(broken.size())));
        break;
    }
    case Fault::HugeLength:
        // Announces 4294967280 bytes and sends 10, so a client that trusted the prefix would try
        // to collect almost 4 GiB.
        link.client->write(Prefixed("{\"jsonrpc\"", 0xFFFFFFF0u));
        break;
    case Fault::Inflated: {
        // Whitespace after the object is still the same JSON text.
        const QByteArray padded = frame + QByteArray(qMax(0, m_size - int(frame.size())), ' ');
        link.client->write(Prefixed(padded, quint32(padded.size())));
        break;
    }
    case Fault::Rewritten: {
        const QJsonObject changed = m_rewrite(QJsonDocument::fromJson(frame).object());
        // EncodeFrame builds a fresh frame, so the prefix fits the changed message.
        link.client->write(EncodeFrame(changed));
        break;
    }
    }
}

// ---------------------------------------------------------------------------

namespace {
TDbSettings SqliteFile(const QString &path)
{
    TDbSettings settings;
    settings.database = path;
    settings.readOnly = false;
    return settings;
}
} // namespace

TInProcessServer::TInProcessServer(const QString &dbPath, int workers)
    : TInProcessServer(SqliteFile(dbPath), workers)
{
}

// Built in order of dependence: open connection, simulator, module, authenticator, then the server
// that is handed the last two. Failures are not thrown; check Listening().
TInProcessServer::TInProcessServer(const TDbSettings &settings, int workers)
{
    // Several servers can live in one process, as during Reference, so each needs its own
    // connection name.
    static int serial = 0;
    m_connection = QStringLiteral("faults-appserver-%1").arg(++serial);
    QSqlDatabase db = QSqlDatabase::addDatabase(settings.driver, m_connection);
    db.setDatabaseName(settings.database);
    if (settings.driver == QLatin1String("QSQLITE")) {
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000")); // as kvappserver has it
    } else {
        db.setHostName(settings.host);
        db.setPort(settings.port);
        db.setUserName(settings.user);
        db.setPassword(settings.password);
        if (settings.driver == QLatin1String("QIBASE"))
            db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
    }
    db.open();
    if (settings.driver == QLatin1String("QSQLITE"))
        AttachServerDatabase(db, DefaultServerDatabase(settings.database));
    m_sefaz = std::make_unique<TSefazSim>(m_connection);
    m_module = std::make_unique<TStatusModule>(m_connection, *m_sefaz);
    m_authenticator = std::make_unique<TDbAuthenticator>(m_connection);
    // Lower and upper bound are both the 1000 rounds CreateDemoDatabase hashes with.
    m_authenticator->SetIterationBounds({QuickIterations, QuickIterations});
    m_server = std::make_unique<TRpcServer>();
    m_server->SetWorkers(workers);
    m_server->RegisterModule(m_module.get());
    m_server->SetAuthenticator(m_authenticator.get());
    m_server->Listen(QHostAddress::LocalHost, 0);
}

TInProcessServer::~TInProcessServer()
{
    // The server goes first because it holds plain pointers to the module and the authenticator.
    // The connection is closed and removed only after they are gone.
    m_server.reset();
    m_authenticator.reset();
    m_module.reset();
    QCoreApplication::processEvents();
    QSqlDatabase::database(m_connection, false).close();
    QSqlDatabase::removeDatabase(m_connection);
}

bool TInProcessServer::Listening() const
{
    // Covers both steps the constructor leaves unreported, opening the database and listening. The
    // false keeps the query from opening a closed connection.
    return QSqlDatabase::database(m_connection, false).isOpen() && m_server->IsListening();
}

quint16 TInProcessServer::Port() const
{
    return m_server->Port();
}

// ---------------------------------------------------------------------------

TTcpRelay::TTcpRelay(QString upstreamHost, quint16 upstreamPort)
    : m_host(std::move(upstreamHost)), m_upstream(upstreamPort)
{
}

TTcpRelay::~TTcpRelay()
{
    Stop();
}

// The thread starts last, once the listening socket and the wake pipe it polls exist.
bool TTcpRelay::Start(quint16 port)
{
    Stop();
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restart bind the same port while old connections still linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(m_listen);
        m_listen = -1;
        return false;
    }
    m_port = ntohs(address.sin_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        return false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void TTcpRelay::Stop()
{
    // A joinable thread is the sign that the relay runs, so a second Stop does nothing.
    if (!m_thread.joinable())
        return;
    const char byte = 1;
    // Run waits in poll() without a time limit; this byte wakes it. The descriptors are closed
    // only after the join, as the thread uses them until then.
    [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    ::close(m_listen);
    m_listen = -1;
}

// Single-threaded loop over all connections. The poll list is rebuilt each round: entry 0 is the
// wake pipe, 1 the listener, and pair i takes 2+2i and 3+2i, so pair 1 is at 4 and 5.
void TTcpRelay::Run()
{
    std::vector<std::pair<int, int>> pairs; // client, server
    sockaddr_in upstream{};
    upstream.sin_family = AF_INET;
    upstream.sin_port = htons(m_upstream);
    ::inet_pton(AF_INET, QFile::encodeName(m_host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : m_host).constData(),
                &upstream.sin_addr);
    for (;;) {
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (const auto &[a, b] : pairs) {
            fds.push_back({a, POLLIN, 0});
            fds.push_back({b, POLLIN, 0});
        }
        // An interrupted poll is no reason to stop; the loop simply goes round again.
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        std::vector<std::pair<int, int>> alive;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            bool open = true;
            for (int side = 0; side < 2 && open; ++side) {
                const pollfd &p = fds[2 + 2 * i + std::size_t(side)];
                // Hang-ups and errors count too: recv() then reports the end or the error, and the
                // pair is dropped.
                if (!p.revents)
                    continue;
                const int from = side == 0 ? pairs[i].first : pairs[i].second;
                const int to = side == 0 ? pairs[i].second : pairs[i].first;
                char buffer[65536];
                const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
                // End of stream, an error or a short send closes both sides; there is no
                // half-closed state. MSG_NOSIGNAL turns a write to a closed peer into an error
                // instead of SIGPIPE.
                open = got > 0 && ::send(to, buffer, std::size_t(got), MSG_NOSIGNAL) == got;
            }
            if (open) {
                alive.push_back(pairs[i]);
            } else {
                ::close(pairs[i].first);
                ::close(pairs[i].second);
            }
        }
        // New clients are taken after the existing pairs, whose indexes must match the poll list.
        // If the upstream refuses, the client sees its connection accepted and then closed.
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr *>(&upstream), sizeof upstream) == 0) {
                alive.emplace_back(client, server);
            } else {
                ::close(client);
                ::close(server);
            }
        }
        pairs = alive;
    }
    // Stopped: every connection is cut, as a server that went away.
    for (const auto &[a, b] : pairs) {
        // Lingering for zero seconds makes close() send a reset instead of an orderly end.
        const linger abort{1, 0};
        ::setsockopt(a, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(a);
        ::close(b);
    }
}

// ---------------------------------------------------------------------------

void FaultScreenTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    dbPath = dir.filePath(QStringLiteral("demo.db"));
    CreateDemoDatabase(dbPath);
    TDbSettings erp;
    erp.database = dbPath;
    dtmDBGeral::Open(erp);

    QSettings demo(SourcePath(QStringLiteral("database/demo-context.ini")), QSettings::IniFormat);
    context = THostContext();
    context.Load(demo);

    dialogs = std::make_unique<TScriptedDialogs>();
    window = std::make_unique<THostMainWindow>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    Cli_kvt83000_Initialization();
}

void FaultScreenTest::TearDown()
{
    // The screen closes first, while the window, the scripted dialogs and the database connection
    // still exist.
    ClosePackageScreen();
    window.reset();
    QCoreApplication::processEvents();
    dialogs.reset();
    dtmDBGeral::Close();
}

TfrmSituacao *FaultScreenTest::OpenScreen(quint16 port, int callTimeoutMs, int maxFrameBytes)
{
    context.webPort = port;
    context.callTimeoutMs = callTimeoutMs;
    if (maxFrameBytes > 0) {
        // Through the host's settings file, as an installation sets it.
        const QString file = dir.filePath(QStringLiteral("limite.ini"));
        {
            // The inner block ends the writer, which flushes the file, before it is read again.
            QSettings settings(file, QSettings::IniFormat);
            settings.setValue(QStringLiteral("Sessao/MaxFrameBytes"), maxFrameBytes);
        }
        QSettings settings(file, QSettings::IniFormat);
        context.Load(settings);
    }
    // The session must be set before the screen is created.
    HostSession::Set(context);
    HostGuard([] { CriaSituacao(); }); // as the host's menu opens it
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    QCoreApplication::processEvents();
    return frmSituacao;
}

void FaultScreenTest::ClosePackageScreen()
{
    CloseTheScreen();
}

// Does not close a connection already open; Reference closes netSituacao itself for that.
void FaultScreenTest::Repoint(quint16 port)
{
    context.webPort = port;
    HostSession::Set(context);
}

// click() runs the handler before returning, and callers read the dialogs and the database
// straight afterwards. A failed ASSERT leaves only this method, not the calling test.
void FaultScreenTest::Confirm(const QString &numero)
{
    ASSERT_TRUE(frmSituacao);
    frmSituacao->medNotaFiscal->SetText(numero);
    frmSituacao->sbtPrint->click();
}

void FaultScreenTest::ExpectOneMessage(const QStringList &fragments)
{
    QList<TScriptedDialogs::Shown> errors;
    // Anything but a question counts, so an unexpected warning or notice fails the check too.
    for (const TScriptedDialogs::Shown &shown : std::as_const(dialogs->shown))
        if (shown.type != mtConfirmation)
            errors.append(shown);
    // ASSERT, because first() below needs a non-empty list.
    ASSERT_EQ(errors.size(), 1) << dialogs->Texts().join(QStringLiteral(" | ")).toStdString();
    const TScriptedDialogs::Shown &error = errors.first();
    EXPECT_EQ(error.type, mtError) << error.text.toStdString();
    for (const QString &fragment : fragments)
        EXPECT_TRUE(error.text.contains(fragment))
            << "\"" << fragment.toStdString() << "\" not in: " << error.text.toStdString();
    // The state recorded when the message appeared; the next check looks at the present.
    EXPECT_FALSE(error.busyVisible) << "the message came over the busy indicator";
    EXPECT_FALSE(BusyIndicatorVisible());
    ASSERT_TRUE(frmSituacao);
    EXPECT_TRUE(frmSituacao->sbtPrint->isEnabled());
    EXPECT_TRUE(frmSituacao->isVisible());
}

namespace {

// An invoice line without the time of its change.
QString WithoutTime(QString line)
{
    // "a|b|c" becomes "a|b". A line without a bar, such as "<nota 1 ausente>", stays whole.
    const qsizetype bar = line.lastIndexOf(QLatin1Char('|'));
    return bar < 0 ? line : line.left(bar);
}

} // namespace

// The invoice's time is dropped so that two runs at different moments can compare equal.
TOutcome FaultScreenTest::Outcome(const QString &lancto, const QString &lote) const
{
    return {dialogs->Texts(), WithoutTime(InvoiceState(dbPath, lancto)), BatchState(dbPath, lote),
            AuditRows(dbPath, lancto)};
}

// Needs the screen open. It clears the dialogs before and after, so take the tested action's own
// Outcome before calling this.
TOutcome FaultScreenTest::Reference(const QString &numero, const QString &lancto, const QString &lote)
{
    const QString refPath = dir.filePath(QStringLiteral("reference.db"));
    CreateDemoDatabase(refPath);
    TOutcome outcome;
    {
        TInProcessServer reference(refPath);
        const THostContext saved = context;
        context.webUrl = QStringLiteral("127.0.0.1");
        context.webPort = reference.Port();
        HostSession::Set(context);
        // Drops the current link so that Confirm connects to the reference server. The second
        // Close() does the same before that server is destroyed and the saved context returns.
        frmSituacao->netSituacao->Close();
        dialogs->Reset();
        Confirm(numero);
        outcome = {dialogs->Texts(), WithoutTime(InvoiceState(refPath, lancto)), BatchState(refPath, lote),
                   AuditRows(refPath, lancto)};
        frmSituacao->netSituacao->Close();
        context = saved;
        HostSession::Set(context);
    }
    dialogs->Reset();
    return outcome;
}

// Discards the recorded dialogs, so check the earlier action's messages first.
void FaultScreenTest::ExpectUsable()
{
    ASSERT_TRUE(frmSituacao);
    dialogs->Reset();
    Confirm(Demo::Aceita);
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_FALSE(BusyIndicatorVisible());
    EXPECT_TRUE(frmSituacao->ui->pgcPadrao->PageEnabled(frmSituacao->ui->tshAutorizacao));
    EXPECT_EQ(frmSituacao->ui->dbeAutoCodStatus->text(), QStringLiteral("100"));
    dialogs->Reset();
}
