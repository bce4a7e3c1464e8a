// The filter: field checks against the ERP database, exits and the
// clearing of dependent fields.
#include "Cli_kvt83000.h"

#include "adoibquery.h"
#include "dateeditplus.h"
#include "dialogs.h"
#include "editplus.h"
#include "erpfilter.h"
#include "failurescope.h"
#include "hostsession.h"
#include "hostutils.h"

// Vd_Filial, like the other checks that hand Filtro() to ErpFilter, leaves the rule to the shared
// filter code; obrigatorio tells it whether the field must be filled.
void TfrmSituacao::Vd_Filial(bool obrigatorio)
{
    ErpFilter_VdFilial(Filtro(), obrigatorio);
}

void TfrmSituacao::Vd_Empresa(bool obrigatorio)
{
    ErpFilter_VdEmpresa(Filtro(), obrigatorio, ActiveControl());
}

void TfrmSituacao::Vd_Inscricao(bool obrigatorio)
{
    ErpFilter_VdInscricao(Filtro(), obrigatorio);
}

// An empty series is an error only when obrigatorio is set; a filled one is looked up through the
// filter.
void TfrmSituacao::Vd_Serie(bool obrigatorio)
{
    FailureScope(edtCdSerie, [&] {
        if (EmptyString(edtCdSerie->Text())) {
            if (obrigatorio)
                MensErro(Msg(QStringLiteral("Serie_Inf")), true);
            return;
        }
        // In a mandatory check the series is looked up only while its field still has the focus.
        // Leaving the field calls Vd_Serie(false), which gets past this line and does the lookup.
        if (obrigatorio && ActiveControl() != edtCdSerie)
            return;
        ErpFilter_ProcuraSerie(Filtro());
    });
}

void TfrmSituacao::Vd_DataIni(bool obrigatorio)
{
    ErpFilter_VdDataIni(Filtro(), obrigatorio);
}

void TfrmSituacao::Vd_DataFin(bool obrigatorio)
{
    ErpFilter_VdDataFin(Filtro(), obrigatorio);
}

void TfrmSituacao::medCdFilialExit(QObject *)
{
    Vd_Filial(true);
    // Only an empty date takes the branch's processing date, so a period the operator typed
    // survives leaving the branch field.
    if (EmptyString(depDtInicial->Text()))
        depDtInicial->SetDate(HostSession::DataProc(medCdFilial->Text()));
    if (EmptyString(depDtFinal->Text()))
        depDtFinal->SetDate(HostSession::DataProc(medCdFilial->Text()));
}

void TfrmSituacao::medCdEmpresaExit(QObject *)
{
    Vd_Empresa(false);
}

void TfrmSituacao::edtCdSerieExit(QObject *)
{
    Vd_Serie(false);
}

void TfrmSituacao::depDtInicialExit(QObject *)
{
    depDtInicial->CheckValidDate();
}

void TfrmSituacao::depDtFinalExit(QObject *)
{
    depDtFinal->CheckValidDate();
    // The start date's own exit checks only that date, so the period's start is checked again
    // here, once the end is known.
    Vd_DataIni(false);
}

void TfrmSituacao::edtCdSerieKeyPress(QObject *, QChar &Key)
{
    ErpFilter_SerieKeyPress(Key);
}

// Clearing the company sets off its own change handler, and so on down to the registrations and
// the series; a new branch keeps nothing chosen under the old one.
void TfrmSituacao::medCdFilialChange(QObject *)
{
    edtNmFilial->Clear();
    medCdEmpresa->Clear();
    edtNmEmpresa->Clear();
    medNotaFiscal->Clear();
    medChAcesso->Clear();
}

void TfrmSituacao::medCdEmpresaChange(QObject *)
{
    edtNmEmpresa->Clear();
    edtCdInscEsta->Clear();
    medNotaFiscal->Clear();
    medChAcesso->Clear();
}

void TfrmSituacao::edtCdInscEstaChange(QObject *)
{
    edtCdSerie->Clear();
    edtInscMuni->Clear();
}

void TfrmSituacao::edtCdSerieChange(QObject *)
{
    medNotaFiscal->Clear();
    medChAcesso->Clear();
}

void TfrmSituacao::medNotaFiscalChange(QObject *)
{
    medChAcesso->Clear();
}
