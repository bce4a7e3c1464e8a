/*
 * Works out how long a login must wait after failures, from records in one hash where the prefixes
 * "A:" and "O:" keep machines and operators apart. Record takes each outcome: a failure adds to
 * both records, a success removes the operator's. DelayMs and Failures only read, and leave the
 * waiting to their caller. Nothing here locks, so calls must not overlap between threads.
 */
#include "loginthrottle.h"

#include <QList>

#include <algorithm>
#include <utility>

namespace {

// Operators longer than this exist nowhere; their records share a key.
constexpr qsizetype MaxOperatorKey = 64;

QString AddressKey(const QHostAddress &peer)
{
    return QStringLiteral("A:") + TLoginThrottle::PeerKey(peer);
}

QString OperatorKey(const QString &operador)
{
    return QStringLiteral("O:") + operador.left(MaxOperatorKey);
}

} // namespace

TLoginThrottle::TLoginThrottle(TClock clock)
    : m_clock(std::move(clock))
{
    m_elapsed.start();
}

QString TLoginThrottle::PeerKey(const QHostAddress &peer)
{
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : peer.toString();
}

qint64 TLoginThrottle::Now() const
{
    return m_clock ? m_clock() : m_elapsed.elapsed();
}

void TLoginThrottle::SetDelays(int firstMs, int maxMs)
{
    m_firstDelayMs = std::max(0, firstMs);
    // The largest delay is never below the first: SetDelays(500, 100) gives 500 for both.
    m_maxDelayMs = std::max(m_firstDelayMs, maxMs);
}

qint64 TLoginThrottle::WaitOf(const QString &key, qint64 now) const
{
    const auto it = m_records.constFind(key);
    if (it == m_records.constEnd() || it->failures <= 0 || now - it->lastFailureMs > ForgetAfterMs)
        return 0;
    // With the defaults, failures wait 250, 500, 1000 and 2000 ms, then 4000 from the fifth on.
    // The shift stops at 20, so many failures cannot overflow the 64-bit value before the cap
    // applies.
    const qint64 delay = std::min<qint64>(qint64(m_firstDelayMs) << std::min(it->failures - 1, 20), m_maxDelayMs);
    return std::max<qint64>(0, it->lastFailureMs + delay - now);
}

int TLoginThrottle::DelayMs(const QHostAddress &peer, const QString &operador) const
{
    if (!HasFailed(peer))
        return 0;
    const qint64 now = Now();
    return int(std::max(WaitOf(AddressKey(peer), now), WaitOf(OperatorKey(operador), now)));
}

int TLoginThrottle::DelayMs(const QHostAddress &peer) const
{
    return int(WaitOf(AddressKey(peer), Now()));
}

int TLoginThrottle::Failures(const QHostAddress &peer) const
{
    const auto it = m_records.constFind(AddressKey(peer));
    return it != m_records.constEnd() && Now() - it->lastFailureMs <= ForgetAfterMs ? it->failures : 0;
}

void TLoginThrottle::Fail(const QString &key, qint64 now)
{
    TRecord &record = m_records[key];
    if (now - record.lastFailureMs > ForgetAfterMs)
        record.failures = 0;
    record.failures = std::min(record.failures + 1, 64);
    record.lastFailureMs = now;
}

void TLoginThrottle::Prune(qint64 now)
{
    // Room for the two records of one failure.
    if (m_records.size() + 2 <= MaxRecords)
        return;
    m_records.removeIf([now](const auto &entry) { return now - entry.value().lastFailureMs > ForgetAfterMs; });
    if (m_records.size() + 2 <= MaxRecords)
        return;
    // Still full (many machines or names within the quiet time): the older half goes.
    QList<qint64> times;
    times.reserve(m_records.size());
    for (const TRecord &record : std::as_const(m_records))
        times.append(record.lastFailureMs);
    const auto middle = times.begin() + times.size() / 2;
    std::nth_element(times.begin(), middle, times.end());
    // Records as old as the middle one go too: times 10, 20, 20, 30 give a cut of 20 and leave
    // only 30.
    const qint64 cut = *middle;
    m_records.removeIf([cut](const auto &entry) { return entry.value().lastFailureMs <= cut; });
}

void TLoginThrottle::Record(const QHostAddress &peer, const QString &operador, bool succeeded)
{
    const qint64 now = Now();
    if (succeeded) {
        // The operator proved itself; the machine's failures stay, as they
        // may have been against others.
        m_records.remove(OperatorKey(operador));
        return;
    }
    // Pruned before the two failures are added, so that it cannot drop the records just written.
    Prune(now);
    Fail(AddressKey(peer), now);
    Fail(OperatorKey(operador), now);
}
