#include "periodservice.h"

#include <QJsonArray>

namespace {

QString DateArg(const QDate &date)
{
    return date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString();
}

} // namespace

TRemoteResult TConciliacaoService::IniciaConciliacao(const QString &operador, const QString &cdFilial,
                                                     const QString &cdEmpresa, const QString &cdInscEsta,
                                                     const QString &cdInscMuni, const QString &cdSerie,
                                                     const QDate &dataIni, const QDate &dataFin,
                                                     const QString &situacoes)
{
    return m_connection.CallWrite(QStringLiteral("IniciaConciliacao"),
                                  {operador, cdFilial, cdEmpresa, cdInscEsta, cdInscMuni, cdSerie,
                                   DateArg(dataIni), DateArg(dataFin), situacoes});
}

TRemoteResult TConciliacaoService::ProgressoConciliacao(const QString &nrConciliacao)
{
    return m_connection.Call(QStringLiteral("ProgressoConciliacao"), {nrConciliacao});
}

TRemoteResult TConciliacaoService::LinhasConciliacao(const QString &nrConciliacao, int inicio,
                                                     int quantidade, const QString &tipo)
{
    // Every argument of the module travels as text.
    return m_connection.Call(QStringLiteral("LinhasConciliacao"),
                             {nrConciliacao, QString::number(inicio), QString::number(quantidade), tipo});
}

TRemoteResult TConciliacaoService::CancelaConciliacao(const QString &operador, const QString &nrConciliacao)
{
    return m_connection.CallWrite(QStringLiteral("CancelaConciliacao"), {operador, nrConciliacao});
}

TRemoteResult TConciliacaoService::AplicaConciliacao(const QString &operador, const QString &nrConciliacao,
                                                     const QString &nrSeqs)
{
    return m_connection.CallWrite(QStringLiteral("AplicaConciliacao"), {operador, nrConciliacao, nrSeqs});
}
