#pragma once

// The floor of the writes: durable single-row transactions, one after the
// other, on the same disk (SQLite) or the same database server.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "loadoptions.h"

namespace KvLoad {

struct TCommitRate {
    QString label;
    QString journal;      // SQLite: the journal mode it ran in
    bool ran = false;
    QString failure;
    int commits = 0;
    double perSecond = 0;

    QJsonObject Json() const
    {
        return {{"label", label}, {"journal_mode", journal}, {"failure", failure}, {"commits", commits},
                {"commits_per_second", ran ? QJsonValue(perSecond) : QJsonValue()}};
    }
};

TCommitRate SqliteCommits(const QString &folder, const QString &journal, const QString &synchronous, double seconds);

TCommitRate ServerCommits(const TOptions &o, double seconds);
// The same loop on `connections` connections at once, each its own rows:
// what the database server does when it syncs many commits together.
TCommitRate ServerCommitsSideBySide(const TOptions &o, double seconds, int connections);

void Print(const TCommitRate &rate);

} // namespace KvLoad
