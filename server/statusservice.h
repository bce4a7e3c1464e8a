#pragma once

#include "statusclient.h"

#include <QDate>
#include <QString>

// Typed client of the application server's status module (StatusModule::Name).
// Each method sends its arguments in the module's
// order and returns the raw reply, which the caller passes through
// CheckResultServ. By-reference arguments receive what the server wrote.
// The two writes (GetAtual_Situ, AtualizaLoteNFe) go with an identity of
// their own and are asked once more when their reply is lost
// (TNetConnection::CallWrite): the screen gets the outcome the server had.
class TStatusService : public TStatusModuleClient {
public:
    using TStatusModuleClient::TStatusModuleClient;

    TRemoteResult GetNotaFiscal(const QDate &dataIni, const QDate &dataFin,
                                const QString &cdEmpresa, const QString &cdInscEsta,
                                const QString &cdInscMuni, const QString &cdSerie,
                                const QString &nrNotaFiscal, const QString &modo,
                                QString &chave);

    TRemoteResult GetSituacao(const QString &idTpAmbienteNfe, const QString &nrSerieCertific,
                              const QString &nrAcessoNfe, const QString &sgEstado,
                              const QString &cdEmpresa, const QString &cdEstadoIbge,
                              const QString &idTipoEmisNfe, const QString &cdInscEsta);

    TRemoteResult GetAtual_Situ(const QString &operador, const QString &cdFilial,
                                const QString &nrLanctoNf, const QString &idStatusNfe,
                                QString &statusSefaz, const QString &idTpAmbienteNfe,
                                const QString &nrSerieCertific, const QString &nrAcessoNfe,
                                const QString &sgEstado, const QString &cdEstadoIbge,
                                const QString &idTipoEmisNfe, const QString &cdEmpresa,
                                const QString &cdInscEsta);

    TRemoteResult AtualizaLoteNFe(const QString &operador, const QString &cdFilial,
                                  const QString &nrLanctoNf, const QString &idTpAmbienteNfe,
                                  const QString &nrSerieCertific, const QString &sgEstado,
                                  const QString &cdEstadoIbge, const QString &cdEmpresa,
                                  const QString &cdInscEsta);

private:
    static QJsonValue DateArg(const QDate &date);
};
