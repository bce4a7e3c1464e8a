// kvloadtest: many operators at once against the real application server,
// on loopback. Starts kvappserver (one or more processes on the same
// database) on a generated ERP database, runs `--clients` clients side by
// side (each its own connection, login and thread, spread over the
// servers), each making `--calls` mixed calls: invoice listings (by number
// and by period), status queries, status updates and batch conclusions.
// Then stops the servers and checks every invoice and batch it touched.
//
// Reports calls per second (all calls and the writes), the service time as
// the client sees it (mean, p50, p99, overall and per method), errors, and
// lost or doubled updates; exits 1 when any of the last three is not 0 or
// the run went past --max-seconds.
//
//   kvloadtest [--clients 200] [--calls 40] [--invoices 30000] [--max-seconds 300]
//              [--servers 1] [--server-arg ARG]... [--server-args "ARGS"]
//              [--compare] [--commit-seconds 3] [--work-dir DIR]
//              [--driver QSQLITE|QPSQL|QIBASE] [--db NAME --db-host H --db-port P --db-user U]
//              [--operator NAME] [--json FILE]
//
// The database has the same size whatever the number of clients:
// `--invoices` invoices of the working registration over ten days (a day's
// listing holds a tenth of them) and 5,000 of other registrations.
//
// --compare measures, in one run, the baseline (the server started with
// `--workers 1`, or the default server when it has no such option), the
// candidate (the default server), on a server database also two servers on
// it, and the database's bare durable commit rate on the same disk, then
// prints the ratios beside their goals.
//
// SQLite: the database is generated in a temporary folder (under
// --work-dir when given: its disk is the one measured). Other drivers:
// --db names an empty database that is filled here (schema and data); its
// password comes from KV_DB_PASSWORD; between the runs of --compare the
// tables made here are dropped and made again. The clients log in as
// CARGA001, CARGA002, ... with the password of KV_LOAD_PASSWORD (one made
// up when unset), registered here; with --operator every client logs in as
// that existing operator, password from KV_APP_PASSWORD.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <vector>

#include "checkresult.h"
#include "dbsetup.h"
#include "erpgen.h"
#include "hostexceptions.h"
#include "netconnection.h"
#include "sqlscript.h"

namespace {

const QString Module = QStringLiteral("KVT83000.rdmSituacao");

struct TOptions {
    int clients = 200;
    int calls = 40;
    int invoices = 30000;
    int maxSeconds = 300;
    int servers = 1;
    bool compare = false;
    double commitSeconds = 3;
    QString driver = QStringLiteral("QSQLITE");
    QString db, dbHost, dbUser;
    int dbPort = 0;
    QString server;
    QStringList serverArgs;
    QString workDir;
    QString operatorName;
    QString json;

    bool Sqlite() const { return driver == QLatin1String("QSQLITE"); }
};

// What one call did, as the client saw it.
struct TCall {
    QString method;
    qint64 ns = 0;
    bool error = false;    // transport fault or a refusal that should not be
    QString detail;
};

// An update or batch conclusion the server said it made.
struct TDone {
    int client;
    int numero;
    QString method;
};

struct TShared {
    QMutex lock;
    std::vector<TCall> calls;
    std::vector<TDone> updates;   // GetAtual_Situ answered "S"
    std::vector<TDone> batches;   // AtualizaLoteNFe answered "S"
    std::map<int, int> contested; // invoice -> "S" answers to its update
    std::vector<QString> errors;
};

QString OperatorOf(const TOptions &o, int client)
{
    return o.operatorName.isEmpty() ? QStringLiteral("CARGA%1").arg(client + 1, 3, 10, QLatin1Char('0')) : o.operatorName;
}

// Invoices of its own a client needs: two updates and one rejection in
// every ten calls.
int OwnPerClient(int calls)
{
    return 3 * ((calls + 9) / 10) + 1;
}

// Invoices of the hot registration each client works on (n % 10 == 0: held
// and transmitted; n % 10 == 5: transmitted and not held), disjoint between
// clients; `contested` ones are raced for by everybody.
struct TPlan {
    int hotInvoices;
    std::vector<int> contested;
    int Own(int client, int k, int perClient) const { return 10 * (contested.size() + client * perClient + k + 1); }
    // The largest invoice number a client's own work reaches.
    int Highest(int clients, int perClient) const { return Own(clients - 1, perClient - 1, perClient); }
};

// Every call that commits a transaction.
bool Writes(const QString &method)
{
    return method == QLatin1String("GetAtual_Situ") || method == QLatin1String("AtualizaLoteNFe");
}

// The registration columns every call carries.
struct TRegistration {
    TErpHot hot = HotRegistration();
    QJsonArray Situacao(int n) const
    {
        return {hot.ambiente, hot.certificado, hot.Chave(n), hot.sgEstado, hot.empresa, hot.cdEstadoIbge, "1", hot.inscEsta};
    }
    QJsonArray Atualiza(const QString &op, int n) const
    {
        return {op, hot.filial, TErpHot::Lancto(n), "T", "A", hot.ambiente, hot.certificado, hot.Chave(n), hot.sgEstado,
                hot.cdEstadoIbge, "1", hot.empresa, hot.inscEsta};
    }
    QJsonArray Lote(const QString &op, int n) const
    {
        return {op, hot.filial, TErpHot::Lancto(n), hot.ambiente, hot.certificado, hot.sgEstado, hot.cdEstadoIbge,
                hot.empresa, hot.inscEsta};
    }
    QJsonArray Numero(int n) const
    {
        const QString day = hot.first.addDays(n % 10).toString(Qt::ISODate);
        return {day, day, hot.empresa, hot.inscEsta, hot.inscMuni, hot.serie, TErpHot::Numero(n), "S", "T"};
    }
    QJsonArray Periodo(int day) const
    {
        const QString d = hot.first.addDays(day % 10).toString(Qt::ISODate);
        return {d, d, hot.empresa, hot.inscEsta, hot.inscMuni, hot.serie, "", "N", ""};
    }
};

class TClient {
public:
    TClient(int index, const TOptions &options, const TPlan &plan, quint16 port, const QString &password,
            TShared &shared)
        : m_index(index), m_options(options), m_plan(plan), m_port(port), m_password(password), m_shared(shared)
    {
    }

    // Runs in its own thread: logs in, waits for everybody, makes its calls.
    void Run(std::latch &ready, std::latch &go)
    {
        TNetConnection net;
        net.Host = QStringLiteral("127.0.0.1");
        net.Port = m_port;
        net.ServerName = Module;
        net.ThrowException = true;
        net.TimeoutMs = 60000;
        TNetSecurity security;
        security.operador = OperatorOf(m_options, m_index);
        security.senha = m_password;
        net.Security = security;
        try {
            net.Open();
        } catch (const EHostError &e) {
            Error(QStringLiteral("login: %1").arg(e.Message()));
        }
        ready.count_down();
        go.wait();
        if (!net.Connected())
            return;

        QRandomGenerator random(quint32(1000 + m_index));
        const int perClient = OwnPerClient(m_options.calls);
        int own = 0;
        for (int c = 0; c < m_options.calls; ++c) {
            // The mix: 2 listings by number, 1 by period, 3 status queries,
            // 2 updates, 2 batch conclusions in every 10 calls.
            switch (c % 10) {
            case 0:
            case 5:
                Listing(net, m_reg.Numero(1 + int(random.bounded(m_plan.hotInvoices))), QStringLiteral("GetNotaFiscal/número"));
                break;
            case 7:
                Listing(net, m_reg.Periodo(int(random.bounded(10))), QStringLiteral("GetNotaFiscal/período"));
                break;
            case 1:
            case 4:
            case 8:
                Status(net, 1 + int(random.bounded(m_plan.hotInvoices)));
                break;
            case 2:
            case 6: {
                // The first update races for a contested invoice.
                const bool race = c == 2 && !m_plan.contested.empty();
                const int n = race ? m_plan.contested[size_t(m_index) % m_plan.contested.size()]
                                   : m_plan.Own(m_index, own++, perClient);
                Update(net, n, race);
                m_lastUpdated = n;
                break;
            }
            case 3:
            case 9: {
                // Conclude the batch of the last update, or reject one the
                // authority never received.
                const int n = c % 10 == 3 && m_lastUpdated > 0 ? m_lastUpdated
                                                               : m_plan.Own(m_index, own++, perClient) - 5;
                Batch(net, n);
                break;
            }
            }
        }
        net.Close();
    }

private:
    // `label`: the name its figures are reported under, when not the method's.
    TReply Timed(TNetConnection &net, const QString &method, const QJsonArray &args, bool &ok, const QString &label = {})
    {
        QElapsedTimer clock;
        clock.start();
        TCall call{label.isEmpty() ? method : label, 0, false, {}};
        TReply reply;
        try {
            reply = CheckResultServ(net.Call(method, args), true, 0);
            ok = true;
        } catch (const EHostError &e) {
            call.error = true;
            call.detail = e.Message();
            ok = false;
        }
        call.ns = clock.nsecsElapsed();
        QMutexLocker locker(&m_shared.lock);
        m_shared.calls.push_back(call);
        if (call.error)
            m_shared.errors.push_back(QStringLiteral("%1: %2").arg(method, call.detail));
        return reply;
    }

    void Error(const QString &text)
    {
        QMutexLocker locker(&m_shared.lock);
        m_shared.errors.push_back(QStringLiteral("cliente %1: %2").arg(m_index + 1).arg(text));
    }

    void Listing(TNetConnection &net, const QJsonArray &args, const QString &label)
    {
        bool ok = false;
        const TReply reply = Timed(net, QStringLiteral("GetNotaFiscal"), args, ok, label);
        if (!ok)
            return;
        try {
            const TDataPacket packet = reply.AsPacket();
            if (args.at(7) == QJsonValue("S") && packet.rows.size() != 1)
                Error(QStringLiteral("GetNotaFiscal %1: %2 linhas").arg(args.at(6).toString()).arg(packet.rows.size()));
        } catch (const EHostError &e) {
            Error(e.Message());
        }
    }

    void Status(TNetConnection &net, int n)
    {
        bool ok = false;
        const TReply reply = Timed(net, QStringLiteral("GetSituacao"), m_reg.Situacao(n), ok);
        if (!ok)
            return;
        try {
            const bool held = n % 10 != 5;
            const QString expected = held ? QStringLiteral("S") : QStringLiteral("N");
            if (reply.Item(0).AsString() != expected)
                Error(QStringLiteral("GetSituacao %1: %2").arg(n).arg(reply.Item(reply.Count() > 1 ? 1 : 0).AsString()));
        } catch (const EHostError &e) {
            Error(e.Message());
        }
    }

    void Update(TNetConnection &net, int n, bool race)
    {
        bool ok = false;
        const QString op = OperatorOf(m_options, m_index);
        const TReply reply = Timed(net, QStringLiteral("GetAtual_Situ"), m_reg.Atualiza(op, n), ok);
        if (!ok)
            return;
        try {
            const bool done = reply.Item(0).AsString() == QLatin1String("S");
            QMutexLocker locker(&m_shared.lock);
            if (race)
                m_shared.contested[n] += done ? 1 : 0;
            if (done)
                m_shared.updates.push_back({m_index, n, QStringLiteral("GetAtual_Situ")});
            else if (!race)
                m_shared.errors.push_back(QStringLiteral("GetAtual_Situ %1 recusada: %2").arg(n).arg(reply.Item(1).AsString()));
        } catch (const EHostError &e) {
            Error(e.Message());
        }
    }

    void Batch(TNetConnection &net, int n)
    {
        bool ok = false;
        const QString op = OperatorOf(m_options, m_index);
        const TReply reply = Timed(net, QStringLiteral("AtualizaLoteNFe"), m_reg.Lote(op, n), ok);
        if (!ok)
            return;
        try {
            if (reply.Item(0).AsString() == QLatin1String("S")) {
                QMutexLocker locker(&m_shared.lock);
                m_shared.batches.push_back({m_index, n, QStringLiteral("AtualizaLoteNFe")});
            } else {
                Error(QStringLiteral("AtualizaLoteNFe %1 recusada: %2").arg(n).arg(reply.Item(1).AsString()));
            }
        } catch (const EHostError &e) {
            Error(e.Message());
        }
    }

    int m_index;
    const TOptions &m_options;
    const TPlan &m_plan;
    quint16 m_port;
    QString m_password;
    TShared &m_shared;
    TRegistration m_reg;
    int m_lastUpdated = 0;
};

double Percentile(std::vector<qint64> ns, double p)
{
    if (ns.empty())
        return 0;
    std::sort(ns.begin(), ns.end());
    const size_t at = std::min(ns.size() - 1, size_t(p * double(ns.size() - 1) + 0.5));
    return double(ns[at]) / 1e6;
}

double MeanMs(const std::vector<qint64> &ns)
{
    return ns.empty() ? 0 : double(std::accumulate(ns.begin(), ns.end(), qint64(0))) / double(ns.size()) / 1e6;
}

// A figure the Brazilian way: decimal comma.
QString Num(double v, int decimals = 2)
{
    return QString::number(v, 'f', decimals).replace(QLatin1Char('.'), QLatin1Char(','));
}

QString Ms(double ms)
{
    return Num(ms, 2);
}

// A bound as written by hand: 5, 0,8, 1,6.
QString Short(double v)
{
    QString text = Num(v, 2);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char(',')))
        text.chop(1);
    return text;
}

// One line of the per-method table: the name left, the figures right.
QString Row(const QStringList &cells)
{
    QString line = QStringLiteral("    ") + cells.value(0).leftJustified(24);
    for (int i = 1; i < cells.size(); ++i)
        line += cells.at(i).rightJustified(11);
    return line;
}

// The database as the server sees it: a SQLite file, or a server's.
QSqlDatabase OpenDatabase(const TOptions &o, const QString &sqliteFile, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(o.driver, name);
    if (o.Sqlite()) {
        db.setDatabaseName(sqliteFile);
    } else {
        db.setDatabaseName(o.db);
        db.setHostName(o.dbHost);
        if (o.dbPort > 0)
            db.setPort(o.dbPort);
        db.setUserName(o.dbUser);
        db.setPassword(qEnvironmentVariable("KV_DB_PASSWORD"));
        if (o.driver == QLatin1String("QIBASE"))
            db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
    }
    if (!db.open())
        throw std::runtime_error(("banco de dados: " + db.lastError().text()).toStdString());
    // The operators and the audit are in the server's own file beside it.
    if (o.Sqlite()) {
        try {
            AttachServerDatabase(db, DefaultServerDatabase(sqliteFile));
        } catch (const EHostError &error) {
            throw std::runtime_error(("banco de dados: " + error.Message()).toStdString());
        }
    }
    return db;
}

// Runs `work` on a connection of its own, opened and removed here.
template <typename F>
auto WithDatabase(const TOptions &o, const QString &sqliteFile, const QString &name, F work)
{
    struct TRemove {
        QString name;
        ~TRemove() { QSqlDatabase::removeDatabase(name); }
    } remove{name};
    QSqlDatabase db = OpenDatabase(o, sqliteFile, name);
    return work(db);
}

QString Column(QSqlDatabase db, const QString &sql, const QString &key)
{
    QSqlQuery q(db);
    q.prepare(sql);
    q.addBindValue(key);
    if (!q.exec() || !q.next())
        return QStringLiteral("<nenhum>");
    return q.value(0).toString();
}

// Lost: the server said it updated, the database does not show it (or shows
// another operator's update on an invoice nobody else touched). Doubled: two
// updates reported for one change, or more audit rows than updates.
struct TVerdict {
    int lost = 0;
    int doubled = 0;
    int checked = 0;
    QStringList details;
};

TVerdict Verify(QSqlDatabase db, const TOptions &o, const TShared &shared, const TPlan &plan)
{
    TVerdict v;
    std::map<int, int> updatesOf;
    for (const TDone &u : shared.updates)
        ++updatesOf[u.numero];
    for (const TDone &u : shared.updates) {
        ++v.checked;
        const QString lancto = TErpHot::Lancto(u.numero);
        const QString status = Column(db, QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = ?"), lancto);
        const QString who = Column(db, QStringLiteral("SELECT CDOPERULTATU FROM NOTAFISCAL WHERE NRLANCTONF = ?"), lancto);
        if (status != QLatin1String("A") || who != OperatorOf(o, u.client)) {
            ++v.lost;
            v.details << QStringLiteral("nota %1: situação %2 por %3, esperado A por %4")
                             .arg(u.numero).arg(status, who, OperatorOf(o, u.client));
        }
    }
    for (const auto &[n, count] : updatesOf) {
        if (count > 1) {
            v.doubled += count - 1;
            v.details << QStringLiteral("nota %1: %2 atualizações aceitas para uma só mudança").arg(n).arg(count);
        }
    }
    for (int n : plan.contested) {
        ++v.checked;
        const QString status = Column(db, QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = ?"),
                                      TErpHot::Lancto(n));
        const int wins = shared.contested.count(n) ? shared.contested.at(n) : 0;
        if (status == QLatin1String("A") && wins == 0) {
            ++v.lost;
            v.details << QStringLiteral("nota disputada %1: alterada sem nenhuma atualização aceita").arg(n);
        }
    }
    for (const TDone &b : shared.batches) {
        ++v.checked;
        const QString lancto = TErpHot::Lancto(b.numero);
        const QString lote = Column(db, QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = ?"), TErpHot::Lote(b.numero));
        if (lote != QLatin1String("C")) {
            ++v.lost;
            v.details << QStringLiteral("lote %1: situação %2 depois de concluído").arg(TErpHot::Lote(b.numero), lote);
        }
        if (b.numero % 10 == 5) {
            const QString status = Column(db, QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = ?"), lancto);
            if (status != QLatin1String("R")) {
                ++v.lost;
                v.details << QStringLiteral("nota %1 não recebida pela SEFAZ: situação %2, esperado R").arg(b.numero).arg(status);
            }
        }
    }
    // The audit keeps one row per accepted update: more would be doubled.
    QSqlQuery audit(db);
    if (audit.exec(QStringLiteral("SELECT COUNT(*) FROM AUDITSITUNFE WHERE NMMETODO = 'GetAtual_Situ'")) && audit.next()) {
        const int rows = audit.value(0).toInt();
        const int accepted = int(shared.updates.size());
        if (rows > accepted) {
            v.doubled += rows - accepted;
            v.details << QStringLiteral("auditoria: %1 atualizações registradas, %2 aceitas").arg(rows).arg(accepted);
        } else if (rows < accepted) {
            v.lost += accepted - rows;
            v.details << QStringLiteral("auditoria: %1 atualizações registradas, %2 aceitas").arg(rows).arg(accepted);
        }
    }
    return v;
}

QString SchemaFile()
{
    return QDir(QStringLiteral(KV_SOURCE_DIR)).filePath(QStringLiteral("database/schema.sql"));
}

// The tables the schema makes, in the order it makes them.
QStringList SchemaTables()
{
    QFile file(SchemaFile());
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("não foi possível ler database/schema.sql");
    static const QRegularExpression table(QStringLiteral("CREATE\\s+TABLE\\s+(\\w+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    QStringList tables;
    for (auto it = table.globalMatch(QString::fromUtf8(file.readAll())); it.hasNext();)
        tables << it.next().captured(1).toUpper();
    return tables;
}

// A small registry and a fixed number of invoices: the load is on the
// server, and every run, whatever its clients, lists the same rows.
TErpScale ScaleOf(const TOptions &o)
{
    TErpScale scale;
    scale.branches = 100;
    scale.companies = 10;
    scale.seriesRows = 1000;
    scale.periodInvoices = o.invoices;
    scale.invoices = o.invoices + 5000;
    return scale;
}

TPlan PlanOf(const TOptions &o)
{
    TPlan plan;
    for (int i = 0; i < 10; ++i)
        plan.contested.push_back(10 * (i + 1));
    plan.hotInvoices = o.invoices;
    return plan;
}

// The database every run starts from: the same generated content each
// time. SQLite: a model file made once and copied. A database server: the
// tables made here dropped and made again.
class TDatabase {
public:
    TDatabase(const TOptions &o, const QString &folder, const QString &password)
        : m_options(o), m_folder(folder), m_password(password)
    {
    }

    // Makes a fresh copy for run `serial`; returns what the server's --db is.
    QString Fresh(int serial)
    {
        QElapsedTimer clock;
        clock.start();
        QString name;
        if (m_options.Sqlite()) {
            if (m_model.isEmpty()) {
                m_model = CachedSqliteErp(m_folder, SchemaFile(), ScaleOf(m_options));
                WithDatabase(m_options, m_model, QStringLiteral("carga-operadores"), [&](QSqlDatabase db) { AddOwnOperators(db); });
            }
            m_current = QDir(m_folder).filePath(QStringLiteral("carga-%1.db").arg(serial));
            QFile::remove(m_current);
            if (!QFile::copy(m_model, m_current))
                throw std::runtime_error(("não foi possível copiar o banco para " + m_current).toStdString());
            // The server's own file goes with it, its mode (0600) too.
            const QString serverFile = DefaultServerDatabase(m_current);
            QFile::remove(serverFile);
            if (!QFile::copy(DefaultServerDatabase(m_model), serverFile))
                throw std::runtime_error(("não foi possível copiar o banco para " + serverFile).toStdString());
            name = m_current;
        } else {
            WithDatabase(m_options, {}, QStringLiteral("carga-gerar"), [&](QSqlDatabase db) { Fill(db); });
            name = m_options.db;
        }
        std::printf("kvloadtest: banco pronto (%d notas) em %s s\n", ScaleOf(m_options).invoices,
                    qPrintable(Num(double(clock.elapsed()) / 1000, 1)));
        std::fflush(stdout);
        return name;
    }
    QString Current() const { return m_current; }
    QString Folder() const { return m_folder; }

private:
    void AddOwnOperators(QSqlDatabase db)
    {
        if (!m_options.operatorName.isEmpty())
            return;
        QStringList ops;
        for (int c = 0; c < m_options.clients; ++c)
            ops << OperatorOf(m_options, c);
        AddOperators(db, ops, m_password, 1000);
    }

    void Fill(QSqlDatabase db)
    {
        const QStringList tables = SchemaTables();
        QStringList present;
        for (const QString &t : db.tables())
            if (tables.contains(t.toUpper()))
                present << t;
        if (!present.isEmpty()) {
            // Only what this run made itself is ever dropped.
            if (!m_filled)
                throw std::runtime_error(QStringLiteral("o banco %1 já tem tabelas do ERP (%2): informe um banco vazio")
                                             .arg(m_options.db, present.join(QStringLiteral(", ")))
                                             .toStdString());
            QSqlQuery drop(db);
            for (auto it = tables.crbegin(); it != tables.crend(); ++it) {
                if (!present.contains(*it, Qt::CaseInsensitive))
                    continue;
                if (!drop.exec(QStringLiteral("DROP TABLE %1").arg(*it)))
                    throw std::runtime_error(("DROP TABLE " + *it + ": " + drop.lastError().text()).toStdString());
            }
        }
        RunSqlScript(db, SchemaFile());
        GenerateErp(db, ScaleOf(m_options));
        AddOwnOperators(db);
        m_filled = true;
    }

    const TOptions &m_options;
    QString m_folder;
    QString m_password;
    QString m_model;
    QString m_current;
    bool m_filled = false;
};

// The kvappserver processes of one run, on one database.
class TServers {
public:
    ~TServers() { Kill(); }

    // Returns the failure's text, empty when every server listens.
    QString Start(const TOptions &o, const QString &dbName, const QStringList &extra, int count)
    {
        QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--driver"), o.driver,
                         QStringLiteral("--db"), dbName};
        if (!o.dbHost.isEmpty())
            args << QStringLiteral("--db-host") << o.dbHost;
        if (o.dbPort > 0)
            args << QStringLiteral("--db-port") << QString::number(o.dbPort);
        if (!o.dbUser.isEmpty())
            args << QStringLiteral("--db-user") << o.dbUser;
        // The run's operators have a quick hash (AddOperators).
        args << QStringLiteral("--min-iterations") << QStringLiteral("1000") << QStringLiteral("--max-iterations")
             << QStringLiteral("1000");
        args << extra;
        static const QRegularExpression listening(QStringLiteral("escutando em [^\\s]*:(\\d+)"));
        for (int i = 0; i < count; ++i) {
            auto server = std::make_unique<QProcess>();
            server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            server->start(o.server, args);
            QString output;
            while (!listening.match(output).hasMatch()) {
                if (!server->waitForReadyRead(20000))
                    return QStringLiteral("o servidor de aplicação %1 não iniciou (%2 %3)")
                        .arg(i + 1)
                        .arg(o.server, extra.join(QLatin1Char(' ')));
                output += QString::fromUtf8(server->readAllStandardOutput());
            }
            ports.push_back(quint16(listening.match(output).captured(1).toUInt()));
            m_processes.push_back(std::move(server));
        }
        return {};
    }

    // SIGTERM: each server ends its work and exits.
    void Stop()
    {
        for (auto &p : m_processes)
            p->terminate();
        for (auto &p : m_processes)
            if (!p->waitForFinished(20000))
                p->kill();
        m_processes.clear();
    }

    void Kill()
    {
        for (auto &p : m_processes) {
            p->kill();
            p->waitForFinished();
        }
        m_processes.clear();
    }

    std::vector<quint16> ports;

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

struct TMethodStats {
    QString method;
    size_t calls = 0;
    double perSecond = 0;
    double mean = 0;
    double p50 = 0;
    double p99 = 0;
};

struct TRunResult {
    QString label;
    QStringList serverArgs;
    int servers = 1;
    bool ran = false;
    QString failure;      // did not start or did not finish
    size_t calls = 0;
    size_t writes = 0;
    double seconds = 0;
    double loginSeconds = 0;
    double perSecond = 0;
    double writesPerSecond = 0;
    double mean = 0;
    double p50 = 0;
    double p99 = 0;
    std::vector<TMethodStats> methods;
    std::vector<QString> errors;
    TVerdict verdict;
    size_t updates = 0;
    size_t batches = 0;
    QString journalMode;  // SQLite: the file's journal mode after the run

    bool Measured() const { return ran && failure.isEmpty(); }
    bool Clean() const { return Measured() && errors.empty() && verdict.lost == 0 && verdict.doubled == 0; }

    QJsonObject Json() const
    {
        QJsonObject methodsJson;
        for (const TMethodStats &m : methods)
            methodsJson.insert(m.method, QJsonObject{{"calls", qint64(m.calls)}, {"calls_per_second", m.perSecond},
                                                     {"mean_ms", m.mean}, {"p50_ms", m.p50}, {"p99_ms", m.p99}});
        return QJsonObject{
            {"label", label}, {"server_args", QJsonArray::fromStringList(serverArgs)}, {"servers", servers},
            {"failure", failure}, {"calls", qint64(calls)}, {"writes", qint64(writes)}, {"seconds", seconds},
            {"calls_per_second", perSecond}, {"writes_per_second", writesPerSecond}, {"mean_ms", mean},
            {"p50_ms", p50}, {"p99_ms", p99}, {"errors", int(errors.size())}, {"lost", verdict.lost},
            {"doubled", verdict.doubled}, {"checked", verdict.checked}, {"journal_mode", journalMode},
            {"methods", methodsJson},
        };
    }
};

void Print(const TOptions &o, const TRunResult &r)
{
    std::printf("kvloadtest: [%s] %d clientes, %s, %d servidor(es), argumentos do servidor: %s\n", qPrintable(r.label),
                o.clients, qPrintable(o.driver), r.servers,
                r.serverArgs.isEmpty() ? "(nenhum)" : qPrintable(r.serverArgs.join(QLatin1Char(' '))));
    if (!r.ran || !r.failure.isEmpty()) {
        std::printf("  não medido: %s\n", qPrintable(r.failure));
        if (!r.ran)
            return;
    }
    std::printf("  login em %s s; %zu chamadas em %s s: %s chamadas/s; escritas: %zu, %s chamadas/s\n",
                qPrintable(Num(r.loginSeconds, 1)), r.calls, qPrintable(Num(r.seconds)), qPrintable(Num(r.perSecond, 1)),
                r.writes, qPrintable(Num(r.writesPerSecond, 1)));
    std::printf("  tempo de serviço visto pelo cliente: média %s ms, p50 %s ms, p99 %s ms\n", qPrintable(Ms(r.mean)),
                qPrintable(Ms(r.p50)), qPrintable(Ms(r.p99)));
    std::printf("%s\n", qPrintable(Row({QStringLiteral("método"), QStringLiteral("chamadas"), QStringLiteral("chamadas/s"),
                                         QStringLiteral("média ms"), QStringLiteral("p50 ms"), QStringLiteral("p99 ms")})));
    for (const TMethodStats &m : r.methods)
        std::printf("%s\n", qPrintable(Row({m.method, QString::number(m.calls), Num(m.perSecond, 1), Ms(m.mean), Ms(m.p50),
                                             Ms(m.p99)})));
    std::printf("  erros: %zu\n", r.errors.size());
    for (size_t i = 0; i < std::min<size_t>(r.errors.size(), 10); ++i)
        std::printf("    %s\n", qPrintable(r.errors[i]));
    std::printf("  atualizações aceitas: %zu, lotes concluídos: %zu, verificados: %d\n", r.updates, r.batches, r.verdict.checked);
    std::printf("  atualizações perdidas: %d, duplicadas: %d\n", r.verdict.lost, r.verdict.doubled);
    for (const QString &d : r.verdict.details.mid(0, 10))
        std::printf("    %s\n", qPrintable(d));
    if (!r.journalMode.isEmpty())
        std::printf("  SQLite: journal_mode do arquivo depois da execução: %s\n", qPrintable(r.journalMode));
    std::fflush(stdout);
}

// One load run: a fresh database, `servers` servers with `serverArgs`, the
// clients spread over them, the check afterwards.
TRunResult RunOnce(const TOptions &o, TDatabase &database, const QString &password, const QString &label,
                   const QStringList &serverArgs, int servers, int serial)
{
    TRunResult r;
    r.label = label;
    r.serverArgs = serverArgs;
    r.servers = servers;
    const TPlan plan = PlanOf(o);
    const QString dbName = database.Fresh(serial);

    TServers running;
    r.failure = running.Start(o, dbName, serverArgs, servers);
    if (!r.failure.isEmpty()) {
        Print(o, r);
        return r;
    }
    r.ran = true;

    TShared shared;
    std::vector<std::unique_ptr<TClient>> clients;
    for (int c = 0; c < o.clients; ++c)
        clients.push_back(std::make_unique<TClient>(c, o, plan, running.ports[size_t(c) % running.ports.size()], password, shared));
    std::latch ready(o.clients);
    std::latch go(1);
    std::vector<std::unique_ptr<QThread>> threads;
    for (auto &client : clients) {
        TClient *raw = client.get();
        threads.emplace_back(QThread::create([raw, &ready, &go] { raw->Run(ready, go); }));
        threads.back()->start();
    }
    QElapsedTimer clock;
    clock.start();
    ready.wait();
    r.loginSeconds = double(clock.elapsed()) / 1000;
    clock.restart();
    go.count_down();
    bool late = false;
    for (auto &t : threads) {
        const qint64 left = qint64(o.maxSeconds) * 1000 - clock.elapsed();
        if (!t->wait(QDeadlineTimer(std::max<qint64>(left, 1))))
            late = true;
    }
    r.seconds = double(clock.nsecsElapsed()) / 1e9;
    if (late) {
        // The clients' threads are still blocked in their calls: stopping the
        // servers ends them, and nothing of this run can be trusted.
        r.failure = QStringLiteral("passou de %1 s; encerrado").arg(o.maxSeconds);
        running.Kill();
        for (auto &t : threads)
            t->wait();
        Print(o, r);
        return r;
    }
    threads.clear();
    running.Stop();

    r.verdict = WithDatabase(o, database.Current(), QStringLiteral("carga-verificar"),
                             [&](QSqlDatabase db) { return Verify(db, o, shared, plan); });
    if (o.Sqlite())
        r.journalMode = WithDatabase(o, database.Current(), QStringLiteral("carga-modo"), [](QSqlDatabase db) {
            QSqlQuery q(db);
            return q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next() ? q.value(0).toString() : QStringLiteral("?");
        });

    std::vector<qint64> all;
    std::map<QString, std::vector<qint64>> byMethod;
    for (const TCall &c : shared.calls) {
        all.push_back(c.ns);
        byMethod[c.method].push_back(c.ns);
        r.writes += Writes(c.method) ? 1 : 0;  // a listing's label is never a write's name
    }
    r.errors = shared.errors;
    r.calls = all.size();
    r.perSecond = double(r.calls) / r.seconds;
    r.writesPerSecond = double(r.writes) / r.seconds;
    r.mean = MeanMs(all);
    r.p50 = Percentile(all, 0.50);
    r.p99 = Percentile(all, 0.99);
    for (const auto &[method, ns] : byMethod)
        r.methods.push_back({method, ns.size(), double(ns.size()) / r.seconds, MeanMs(ns), Percentile(ns, 0.50), Percentile(ns, 0.99)});
    r.updates = shared.updates.size();
    r.batches = shared.batches.size();
    Print(o, r);
    return r;
}

// ---------------------------------------------------------------------------
// The floor of the writes: durable single-row transactions, one after the
// other, on the same disk (SQLite) or the same database server.

struct TCommitRate {
    QString label;
    QString journal;      // SQLite: the journal mode it ran in
    bool ran = false;
    QString failure;
    int commits = 0;
    double perSecond = 0;

    QJsonObject Json() const
    {
        return {{"label", label}, {"journal_mode", journal}, {"failure", failure}, {"commits", commits},
                {"commits_per_second", ran ? QJsonValue(perSecond) : QJsonValue()}};
    }
};

QString Pragma(QSqlQuery &q, const QString &sql)
{
    if (!q.exec(sql))
        throw std::runtime_error((sql + ": " + q.lastError().text()).toStdString());
    return q.next() ? q.value(0).toString() : QString();
}

// INSERT + COMMIT of one row, as often as `seconds` allows.
void CommitLoop(QSqlDatabase db, double seconds, TCommitRate &rate)
{
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral("INSERT INTO KV_CARGA_COMMIT (ID, TX) VALUES (?, ?)")))
        throw std::runtime_error(insert.lastError().text().toStdString());
    QElapsedTimer clock;
    clock.start();
    while (clock.nsecsElapsed() < qint64(seconds * 1e9) && rate.commits < 1000000) {
        if (!db.transaction())
            throw std::runtime_error(("BEGIN: " + db.lastError().text()).toStdString());
        insert.bindValue(0, rate.commits);
        insert.bindValue(1, QStringLiteral("commit %1").arg(rate.commits));
        if (!insert.exec())
            throw std::runtime_error(("INSERT: " + insert.lastError().text()).toStdString());
        if (!db.commit())
            throw std::runtime_error(("COMMIT: " + db.lastError().text()).toStdString());
        ++rate.commits;
    }
    rate.perSecond = double(rate.commits) / (double(clock.nsecsElapsed()) / 1e9);
    rate.ran = true;
}

TCommitRate SqliteCommits(const QString &folder, const QString &journal, const QString &synchronous, double seconds)
{
    TCommitRate rate;
    rate.journal = journal.toLower();
    rate.label = QStringLiteral("SQLite cru: INSERT+COMMIT de uma linha, journal_mode=%1, synchronous=%2").arg(journal, synchronous);
    const QString file = QDir(folder).filePath(QStringLiteral("commits-%1.db").arg(journal.toLower()));
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")})
        QFile::remove(file + suffix);
    const QString name = QStringLiteral("carga-commits-%1").arg(journal);
    try {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        {
            QSqlQuery q(db);
            const QString mode = Pragma(q, QStringLiteral("PRAGMA journal_mode=%1").arg(journal));
            if (mode.compare(journal, Qt::CaseInsensitive) != 0)
                throw std::runtime_error(("journal_mode ficou " + mode).toStdString());
            Pragma(q, QStringLiteral("PRAGMA synchronous=%1").arg(synchronous));
            Pragma(q, QStringLiteral("CREATE TABLE KV_CARGA_COMMIT (ID INTEGER NOT NULL, TX VARCHAR(40))"));
            CommitLoop(db, seconds, rate);
        }
        db.close();
    } catch (const std::exception &e) {
        rate.failure = QString::fromStdString(e.what());
    }
    QSqlDatabase::removeDatabase(name);
    return rate;
}

TCommitRate ServerCommits(const TOptions &o, double seconds)
{
    TCommitRate rate;
    rate.label = QStringLiteral("%1 cru: INSERT+COMMIT de uma linha numa conexão %2").arg(o.driver, o.driver);
    try {
        WithDatabase(o, {}, QStringLiteral("carga-commits"), [&](QSqlDatabase db) {
            QSqlQuery q(db);
            if (o.driver == QLatin1String("QPSQL")) {
                const QString sync = Pragma(q, QStringLiteral("SHOW synchronous_commit"));
                const QString fsync = Pragma(q, QStringLiteral("SHOW fsync"));
                rate.label += QStringLiteral(" (synchronous_commit=%1, fsync=%2)").arg(sync, fsync);
                // A test cluster started for speed: its commits, and the
                // servers', reach no disk, and the ratio says nothing.
                if (sync == QLatin1String("off") || fsync == QLatin1String("off"))
                    rate.label += QStringLiteral(" — ATENÇÃO: este PostgreSQL não grava de forma durável");
            }
            if (db.tables().contains(QStringLiteral("KV_CARGA_COMMIT"), Qt::CaseInsensitive))
                q.exec(QStringLiteral("DROP TABLE KV_CARGA_COMMIT"));
            if (!q.exec(QStringLiteral("CREATE TABLE KV_CARGA_COMMIT (ID INTEGER NOT NULL, TX VARCHAR(40))")))
                throw std::runtime_error(q.lastError().text().toStdString());
            try {
                CommitLoop(db, seconds, rate);
            } catch (...) {
                q.exec(QStringLiteral("DROP TABLE KV_CARGA_COMMIT"));
                throw;
            }
            q.exec(QStringLiteral("DROP TABLE KV_CARGA_COMMIT"));
        });
    } catch (const std::exception &e) {
        rate.failure = QString::fromStdString(e.what());
    }
    return rate;
}

void Print(const TCommitRate &rate)
{
    if (rate.ran)
        std::printf("kvloadtest: %s: %d commits, %s commits/s\n", qPrintable(rate.label), rate.commits,
                    qPrintable(Num(rate.perSecond, 1)));
    else
        std::printf("kvloadtest: %s: não medido (%s)\n", qPrintable(rate.label), qPrintable(rate.failure));
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Goals: a ratio beside its bound; one whose measures did not run is "not
// measured", never met.

struct TGoal {
    QString name;
    std::optional<double> value;
    bool atLeast = true;
    double bound = 0;
    QString unit = QStringLiteral("×");
    QString note;

    QString Verdict() const
    {
        if (!value)
            return QStringLiteral("não medido");
        const bool met = atLeast ? *value >= bound : *value <= bound;
        return met ? QStringLiteral("atingida") : QStringLiteral("NÃO atingida");
    }
    QJsonObject Json() const
    {
        return {{"name", name}, {"value", value ? QJsonValue(*value) : QJsonValue()}, {"bound", bound},
                {"at_least", atLeast}, {"verdict", Verdict()}, {"note", note}};
    }
};

std::optional<double> Ratio(double top, double bottom, bool measured)
{
    if (!measured || bottom <= 0)
        return std::nullopt;
    return top / bottom;
}

// Whether the server takes --workers: QCommandLineParser refuses an unknown
// option with its usage text and exit code 1.
bool KnowsWorkers(const QString &server)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(server, {QStringLiteral("--workers"), QStringLiteral("1"), QStringLiteral("--help")});
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    const QString text = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 && text.contains(QLatin1String("--workers"));
}

int Run(const TOptions &o)
{
    QTemporaryDir temporary(o.workDir.isEmpty() ? QDir::tempPath() + QStringLiteral("/kvloadtest-XXXXXX")
                                                : QDir(o.workDir).filePath(QStringLiteral("kvloadtest-XXXXXX")));
    if (!temporary.isValid())
        throw std::runtime_error(("pasta de trabalho: " + temporary.errorString()).toStdString());
    const bool ownOperators = o.operatorName.isEmpty();
    QString password = qEnvironmentVariable(ownOperators ? "KV_LOAD_PASSWORD" : "KV_APP_PASSWORD");
    if (password.isEmpty() && ownOperators)
        password = QString::number(QRandomGenerator::system()->generate64(), 36);

    const TPlan plan = PlanOf(o);
    const int highest = plan.Highest(o.clients, OwnPerClient(o.calls));
    if (highest > o.invoices) {
        std::fprintf(stderr, "kvloadtest: %d clientes com %d chamadas usam notas até %d: informe --invoices %d ou mais\n",
                     o.clients, o.calls, highest, highest);
        return 2;
    }
    std::printf("kvloadtest: banco de %d notas (%d da inscrição de trabalho, um dia: %d linhas), %d clientes x %d chamadas\n",
                ScaleOf(o).invoices, o.invoices, o.invoices / 10, o.clients, o.calls);
    std::printf("kvloadtest: pasta de trabalho %s; %d núcleos\n", qPrintable(temporary.path()), QThread::idealThreadCount());
    TDatabase database(o, temporary.path(), password);

    std::vector<TRunResult> runs;
    std::vector<TCommitRate> floors;
    std::vector<TGoal> goals;
    const TRunResult *baseline = nullptr;
    const TRunResult *candidate = nullptr;
    const TRunResult *several = nullptr;
    QString baselineNote;
    if (o.compare) {
        const bool workers = KnowsWorkers(o.server);
        QStringList baseArgs = o.serverArgs;
        if (workers) {
            baseArgs << QStringLiteral("--workers") << QStringLiteral("1");
            baselineNote = QStringLiteral("base = servidor com --workers 1");
        } else {
            baselineNote = QStringLiteral("base = servidor padrão (ele não conhece --workers)");
        }
        std::printf("kvloadtest: %s\n", qPrintable(baselineNote));
        if (!o.Sqlite()) {
            floors.push_back(ServerCommits(o, o.commitSeconds));
            Print(floors.back());
        }
        runs.reserve(3);
        runs.push_back(RunOnce(o, database, password, QStringLiteral("base"), baseArgs, 1, int(runs.size())));
        runs.push_back(RunOnce(o, database, password, QStringLiteral("candidato"), o.serverArgs, 1, int(runs.size())));
        baseline = &runs[0];
        candidate = &runs[1];
        if (!o.Sqlite()) {
            const int count = std::max(2, o.servers);
            runs.push_back(RunOnce(o, database, password, QStringLiteral("candidato, %1 servidores").arg(count), o.serverArgs,
                                   count, int(runs.size())));
            several = &runs[2];
        }
    } else {
        runs.push_back(RunOnce(o, database, password, QStringLiteral("execução"), o.serverArgs, o.servers, 0));
        if (o.servers == 1)
            candidate = &runs[0];
        else
            several = &runs[0];
    }

    // The goals of this engine.
    const QString engine = o.Sqlite()                                ? QStringLiteral("SQLite")
                           : o.driver == QLatin1String("QPSQL")  ? QStringLiteral("PostgreSQL")
                           : o.driver == QLatin1String("QIBASE") ? QStringLiteral("Firebird")
                                                                 : o.driver;
    {
        TGoal g{QStringLiteral("%1: candidato ÷ base de uma thread (chamadas/s)").arg(engine),
                Ratio(candidate ? candidate->perSecond : 0, baseline ? baseline->perSecond : 0,
                      baseline && candidate && baseline->Measured() && candidate->Measured()),
                true, 5, QStringLiteral("×"), baselineNote};
        goals.push_back(g);
    }
    if (o.Sqlite()) {
        // The write floor in the journal mode the server left in the file
        // (WAL persists in it) and in WAL; synchronous is SQLite's default,
        // FULL, unless the server changes it. Measured after the runs, with
        // the servers gone.
        const QString mode = candidate && !candidate->journalMode.isEmpty() ? candidate->journalMode.toUpper() : QString();
        QStringList modes;
        if (!mode.isEmpty() && mode != QLatin1String("WAL"))
            modes << mode;
        modes << QStringLiteral("WAL");
        for (const QString &journal : modes) {
            TCommitRate f;
            if (o.compare) {
                f = SqliteCommits(temporary.path(), journal, QStringLiteral("FULL"), o.commitSeconds);
                Print(f);
                floors.push_back(f);
            }
            const QString which = journal == mode ? QStringLiteral("%1 FULL, modo do servidor").arg(journal)
                                                  : QStringLiteral("%1 FULL").arg(journal);
            goals.push_back({QStringLiteral("SQLite: escritas/s ÷ commits duráveis crus/s (%1)").arg(which),
                             Ratio(candidate ? candidate->writesPerSecond : 0, f.perSecond,
                                   candidate && candidate->Measured() && f.ran),
                             true, 0.8, QStringLiteral("×"), f.ran ? f.label : QString()});
        }
    } else {
        const TCommitRate *f = floors.empty() ? nullptr : &floors[0];
        goals.push_back({QStringLiteral("%1: escritas/s ÷ commits duráveis crus/s").arg(engine),
                         Ratio(candidate ? candidate->writesPerSecond : 0, f ? f->perSecond : 0,
                               candidate && candidate->Measured() && f && f->ran),
                         true, 0.8, QStringLiteral("×"), f ? f->label : QString()});
    }
    goals.push_back({QStringLiteral("%1: p99 ÷ p50 do candidato").arg(engine),
                     Ratio(candidate ? candidate->p99 : 0, candidate ? candidate->p50 : 0, candidate && candidate->Measured()),
                     false, 10, QStringLiteral("×"), {}});
    goals.push_back({QStringLiteral("%1: %2 servidores no mesmo banco ÷ um servidor (chamadas/s)")
                         .arg(engine)
                         .arg(several ? several->servers : 2),
                     Ratio(several ? several->perSecond : 0, candidate ? candidate->perSecond : 0,
                           several && candidate && several->Measured() && candidate->Measured()),
                     true, 1.6, QStringLiteral("×"),
                     o.Sqlite() && !several ? QStringLiteral("medido só num banco servidor (PostgreSQL)") : QString()});
    int faults = 0;
    bool allRan = !runs.empty();
    for (const TRunResult &r : runs) {
        faults += int(r.errors.size()) + r.verdict.lost + r.verdict.doubled;
        allRan = allRan && r.Measured();
    }
    goals.push_back({QStringLiteral("erros + perdidas + duplicadas em todas as execuções"),
                     allRan ? std::optional<double>(faults) : std::nullopt, false, 0, QString(), {}});

    std::printf("\nkvloadtest: metas (%d clientes, escritas duráveis, %s; %d núcleos%s)\n", o.clients, qPrintable(engine),
                QThread::idealThreadCount(), o.clients == 200 ? "" : "; as metas valem para 200 clientes");
    for (const TGoal &g : goals) {
        const QString bound = (g.atLeast ? QStringLiteral("≥ ") : QStringLiteral("≤ ")) + Short(g.bound) + g.unit;
        const QString value = g.value ? (g.unit.isEmpty() ? Short(*g.value) : Num(*g.value) + g.unit) : QStringLiteral("não medido");
        std::printf("  %s %s  meta %s %s\n", qPrintable(g.name.leftJustified(76)), qPrintable(value.rightJustified(10)),
                    qPrintable(bound.leftJustified(7)), qPrintable(g.Verdict()));
        if (!g.note.isEmpty())
            std::printf("      %s\n", qPrintable(g.note));
    }

    if (!o.json.isEmpty()) {
        QJsonArray runsJson, floorsJson, goalsJson;
        for (const TRunResult &r : runs)
            runsJson.append(r.Json());
        for (const TCommitRate &f : floors)
            floorsJson.append(f.Json());
        for (const TGoal &g : goals)
            goalsJson.append(g.Json());
        QFile file(o.json);
        if (file.open(QIODevice::WriteOnly))
            file.write(QJsonDocument(QJsonObject{
                {"driver", o.driver}, {"clients", o.clients}, {"calls_per_client", o.calls}, {"invoices", ScaleOf(o).invoices},
                {"cores", QThread::idealThreadCount()}, {"baseline", baselineNote}, {"runs", runsJson},
                {"commit_floors", floorsJson}, {"goals", goalsJson},
            }).toJson());
    }
    bool clean = !runs.empty();
    for (const TRunResult &r : runs)
        clean = clean && r.Clean();
    return clean ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Teste de carga do servidor de aplicação (somente 127.0.0.1)."));
    p.addHelpOption();
    p.addOptions({
        {"clients", QStringLiteral("Clientes simultâneos (padrão 200)."), "N", "200"},
        {"calls", QStringLiteral("Chamadas por cliente (padrão 40)."), "N", "40"},
        {"invoices", QStringLiteral("Notas da inscrição de trabalho, o mesmo número para qualquer número de clientes "
                                    "(padrão 30000; um dia lista um décimo)."), "N", "30000"},
        {"max-seconds", QStringLiteral("Limite de tempo das chamadas de cada execução (padrão 300)."), "S", "300"},
        {"servers", QStringLiteral("Processos kvappserver no mesmo banco; os clientes se dividem entre eles (padrão 1)."), "N", "1"},
        {"server-arg", QStringLiteral("Argumento a mais para o kvappserver (repetível), ex.: --server-arg=--workers=1."), "ARG"},
        {"server-args", QStringLiteral("Argumentos a mais para o kvappserver, numa só cadeia."), "ARGS"},
        {"compare", QStringLiteral("Mede base (--workers 1), candidato (servidor padrão), dois servidores (banco servidor) e "
                                   "os commits duráveis crus, e imprime as razões com as metas.")},
        {"commit-seconds", QStringLiteral("Duração de cada laço de commits crus (padrão 3)."), "S", "3"},
        {"work-dir", QStringLiteral("Pasta (disco) dos arquivos SQLite (padrão: a pasta temporária)."), "PASTA"},
        {"driver", QStringLiteral("QSQLITE, QPSQL ou QIBASE."), "DRIVER", "QSQLITE"},
        {"db", QStringLiteral("Banco vazio no servidor (QPSQL, QIBASE); a senha vem de KV_DB_PASSWORD."), "NOME"},
        {"db-host", QStringLiteral("Servidor do banco (somente 127.0.0.1 ou localhost)."), "HOST"},
        {"db-port", QStringLiteral("Porta do banco."), "N"},
        {"db-user", QStringLiteral("Usuário do banco."), "USER"},
        {"server", QStringLiteral("O kvappserver (padrão: ao lado deste programa)."), "ARQUIVO"},
        {"operator", QStringLiteral("Operador já cadastrado para todos os clientes; senha de KV_APP_PASSWORD."), "NOME"},
        {"json", QStringLiteral("Grava os números também em JSON."), "ARQUIVO"},
    });
    p.process(app);

    TOptions o;
    o.clients = qBound(1, p.value("clients").toInt(), 1000);
    o.calls = qBound(1, p.value("calls").toInt(), 10000);
    o.invoices = qBound(1000, p.value("invoices").toInt(), 10000000);
    o.maxSeconds = qMax(1, p.value("max-seconds").toInt());
    o.servers = qBound(1, p.value("servers").toInt(), 16);
    o.compare = p.isSet("compare");
    o.commitSeconds = qBound(0.2, p.value("commit-seconds").toDouble(), 60.0);
    o.workDir = p.value("work-dir");
    o.driver = p.value("driver");
    o.db = p.value("db");
    o.dbHost = p.value("db-host");
    o.dbPort = p.value("db-port").toInt();
    o.dbUser = p.value("db-user");
    o.operatorName = p.value("operator");
    o.json = p.value("json");
    o.serverArgs = p.values("server-arg");
    if (p.isSet("server-args"))
        o.serverArgs << QProcess::splitCommand(p.value("server-args"));
    o.server = p.isSet("server") ? p.value("server")
                                 : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kvappserver"));
    if (!o.dbHost.isEmpty() && o.dbHost != QLatin1String("127.0.0.1") && o.dbHost != QLatin1String("localhost")) {
        std::fprintf(stderr, "kvloadtest: somente bancos nesta máquina (127.0.0.1)\n");
        return 2;
    }
    if (!o.Sqlite() && o.db.isEmpty()) {
        std::fprintf(stderr, "kvloadtest: informe --db com um banco vazio para %s\n", qPrintable(o.driver));
        return 2;
    }
    try {
        return Run(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kvloadtest: %s\n", e.what());
        return 1;
    }
}
