#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

#include "authority.h"

// How hard the guard holds the authority back.
struct TConsumptionGuardSettings {
    // Queries of a key sent in any hour: the authority answers 656 past 10.
    int maxQueriesPerHour = 10;
    int defaultBlockMinutes = 60; // after a 656 whose text names no time
};

// Now, in UTC; the tests set it.
using TConsumptionGuardClock = std::function<QDateTime()>;

// Keeps the server from "consumo indevido" (656): the authority refuses an
// issuer for a while when its keys are asked too often. In front of the
// web service, the guard remembers in the server's database (CONSNFE_*
// tables, shared by every server on it) when each key was sent and the
// last held answer. A key already sent maxQueriesPerHour times in the last
// hour, or any key of an issuer (the key's CNPJ) blocked by a 656, is
// answered from that stored answer without asking the authority; without
// one it is refused with the moment it may be asked again. So a server
// never sends a key more often than maxQueriesPerHour times in an hour.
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
    // Minutes a 656's text asks to wait ("... aguardado 1 hora ..."); 0 when
    // it names no time.
    static int BlockMinutes(const QString &message);
    // A held answer as stored, and back; false for a text that is not one.
    static QString Serialize(const TSefazAnswer &answer);
    static bool Deserialize(const QString &text, const QString &cStat, TSefazAnswer *answer);

private:
    QDateTime Now() const;
    void Remember(const TSefazRequest &request, const TSefazAnswer &answer, const QDateTime &now) const;

    const IAuthority &m_inner;
    QString m_connectionName;
    TConsumptionGuardSettings m_settings;
    TConsumptionGuardClock m_clock;
};
