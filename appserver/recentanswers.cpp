/*
 * Answers wait in a list ordered by time, and a hash leads from each key to its list node. A query
 * that may reuse an answer looks there first; otherwise it goes to the wrapped authority and the
 * result joins the back of the list. One mutex guards both containers, which change together so
 * that no index entry outlives its node.
 */
#include "recentanswers.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace {

QString KeyOf(const TSefazRequest &request)
{
    return request.chave + QLatin1Char('|') + request.ambiente;
}

bool AuthoritysOwn(const TSefazAnswer &answer)
{
    return answer.held || answer.refusal == TSefazRefusal::Authority;
}

} // namespace

TRecentAnswers::TRecentAnswers(const IAuthority &inner, TRecentAnswerSettings settings, TClock clock)
    : m_inner(inner)
    , m_settings(settings)
    , m_clock(clock ? std::move(clock) : TClock([] {
        return std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
    }))
{
}

TSefazAnswer TRecentAnswers::QueryStatus(const TSefazRequest &request) const
{
    const QString key = KeyOf(request);
    if (request.recentWillDo && m_settings.maxAgeSeconds > 0) {
        const std::lock_guard lock(m_mutex);
        const auto found = m_index.constFind(key);
        // The limit is inclusive: at 300 seconds, an answer 300000 ms old is returned and one of
        // 300001 ms is not.
        if (found != m_index.cend() && m_clock() - (*found)->at <= std::int64_t(m_settings.maxAgeSeconds) * 1000)
            return (*found)->answer;
    }
    // Asked without the lock, so a slow query does not block others; two callers may ask the same
    // key at once, and the later Keep replaces the earlier.
    const TSefazAnswer answer = m_inner.QueryStatus(request);
    if (AuthoritysOwn(answer))
        Keep(key, answer);
    return answer;
}

void TRecentAnswers::Keep(const QString &key, const TSefazAnswer &answer) const
{
    const std::lock_guard lock(m_mutex);
    // Read under the lock, so that append order is also time order, which the eviction from the
    // front relies on.
    const std::int64_t now = m_clock();
    if (const auto found = m_index.find(key); found != m_index.end()) {
        m_entries.erase(*found);
        m_index.erase(found);
    }
    m_entries.push_back(TEntry{key, now, answer});
    m_index.insert(key, std::prev(m_entries.end()));
    // The oldest go first: those past any use, then any beyond the bound.
    const std::int64_t oldest = now - std::int64_t(m_settings.maxAgeSeconds) * 1000;
    // The floor of 1 spares the entry just added when maxEntries is zero or negative.
    while (!m_entries.empty()
           && (m_entries.front().at < oldest || int(m_entries.size()) > std::max(1, m_settings.maxEntries))) {
        // The index goes first because the key is read from the node about to be popped.
        m_index.remove(m_entries.front().key);
        m_entries.pop_front();
    }
}

int TRecentAnswers::Size() const
{
    const std::lock_guard lock(m_mutex);
    return int(m_entries.size());
}
