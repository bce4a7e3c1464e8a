#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

#include "authority.h"

// How hard the guard holds the authority back.
struct TConsumptionGuardSettings {
    // Queries of a key sent in any hour: the authority answers 656 past 10.
    int maxQueriesPerHour = 10;
    // Of those, what one operator may spend, in percent; at least one query.
    int operatorSharePercent = 50;
    int defaultBlockMinutes = 60; // after a 656 whose text names no time
    // The longest block a 656 gets, whatever time its text names.
    int maxBlockMinutes = 24 * 60;
};

// Now, in UTC; the tests set it.
using TConsumptionGuardClock = std::function<QDateTime()>;

// Keeps the server from "consumo indevido" (656): the authority refuses an
// issuer for a while when its keys are asked too often. In front of the
// web service, the guard remembers in the server's database (CONSNFE_*
// tables, shared by every server on it) when each key was sent and for
// which operator, and the last held answer with its time.
//
// A key is not sent again, and is answered from that stored answer, while
// it is spent: already sent maxQueriesPerHour times in the last hour, or
// sent for the asking operator their share of that, or any key of its
// issuer (the key's CNPJ) blocked by a 656; a 656 the authority answers
// now is answered so too. Without a stored answer a spent key is refused
// with the moment it may be asked again. So a server never sends a key
// more than maxQueriesPerHour times in an hour, and no operator can spend
// the others' queries. A query the web service refused before connecting
// (TSefazRefusal::NotSent) is not counted.
//
// Its database work runs in short transactions of its own on the calling
// thread's connection, never while the authority is asked. Database
// failures before the authority is asked throw EDatabaseError; storing an
// answer that failed is logged, and the answer still returned.
class TConsumptionGuard : public IAuthority {
public:
    TConsumptionGuard(const IAuthority &inner, QString connectionName, TConsumptionGuardSettings settings = {},
                      TConsumptionGuardClock clock = {});

    TSefazAnswer QueryStatus(const TSefazRequest &request) const override;

    // The guard's tables, for the check at start.
    static QStringList Tables();
    // Why the guard cannot work on `db` (a table or column missing); empty
    // when it can.
    static QString CheckTables(QSqlDatabase db);
    // Minutes a 656's text asks to wait ("... aguardado 1 hora ..."); 0 when
    // it names no time. A number too large to hold gives the largest one.
    static qint64 BlockMinutes(const QString &message);
    // A held answer as stored, and back; false for a text that is not one.
    static QString Serialize(const TSefazAnswer &answer);
    static bool Deserialize(const QString &text, const QString &cStat, TSefazAnswer *answer);

private:
    QDateTime Now() const;
    int OperatorQueries() const;
    // Checks and books in one transaction; the answer when the key is spent.
    std::optional<TSefazAnswer> Book(const TSefazRequest &request, const QDateTime &now) const;
    void Unbook(const TSefazRequest &request, const QDateTime &booked) const;
    void Remember(const TSefazRequest &request, const TSefazAnswer &answer, const QDateTime &now) const;

    const IAuthority &m_inner;
    QString m_connectionName;
    TConsumptionGuardSettings m_settings;
    TConsumptionGuardClock m_clock;
    // On PostgreSQL and Firebird two transactions both see the hour's last
    // query free: this server's callers check and book one at a time.
    mutable std::mutex m_booking;
};
