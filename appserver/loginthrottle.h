#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QString>

#include <functional>

// Slows down password guessing per peer machine. After failed logins from
// a peer, its next login is checked only after a delay: the first delay,
// doubling with each further failure up to the largest; a success, or
// quiet for ForgetAfterMs, forgets the failures. Each pending login from a
// peer takes the next slot, so that parallel connections guess no faster.
class TLoginThrottle {
public:
    // Milliseconds from any fixed origin, never going back.
    using TClock = std::function<qint64()>;

    static constexpr qint64 ForgetAfterMs = 15 * 60 * 1000;
    // Past this many peers, the forgotten ones are dropped.
    static constexpr qsizetype MaxPeers = 4096;

    // Without a clock, a monotonic one.
    explicit TLoginThrottle(TClock clock = {});

    void SetDelays(int firstMs, int maxMs);
    int FirstDelayMs() const { return m_firstDelayMs; }
    int MaxDelayMs() const { return m_maxDelayMs; }

    // The wait before this login from `peer` may be checked; takes its slot.
    int Reserve(const QHostAddress &peer);
    // The outcome of a checked login.
    void Record(const QHostAddress &peer, bool succeeded);
    // How long a login from `peer` would wait now, taking no slot.
    int DelayMs(const QHostAddress &peer) const;
    qsizetype PeerCount() const { return m_peers.size(); }

private:
    struct TPeer {
        int failures = 0;
        qint64 nextCheckMs = 0;
        qint64 lastFailureMs = 0;
    };

    qint64 Now() const;
    qint64 DelayAfter(int failures) const;

    TClock m_clock;
    QElapsedTimer m_elapsed;
    int m_firstDelayMs = 250;
    int m_maxDelayMs = 4000;
    QHash<QString, TPeer> m_peers; // by machine address
};
