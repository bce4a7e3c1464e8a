#include "loginthrottle.h"

#include <algorithm>
#include <utility>

namespace {

// One key per machine: an IPv4 peer seen through an IPv6 socket is the same.
QString PeerKey(const QHostAddress &peer)
{
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : peer.toString();
}

} // namespace

TLoginThrottle::TLoginThrottle(TClock clock)
    : m_clock(std::move(clock))
{
    m_elapsed.start();
}

qint64 TLoginThrottle::Now() const
{
    return m_clock ? m_clock() : m_elapsed.elapsed();
}

void TLoginThrottle::SetDelays(int firstMs, int maxMs)
{
    m_firstDelayMs = std::max(0, firstMs);
    m_maxDelayMs = std::max(m_firstDelayMs, maxMs);
}

qint64 TLoginThrottle::DelayAfter(int failures) const
{
    if (failures <= 0)
        return 0;
    const qint64 delay = qint64(m_firstDelayMs) << std::min(failures - 1, 20);
    return std::min<qint64>(delay, m_maxDelayMs);
}

int TLoginThrottle::Reserve(const QHostAddress &peer)
{
    const qint64 now = Now();
    const auto it = m_peers.find(PeerKey(peer));
    if (it == m_peers.end())
        return 0;
    if (now - it->lastFailureMs > ForgetAfterMs) {
        m_peers.erase(it);
        return 0;
    }
    const qint64 start = std::max(now, it->nextCheckMs);
    it->nextCheckMs = start + DelayAfter(it->failures);
    return int(start - now);
}

void TLoginThrottle::Record(const QHostAddress &peer, bool succeeded)
{
    const QString key = PeerKey(peer);
    if (succeeded) {
        m_peers.remove(key);
        return;
    }
    const qint64 now = Now();
    if (m_peers.size() > MaxPeers) {
        m_peers.removeIf([now](const auto &entry) { return now - entry.value().lastFailureMs > ForgetAfterMs; });
    }
    TPeer &state = m_peers[key];
    state.failures = std::min(state.failures + 1, 64);
    state.lastFailureMs = now;
    state.nextCheckMs = std::max(state.nextCheckMs, now + DelayAfter(state.failures));
}

int TLoginThrottle::DelayMs(const QHostAddress &peer) const
{
    const qint64 now = Now();
    const auto it = m_peers.constFind(PeerKey(peer));
    if (it == m_peers.constEnd() || now - it->lastFailureMs > ForgetAfterMs)
        return 0;
    return int(std::max<qint64>(0, it->nextCheckMs - now));
}
