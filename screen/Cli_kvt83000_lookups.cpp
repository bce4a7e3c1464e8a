// Lookup lists of branch, company and series.
#include "Cli_kvt83000.h"

#include "erpfilter.h"

// The BeforePesq handlers open the list that the search will show and leave its bool argument as
// it came.
void TfrmSituacao::btpFilialBeforePesq(QObject *, bool &)
{
    ErpFilter_AbreFiliais(Filtro());
}

void TfrmSituacao::btpEmpresaBeforePesq(QObject *, bool &)
{
    ErpFilter_AbreEmpresas(Filtro());
}

void TfrmSituacao::btpSerieBeforePesq(QObject *, bool &)
{
    ErpFilter_AbreSeries(Filtro());
}

// The AfterPesq handlers bring the chosen row back into the filter.
void TfrmSituacao::btpFilialAfterPesq(QObject *)
{
    ErpFilter_PegaFilial(Filtro());
}

void TfrmSituacao::btpEmpresaAfterPesq(QObject *)
{
    ErpFilter_PegaEmpresa(Filtro());
}

void TfrmSituacao::btpSerieAfterPesq(QObject *)
{
    ErpFilter_PegaSerie(Filtro());
}
