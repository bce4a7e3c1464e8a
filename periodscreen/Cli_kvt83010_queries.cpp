// The filter's queries against the ERP database and the lookup lists of
// branch, company and series, the status screen's.
#include "Cli_kvt83010.h"

#include "erpfilter.h"

TErpFilter TfrmConciliacao::Filtro() const
{
    return ErpFilter_Of(*this, [this](const QString &key) { return Msg(key); });
}

void TfrmConciliacao::DefineQueries()
{
    const TErpFilterQueries filtro = ErpFilter_DefineQueries(this);
    qryVdFilial = filtro.qryVdFilial;
    qryFilial = filtro.qryFilial;
    qryEmpresa = filtro.qryEmpresa;
    qryValidEmpr = filtro.qryValidEmpr;
    qryInscrEstad = filtro.qryInscrEstad;
    qryVdSerieNF = filtro.qryVdSerieNF;
    qrySerieNF = filtro.qrySerieNF;
    dtsFilial = filtro.dtsFilial;
    dtsEmpresa = filtro.dtsEmpresa;
    dtsSerieNF = filtro.dtsSerieNF;
}

void TfrmConciliacao::btpFilialBeforePesq(QObject *, bool &)
{
    ErpFilter_AbreFiliais(Filtro());
}

void TfrmConciliacao::btpEmpresaBeforePesq(QObject *, bool &)
{
    ErpFilter_AbreEmpresas(Filtro());
}

void TfrmConciliacao::btpSerieBeforePesq(QObject *, bool &)
{
    ErpFilter_AbreSeries(Filtro());
}

void TfrmConciliacao::btpFilialAfterPesq(QObject *)
{
    ErpFilter_PegaFilial(Filtro());
}

void TfrmConciliacao::btpEmpresaAfterPesq(QObject *)
{
    ErpFilter_PegaEmpresa(Filtro());
}

void TfrmConciliacao::btpSerieAfterPesq(QObject *)
{
    ErpFilter_PegaSerie(Filtro());
}
