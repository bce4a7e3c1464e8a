// kvloadtest: many operators at once against the real application server,
// on loopback. Starts kvappserver on a generated ERP database, runs
// `--clients` clients side by side (each its own connection, login and
// thread), each making `--calls` mixed calls: invoice listings (by number
// and by period), status queries, status updates and batch conclusions.
// Then stops the server and checks every invoice and batch it touched.
//
// Reports calls per second, p50 and p99 latency (overall and per method),
// errors, and lost or doubled updates; exits 1 when any of the last three
// is not 0 or the run went past --max-seconds.
//
//   kvloadtest [--clients 200] [--calls 40] [--max-seconds 300]
//              [--driver QSQLITE|QPSQL|QIBASE] [--db NAME --db-host H --db-port P --db-user U]
//              [--operator NAME] [--json FILE]
//
// SQLite: the database is generated in a temporary folder. Other drivers:
// --db names an empty database that is filled here (schema and data); its
// password comes from KV_DB_PASSWORD. The clients log in as CARGA001,
// CARGA002, ... with the password of KV_LOAD_PASSWORD (one made up when
// unset), registered here; with --operator every client logs in as that
// existing operator, password from KV_APP_PASSWORD.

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
#include <set>
#include <vector>

#include "checkresult.h"
#include "erpgen.h"
#include "hostexceptions.h"
#include "netconnection.h"
#include "sqlscript.h"

namespace {

const QString Module = QStringLiteral("KVT83000.rdmSituacao");

struct TOptions {
    int clients = 200;
    int calls = 40;
    int maxSeconds = 300;
    QString driver = QStringLiteral("QSQLITE");
    QString db, dbHost, dbUser;
    int dbPort = 0;
    QString server;
    QString operatorName;
    QString json;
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
};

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
                Listing(net, QStringLiteral("GetNotaFiscal"), m_reg.Numero(1 + int(random.bounded(m_plan.hotInvoices))));
                break;
            case 7:
                Listing(net, QStringLiteral("GetNotaFiscal"), m_reg.Periodo(int(random.bounded(10))));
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
    TReply Timed(TNetConnection &net, const QString &method, const QJsonArray &args, bool &ok)
    {
        QElapsedTimer clock;
        clock.start();
        TCall call{method, 0, false, {}};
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

    void Listing(TNetConnection &net, const QString &method, const QJsonArray &args)
    {
        bool ok = false;
        const TReply reply = Timed(net, method, args, ok);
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

QString Ms(double ms)
{
    return QString::number(ms, 'f', 2).replace(QLatin1Char('.'), QLatin1Char(','));
}

// The database as the server sees it: a SQLite file, or a server's.
QSqlDatabase OpenDatabase(const TOptions &o, const QString &sqliteFile, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(o.driver, name);
    if (o.driver == QLatin1String("QSQLITE")) {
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
    return db;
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

int Run(const TOptions &o)
{
    QTemporaryDir dir;
    const QString sqliteFile = dir.filePath(QStringLiteral("carga.db"));
    const bool ownOperators = o.operatorName.isEmpty();
    QString password = qEnvironmentVariable(ownOperators ? "KV_LOAD_PASSWORD" : "KV_APP_PASSWORD");
    if (password.isEmpty() && ownOperators)
        password = QString::number(QRandomGenerator::system()->generate64(), 36);

    // Enough invoices of each kind for every client, and a small registry:
    // the load is on the server, not on the database's size.
    TPlan plan;
    const int perClient = OwnPerClient(o.calls);
    for (int i = 0; i < 10; ++i)
        plan.contested.push_back(10 * (i + 1));
    plan.hotInvoices = 10 * (int(plan.contested.size()) + o.clients * perClient + 2);
    TErpScale scale;
    scale.branches = 100;
    scale.companies = 10;
    scale.seriesRows = 1000;
    scale.periodInvoices = plan.hotInvoices;
    scale.invoices = plan.hotInvoices + 5000;

    QElapsedTimer clock;
    clock.start();
    {
        QSqlDatabase db = OpenDatabase(o, sqliteFile, QStringLiteral("carga-gerar"));
        const QString schema = QDir(QStringLiteral(KV_SOURCE_DIR)).filePath(QStringLiteral("database/schema.sql"));
        RunSqlScript(db, schema);
        GenerateErp(db, scale);
        if (ownOperators) {
            QStringList ops;
            for (int c = 0; c < o.clients; ++c)
                ops << OperatorOf(o, c);
            AddOperators(db, ops, password, 1000);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("carga-gerar"));
    std::printf("kvloadtest: banco gerado (%d notas) em %.1f s\n", scale.invoices, double(clock.elapsed()) / 1000);

    QProcess server;
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--driver"), o.driver,
                     QStringLiteral("--db"), o.driver == QLatin1String("QSQLITE") ? sqliteFile : o.db};
    if (!o.dbHost.isEmpty())
        args << QStringLiteral("--db-host") << o.dbHost;
    if (o.dbPort > 0)
        args << QStringLiteral("--db-port") << QString::number(o.dbPort);
    if (!o.dbUser.isEmpty())
        args << QStringLiteral("--db-user") << o.dbUser;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(o.server, args);
    QString output;
    static const QRegularExpression listening(QStringLiteral("escutando em [^\\s]*:(\\d+)"));
    while (!listening.match(output).hasMatch()) {
        if (!server.waitForReadyRead(20000)) {
            std::fprintf(stderr, "kvloadtest: o servidor de aplicação não iniciou (%s)\n", qPrintable(o.server));
            return 1;
        }
        output += QString::fromUtf8(server.readAllStandardOutput());
    }
    const quint16 port = quint16(listening.match(output).captured(1).toUInt());

    TShared shared;
    std::vector<std::unique_ptr<TClient>> clients;
    for (int c = 0; c < o.clients; ++c)
        clients.push_back(std::make_unique<TClient>(c, o, plan, port, password, shared));
    std::latch ready(o.clients);
    std::latch go(1);
    std::vector<QThread *> threads;
    for (auto &client : clients) {
        TClient *raw = client.get();
        threads.push_back(QThread::create([raw, &ready, &go] { raw->Run(ready, go); }));
        threads.back()->start();
    }
    clock.restart();
    ready.wait();
    const double loginSeconds = double(clock.elapsed()) / 1000;
    clock.restart();
    go.count_down();
    bool late = false;
    for (QThread *t : threads) {
        const qint64 left = qint64(o.maxSeconds) * 1000 - clock.elapsed();
        if (!t->wait(QDeadlineTimer(std::max<qint64>(left, 1))))
            late = true;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (late) {
        std::fprintf(stderr, "kvloadtest: passou de %d s; encerrando\n", o.maxSeconds);
        server.kill();
        server.waitForFinished();
        return 1;
    }
    for (QThread *t : threads)
        delete t;

    server.terminate(); // SIGTERM: the server ends its work and exits
    server.waitForFinished(20000);

    TVerdict verdict;
    {
        QSqlDatabase db = OpenDatabase(o, sqliteFile, QStringLiteral("carga-verificar"));
        verdict = Verify(db, o, shared, plan);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("carga-verificar"));

    std::vector<qint64> all;
    std::map<QString, std::vector<qint64>> byMethod;
    int errors = 0;
    for (const TCall &c : shared.calls) {
        all.push_back(c.ns);
        byMethod[c.method].push_back(c.ns);
        errors += c.error ? 1 : 0;
    }
    errors = int(shared.errors.size());
    const double rate = double(all.size()) / seconds;
    std::printf("kvloadtest: %d clientes (%s), login em %.1f s\n", o.clients, qPrintable(o.driver), loginSeconds);
    std::printf("  %zu chamadas em %.2f s: %.0f chamadas/s\n", all.size(), seconds, rate);
    std::printf("  latência: p50 %s ms, p99 %s ms\n", qPrintable(Ms(Percentile(all, 0.50))), qPrintable(Ms(Percentile(all, 0.99))));
    QJsonObject methods;
    for (const auto &[method, ns] : byMethod) {
        std::printf("    %-16s %6zu chamadas, p50 %s ms, p99 %s ms\n", qPrintable(method), ns.size(),
                    qPrintable(Ms(Percentile(ns, 0.50))), qPrintable(Ms(Percentile(ns, 0.99))));
        methods.insert(method, QJsonObject{{"calls", qint64(ns.size())}, {"p50_ms", Percentile(ns, 0.5)}, {"p99_ms", Percentile(ns, 0.99)}});
    }
    std::printf("  erros: %d\n", errors);
    for (int i = 0; i < std::min<int>(errors, 10); ++i)
        std::printf("    %s\n", qPrintable(shared.errors[size_t(i)]));
    std::printf("  atualizações aceitas: %zu, lotes concluídos: %zu, verificados: %d\n", shared.updates.size(),
                shared.batches.size(), verdict.checked);
    std::printf("  atualizações perdidas: %d, duplicadas: %d\n", verdict.lost, verdict.doubled);
    for (const QString &d : verdict.details.mid(0, 10))
        std::printf("    %s\n", qPrintable(d));

    if (!o.json.isEmpty()) {
        QFile file(o.json);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(QJsonObject{
                {"driver", o.driver}, {"clients", o.clients}, {"calls", qint64(all.size())}, {"seconds", seconds},
                {"calls_per_second", rate}, {"p50_ms", Percentile(all, 0.5)}, {"p99_ms", Percentile(all, 0.99)},
                {"errors", errors}, {"lost", verdict.lost}, {"doubled", verdict.doubled}, {"methods", methods},
            }).toJson());
        }
    }
    return errors == 0 && verdict.lost == 0 && verdict.doubled == 0 ? 0 : 1;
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
        {"max-seconds", QStringLiteral("Limite de tempo das chamadas (padrão 300)."), "S", "300"},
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
    o.maxSeconds = qMax(1, p.value("max-seconds").toInt());
    o.driver = p.value("driver");
    o.db = p.value("db");
    o.dbHost = p.value("db-host");
    o.dbPort = p.value("db-port").toInt();
    o.dbUser = p.value("db-user");
    o.operatorName = p.value("operator");
    o.json = p.value("json");
    o.server = p.isSet("server") ? p.value("server")
                                 : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kvappserver"));
    if (!o.dbHost.isEmpty() && o.dbHost != QLatin1String("127.0.0.1") && o.dbHost != QLatin1String("localhost")) {
        std::fprintf(stderr, "kvloadtest: somente bancos nesta máquina (127.0.0.1)\n");
        return 2;
    }
    if (o.driver != QLatin1String("QSQLITE") && o.db.isEmpty()) {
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
