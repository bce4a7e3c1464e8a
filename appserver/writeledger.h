#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "remotemodule.h"

// The outcome of every write call that came with an identity (the
// request's kvWriteId, docs/PROTOCOL.md) and changed something, kept in the
// server's table REGESCRITA in the transaction of the change. A client
// whose reply was lost asks again with the same identity and gets the
// outcome the change had, instead of having the change made twice. An
// identity stands for one call, its method and arguments (kept as a
// digest): with any other call it is refused. Identities are the
// operator's own: another operator's call with the same identity is a call
// of its own. Outcomes are kept a day, and one operator adds at most
// TLedgerSettings::maxPerOperatorMinute of them a minute.
//
// The functions do nothing for a call without an identity, and throw
// EDatabaseError when the database fails.
namespace WriteLedger {

inline constexpr int KeepSeconds = 24 * 60 * 60;
// The longest result text kept; a write whose result is longer fails.
inline constexpr int MaxResultChars = 4000;

// The digest that binds an identity to its call: SHA-256, in hex, of the
// method and its arguments.
QString CallDigest(const QString &method, const QStringList &args);

// First thing inside the write transaction: the outcome recorded for the
// caller's identity, or nothing. In the second case the identity is taken
// by this transaction until it ends, so that the same call arriving
// meanwhile on another connection waits for it (and fails on the taken
// identity when it commits: run again, it finds the outcome); a call that
// changes nothing rolls its transaction back and leaves no row. Refused
// (TRemoteError): an identity recorded for another method or other
// arguments (Wire::WriteIdReused), and a new one of an operator who has
// recorded `maxPerOperatorMinute` outcomes in the last minute.
std::optional<TRemoteReturn> Recorded(QSqlDatabase db, const TCallContext &context, const QString &method,
                                      const QStringList &args, int maxPerOperatorMinute);

// Inside the same transaction, right before its Commit: keeps `result`,
// the whole result the call is about to send, as the identity's outcome.
void Record(QSqlDatabase db, const TCallContext &context, const TRemoteReturn &result);

// Deletes the outcomes older than KeepSeconds before `nowUtc`, in a write
// transaction of its own.
void Purge(QSqlDatabase db, const QDateTime &nowUtc);

} // namespace WriteLedger

// Lets the ledger's expired outcomes go while the server runs, whether or
// not anybody writes: a thread of its own that purges every `everyMs` on
// its own connection to the database opened under `connectionName`. A
// failed purge is logged and tried again the next time.
class TLedgerPruner {
public:
    using TClock = std::function<QDateTime()>; // now, in UTC

    static constexpr int DefaultEveryMs = 5 * 60 * 1000;

    explicit TLedgerPruner(QString connectionName, int everyMs = DefaultEveryMs, TClock clock = {});
    ~TLedgerPruner();
    TLedgerPruner(const TLedgerPruner &) = delete;
    TLedgerPruner &operator=(const TLedgerPruner &) = delete;

    int Purges() const; // purges done so far, for the tests

private:
    void Run();

    QString m_connectionName;
    int m_everyMs;
    TClock m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    int m_purges = 0;
    std::thread m_thread;
};
