/*
 * Sends the status screen's requests to the server's status module, as positional argument lists.
 * Queries go through Read and the two updates through Write. Where the module can change an
 * argument, TakeOut copies the new value into the caller's variable before the reply is returned.
 * Errors are not raised here: the result goes back as it came, for the caller to check.
 */
#include "statusservice.h"

namespace {

// Copies what the server wrote into a by-reference argument, if anything.
void TakeOut(const TRemoteResult &result, int index, QString &argument)
{
    // After an error the caller's variable keeps the value it was sent with.
    if (result.isError)
        return;
    // Text replaces the argument and a JSON null empties it; a value of another type leaves it
    // alone.
    const QJsonValue written = result.out.value(index);
    if (written.isString())
        argument = written.toString();
    else if (written.isNull())
        argument.clear();
}

// 0-based positions of the by-reference arguments.
constexpr int GetNotaFiscalChave = 8;
// Counted from operador as 0: cdFilial 1, nrLanctoNf 2, idStatusNfe 3, statusSefaz 4. Adding or
// moving an argument before it in the call must move this index too.
constexpr int GetAtualSituStatusSefaz = 4;

} // namespace

// Dates travel as ISO text; an unfilled date as null.
QJsonValue TStatusService::DateArg(const QDate &date)
{
    // The validity test cannot be left to IsoDate, which gives empty text for an unfilled date
    // where this call needs null.
    return date.isValid() ? QJsonValue(IsoDate(date)) : QJsonValue();
}

TRemoteResult TStatusService::GetNotaFiscal(const QDate &dataIni, const QDate &dataFin,
                                            const QString &cdEmpresa, const QString &cdInscEsta,
                                            const QString &cdInscMuni, const QString &cdSerie,
                                            const QString &nrNotaFiscal, const QString &modo,
                                            QString &chave)
{
    const TRemoteResult result = Read("GetNotaFiscal", {DateArg(dataIni), DateArg(dataFin), cdEmpresa, cdInscEsta,
                                                        cdInscMuni, cdSerie, nrNotaFiscal, modo, chave});
    // chave is the last of the nine arguments, hence index 8. It is both sent and received, so the
    // caller has to pass a variable.
    TakeOut(result, GetNotaFiscalChave, chave);
    return result;
}

// Here cdEmpresa comes before cdEstadoIbge, while GetAtual_Situ sends it after idTipoEmisNfe. All
// are strings, so the compiler would accept a swapped pair.
TRemoteResult TStatusService::GetSituacao(const QString &idTpAmbienteNfe, const QString &nrSerieCertific,
                                          const QString &nrAcessoNfe, const QString &sgEstado,
                                          const QString &cdEmpresa, const QString &cdEstadoIbge,
                                          const QString &idTipoEmisNfe, const QString &cdInscEsta)
{
    return Read("GetSituacao",
                {idTpAmbienteNfe, nrSerieCertific, nrAcessoNfe, sgEstado, cdEmpresa,
                 cdEstadoIbge, idTipoEmisNfe, cdInscEsta});
}

TRemoteResult TStatusService::GetAtual_Situ(const QString &operador, const QString &cdFilial,
                                            const QString &nrLanctoNf, const QString &idStatusNfe,
                                            QString &statusSefaz, const QString &idTpAmbienteNfe,
                                            const QString &nrSerieCertific, const QString &nrAcessoNfe,
                                            const QString &sgEstado, const QString &cdEstadoIbge,
                                            const QString &idTipoEmisNfe, const QString &cdEmpresa,
                                            const QString &cdInscEsta)
{
    const TRemoteResult result =
        Write("GetAtual_Situ", {operador, cdFilial, nrLanctoNf, idStatusNfe, statusSefaz, idTpAmbienteNfe,
                                nrSerieCertific, nrAcessoNfe, sgEstado, cdEstadoIbge, idTipoEmisNfe, cdEmpresa,
                                cdInscEsta});
    // statusSefaz goes out as the letter the caller proposes and comes back as whatever the server
    // wrote in its place.
    TakeOut(result, GetAtualSituStatusSefaz, statusSefaz);
    return result;
}

TRemoteResult TStatusService::AtualizaLoteNFe(const QString &operador, const QString &cdFilial,
                                              const QString &nrLanctoNf, const QString &idTpAmbienteNfe,
                                              const QString &nrSerieCertific, const QString &sgEstado,
                                              const QString &cdEstadoIbge, const QString &cdEmpresa,
                                              const QString &cdInscEsta)
{
    return Write("AtualizaLoteNFe",
                 {operador, cdFilial, nrLanctoNf, idTpAmbienteNfe, nrSerieCertific, sgEstado,
                  cdEstadoIbge, cdEmpresa, cdInscEsta});
}
