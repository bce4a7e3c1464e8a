#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QString>

#include <functional>

// Slows down password guessing. Failed logins are counted twice: for the
// peer machine they came from and for the operator they named. A login is
// checked only once its machine has waited since its last failure, and,
// from a machine that has failed lately, once the operator has too: the
// first delay, doubling with each further failure up to the largest. So
// guesses from many machines wait for the operator's failures, while the
// operator's own login from a machine that guesses nothing does not wait
// behind them. Only a success of that same operator forgets the
// operator's failures; the machine's go after quiet for ForgetAfterMs, so
// that logging in as one operator never speeds up guessing another's
// password. Nothing is reserved ahead: a login that is never checked costs
// nobody a wait.
class TLoginThrottle {
public:
    // Milliseconds from any fixed origin, never going back.
    using TClock = std::function<qint64()>;

    static constexpr qint64 ForgetAfterMs = 15 * 60 * 1000;
    // Past this many records, the forgotten ones are dropped, then the oldest.
    static constexpr qsizetype MaxRecords = 4096;

    // Without a clock, a monotonic one.
    explicit TLoginThrottle(TClock clock = {});

    void SetDelays(int firstMs, int maxMs);
    int FirstDelayMs() const { return m_firstDelayMs; }
    int MaxDelayMs() const { return m_maxDelayMs; }

    // How long a login from `peer` as `operador` waits now before its check.
    int DelayMs(const QHostAddress &peer, const QString &operador) const;
    // The same for the machine alone, whatever the operator.
    int DelayMs(const QHostAddress &peer) const;
    // Whether `peer` has failed lately: its logins are then checked one at a time.
    bool HasFailed(const QHostAddress &peer) const { return Failures(peer) > 0; }
    // Its failures lately; the logins of the machines with fewer go first.
    int Failures(const QHostAddress &peer) const;
    // The outcome of a checked login.
    void Record(const QHostAddress &peer, const QString &operador, bool succeeded);
    qsizetype RecordCount() const { return m_records.size(); }

    // One key per machine: an IPv4 peer seen through an IPv6 socket is the same.
    static QString PeerKey(const QHostAddress &peer);

private:
    struct TRecord {
        int failures = 0;
        qint64 lastFailureMs = 0;
    };

    qint64 Now() const;
    qint64 WaitOf(const QString &key, qint64 now) const;
    void Fail(const QString &key, qint64 now);
    void Prune(qint64 now);

    TClock m_clock;
    QElapsedTimer m_elapsed;
    int m_firstDelayMs = 250;
    int m_maxDelayMs = 4000;
    QHash<QString, TRecord> m_records; // "A:" machine address, "O:" operator
};
