// The filter's queries against the ERP database and the lookup lists of
// branch, company and series, the status screen's.
#include "Cli_kvt83010.h"

#include "erpfilterevents.h"

TErpFilter TfrmConciliacao::Filtro() const
{
    return ErpFilter_Of(*this, [this](const QString &key) { return Msg(key); });
}

void TfrmConciliacao::DefineQueries()
{
    ErpFilter_DefineQueriesOf(*this);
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
