/*
 * Turns each step of a reconciliation run into one call to the status module and hands the raw
 * result back without looking at it. The run is known by its nrConciliacao, which every call after
 * the start must pass. Following the run and fetching its rows go through Read, while starting,
 * cancelling and applying go through Write.
 */
#include "periodservice.h"

// The period's arguments all travel as text, an unfilled date as empty text.
TRemoteResult TConciliacaoService::IniciaConciliacao(const QString &operador, const QString &cdFilial,
                                                     const QString &cdEmpresa, const QString &cdInscEsta,
                                                     const QString &cdInscMuni, const QString &cdSerie,
                                                     const QDate &dataIni, const QDate &dataFin,
                                                     const QString &situacoes)
{
    return Write("IniciaConciliacao",
                 {operador, cdFilial, cdEmpresa, cdInscEsta, cdInscMuni, cdSerie, IsoDate(dataIni),
                  IsoDate(dataFin), situacoes});
}

TRemoteResult TConciliacaoService::ProgressoConciliacao(const QString &nrConciliacao)
{
    return Read("ProgressoConciliacao", {nrConciliacao});
}

// inicio and quantidade become decimal text, so 0 and 50 are sent as "0" and "50"; neither is
// range-checked here.
TRemoteResult TConciliacaoService::LinhasConciliacao(const QString &nrConciliacao, int inicio,
                                                     int quantidade, const QString &tipo)
{
    // Every argument of the module travels as text.
    return Read("LinhasConciliacao",
                {nrConciliacao, QString::number(inicio), QString::number(quantidade), tipo});
}

TRemoteResult TConciliacaoService::CancelaConciliacao(const QString &operador, const QString &nrConciliacao)
{
    return Write("CancelaConciliacao", {operador, nrConciliacao});
}

// nrSeqs goes out as the single text it came in, for example "3,7"; it is neither split nor
// checked here.
TRemoteResult TConciliacaoService::AplicaConciliacao(const QString &operador, const QString &nrConciliacao,
                                                     const QString &nrSeqs)
{
    return Write("AplicaConciliacao", {operador, nrConciliacao, nrSeqs});
}
