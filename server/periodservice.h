#pragma once

#include "statusclient.h"

#include <QDate>
#include <QString>

// Typed client of the status module's period reconciliation: a run lives on
// the application server, which asks the authority about each invoice of
// the filter; the screen starts or joins it, follows its progress, reads
// its rows a page at a time, cancels it and applies the rows the operator
// accepted. The writes (start, cancel, apply) name the logged-in operator
// first and go with an identity of their own (TNetConnection::CallWrite).
class TConciliacaoService : public TStatusModuleClient {
public:
    using TStatusModuleClient::TStatusModuleClient;

    // cdSerie empty: every series; situacoes: the stored statuses to check,
    // one letter each ("TRPA").
    TRemoteResult IniciaConciliacao(const QString &operador, const QString &cdFilial,
                                    const QString &cdEmpresa, const QString &cdInscEsta,
                                    const QString &cdInscMuni, const QString &cdSerie,
                                    const QDate &dataIni, const QDate &dataFin,
                                    const QString &situacoes);
    TRemoteResult ProgressoConciliacao(const QString &nrConciliacao);
    // tipo empty: rows of every kind.
    TRemoteResult LinhasConciliacao(const QString &nrConciliacao, int inicio, int quantidade,
                                    const QString &tipo);
    TRemoteResult CancelaConciliacao(const QString &operador, const QString &nrConciliacao);
    // nrSeqs: the rows' NRSEQ, comma-separated.
    TRemoteResult AplicaConciliacao(const QString &operador, const QString &nrConciliacao,
                                    const QString &nrSeqs);
};
