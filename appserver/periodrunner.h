#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "authority.h"
#include "periodsettings.h"
#include "periodstorage.h"

// Now, in UTC; the tests set it.
using TPeriodClock = std::function<QDateTime()>;

// Asks the authority about the invoices of the period runs going in the
// database (PeriodStorage), on threads of its own, each with database
// connections of its own (Db::Connection), apart from the threads that
// answer the operators' calls.
//
// Each issuer (CNPJ and environment) is paced on its own: at most
// `inFlight` of its queries at once and `queriesPerMinute` in any minute;
// a 656 pauses it until the time its text names (CONCNFE_PAUSA, seen by
// every server on the database) while the other issuers go on. A row is
// claimed in the database before it is asked, so that servers sharing a
// database never ask one row twice; rows claimed by a server that died are
// asked again. A key answered within `freshSeconds` by any run is not asked
// again. Nothing it does throws out of its threads: failures are logged and
// the work tried again later.
class TPeriodRunner {
public:
    // `authority` (not owned) must outlive the runner. `server` names this
    // server in its claims; a server started again with the same name takes
    // its own claims back at once.
    TPeriodRunner(QString connectionName, const IAuthority &authority, TPeriodSettings settings, QString server,
                  TPeriodClock clock = {});
    ~TPeriodRunner();
    TPeriodRunner(const TPeriodRunner &) = delete;
    TPeriodRunner &operator=(const TPeriodRunner &) = delete;

    // Takes back this server's claims and the stale ones on the connection
    // of the calling thread, then starts the threads. Throws EDatabaseError.
    void Start();
    // Lets the queries being asked end, then ends the threads.
    void Stop();
    // A run was started or cancelled: look again at once.
    void Wake();

    const TPeriodSettings &Settings() const { return m_settings; }
    QDateTime Now() const;
    // Seconds the issuer's `pending` queries would take at the pace seen so far.
    int EstimateSeconds(const PeriodStorage::TIssuer &issuer, int pending) const;
    // The wait a 656's text asks for, bounded by the settings.
    QDateTime PauseEnd(const QString &message, const QDateTime &nowUtc) const;

private:
    struct TIssuerState;
    struct TRunWork;

    void Work();
    void Refresh();
    bool Pick(std::unique_lock<std::mutex> &lock, TRunWork **run, PeriodStorage::TPending *item);
    void Ask(const QString &run, const PeriodStorage::TIssuer &issuer, const PeriodStorage::TPending &item);
    TIssuerState &Issuer(const PeriodStorage::TIssuer &issuer);
    int IssuerCap() const;

    const QString m_connectionName;
    const IAuthority &m_authority;
    const TPeriodSettings m_settings;
    const QString m_server;
    const TPeriodClock m_clock;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_refreshDue = true;
    bool m_refreshing = false;
    QDateTime m_nextRefresh;
    QDateTime m_nextRelease; // of other servers' stale claims
    std::vector<std::unique_ptr<TRunWork>> m_runs;
    QHash<QString, std::shared_ptr<TIssuerState>> m_issuers;
    size_t m_turn = 0;
    std::vector<std::thread> m_threads;
};
