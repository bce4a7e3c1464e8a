/*
 * Worker threads share one loop, Work: it refreshes the list of going runs from the database,
 * picks a row whose issuer has room in its pace, claims it, asks the authority and stores the
 * finding. Runs and issuer states live in memory under m_mutex, which is let go during database
 * work and queries; servers sharing a database agree through the claims and pauses that
 * PeriodStorage keeps. Start frees old claims and loads the runs before it makes the threads; Stop
 * joins them, and the destructor calls it.
 */
#include "periodrunner.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

#include "consumptionguard.h"
#include "dbthreadconnections.h"
#include "hostexceptions.h"
#include "periodfinding.h"
#include "statusstorage.h"
#include "writetransaction.h"

namespace {

// Rows a run's queue takes from the database at a time.
constexpr int Slice = 256;
// How often the runs, the pauses and the stale claims are looked at again
// without being woken: another server's new run, its 656, its death.
constexpr int RefreshMs = 2000;
// A runner thread never sleeps longer: a pace's or a pause's end, and the
// test's clock, are seen within it.
constexpr int NapMs = 250;
// After a database failure the threads wait this long before trying again.
constexpr int BackoffMs = 1000;
// An exhausted run whose rows another server still holds is scanned again.
constexpr int RescanMs = 5000;

// How one picked row ended, which decides the bookkeeping after it: Asked and Paused keep their
// place in the issuer's minute, Paused and Failed put the row back in the queue, and Asked alone
// feeds the average time.
enum class TOutcome { NotClaimed, NotAsked, Asked, Paused, Failed };

QString IssuerKey(const PeriodStorage::TIssuer &issuer)
{
    return issuer.cnpj + QLatin1Char('|') + issuer.ambiente;
}

} // namespace

// Pace of one issuer over all its runs on this server; guarded by m_mutex.
struct TPeriodRunner::TIssuerState {
    int inFlight = 0;
    std::deque<QDateTime> sent; // the last minute's queries
    QDateTime pausedUntil;
    // Moving average of the time an answered query took; means nothing while samples is 0.
    double averageMs = 0;
    int samples = 0;
};

// One going run as this server sees it, guarded by m_mutex. Held by pointer, so a thread can keep
// its address while m_runs grows or shrinks.
struct TPeriodRunner::TRunWork {
    QString id;
    QString operador;
    PeriodStorage::TIssuer issuer;
    int last = 0;     // its highest row
    int next = 1;     // the first row not yet read into the queue
    std::deque<PeriodStorage::TPending> queue;
    bool fetching = false;
    // Its rows were read past `last`. Rows claimed elsewhere may still come back, so Refresh
    // clears this for a rescan.
    bool exhausted = false;
    bool gone = false; // cancelled or finished: kept until its threads are back
    int inFlight = 0;
    QDateTime rescanAt;
};

TPeriodRunner::TPeriodRunner(QString connectionName, const IAuthority &authority, TPeriodSettings settings,
                             QString server, TPeriodClock clock)
    : m_connectionName(std::move(connectionName))
    , m_authority(authority)
    , m_settings(settings)
    , m_server(std::move(server))
    , m_clock(std::move(clock))
{
}

TPeriodRunner::~TPeriodRunner()
{
    // A std::thread destroyed while joinable ends the process, and the threads use the members.
    Stop();
}

QDateTime TPeriodRunner::Now() const
{
    return (m_clock ? m_clock() : QDateTime::currentDateTimeUtc()).toUTC();
}

void TPeriodRunner::Start()
{
    {
        QSqlDatabase db = Db::Connection(m_connectionName);
        TWriteTransaction transaction(db);
        // Claims under this server's name go back whatever their age, since no thread of it is
        // asking yet; the others only when older than claimSeconds. Two running servers must
        // therefore not share a name.
        const int released =
            PeriodStorage::ReleaseClaims(db, m_server, Now().addSecs(-qint64(m_settings.claimSeconds)));
        transaction.Commit();
        if (released > 0)
            qInfo("kvappserver: conciliação do período: %d consultas interrompidas serão feitas de novo", released);
    }
    // The runs to resume are known before the server serves: its threads
    // touch the database only once there is work, or at the next look.
    Refresh();
    const std::lock_guard lock(m_mutex);
    m_refreshDue = false;
    m_nextRefresh = Now().addMSecs(RefreshMs);
    m_stopping = false;
    for (int i = 0; i < std::max(1, m_settings.threads); ++i)
        m_threads.emplace_back([this] { Work(); });
}

void TPeriodRunner::Stop()
{
    {
        const std::lock_guard lock(m_mutex);
        // Set under the lock, so the change cannot fall between a thread's check of the flag and
        // the start of its wait.
        m_stopping = true;
    }
    m_wake.notify_all();
    // Joined without the lock: a thread must take it again to record its last row and leave.
    for (std::thread &thread : m_threads)
        thread.join();
    m_threads.clear();
}

void TPeriodRunner::Wake()
{
    {
        const std::lock_guard lock(m_mutex);
        m_refreshDue = true;
    }
    m_wake.notify_all();
}

int TPeriodRunner::IssuerCap() const
{
    // One issuer never takes every thread: the others' queries go on.
    const int threads = std::max(1, m_settings.threads);
    // With 8 threads and inFlight 4 the cap is 4; with 3 threads it is 2; a single thread gives 1.
    return std::max(1, std::min(m_settings.inFlight, threads > 1 ? threads - 1 : 1));
}

TPeriodRunner::TIssuerState &TPeriodRunner::Issuer(const PeriodStorage::TIssuer &issuer)
{
    // m_mutex must be held. The state is made on first use and lives behind a pointer, so
    // references to it stay good when the hash grows.
    std::shared_ptr<TIssuerState> &state = m_issuers[IssuerKey(issuer)];
    if (!state)
        state = std::make_shared<TIssuerState>();
    return *state;
}

QDateTime TPeriodRunner::PauseEnd(const QString &message, const QDateTime &nowUtc) const
{
    // A result of 0 or less counts as no time named and takes the default. With the default
    // settings 3000 minutes are cut to 1440.
    const qint64 said = TConsumptionGuard::BlockMinutes(message);
    const qint64 minutes = std::min<qint64>(said > 0 ? said : m_settings.defaultPauseMinutes, m_settings.maxPauseMinutes);
    return nowUtc.addSecs(60 * std::max<qint64>(1, minutes));
}

int TPeriodRunner::EstimateSeconds(const PeriodStorage::TIssuer &issuer, int pending) const
{
    if (pending <= 0)
        return 0;
    const QDateTime now = Now();
    const std::lock_guard lock(m_mutex);
    const std::shared_ptr<TIssuerState> state = m_issuers.value(IssuerKey(issuer));
    // Until a query has been timed, one second each is assumed. With the default settings that is
    // min(4, 10) = 4 a second, so 100 pending take 25 s; at 200 ms each the minute's limit rules,
    // 10 a second, and they take 10 s.
    const double latencyMs = state && state->samples > 0 ? std::max(1.0, state->averageMs) : 1000.0;
    const double perSecond = std::min(IssuerCap() * 1000.0 / latencyMs, m_settings.queriesPerMinute / 60.0);
    // The floor of 0.001 avoids a division by zero when queriesPerMinute is 0.
    qint64 seconds = qint64(std::ceil(pending / std::max(perSecond, 0.001)));
    if (state && state->pausedUntil.isValid() && state->pausedUntil > now)
        seconds += now.secsTo(state->pausedUntil);
    return int(std::min<qint64>(seconds, 366LL * 24 * 3600));
}

// Brings m_runs and the pauses in line with the database. Runs in Start before the threads exist,
// or in the one thread that set m_refreshing, so no other call can add the same run meanwhile.
void TPeriodRunner::Refresh()
{
    QSqlDatabase db = Db::Connection(m_connectionName);
    const QDateTime now = Now();
    bool releaseDue = false;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_nextRelease.isValid() || now >= m_nextRelease) {
            releaseDue = true;
            // A claim goes stale only after claimSeconds: looking a few
            // times in that span is enough.
            m_nextRelease = now.addSecs(std::max<qint64>(5, m_settings.claimSeconds / 4));
        }
    }
    if (releaseDue) {
        TWriteTransaction transaction(db);
        // Goes by age, so a claim of this server held longer than claimSeconds is freed too;
        // StoreFinding takes a late answer only while this server holds the claim.
        PeriodStorage::ReleaseClaims(db, QString(), now.addSecs(-qint64(m_settings.claimSeconds)));
        transaction.Commit();
    }
    const QList<PeriodStorage::TRun> going = PeriodStorage::GoingRuns(db);
    const QList<PeriodStorage::TPause> pauses = PeriodStorage::Pauses(db, now);

    QList<QString> known;
    QList<QString> done; // exhausted, nothing of them in this server's hands
    {
        const std::lock_guard lock(m_mutex);
        for (const std::unique_ptr<TRunWork> &run : m_runs) {
            known.append(run->id);
            if (!run->gone && run->exhausted && run->inFlight == 0 && run->queue.empty())
                done.append(run->id);
        }
    }
    QHash<QString, int> lasts;
    for (const PeriodStorage::TRun &run : going) {
        // Rows are numbered from 1 without gaps, so the total is also the highest row.
        if (!known.contains(run.id))
            lasts.insert(run.id, PeriodStorage::Counts(db, run.id).total);
    }
    QList<QString> finished;
    for (const QString &id : std::as_const(done)) {
        TWriteTransaction transaction(db);
        if (PeriodStorage::FinishIfDone(db, id, now))
            finished.append(id);
        transaction.Commit();
    }

    const std::lock_guard lock(m_mutex);
    for (const std::unique_ptr<TRunWork> &run : m_runs) {
        const bool stillGoing = std::any_of(going.begin(), going.end(),
                                            [&](const PeriodStorage::TRun &r) { return r.id == run->id; });
        if (!stillGoing || finished.contains(run->id)) {
            // Threads may still hold this run, so it is only marked here and erased once inFlight
            // is 0 and no slice is being read.
            run->gone = true;
            run->queue.clear();
        } else if (run->exhausted && run->inFlight == 0 && run->queue.empty()
                   && (!run->rescanAt.isValid() || now >= run->rescanAt)) {
            // Rows given back (another server died, a pause) are found again.
            run->exhausted = false;
            // Starting over at row 1 finds only what is left, as PendingBetween returns rows still
            // in 'A'.
            run->next = 1;
            run->rescanAt = now.addMSecs(RescanMs);
        }
    }
    // m_turn may now point past the end; the modulo in Pick brings it back.
    m_runs.erase(std::remove_if(m_runs.begin(), m_runs.end(),
                                [](const std::unique_ptr<TRunWork> &run) {
                                    return run->gone && run->inFlight == 0 && !run->fetching;
                                }),
                 m_runs.end());
    for (const PeriodStorage::TRun &run : going) {
        if (!lasts.contains(run.id))
            continue;
        auto work = std::make_unique<TRunWork>();
        work->id = run.id;
        work->operador = run.operador;
        work->issuer = run.issuer;
        work->last = lasts.value(run.id);
        work->rescanAt = now.addMSecs(RescanMs);
        m_runs.push_back(std::move(work));
    }
    for (const PeriodStorage::TPause &pause : pauses) {
        TIssuerState &state = Issuer(pause.issuer);
        if (!state.pausedUntil.isValid() || state.pausedUntil < pause.untilUtc)
            state.pausedUntil = pause.untilUtc;
    }
}

// Chooses a row to ask: the runs take turns, each within its issuer's pace.
// May read a run's next rows with the lock released, and then asks to be
// called again.
bool TPeriodRunner::Pick(std::unique_lock<std::mutex> &lock, TRunWork **picked, PeriodStorage::TPending *item)
{
    const QDateTime now = Now();
    const int cap = IssuerCap();
    const size_t count = m_runs.size();
    for (size_t i = 0; i < count; ++i) {
        TRunWork *run = m_runs[(m_turn + i) % count].get();
        if (run->gone)
            continue;
        TIssuerState &state = Issuer(run->issuer);
        if (state.pausedUntil.isValid() && state.pausedUntil > now)
            continue;
        if (state.inFlight >= cap)
            continue;
        // Queries sent 60 s ago or more leave the window, so `sent` counts the last minute; once
        // it holds queriesPerMinute entries the issuer waits.
        while (!state.sent.empty() && state.sent.front().secsTo(now) >= 60)
            state.sent.pop_front();
        if (int(state.sent.size()) >= m_settings.queriesPerMinute)
            continue;
        if (run->queue.empty()) {
            if (run->exhausted || run->fetching)
                continue;
            run->fetching = true;
            const int from = run->next;
            // `run` stays valid through the read because `fetching` holds off the erase in
            // Refresh. `count` and the loop's position may not, so the method returns afterwards
            // instead of going on.
            lock.unlock();
            QList<PeriodStorage::TPending> rows;
            bool failed = false;
            try {
                rows = PeriodStorage::PendingBetween(Db::Connection(m_connectionName), run->id, from, from + Slice);
            } catch (const EDatabaseError &error) {
                failed = true;
                qWarning("kvappserver: conciliação %s: leitura das notas falhou: %s", qPrintable(run->id),
                         qPrintable(error.Message()));
            }
            lock.lock();
            run->fetching = false;
            // `next` has not moved, so the same slice is read again later.
            if (failed)
                return false;
            run->next = from + Slice;
            for (const PeriodStorage::TPending &row : std::as_const(rows))
                run->queue.push_back(row);
            // An empty slice is not the end by itself: with 600 rows, 257 to 512 may all be
            // answered while 513 to 600 wait. Only an empty read that reaches past `last` ends the
            // run's rows.
            if (run->queue.empty() && run->next > run->last)
                run->exhausted = true;
            *picked = nullptr;
            return true;
        }
        *item = run->queue.front();
        run->queue.pop_front();
        ++state.inFlight;
        state.sent.push_back(now);
        ++run->inFlight;
        // The next search starts after the run served: of 3 runs, serving index 2 moves the turn
        // to 0.
        m_turn = (m_turn + i + 1) % count;
        *picked = run;
        return true;
    }
    return false;
}

void TPeriodRunner::Work()
{
    Db::BeginThreadConnections();
    std::unique_lock lock(m_mutex);
    QDateTime backoffUntil;
    while (!m_stopping) {
        const QDateTime now = Now();
        if ((m_refreshDue || !m_nextRefresh.isValid() || now >= m_nextRefresh) && !m_refreshing) {
            m_refreshing = true;
            // Cleared before the lock is released, so a Wake during Refresh brings another one.
            m_refreshDue = false;
            lock.unlock();
            bool failed = false;
            try {
                Refresh();
            } catch (const EDatabaseError &error) {
                failed = true;
                qWarning("kvappserver: conciliação do período: %s", qPrintable(error.Message()));
            }
            lock.lock();
            m_refreshing = false;
            m_nextRefresh = Now().addMSecs(failed ? BackoffMs : RefreshMs);
            m_wake.notify_all();
            continue;
        }
        TRunWork *run = nullptr;
        PeriodStorage::TPending item;
        if ((backoffUntil.isValid() && now < backoffUntil) || !Pick(lock, &run, &item)) {
            m_wake.wait_for(lock, std::chrono::milliseconds(NapMs));
            continue;
        }
        if (!run)
            continue; // rows were read into a queue: choose again
        // Copied under the lock. `run` itself stays valid, since its inFlight keeps Refresh from
        // erasing it.
        const QString id = run->id;
        const PeriodStorage::TIssuer issuer = run->issuer;
        const QString operador = run->operador;
        // Pick has just pushed it and the lock was not released since, so back() is this query's
        // place.
        const QDateTime reserved = Issuer(issuer).sent.back();
        lock.unlock();

        TOutcome outcome = TOutcome::Failed;
        QDateTime pauseEnd;
        double elapsedMs = 0;
        try {
            QSqlDatabase db = Db::Connection(m_connectionName);
            bool claimed = false;
            {
                // Committed before the query, so other servers see the claim and this transaction
                // is not left open while the authority answers.
                TWriteTransaction transaction(db);
                claimed = PeriodStorage::Claim(db, id, item.seq, m_server, Now());
                transaction.Commit();
            }
            if (!claimed) {
                outcome = TOutcome::NotClaimed;
            } else if (const std::optional<PeriodStorage::TFinding> recent = PeriodStorage::RecentFinding(
                           db, item.chave, Now().addSecs(-qint64(m_settings.freshSeconds)))) {
                TWriteTransaction transaction(db);
                // The stored answer is judged anew against this row's own status, which may differ
                // from that of the row it came from.
                PeriodStorage::StoreFinding(db, id, item.seq, m_server, PeriodFinding::FromStored(item.status, *recent),
                                            Now());
                transaction.Commit();
                outcome = TOutcome::NotAsked;
            } else {
                std::optional<TSefazRequest> request = StatusStorage::InvoiceRequest(db, item.cdFilial, item.nrLancto);
                PeriodStorage::TFinding finding;
                if (!request) {
                    finding.tipo = QStringLiteral("E");
                    finding.texto = QStringLiteral("Nota fiscal não encontrada: filial %1, lançamento %2.")
                                        .arg(item.cdFilial, item.nrLancto);
                    outcome = TOutcome::NotAsked;
                } else {
                    request->operador = operador;
                    QElapsedTimer timer;
                    timer.start();
                    const TSefazAnswer answer = m_authority.QueryStatus(*request);
                    elapsedMs = double(timer.nsecsElapsed()) / 1e6;
                    if (PeriodFinding::ConsumoIndevido(answer)) {
                        pauseEnd = PauseEnd(answer.message, Now());
                        // One transaction for both: the row becomes free to other servers only
                        // together with the pause recorded for its issuer.
                        TWriteTransaction transaction(db);
                        PeriodStorage::SetPause(db, {issuer, pauseEnd, answer.message});
                        PeriodStorage::Unclaim(db, id, item.seq, m_server);
                        transaction.Commit();
                        qWarning("kvappserver: conciliação %s: a SEFAZ suspendeu as consultas do emitente %s (656); "
                                 "retomadas às %s UTC",
                                 qPrintable(id), qPrintable(issuer.cnpj),
                                 qPrintable(pauseEnd.toString(Qt::ISODate)));
                        outcome = TOutcome::Paused;
                    } else {
                        finding = PeriodFinding::FromAnswer(item.status, answer);
                        outcome = TOutcome::Asked;
                    }
                }
                if (outcome != TOutcome::Paused) {
                    TWriteTransaction transaction(db);
                    PeriodStorage::StoreFinding(db, id, item.seq, m_server, finding, Now());
                    transaction.Commit();
                }
            }
        } catch (const std::exception &error) {
            qWarning("kvappserver: conciliação %s: a nota %s não foi consultada: %s", qPrintable(id),
                     qPrintable(item.chave), error.what());
            // The database may be what failed, so giving the claim back can throw again; uncaught,
            // that would leave the thread function and end the process.
            try {
                QSqlDatabase db = Db::Connection(m_connectionName);
                TWriteTransaction transaction(db);
                PeriodStorage::Unclaim(db, id, item.seq, m_server);
                transaction.Commit();
            } catch (const std::exception &) {
                // Taken back when the claim grows stale.
            }
        }

        lock.lock();
        TIssuerState &state = Issuer(issuer);
        --state.inFlight;
        --run->inFlight;
        if (outcome != TOutcome::Asked && outcome != TOutcome::Paused) {
            // Gives back the reserved place in the minute. It may be gone already if the row took
            // 60 s or more; places with equal times are interchangeable.
            const auto at = std::find(state.sent.begin(), state.sent.end(), reserved);
            if (at != state.sent.end())
                state.sent.erase(at);
        }
        if (outcome == TOutcome::Asked) {
            // The first sample stands as it is; later ones weigh a fifth: 1000 ms followed by 500
            // ms gives 900.
            state.averageMs = state.samples == 0 ? elapsedMs : 0.8 * state.averageMs + 0.2 * elapsedMs;
            ++state.samples;
        }
        if (outcome == TOutcome::Paused) {
            if (!state.pausedUntil.isValid() || state.pausedUntil < pauseEnd)
                state.pausedUntil = pauseEnd;
            // Kept at the front for the pause's end; a row in the queue also keeps Refresh from
            // taking the run for done.
            run->queue.push_front(item);
        }
        if (outcome == TOutcome::Failed) {
            run->queue.push_front(item);
            backoffUntil = Now().addMSecs(BackoffMs);
        }
        if (run->exhausted && run->queue.empty() && run->inFlight == 0)
            m_refreshDue = true; // it may be finished
        m_wake.notify_all();
    }
    lock.unlock();
    Db::EndThreadConnections();
}
