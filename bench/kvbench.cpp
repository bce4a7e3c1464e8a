// kvbench: the screen and the application server on a large generated ERP
// database, each figure measured beside its raw floor in the same run and
// reported as a ratio (docs/PERFORMANCE.md):
//
//   1. Confirm end to end ÷ its SQL run bare plus its frames over a bare
//      loopback socket (goal at most 1.5)
//   2. the lookup of a period of 100,000 invoices, click to the lookup
//      dialog's model filled ÷ the same work done bare: the same rows read
//      with SQLite's C API, the same reply decoded, its bytes copied over
//      loopback (goal at most 3), and the memory each listed row adds
//   3. opening the screen ÷ opening an empty window (goal at most 3)
//   4. GetSituacao calls per second ÷ a bare echo of the same frames
//      (goal at least 0.5)
//   5. how the figures grow from 1,000 to 1,000,000 invoices
//
//   kvbench [--out FILE.md] [--quick] [--repetitions 5] [--benchmark_filter=...]
//
// Each measure is repeated (--repetitions) and reported by its least and
// its median; a ratio is judged on the medians, and one whose measures did
// not run is "não medido". Generated databases are kept under the build
// folder (bench-data/) for the next run. --quick stops at 100,000 invoices.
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

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <optional>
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
#include "dbsupport.h"
#include "dialogs.h"
#include "editplus.h"
#include "erpgen.h"
#include "hostexceptions.h"
#include "hostsession.h"
#include "lookupdialog.h"
#include "mainwindow.h"
#include "netconnection.h"
#include "rpcserver.h"
#include "sefazsim.h"
#include "statusmodule.h"
#include "wireformat.h"

namespace {

const QString Operador = QStringLiteral("BENCH");
const QString Senha = QStringLiteral("bench-senha");
const QString ModuleName = QString::fromLatin1(StatusModule::Name);

// Each benchmark runs this many times; the report gives the least and the
// median of them.
int g_repetitions = 5;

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
            Db::SetUpConnection(db); // its own file attached, as the server's are
        }
        {
            const TSefazSim sefaz(name);
            TStatusModule module(name, sefaz);
            TDbAuthenticator operators(name);
            operators.SetIterationBounds({1000, 1000}); // the benchmark's quick hash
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
        Db::SetUpConnection(db); // its own file attached, as the server's are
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
    const TSefazSim sefaz(db.connectionName());
    TStatusModule module(db.connectionName(), sefaz);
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

// The module's statement for a period's listing (every number, every key).
const char PeriodoSql[] =
    "SELECT CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE, IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS, DTEMISSAO"
    " FROM NOTAFISCAL WHERE CDEMPRESA = ? AND CDINSCESTA = ? AND CDINSCMUNI = ? AND CDSERIE = ?"
    " AND DTEMISSAO >= ? AND DTEMISSAO <= ? ORDER BY NRNOTAFISCALELE, CDFILIAL, NRLANCTONF";

// One statement on SQLite's C API, without Qt: the least a read can cost.
class TBareSqlite {
public:
    explicit TBareSqlite(const QString &path)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            m_failed = true;
    }
    ~TBareSqlite()
    {
        sqlite3_finalize(m_stmt);
        sqlite3_close(m_db);
    }
    TBareSqlite(const TBareSqlite &) = delete;
    TBareSqlite &operator=(const TBareSqlite &) = delete;

    bool Prepare(const char *sql)
    {
        return !m_failed && sqlite3_prepare_v2(m_db, sql, -1, &m_stmt, nullptr) == SQLITE_OK;
    }
    // Texts bound in order; `text` must outlive the statement's runs.
    void Bind(const QByteArray &text)
    {
        ++m_bound;
        sqlite3_bind_text(m_stmt, m_bound, text.constData(), int(text.size()), SQLITE_STATIC);
    }
    // Every row, every column's text touched; the rows, or -1 on failure.
    int ReadAll()
    {
        sqlite3_reset(m_stmt);
        const int columns = sqlite3_column_count(m_stmt);
        int rows = 0;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(m_stmt)) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                benchmark::DoNotOptimize(sqlite3_column_text(m_stmt, c));
                benchmark::DoNotOptimize(sqlite3_column_bytes(m_stmt, c));
            }
            ++rows;
        }
        return rc == SQLITE_DONE ? rows : -1;
    }
    std::string Error() const { return m_db ? sqlite3_errmsg(m_db) : "sqlite3_open_v2"; }

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_stmt = nullptr;
    int m_bound = 0;
    bool m_failed = false;
};

// The period's listing as the real module answers it: request and reply frames.
TExchange PeriodoExchange(const TScaleEnv &env)
{
    const QString name = QStringLiteral("bench-floor");
    TExchange call;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(env.dbPath);
        db.open();
        Db::SetUpConnection(db); // its own file attached, as the server's are
        call = Exchange(db, QStringLiteral("GetNotaFiscal"), NotaFiscalArgs(env, env.hot.first, env.hot.last, "", "N", ""), 2);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return call;
}

// ---------------------------------------------------------------------------
// Results: every repetition of every benchmark, by name.

// Every repetition's real time per iteration (ns) and its counters, by
// benchmark name. A benchmark that did not run, or failed, has none.
struct TSamples {
    std::vector<double> ns;
    std::map<std::string, std::vector<double>> counters;
};
std::map<std::string, TSamples> g_samples;

class TCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred)
                continue;
            // The name as registered, without the options Google Benchmark adds.
            TSamples &samples = g_samples[run.run_name.function_name];
            samples.ns.push_back(run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond   ? 1e6
                                                              : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                                         : 1));
            for (const auto &[counter, value] : run.counters)
                samples.counters[counter].push_back(value.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// The least and the median of a benchmark's repetitions, in ns.
struct TFigure {
    bool ran = false;
    double min = 0;
    double median = 0;

    TFigure operator+(const TFigure &other) const
    {
        return ran && other.ran ? TFigure{true, min + other.min, median + other.median} : TFigure{};
    }
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

TFigure Figure(const std::string &name)
{
    const auto it = g_samples.find(name);
    if (it == g_samples.end() || it->second.ns.empty())
        return {};
    return {true, *std::min_element(it->second.ns.begin(), it->second.ns.end()), Median(it->second.ns)};
}

// A counter's median over the repetitions; none when it did not run.
std::optional<double> Counter(const std::string &name, const std::string &counter)
{
    const auto it = g_samples.find(name);
    if (it == g_samples.end() || !it->second.counters.count(counter))
        return std::nullopt;
    return Median(it->second.counters.at(counter));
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
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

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
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    benchmark::RegisterBenchmark(("Confirm/piso" + tag).c_str(), [env](benchmark::State &state) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-floor"));
        db.setDatabaseName(env->dbPath);
        db.open();
        Db::SetUpConnection(db); // its own file attached, as the server's are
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
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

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
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 1.0 : 0.2)->Repetitions(g_repetitions);

    // Its floor: the same work done bare. The same rows read with SQLite's
    // C API, the same reply bytes decoded, the same bytes copied over
    // loopback; the floor is the sum of the three.
    benchmark::RegisterBenchmark(("Periodo/piso_sql" + tag).c_str(), [env](benchmark::State &state) {
        TBareSqlite db(env->dbPath);
        if (!db.Prepare(PeriodoSql)) {
            state.SkipWithError(db.Error().c_str());
            return;
        }
        const QByteArray binds[] = {env->hot.empresa.toUtf8(), env->hot.inscEsta.toUtf8(), env->hot.inscMuni.toUtf8(),
                                    env->hot.serie.toUtf8(), env->hot.first.toString(Qt::ISODate).toUtf8(),
                                    env->hot.last.toString(Qt::ISODate).toUtf8()};
        for (const QByteArray &b : binds)
            db.Bind(b);
        int rows = 0;
        for (auto _ : state)
            rows = db.ReadAll();
        if (rows < 0)
            state.SkipWithError(db.Error().c_str());
        state.counters["linhas"] = rows;
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 1.0 : 0.2)->Repetitions(g_repetitions);

    benchmark::RegisterBenchmark(("Periodo/piso_json" + tag).c_str(), [env](benchmark::State &state) {
        const QByteArray payload = PeriodoExchange(*env).reply.mid(Wire::HeaderSize);
        for (auto _ : state)
            benchmark::DoNotOptimize(QJsonDocument::fromJson(payload));
        state.counters["bytes"] = double(payload.size());
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 1.0 : 0.2)->Repetitions(g_repetitions);

    benchmark::RegisterBenchmark(("Periodo/piso_eco" + tag).c_str(), [env](benchmark::State &state) {
        const TExchange call = PeriodoExchange(*env);
        TEchoThread echo({call.reply});
        TRawSocket socket(echo.Start());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(call.request));
        state.counters["bytes"] = double(call.reply.size());
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 1.0 : 0.2)->Repetitions(g_repetitions);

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
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    benchmark::RegisterBenchmark(("Periodo/cliente" + tag).c_str(), [env](benchmark::State &state) {
        const QByteArray frame = PeriodoExchange(*env).reply;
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
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    // 4. GetSituacao through the server, and the same frames echoed.
    benchmark::RegisterBenchmark(("GetSituacao/servidor" + tag).c_str(), [env](benchmark::State &state) {
        const int n = env->ConfirmInvoice();
        const QByteArray request = EncodeFrame(MakeRequest(2, QStringLiteral("GetSituacao"), SituacaoArgs(*env, n)));
        TRawSocket socket(env->port);
        socket.RoundTrip(BindFrame());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(request));
        state.counters["chamadas_por_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    benchmark::RegisterBenchmark(("GetSituacao/eco" + tag).c_str(), [env](benchmark::State &state) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-floor"));
        db.setDatabaseName(env->dbPath);
        db.open();
        Db::SetUpConnection(db); // its own file attached, as the server's are
        const TExchange call = Exchange(db, QStringLiteral("GetSituacao"), SituacaoArgs(*env, env->ConfirmInvoice()), 2);
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("bench-floor"));
        TEchoThread echo({call.reply});
        TRawSocket socket(echo.Start());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(call.request));
        state.counters["chamadas_por_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    // 5. A lookup by number: must not grow with the table.
    benchmark::RegisterBenchmark(("PorNumero" + tag).c_str(), [env](benchmark::State &state) {
        const int n = env->ConfirmInvoice();
        const QByteArray request = EncodeFrame(MakeRequest(
            2, QStringLiteral("GetNotaFiscal"), NotaFiscalArgs(*env, env->hot.first, env->hot.last, TErpHot::Numero(n), "S", "T")));
        TRawSocket socket(env->port);
        socket.RoundTrip(BindFrame());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(request));
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.2)->Repetitions(g_repetitions);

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
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(g_repetitions);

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
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(g_repetitions);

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
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(g_repetitions);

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
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(g_repetitions);
}

QString Fmt(double v, int decimals = 2)
{
    return QString::number(v, 'f', decimals);
}

// A figure in ms, or "não medido".
QString Ms(const TFigure &f, int decimals)
{
    return f.ran ? Fmt(f.median / 1e6, decimals) : QStringLiteral("não medido");
}

QString MsMin(const TFigure &f, int decimals)
{
    return f.ran ? Fmt(f.min / 1e6, decimals) : QStringLiteral("não medido");
}

// A ratio of two measures, from their least and from their medians; the goal
// is judged on the medians, and a ratio whose measures did not both run is
// "não medido", never met.
struct TRatio {
    QString name;
    TFigure top;
    TFigure bottom;
    bool atMost = true;
    double bound = 0;
    QString goal;

    bool Ran() const { return top.ran && bottom.ran && top.min > 0 && bottom.min > 0; }
    double OfMin() const { return top.min / bottom.min; }
    double OfMedian() const { return top.median / bottom.median; }
    QString Verdict() const
    {
        if (!Ran())
            return QStringLiteral("não medido");
        return (atMost ? OfMedian() <= bound : OfMedian() >= bound) ? QStringLiteral("atingida") : QStringLiteral("NÃO atingida");
    }
};

// Prints and writes the ratios of the large database and the growth table.
QString Report()
{
    const TScaleEnv &large = *g_envs.back();
    const std::string tag = Tag(large.scale.invoices);
    const TFigure periodFloor =
        Figure("Periodo/piso_sql" + tag) + Figure("Periodo/piso_json" + tag) + Figure("Periodo/piso_eco" + tag);
    // Throughput: the server's calls per second over the echo's is the echo's
    // time over the server's.
    const std::vector<TRatio> ratios{
        {"Confirmar de ponta a ponta ÷ SQL e quadros crus", Figure("Confirm/tela" + tag), Figure("Confirm/piso" + tag), true, 1.5,
         "≤ 1,5"},
        {"(Confirmar sem pintar a janela ÷ o mesmo piso)", Figure("Confirm/tela_sem_pintura" + tag), Figure("Confirm/piso" + tag),
         true, 1.5, "≤ 1,5"},
        {QStringLiteral("Lista do período (%1 notas) ÷ o mesmo trabalho cru (SQL pela API C, JSON, bytes no loopback)")
             .arg(large.scale.periodInvoices),
         Figure("Periodo/tela" + tag), periodFloor, true, 3, "≤ 3"},
        {"Abrir a tela ÷ abrir uma janela vazia", Figure("AbrirTela/tela"), Figure("AbrirTela/janela_vazia"), true, 3, "≤ 3"},
        {"Vazão de GetSituacao no servidor ÷ eco TCP cru", Figure("GetSituacao/eco" + tag), Figure("GetSituacao/servidor" + tag),
         false, 0.5, "≥ 0,5"},
    };
    QString md = QStringLiteral("# Resultados do kvbench\n\nBanco: %1 filiais, %2 empresas, %3 séries, %4 notas. "
                                "%5 repetições de cada medida; %6 núcleos.\n\n")
                     .arg(large.scale.branches).arg(large.scale.companies).arg(large.scale.seriesRows).arg(large.scale.invoices)
                     .arg(g_repetitions).arg(QThread::idealThreadCount());
    md += QStringLiteral("| razão | dos mínimos | das medianas | meta | (nas medianas) |\n|---|---|---|---|---|\n");
    for (const TRatio &r : ratios)
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
                  .arg(r.name, r.Ran() ? Fmt(r.OfMin()) : QStringLiteral("não medido"),
                       r.Ran() ? Fmt(r.OfMedian()) : QStringLiteral("não medido"), r.goal, r.Verdict());

    struct TLine {
        QString name;
        std::string measure;
        std::optional<TFigure> floor;
        int decimals;
    };
    const std::vector<TLine> lines{
        {"Confirmar", "Confirm/tela" + tag, Figure("Confirm/piso" + tag), 3},
        {"Confirmar sem pintar a janela", "Confirm/tela_sem_pintura" + tag, {}, 3},
        {"Lista do período", "Periodo/tela" + tag, periodFloor, 1},
        {"Lista do período: parte do servidor (consulta, pacote, quadro, envio)", "Periodo/servidor" + tag, {}, 1},
        {"Lista do período: parte da tela (resposta lida, pacote carregado, diálogo)", "Periodo/cliente" + tag, {}, 1},
        {"Piso da lista: as linhas lidas pela API C do SQLite", "Periodo/piso_sql" + tag, {}, 1},
        {"Piso da lista: a resposta decodificada (QJsonDocument::fromJson)", "Periodo/piso_json" + tag, {}, 1},
        {"Piso da lista: os bytes da resposta pelo loopback (eco)", "Periodo/piso_eco" + tag, {}, 1},
        {"Abrir a tela", "AbrirTela/tela", Figure("AbrirTela/janela_vazia"), 3},
        {"Abrir a tela sem pintar a janela", "AbrirTela/tela_sem_pintura", {}, 3},
        {"Conectar, autenticar e vincular", "AbrirTela/conexao", {}, 3},
        {"GetSituacao (ida e volta)", "GetSituacao/servidor" + tag, Figure("GetSituacao/eco" + tag), 3},
    };
    md += QStringLiteral("\nMedidas (ms por operação; mínimo e mediana das repetições):\n\n"
                         "| medida | mínimo | mediana | piso: mínimo | piso: mediana |\n|---|---|---|---|---|\n");
    for (const TLine &l : lines) {
        const TFigure f = Figure(l.measure);
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
                  .arg(l.name, MsMin(f, l.decimals), Ms(f, l.decimals), l.floor ? MsMin(*l.floor, l.decimals) : QString(),
                       l.floor ? Ms(*l.floor, l.decimals) : QString());
    }
    const std::optional<double> perRow = Counter("Periodo/tela" + tag, "bytes_por_linha");
    const std::optional<double> rows = Counter("Periodo/tela" + tag, "linhas");
    md += perRow ? QStringLiteral("\nMemória por linha listada: %1 bytes (%2 linhas; mediana das repetições).\n")
                       .arg(Fmt(*perRow, 0), Fmt(rows.value_or(0), 0))
                 : QStringLiteral("\nMemória por linha listada: não medido.\n");

    md += QStringLiteral("\n## Crescimento (ms por operação, medianas)\n\n| notas | por número | GetSituacao | Confirmar | lista do "
                         "período (notas) |\n|---|---|---|---|---|\n");
    for (const auto &env : g_envs) {
        const std::string t = Tag(env->scale.invoices);
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 (%6) |\n")
                  .arg(env->scale.invoices)
                  .arg(Ms(Figure("PorNumero" + t), 3), Ms(Figure("GetSituacao/servidor" + t), 3), Ms(Figure("Confirm/tela" + t), 3),
                       Ms(Figure("Periodo/tela" + t), 1))
                  .arg(env->scale.periodInvoices);
    }
    const TRatio growth{{}, Figure("PorNumero" + tag), Figure("PorNumero" + Tag(g_envs.front()->scale.invoices)), true, 0, {}};
    md += QStringLiteral("\nBusca por número, %1 ÷ %2 notas: %3 (plana: perto de 1).\n")
              .arg(large.scale.invoices)
              .arg(g_envs.front()->scale.invoices)
              .arg(growth.Ran() ? Fmt(growth.OfMedian()) : QStringLiteral("não medido"));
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
        else if (arg == QLatin1String("--repetitions") && i + 1 < argc)
            g_repetitions = std::clamp(QString::fromLocal8Bit(argv[++i]).toInt(), 1, 100);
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
