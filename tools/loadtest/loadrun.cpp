// A load run, and the runs of one invocation with their goals.

#include "loadrun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <stdexcept>

#include "commitfloor.h"
#include "loadclient.h"
#include "loadgoals.h"
#include "loadplan.h"
#include "loadservers.h"
#include "nullserver.h"

namespace KvLoad {

// Carries an invocation from the options to its figures, goals and exit code. Run settles the
// password and checks that the invoices suffice, then calls RunOnce once, or two or three times
// with --compare. RunOnce takes a fresh database, starts the servers, lets Drive run the clients,
// stops the servers, and only then verifies and summarizes. Ceiling repeats the load against
// servers that do no work, using the replies just recorded. The goals are ratios between those
// results, and one whose measures are lacking is left unmeasured.
constexpr int SideBySideConnections = 32;

namespace {

// Runs every client against the servers' ports; false when the run went
// past --max-seconds (the servers are then killed and `r` failed).
bool Drive(const TOptions &o, const TPlan &plan, TServers &running, const QString &password, TShared &shared,
           TRunResult &r)
{
    std::vector<std::unique_ptr<TClient>> clients;
    // Clients are dealt out to the ports in turn: 200 clients on 2 servers make 100 each. They are
    // held by pointer because the threads keep raw pointers to them.
    for (int c = 0; c < o.clients; ++c)
        clients.push_back(std::make_unique<TClient>(c, o, plan, running.ports[size_t(c) % running.ports.size()], password, shared));
    // One latch counts the clients that finished logging in, the other releases them all at once,
    // so logins stay out of the measured time.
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
        // The limit is for the whole run, not for each thread: with 300 s allowed and 290 gone,
        // the next wait gets 10 s. It is held to at least 1 ms because -1 would mean waiting
        // without end.
        const qint64 left = qint64(o.maxSeconds) * 1000 - clock.elapsed();
        if (!t->wait(QDeadlineTimer(std::max<qint64>(left, 1))))
            late = true;
    }
    // Taken when the last client ends, so the rates cover the time slower clients run on alone.
    r.seconds = double(clock.nsecsElapsed()) / 1e9;
    if (late) {
        // The clients' threads are still blocked in their calls: stopping the
        // servers ends them, and nothing of this run can be trusted.
        r.failure = QStringLiteral("passou de %1 s; encerrado").arg(o.maxSeconds);
        running.Kill();
        // No limit on this wait: the threads use the latches and clients of this frame, which must
        // not go away before they end.
        for (auto &t : threads)
            t->wait();
    }
    return !late;
}

// The figures of the calls made.
void Summarize(const TShared &shared, TRunResult &r)
{
    // Read without the lock, since Drive has joined the client threads by now. Failed calls are
    // included in the counts, times and write rate.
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
    // These are writes the server accepted, while r.writes counts the write calls made, refused
    // ones included.
    r.updates = shared.updates.size();
    r.batches = shared.batches.size();
}

// The load generator's own ceiling beside a run: the same clients, spread
// over as many servers, against servers that answer every call at once
// with the reply the run got for its kind.
std::shared_ptr<TRunResult> Ceiling(const TOptions &o, const TPlan &plan, const QString &password,
                                    const std::map<QString, QByteArray> &samples, int servers, const QString &folder)
{
    auto c = std::make_shared<TRunResult>();
    c->label = QStringLiteral("teto do gerador");
    c->servers = servers;
    const QString file = QDir(folder).filePath(QStringLiteral("respostas-sem-trabalho.json"));
    try {
        // Written before the servers start because they answer from this file.
        WriteSamples(file, samples);
    } catch (const std::exception &e) {
        c->failure = QString::fromStdString(e.what());
        return c;
    }
    TServers running;
    c->failure = running.StartWithoutWork(file, servers);
    if (!c->failure.isEmpty())
        return c;
    c->ran = true;
    TShared shared;
    // The canned replies do not depend on the invoice asked for, so judging them would report
    // false errors.
    shared.checking = false;
    if (!Drive(o, plan, running, password, shared, *c))
        return c;
    // Drive has already killed the servers when it returns false, so this is only for the run that
    // finished.
    running.Kill();
    Summarize(shared, *c);
    return c;
}

} // namespace

// Makes one complete run and prints it, also when the servers fail to start or time runs out;
// those two cases return before any verification. The serial number keeps the SQLite copies of
// different runs apart.
TRunResult RunOnce(const TOptions &o, TDatabase &database, const QString &password, const QString &label,
                   const QStringList &serverArgs, int servers, int serial)
{
    TRunResult r;
    r.label = label;
    r.serverArgs = serverArgs;
    r.servers = servers;
    const TPlan plan = PlanOf(o);
    // Each run needs its own start: updates left by an earlier run would change which ones are
    // accepted, and the audit count with them.
    const QString dbName = database.Fresh(serial);

    TServers running;
    r.failure = running.Start(o, dbName, serverArgs, servers);
    if (!r.failure.isEmpty()) {
        Print(o, r);
        return r;
    }
    r.ran = true;

    TShared shared;
    if (!Drive(o, plan, running, password, shared, r)) {
        Print(o, r);
        return r;
    }
    // The servers are stopped before the database is read, so nothing of theirs is writing while
    // Verify compares.
    running.Stop();

    r.verdict = WithDatabase(o, database.Current(), QStringLiteral("carga-verificar"),
                             [&](QSqlDatabase db) { return Verify(db, o, shared, plan); });
    if (o.Sqlite())
        r.journalMode = WithDatabase(o, database.Current(), QStringLiteral("carga-modo"), [](QSqlDatabase db) {
            QSqlQuery q(db);
            // Asked without setting a mode, so it reports the one in force. "?" stands for a query
            // that failed.
            return q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next() ? q.value(0).toString() : QStringLiteral("?");
        });
    Summarize(shared, r);
    // Comes after the real servers have stopped, so they do not compete with it for the processor,
    // and after the run, whose first replies it plays back.
    r.ceiling = Ceiling(o, plan, password, shared.samples, servers, database.Folder());
    Print(o, r);
    return r;
}

// Returns 0 when every run was clean, 1 when one was not, and 2 when the options ask for more
// invoices than there are. A work folder that cannot be made throws.
int Run(const TOptions &o)
{
    // QTemporaryDir removes the folder when this function ends, and with it the database copies
    // and recorded replies.
    QTemporaryDir temporary(o.workDir.isEmpty() ? QDir::tempPath() + QStringLiteral("/kvloadtest-XXXXXX")
                                                : QDir(o.workDir).filePath(QStringLiteral("kvloadtest-XXXXXX")));
    if (!temporary.isValid())
        throw std::runtime_error(("pasta de trabalho: " + temporary.errorString()).toStdString());
    const bool ownOperators = o.operatorName.isEmpty();
    QString password = qEnvironmentVariable(ownOperators ? "KV_LOAD_PASSWORD" : "KV_APP_PASSWORD");
    // Operators made for this run can have a random password, since the same value is registered
    // and then used to log in. An existing operator's password cannot be made up, so it comes only
    // from the environment.
    if (password.isEmpty() && ownOperators)
        password = QString::number(QRandomGenerator::system()->generate64(), 36);

    const TPlan plan = PlanOf(o);
    // The default 200 clients with 40 calls need 13 invoices each and reach 10 * (10 + 199 * 13 +
    // 12 + 1) = 26100, within 30000. With 41 calls each needs 16, the highest is 32100, and the
    // run is refused.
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
        // A server that does not know --workers would be given an argument it cannot take, so its
        // plain form becomes the base and the note says so.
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
            // The order counts: the goal below takes floors[1] as the side-by-side figure.
            floors.push_back(ServerCommits(o, o.commitSeconds));
            Print(floors.back());
            floors.push_back(ServerCommitsSideBySide(o, o.commitSeconds, SideBySideConnections));
            Print(floors.back());
        }
        // baseline and candidate point into this vector. Without room reserved, the third
        // push_back could move the elements and leave both dangling.
        runs.reserve(3);
        runs.push_back(RunOnce(o, database, password, QStringLiteral("base"), baseArgs, 1, int(runs.size())));
        runs.push_back(RunOnce(o, database, password, QStringLiteral("candidato"), o.serverArgs, 1, int(runs.size())));
        baseline = &runs[0];
        candidate = &runs[1];
        if (!o.Sqlite()) {
            // At least two, since the goal compares several servers with one: --servers 1 still
            // gives 2 here, and --servers 4 gives 4.
            const int count = std::max(2, o.servers);
            runs.push_back(RunOnce(o, database, password, QStringLiteral("candidato, %1 servidores").arg(count), o.serverArgs,
                                   count, int(runs.size())));
            several = &runs[2];
        }
    } else {
        // A single run fills only one role: candidate with one server, several with more. The
        // goals that need another run then come out as not measured.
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
        // The pointers may be null, hence the test before each use; the 0 given instead is never
        // divided, as the last argument is then false. 500 calls/s over a base of 100 is 5 and
        // just meets the bound.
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
        // A server that left DELETE gives two goals, DELETE and WAL. One that left WAL gives a
        // single goal.
        QStringList modes;
        if (!mode.isEmpty() && mode != QLatin1String("WAL"))
            modes << mode;
        modes << QStringLiteral("WAL");
        for (const QString &journal : modes) {
            TCommitRate f;
            // The raw commits take extra time, so they are measured only for a comparison.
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
                             true, 1.0, QStringLiteral("×"), f.ran ? f.label : QString()});
        }
    } else {
        // Against the commits of as many connections as the server has
        // workers: the database server syncs them together, as it does
        // the workers' own.
        const TCommitRate *f = floors.size() < 2 ? nullptr : &floors[1];
        // Half the raw rate is enough here, against 1.0 for SQLite: 400 writes/s over 800
        // commits/s just meets it.
        goals.push_back({QStringLiteral("%1: escritas/s ÷ commits duráveis crus/s em %2 conexões").arg(engine).arg(SideBySideConnections),
                         Ratio(candidate ? candidate->writesPerSecond : 0, f ? f->perSecond : 0,
                               candidate && candidate->Measured() && f && f->ran),
                         true, 0.5, QStringLiteral("×"), f ? f->label : QString()});
    }
    // An upper bound, so atLeast is false: a p99 of 30 ms over a p50 of 4 ms is 7.5 and meets it.
    goals.push_back({QStringLiteral("%1: p99 ÷ p50 do candidato").arg(engine),
                     Ratio(candidate ? candidate->p99 : 0, candidate ? candidate->p50 : 0, candidate && candidate->Measured()),
                     false, 10, QStringLiteral("×"), {}});
    // Needs a run with one server and a run with several in the same invocation, which happens
    // only under --compare with a database server.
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
        // Three kinds of fault are added up, and one invoice can count in more than one, such as
        // an update both lost and doubled.
        faults += int(r.errors.size()) + r.verdict.lost + r.verdict.doubled;
        allRan = allRan && r.Measured();
    }
    // At most 0, so a single fault misses it. If a run was not measured the value stays empty,
    // because a sum of 0 would then look like success.
    goals.push_back({QStringLiteral("erros + perdidas + duplicadas em todas as execuções"),
                     allRan ? std::optional<double>(faults) : std::nullopt, false, 0, QString(), {}});

    std::printf("\nkvloadtest: metas (%d clientes, escritas duráveis, %s; %d núcleos%s)\n", o.clients, qPrintable(engine),
                QThread::idealThreadCount(), o.clients == 200 ? "" : "; as metas valem para 200 clientes");
    for (const TGoal &g : goals) {
        const QString bound = (g.atLeast ? QStringLiteral("≥ ") : QStringLiteral("≤ ")) + Short(g.bound) + g.unit;
        // A goal without a unit is a plain count and is printed without one.
        const QString value = g.value ? (g.unit.isEmpty() ? Short(*g.value) : Num(*g.value) + g.unit) : QStringLiteral("não medido");
        std::printf("  %s %s  meta %s %s\n", qPrintable(g.name.leftJustified(76)), qPrintable(value.rightJustified(10)),
                    qPrintable(bound.leftJustified(7)), qPrintable(g.Verdict()));
        if (!g.note.isEmpty())
            std::printf("      %s\n", qPrintable(g.note));
    }
    // Beside every figure, what the same clients reach when the server does
    // nothing: a run near its ceiling measures the generator, not the server.
    std::printf("\nkvloadtest: teto do gerador (os mesmos clientes contra servidores que respondem sem trabalho)\n");
    for (const TRunResult &r : runs) {
        const TRunResult *c = r.ceiling.get();
        // Also guards the division by the ceiling's rate below.
        if (!r.Measured() || !c || !c->Measured()) {
            std::printf("  %s: não medido\n", qPrintable(r.label.leftJustified(40)));
            continue;
        }
        // The warning starts above half the ceiling: 600 calls/s under a ceiling of 1000 is 60%
        // and is flagged, 400 is not.
        std::printf("  %s: %s chamadas/s, escritas %s/s; a execução: %s chamadas/s = %s%% do teto%s\n",
                    qPrintable(r.label.leftJustified(40)), qPrintable(Num(c->perSecond, 1)),
                    qPrintable(Num(c->writesPerSecond, 1)), qPrintable(Num(r.perSecond, 1)),
                    qPrintable(Num(100 * r.perSecond / c->perSecond, 1)),
                    r.perSecond > 0.5 * c->perSecond ? " — ATENÇÃO: perto do teto, o gerador pode ser o limite" : "");
    }

    // Written once all is printed, to a path of the user's choice outside the temporary folder, so
    // it outlives the run.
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
    // Only the runs decide the exit code. A missed or unmeasured goal is printed but does not
    // change it.
    bool clean = !runs.empty();
    for (const TRunResult &r : runs)
        clean = clean && r.Clean();
    return clean ? 0 : 1;
}

} // namespace KvLoad
