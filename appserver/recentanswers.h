#pragma once

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "authority.h"

// How long and how many answers TRecentAnswers keeps.
struct TRecentAnswerSettings {
    int maxAgeSeconds = 300; // a write's check takes an answer at most this old; 0: never
    int maxEntries = 10000;  // keys remembered; past it the oldest answer goes
};

// Remembers, in this process, the authority's last answer on each key and
// environment, so that the writes of one Confirm decide on the answer its
// status query got moments before instead of asking the authority again.
// Every query is asked of `inner` and its answer kept, unless it is marked
// recentWillDo and an answer at most maxAgeSeconds old is kept: then that
// one is returned. Only the authority's own answers are kept (held, or
// refused by the authority, 217 included), never a failure to reach it or
// a refusal before sending. Memory: at most maxEntries answers, each the
// size of its packets (a few KiB).
class TRecentAnswers : public IAuthority {
public:
    using TClock = std::function<std::int64_t()>; // a steady time in ms

    explicit TRecentAnswers(const IAuthority &inner, TRecentAnswerSettings settings = {}, TClock clock = {});

    TSefazAnswer QueryStatus(const TSefazRequest &request) const override;
    int Size() const;

private:
    struct TEntry {
        QString key;
        std::int64_t at;
        TSefazAnswer answer;
    };
    void Keep(const QString &key, const TSefazAnswer &answer) const;

    const IAuthority &m_inner;
    TRecentAnswerSettings m_settings;
    TClock m_clock;
    mutable std::mutex m_mutex;
    mutable std::list<TEntry> m_entries; // oldest first
    mutable QHash<QString, std::list<TEntry>::iterator> m_index;
};
