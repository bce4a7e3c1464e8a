// kvbench: the screen and the application server on a large generated ERP
// database, each figure measured beside its raw floor in the same run and
// reported as a ratio (docs/PERFORMANCE.md):
//
//   1. Confirm end to end ÷ its SQL run bare plus its frames over a bare
//      loopback socket (goal at most 1.5)
//   2. the lookup of a period of 100,000 invoices, click to the lookup
//      dialog's model filled ÷ decoding the same reply bare (goal at most
//      2), and the memory each listed row adds
//   3. opening the screen ÷ opening an empty window (goal at most 3)
//   4. GetSituacao calls per second ÷ a bare echo of the same frames
//      (goal at least 0.5)
//   5. how the figures grow from 1,000 to 1,000,000 invoices
//
//   kvbench [--out FILE.md] [--quick] [--benchmark_filter=...]
//
// Generated databases are kept under the build folder (bench-data/) for
// the next run. --quick stops at 100,000 invoices.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <memory>

#include "Cli_kvt83000.h"
#include "adoibquery.h"
#include "auth.h"
#include "btnpesquisa.h"
#include "checkresult.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "dbgeral.h"
#include "dialogs.h"
#include "editplus.h"
#include "erpgen.h"
#include "hostexceptions.h"
#include "hostsession.h"
#include "lookupdialog.h"
#include "mainwindow.h"
#include "netconnection.h"
#include "rpcserver.h"
#include "statusmodule.h"
#include "wireformat.h"

namespace {

const QString Operador = QStringLiteral("BENCH");
const QString Senha = QStringLiteral("bench-senha");
const QString ModuleName = QStringLiteral("KVT83000.rdmSituacao");

// ---------------------------------------------------------------------------
// Dialogs: questions answered No, messages counted, the lookup list built as
// the real dialog builds it and cancelled.

class TBenchDialogs : public IDialogService {
public:
    TModalResult MessageDlg(const QString &text, TMsgDlgType type, TMsgDlgButtons, int) override
    {
        ++messages;
        last = text;
        return type == mtConfirmation ? mrNo : mrOk;
    }
    int Pick(const QString &title, TDataSet &dataSet) override
    {
        TLookupDialog dialog(title, dataSet);
        rows = dialog.Model()->rowCount();
        return -1;
    }
    void ShowHelp(const QString &, int) override {}

    int messages = 0;
    int rows = 0;
    QString last;
};

// ---------------------------------------------------------------------------
// The application server in a thread of its own, as a separate process
// would be: the real shell, module and operators on the database file.

class TServerThread : public QThread {
public:
    explicit TServerThread(QString dbPath) : m_dbPath(std::move(dbPath)) {}
    ~TServerThread() override { Stop(); }

    quint16 Start()
    {
        std::future<quint16> port = m_port.get_future();
        start();
        return port.get();
    }
    void Stop()
    {
        if (isRunning()) {
            quit();
            wait();
        }
    }

protected:
    void run() override
    {
        static std::atomic<int> serial{0};
        const QString name = QStringLiteral("bench-server-%1").arg(++serial);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(m_dbPath);
            db.open();
        }
        {
            TStatusModule module(name);
            TDbAuthenticator operators(name);
            TRpcServer server;
            server.RegisterModule(&module);
            server.SetAuthenticator(&operators);
            server.Listen(QHostAddress::LocalHost, 0);
            m_port.set_value(server.Port());
            exec();
        }
        QSqlDatabase::removeDatabase(name);
    }

private:
    QString m_dbPath;
    std::promise<quint16> m_port;
};

// Answers each frame with the next of a fixed list of frames, in a thread
// of its own: what a server does that does nothing but send.
class TEchoThread : public QThread {
public:
    explicit TEchoThread(QList<QByteArray> replies) : m_replies(std::move(replies)) {}
    ~TEchoThread() override
    {
        quit();
        wait();
    }
    quint16 Start()
    {
        std::future<quint16> port = m_port.get_future();
        start();
        return port.get();
    }

protected:
    void run() override
    {
        QTcpServer server;
        std::map<QTcpSocket *, std::pair<TFrameDecoder, int>> state;
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                state[socket] = {TFrameDecoder(), 0};
                QObject::connect(socket, &QIODevice::readyRead, [&, socket] {
                    auto &[decoder, next] = state[socket];
                    decoder.Feed(socket->readAll());
                    while (decoder.Next()) {
                        socket->write(m_replies.at(next));
                        next = (next + 1) % int(m_replies.size());
                    }
                });
            }
        });
        server.listen(QHostAddress::LocalHost, 0);
        m_port.set_value(server.serverPort());
        exec();
    }

private:
    QList<QByteArray> m_replies;
    std::promise<quint16> m_port;
};

// A blocking client socket: frames out, whole frames back.
class TRawSocket {
public:
    explicit TRawSocket(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
    }
    ~TRawSocket() { ::close(m_fd); }
    QByteArray RoundTrip(const QByteArray &frame)
    {
        for (qsizetype sent = 0; sent < frame.size();) {
            const ssize_t n = ::send(m_fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send");
            sent += n;
        }
        for (;;) {
            if (std::optional<QByteArray> reply = m_decoder.Next())
                return *reply;
            char buffer[1 << 16];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                throw std::runtime_error("recv");
            m_decoder.Feed(QByteArray(buffer, n));
        }
    }

private:
    int m_fd = -1;
    TFrameDecoder m_decoder;
};

// ---------------------------------------------------------------------------
// One generated database with its server, and the screen's context on it.

struct TScaleEnv {
    TErpScale scale;
    QString dbPath;
    TErpHot hot = HotRegistration();
    std::unique_ptr<TServerThread> server;
    quint16 port = 0;

    // The hot invoice of the Confirm: accepted, cancelled at the authority
    // (the screen asks, the benchmark answers No), near the middle.
    int ConfirmInvoice() const { return (scale.periodInvoices / 2 / 50) * 50 + 1; }
    QDate ConfirmDate() const { return hot.first.addDays(ConfirmInvoice() % 10); }
};

QString SchemaFile()
{
    return QStringLiteral(KV_SOURCE_DIR "/database/schema.sql");
}

std::unique_ptr<TScaleEnv> MakeEnv(const TErpScale &scale)
{
    auto env = std::make_unique<TScaleEnv>();
    env->scale = scale;
    QElapsedTimer clock;
    clock.start();
    env->dbPath = CachedSqliteErp(QStringLiteral(KV_BENCH_CACHE), SchemaFile(), scale, [](const QString &line) {
        std::fprintf(stderr, "  gerando: %s\n", qPrintable(line));
    });
    {
        // The benchmark's operator, with a quick hash: a login per screen.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-ops"));
        db.setDatabaseName(env->dbPath);
        db.open();
        AddOperators(db, {Operador}, Senha, 1000);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-ops"));
    std::fprintf(stderr, "kvbench: banco %s pronto em %.1f s\n", qPrintable(scale.Tag()), double(clock.elapsed()) / 1000);
    env->server = std::make_unique<TServerThread>(env->dbPath);
    env->port = env->server->Start();
    return env;
}

THostContext ContextFor(const TScaleEnv &env, const QDate &day)
{
    THostContext c;
    c.moduloAtiv = 13;
    c.filiProc = env.hot.filial;
    c.filiProcFat = env.hot.filial;
    c.emprProc = env.hot.empresa;
    c.iEstProc = env.hot.inscEsta;
    c.iMunProc = env.hot.inscMuni;
    c.dataProcDefault = day;
    c.operador = Operador;
    c.senha = Senha;
    c.webUrl = QStringLiteral("127.0.0.1");
    c.webPort = env.port;
    c.callTimeoutMs = 120000;
    return c;
}

// The host window, the dialogs and the screen's database connection.
struct THost {
    std::unique_ptr<THostMainWindow> window;
    TBenchDialogs dialogs;

    void Use(const TScaleEnv &env)
    {
        TDbSettings erp;
        erp.database = env.dbPath;
        dtmDBGeral::Open(erp);
        HostSession::Set(ContextFor(env, env.ConfirmDate()));
    }
    TfrmSituacao *Open()
    {
        CriaSituacao();
        QCoreApplication::processEvents();
        return frmSituacao;
    }
    void Close()
    {
        if (frmSituacao && frmSituacao->SubWindow())
            frmSituacao->SubWindow()->close();
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }
};

THost *g_host = nullptr;

void ConfirmOnce(const TScaleEnv &env)
{
    TfrmSituacao *f = frmSituacao;
    f->medNotaFiscal->Clear();
    f->medNotaFiscal->SetText(QString::number(env.ConfirmInvoice()));
    f->sbtPrint->click();
}

void LookupPeriodOnce()
{
    TfrmSituacao *f = frmSituacao;
    f->medNotaFiscal->Clear();
    f->btnNotaFiscal->Execute();
}

void SetPeriod(const QDate &first, const QDate &last)
{
    frmSituacao->depDtInicial->SetDate(first);
    frmSituacao->depDtFinal->SetDate(last);
}

// ---------------------------------------------------------------------------
// The floors: the same SQL run bare, the same frames over a bare socket.

QJsonArray Texts(const QStringList &values)
{
    QJsonArray a;
    for (const QString &v : values)
        a.append(v);
    return a;
}

QJsonArray NotaFiscalArgs(const TScaleEnv &env, const QDate &first, const QDate &last, const QString &numero, const QString &modo,
                          const QString &chave)
{
    return Texts({first.toString(Qt::ISODate), last.toString(Qt::ISODate), env.hot.empresa, env.hot.inscEsta, env.hot.inscMuni,
                  env.hot.serie, numero, modo, chave});
}

QJsonArray SituacaoArgs(const TScaleEnv &env, int n)
{
    return Texts({env.hot.ambiente, env.hot.certificado, env.hot.Chave(n), env.hot.sgEstado, env.hot.empresa,
                  env.hot.cdEstadoIbge, "1", env.hot.inscEsta});
}

// The request and reply frames of a call, as the real module answers it.
struct TExchange {
    QByteArray request;
    QByteArray reply;
};

TExchange Exchange(QSqlDatabase db, const QString &method, const QJsonArray &args, qint64 id)
{
    TStatusModule module(db.connectionName());
    TCallContext context;
    context.module = ModuleName;
    context.operador = Operador;
    const TRemoteReturn answer = module.Invoke(method, args, context);
    return {EncodeFrame(MakeRequest(id, method, args)), EncodeFrame(MakeResult(id, MakeCallResult(answer.value, answer.out)))};
}

QByteArray BindFrame()
{
    return EncodeFrame(MakeRequest(1, QString::fromLatin1(Wire::BindMethod),
                                   QJsonObject{{"module", ModuleName}, {"operator", Operador}, {"password", Senha}}));
}

// Runs one statement and reads every row, as the screen's queries and the
// module's do.
void Bare(QSqlDatabase db, const QString &sql, const QVariantList &binds)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(sql);
    for (int i = 0; i < binds.size(); ++i)
        q.bindValue(i, binds.at(i));
    if (!q.exec())
        throw std::runtime_error(q.lastError().text().toStdString());
    while (q.next())
        for (int c = 0; c < q.record().count(); ++c)
            benchmark::DoNotOptimize(q.value(c).toString());
}

// The SQL of one Confirm: the screen's checks of branch and registration,
// the invoice's listing, and the authority's three lookups.
void ConfirmSql(QSqlDatabase db, const TScaleEnv &env)
{
    const int n = env.ConfirmInvoice();
    Bare(db, QStringLiteral("SELECT F.CDEMPRESA, F.NMFILIAL, F.CDFILIAL, F.CDINSCESTA FROM FILIAL F"
                            " WHERE (F.CDFILIAL = ? OR ? = 'T') ORDER BY F.CDFILIAL"),
         {env.hot.filial, QString("")});
    Bare(db, QStringLiteral("SELECT IE.CDEMPRESA, IE.CDINSCESTA, IE.NMREPRINSEST, IE.NRSERIECERTIFIC, IE.IDTPAMBIENTENFE,"
                            " IE.SGESTADO, ES.CDESTADOIBGE FROM INSCRESTAD IE, ESTADO ES WHERE IE.CDPAIS = ES.CDPAIS"
                            " AND IE.SGESTADO = ES.SGESTADO AND IE.CDEMPRESA = ? AND (IE.CDINSCESTA = ? OR ? = 'T')"
                            " ORDER BY IE.CDEMPRESA, IE.CDINSCESTA"),
         {env.hot.empresa, env.hot.inscEsta, QString("")});
    Bare(db, QStringLiteral("SELECT CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE, IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS"
                            ", DTEMISSAO FROM NOTAFISCAL WHERE CDEMPRESA = ? AND CDINSCESTA = ? AND CDINSCMUNI = ?"
                            " AND CDSERIE = ? AND NRNOTAFISCALELE = ? ORDER BY NRNOTAFISCALELE, CDFILIAL, NRLANCTONF"),
         {env.hot.empresa, env.hot.inscEsta, env.hot.inscMuni, env.hot.serie, TErpHot::Numero(n)});
    const QString chave = env.hot.Chave(n);
    Bare(db, QStringLiteral("SELECT NRACESSONFE FROM SEFAZ_NFE WHERE NRACESSONFE = ? AND CDAMBIENTE = ?"),
         {chave, env.hot.ambiente});
    Bare(db, QStringLiteral("SELECT CDAMBIENTE, CDPROTOCOLO, DTHRPROTOCOLO, CDSTATUS, DSSTATUS, NRACESSONFE FROM SEFAZ_NFE"
                            " WHERE NRACESSONFE = ? AND CDPROTOCOLO IS NOT NULL AND CDPROTOCOLO <> ''"),
         {chave});
    for (const char *evento : {"110110", "110111"})
        Bare(db, QStringLiteral("SELECT CDAMBIENTE, NRSEQUENCIA, DTHRPROTOCOLO, CDPROTOCOLO, DSCORRECAO, DSCONDUSO,"
                                " DSMOTCANCELA, CDSTATUS, DSSTATUS, NRACESSONFE FROM SEFAZ_EVENTO"
                                " WHERE NRACESSONFE = ? AND TPEVENTO = ? ORDER BY CAST(NRSEQUENCIA AS INTEGER)"),
             {chave, QString::fromLatin1(evento)});
}

// ---------------------------------------------------------------------------
// Results: every benchmark's time per iteration, by name.

std::map<std::string, double> g_ns;         // real time per iteration, ns
std::map<std::string, double> g_counters;   // extra figures (bytes per row...)

class TCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            // The name as registered, without the options Google Benchmark adds.
            const std::string name = run.run_name.function_name;
            g_ns[name] = run.GetAdjustedRealTime() *
                         (run.time_unit == benchmark::kMillisecond ? 1e6 : run.time_unit == benchmark::kMicrosecond ? 1e3 : 1);
            for (const auto &[counter, value] : run.counters) {
                std::string key = name;
                key += '/';
                key += counter;
                g_counters[key] = value.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double Ns(const std::string &name)
{
    const auto it = g_ns.find(name);
    return it == g_ns.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------

std::vector<std::unique_ptr<TScaleEnv>> g_envs;

// "/1000000": the scale's part of a benchmark's name.
std::string Tag(int invoices)
{
    std::string tag(1, '/');
    tag += std::to_string(invoices);
    return tag;
} // by growing scale; the last is the large one

TErpScale ScaleOf(int invoices)
{
    TErpScale s;
    s.invoices = invoices;
    s.periodInvoices = std::min(100000, std::max(100, invoices / 10));
    return s;
}

void RegisterFor(TScaleEnv *env, bool large)
{
    const std::string tag = Tag(env->scale.invoices);

    // 1. Confirm, and its floor.
    benchmark::RegisterBenchmark(("Confirm/tela" + tag).c_str(), [env](benchmark::State &state) {
        g_host->Use(*env);
        g_host->Open();
        SetPeriod(env->ConfirmDate(), env->ConfirmDate());
        ConfirmOnce(*env); // warm
        for (auto _ : state)
            ConfirmOnce(*env);
        state.counters["mensagens"] = g_host->dialogs.messages;
        g_host->Close();
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 2.0 : 0.5);

    // The same with the window's painting held back: what the drawing costs.
    benchmark::RegisterBenchmark(("Confirm/tela_sem_pintura" + tag).c_str(), [env](benchmark::State &state) {
        g_host->Use(*env);
        g_host->Open();
        SetPeriod(env->ConfirmDate(), env->ConfirmDate());
        ConfirmOnce(*env);
        g_host->window->setUpdatesEnabled(false);
        for (auto _ : state)
            ConfirmOnce(*env);
        g_host->window->setUpdatesEnabled(true);
        g_host->Close();
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 2.0 : 0.5);

    benchmark::RegisterBenchmark(("Confirm/piso" + tag).c_str(), [env](benchmark::State &state) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-floor"));
        db.setDatabaseName(env->dbPath);
        db.open();
        const int n = env->ConfirmInvoice();
        const QList<TExchange> calls{
            Exchange(db, QStringLiteral("GetNotaFiscal"),
                     NotaFiscalArgs(*env, env->ConfirmDate(), env->ConfirmDate(), TErpHot::Numero(n), "S", "T"), 2),
            Exchange(db, QStringLiteral("GetSituacao"), SituacaoArgs(*env, n), 3)};
        TEchoThread echo({calls[0].reply, calls[1].reply});
        TRawSocket socket(echo.Start());
        for (auto _ : state) {
            ConfirmSql(db, *env);
            for (const TExchange &call : calls)
                benchmark::DoNotOptimize(socket.RoundTrip(call.request));
        }
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("bench-floor"));
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 2.0 : 0.5);

    // 2. The period's lookup, and decoding its reply bare.
    benchmark::RegisterBenchmark(("Periodo/tela" + tag).c_str(), [env](benchmark::State &state) {
        g_host->Use(*env);
        g_host->Open();
        SetPeriod(env->hot.first, env->hot.last);
        LookupPeriodOnce();
        for (auto _ : state)
            LookupPeriodOnce();
        // Memory that the listed rows hold, once the reply itself is gone.
        frmSituacao->cdsNotaFiscal->EmptyDataSet();
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        LookupPeriodOnce();
        const size_t after = mallinfo2().uordblks;
        const int rows = frmSituacao->cdsNotaFiscal->RecordCount();
        state.counters["linhas"] = rows;
        state.counters["bytes_por_linha"] = rows > 0 ? double(after - before) / rows : 0;
        g_host->Close();
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 3.0 : 0.5);

    benchmark::RegisterBenchmark(("Periodo/piso" + tag).c_str(), [env](benchmark::State &state) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-floor"));
        db.setDatabaseName(env->dbPath);
        db.open();
        const QByteArray frame =
            Exchange(db, QStringLiteral("GetNotaFiscal"), NotaFiscalArgs(*env, env->hot.first, env->hot.last, "", "N", ""), 2).reply;
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("bench-floor"));
        const QByteArray payload = frame.mid(Wire::HeaderSize);
        for (auto _ : state)
            benchmark::DoNotOptimize(QJsonDocument::fromJson(payload));
        state.counters["bytes"] = double(payload.size());
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 3.0 : 0.5);

    // Where the period's lookup goes: the server's part (query, packet and
    // frame, sent on loopback) and the screen's (reply read, packet loaded,
    // lookup dialog built).
    benchmark::RegisterBenchmark(("Periodo/servidor" + tag).c_str(), [env](benchmark::State &state) {
        const QByteArray request = EncodeFrame(MakeRequest(
            2, QStringLiteral("GetNotaFiscal"), NotaFiscalArgs(*env, env->hot.first, env->hot.last, "", "N", "")));
        TRawSocket socket(env->port);
        socket.RoundTrip(BindFrame());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(request));
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 2.0 : 0.5);

    benchmark::RegisterBenchmark(("Periodo/cliente" + tag).c_str(), [env](benchmark::State &state) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-floor"));
        db.setDatabaseName(env->dbPath);
        db.open();
        const QByteArray frame =
            Exchange(db, QStringLiteral("GetNotaFiscal"), NotaFiscalArgs(*env, env->hot.first, env->hot.last, "", "N", ""), 2).reply;
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("bench-floor"));
        g_host->Use(*env);
        TfrmSituacao *f = g_host->Open();
        for (auto _ : state) {
            const TWireReply reply = ParseReply(frame.mid(Wire::HeaderSize));
            TRemoteResult result;
            result.method = QStringLiteral("GetNotaFiscal");
            QString fault;
            ParseCallResult(reply.result, result.value, result.out, fault);
            f->cdsNotaFiscal->SetData(CheckResultServ(result, true, 0).AsPacket());
            TLookupDialog dialog(QStringLiteral("Nota Fiscal"), *f->cdsNotaFiscal);
            benchmark::DoNotOptimize(dialog.Model()->rowCount());
        }
        g_host->Close();
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 2.0 : 0.5);

    // 4. GetSituacao through the server, and the same frames echoed.
    benchmark::RegisterBenchmark(("GetSituacao/servidor" + tag).c_str(), [env](benchmark::State &state) {
        const int n = env->ConfirmInvoice();
        const QByteArray request = EncodeFrame(MakeRequest(2, QStringLiteral("GetSituacao"), SituacaoArgs(*env, n)));
        TRawSocket socket(env->port);
        socket.RoundTrip(BindFrame());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(request));
        state.counters["chamadas_por_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(large ? 2.0 : 0.5);

    benchmark::RegisterBenchmark(("GetSituacao/eco" + tag).c_str(), [env](benchmark::State &state) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-floor"));
        db.setDatabaseName(env->dbPath);
        db.open();
        const TExchange call = Exchange(db, QStringLiteral("GetSituacao"), SituacaoArgs(*env, env->ConfirmInvoice()), 2);
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("bench-floor"));
        TEchoThread echo({call.reply});
        TRawSocket socket(echo.Start());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(call.request));
        state.counters["chamadas_por_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(large ? 2.0 : 0.5);

    // 5. A lookup by number: must not grow with the table.
    benchmark::RegisterBenchmark(("PorNumero" + tag).c_str(), [env](benchmark::State &state) {
        const int n = env->ConfirmInvoice();
        const QByteArray request = EncodeFrame(MakeRequest(
            2, QStringLiteral("GetNotaFiscal"), NotaFiscalArgs(*env, env->hot.first, env->hot.last, TErpHot::Numero(n), "S", "T")));
        TRawSocket socket(env->port);
        socket.RoundTrip(BindFrame());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(request));
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);

    if (!large)
        return;
    // 3. Opening the screen, and opening an empty window.
    benchmark::RegisterBenchmark("AbrirTela/tela", [env](benchmark::State &state) {
        g_host->Use(*env);
        for (auto _ : state) {
            g_host->Open();
            state.PauseTiming();
            g_host->Close();
            state.ResumeTiming();
        }
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

    benchmark::RegisterBenchmark("AbrirTela/tela_sem_pintura", [env](benchmark::State &state) {
        g_host->Use(*env);
        g_host->window->setUpdatesEnabled(false);
        for (auto _ : state) {
            g_host->Open();
            state.PauseTiming();
            g_host->Close();
            state.ResumeTiming();
        }
        g_host->window->setUpdatesEnabled(true);
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

    // The link alone: connect, log in (a quick hash) and bind.
    benchmark::RegisterBenchmark("AbrirTela/conexao", [env](benchmark::State &state) {
        for (auto _ : state) {
            TNetConnection net;
            net.Host = QStringLiteral("127.0.0.1");
            net.Port = env->port;
            net.ServerName = ModuleName;
            net.ThrowException = true;
            TNetSecurity security;
            security.operador = Operador;
            security.senha = Senha;
            net.Security = security;
            net.Open();
        }
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

    benchmark::RegisterBenchmark("AbrirTela/janela_vazia", [](benchmark::State &state) {
        for (auto _ : state) {
            auto *empty = new QWidget;
            empty->setAttribute(Qt::WA_DeleteOnClose);
            QMdiSubWindow *sub = g_host->window->MdiArea()->addSubWindow(empty);
            sub->show();
            QCoreApplication::processEvents();
            state.PauseTiming();
            sub->close();
            delete sub;
            QCoreApplication::processEvents();
            state.ResumeTiming();
        }
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

QString Fmt(double v, int decimals = 2)
{
    return QString::number(v, 'f', decimals);
}

// Prints and writes the ratios of the large database and the growth table.
QString Report()
{
    const TScaleEnv &large = *g_envs.back();
    const std::string tag = Tag(large.scale.invoices);
    struct TRatio {
        QString name;
        double value;
        QString goal;
        bool met;
    };
    const double confirm = Ns("Confirm/tela" + tag) / std::max(1.0, Ns("Confirm/piso" + tag));
    const double unpainted = Ns("Confirm/tela_sem_pintura" + tag) / std::max(1.0, Ns("Confirm/piso" + tag));
    const double period = Ns("Periodo/tela" + tag) / std::max(1.0, Ns("Periodo/piso" + tag));
    const double open = Ns("AbrirTela/tela") / std::max(1.0, Ns("AbrirTela/janela_vazia"));
    const double throughput = Ns("GetSituacao/eco" + tag) / std::max(1.0, Ns("GetSituacao/servidor" + tag));
    const std::vector<TRatio> ratios{
        {"Confirmar de ponta a ponta ÷ SQL e quadros crus", confirm, "≤ 1,5", confirm <= 1.5},
        {"(Confirmar sem pintar a janela ÷ o mesmo piso)", unpainted, "≤ 1,5", unpainted <= 1.5},
        {QStringLiteral("Lista do período (%1 notas) ÷ decodificar a resposta crua").arg(large.scale.periodInvoices), period, "≤ 2",
         period <= 2},
        {"Abrir a tela ÷ abrir uma janela vazia", open, "≤ 3", open <= 3},
        {"Vazão de GetSituacao no servidor ÷ eco TCP cru", throughput, "≥ 0,5", throughput >= 0.5},
    };
    QString md = QStringLiteral("# Resultados do kvbench\n\nBanco: %1 filiais, %2 empresas, %3 séries, %4 notas.\n\n")
                     .arg(large.scale.branches).arg(large.scale.companies).arg(large.scale.seriesRows).arg(large.scale.invoices);
    md += QStringLiteral("| razão | valor | meta | |\n|---|---|---|---|\n");
    for (const TRatio &r : ratios)
        md += QStringLiteral("| %1 | %2 | %3 | %4 |\n").arg(r.name, Fmt(r.value), r.goal, r.met ? "atingida" : "NÃO atingida");
    md += QStringLiteral("\nMedidas (ms por operação):\n\n| medida | tela/servidor | piso |\n|---|---|---|\n");
    md += QStringLiteral("| Confirmar | %1 | %2 |\n").arg(Fmt(Ns("Confirm/tela" + tag) / 1e6, 3), Fmt(Ns("Confirm/piso" + tag) / 1e6, 3));
    md += QStringLiteral("| Lista do período | %1 | %2 |\n").arg(Fmt(Ns("Periodo/tela" + tag) / 1e6, 1), Fmt(Ns("Periodo/piso" + tag) / 1e6, 1));
    md += QStringLiteral("| Abrir a tela | %1 | %2 |\n").arg(Fmt(Ns("AbrirTela/tela") / 1e6, 3), Fmt(Ns("AbrirTela/janela_vazia") / 1e6, 3));
    md += QStringLiteral("| Lista do período: parte do servidor (consulta, pacote, quadro, envio) | %1 | |\n").arg(Fmt(Ns("Periodo/servidor" + tag) / 1e6, 1));
    md += QStringLiteral("| Lista do período: parte da tela (resposta lida, pacote carregado, diálogo) | %1 | |\n").arg(Fmt(Ns("Periodo/cliente" + tag) / 1e6, 1));
    md += QStringLiteral("| Confirmar sem pintar a janela | %1 | |\n").arg(Fmt(Ns("Confirm/tela_sem_pintura" + tag) / 1e6, 3));
    md += QStringLiteral("| Abrir a tela sem pintar a janela | %1 | |\n").arg(Fmt(Ns("AbrirTela/tela_sem_pintura") / 1e6, 3));
    md += QStringLiteral("| Conectar, autenticar e vincular | %1 | |\n").arg(Fmt(Ns("AbrirTela/conexao") / 1e6, 3));
    md += QStringLiteral("| GetSituacao (ida e volta) | %1 | %2 |\n")
              .arg(Fmt(Ns("GetSituacao/servidor" + tag) / 1e6, 3), Fmt(Ns("GetSituacao/eco" + tag) / 1e6, 3));
    md += QStringLiteral("\nMemória por linha listada: %1 bytes (%2 linhas).\n")
              .arg(Fmt(g_counters["Periodo/tela" + tag + "/bytes_por_linha"], 0))
              .arg(g_counters["Periodo/tela" + tag + "/linhas"], 0, 'f', 0);

    md += QStringLiteral("\n## Crescimento (ms por operação)\n\n| notas | por número | GetSituacao | Confirmar | lista do período (notas) |\n|---|---|---|---|---|\n");
    for (const auto &env : g_envs) {
        const std::string t = Tag(env->scale.invoices);
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 (%6) |\n")
                  .arg(env->scale.invoices)
                  .arg(Fmt(Ns("PorNumero" + t) / 1e6, 3), Fmt(Ns("GetSituacao/servidor" + t) / 1e6, 3),
                       Fmt(Ns("Confirm/tela" + t) / 1e6, 3), Fmt(Ns("Periodo/tela" + t) / 1e6, 1))
                  .arg(env->scale.periodInvoices);
    }
    const std::string first = Tag(g_envs.front()->scale.invoices);
    const double growth = Ns("PorNumero" + tag) / std::max(1.0, Ns("PorNumero" + first));
    md += QStringLiteral("\nBusca por número, %1 ÷ %2 notas: %3 (plana: perto de 1).\n")
              .arg(large.scale.invoices).arg(g_envs.front()->scale.invoices).arg(Fmt(growth));
    return md;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QString out = QStringLiteral(KV_BENCH_CACHE "/../bench-results.md");
    bool quick = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--quick"))
            quick = true;
        else if (arg == QLatin1String("--out") && i + 1 < argc)
            out = QString::fromLocal8Bit(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    QApplication app(count, args.data());
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    benchmark::Initialize(&count, args.data());

    THost host;
    g_host = &host;
    SetHostDialogs(&host.dialogs);
    host.window = std::make_unique<THostMainWindow>();
    host.window->resize(1024, 720);
    host.window->show();
    if (!QTest::qWaitForWindowExposed(host.window.get()))
        std::fprintf(stderr, "kvbench: a janela não apareceu\n");
    Cli_kvt83000_Initialization();

    try {
        for (int invoices : {1000, 10000, 100000, 1000000}) {
            if (quick && invoices > 100000)
                break;
            g_envs.push_back(MakeEnv(ScaleOf(invoices)));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kvbench: %s\n", e.what());
        return 1;
    }
    for (size_t i = 0; i < g_envs.size(); ++i)
        RegisterFor(g_envs[i].get(), i + 1 == g_envs.size());

    TCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const QString md = Report();
    std::printf("\n%s\n", qPrintable(md));
    QFile file(out);
    if (file.open(QIODevice::WriteOnly))
        file.write(md.toUtf8());
    std::printf("Resultados gravados em %s\n", qPrintable(QFileInfo(out).absoluteFilePath()));

    host.window.reset();
    SetHostDialogs(nullptr);
    for (auto &env : g_envs)
        env->server->Stop();
    return 0;
}
