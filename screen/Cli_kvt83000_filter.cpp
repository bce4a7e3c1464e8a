// The filter: field checks against the ERP database, exits and the
// clearing of dependent fields.
#include "Cli_kvt83000.h"

#include "Cli_kvt83000_scope.h"
#include "adoibquery.h"
#include "dateeditplus.h"
#include "dialogs.h"
#include "editplus.h"
#include "hostsession.h"
#include "hostutils.h"

void TfrmSituacao::Vd_Filial(bool obrigatorio)
{
    FailureScope(medCdFilial, [&] {
        edtNmFilial->Clear();
        if (EmptyString(medCdFilial->Text())) {
            if (obrigatorio)
                MensErro(Msg(QStringLiteral("Filial_Inf")), true);
            return;
        }
        medCdFilial->SetText(Ajusta(medCdFilial->Text(), 4));
        qryVdFilial->Close();
        qryVdFilial->ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(medCdFilial->Text());
        qryVdFilial->ParamByName(QStringLiteral("P_TCDFILIAL")).SetAsString(QString());
        qryVdFilial->Open();
        if (qryVdFilial->IsEmpty())
            MensErro(Msg(QStringLiteral("Filial_Cad")), true);
        edtNmFilial->SetText(qryVdFilial->FieldByName(QStringLiteral("NMFILIAL"))->AsString());
    });
}

void TfrmSituacao::Vd_Empresa(bool obrigatorio)
{
    FailureScope(medCdEmpresa, [&] {
        if (EmptyString(medCdEmpresa->Text())) {
            if (obrigatorio)
                MensErro(Msg(QStringLiteral("Empresa_Inf")), true);
            return;
        }
        // At Confirm the company is looked up again only while it holds the focus.
        if (obrigatorio && ActiveControl() != medCdEmpresa)
            return;
        medCdEmpresa->SetText(Ajusta(medCdEmpresa->Text(), 2));

        qryEmpresa->Close();
        qryEmpresa->ParamByName(QStringLiteral("P_CDEMPRESA")).SetAsString(medCdEmpresa->Text());
        qryEmpresa->ParamByName(QStringLiteral("P_TCDEMPRESA")).SetAsString(QString());
        qryEmpresa->Open();
        if (qryEmpresa->IsEmpty())
            MensErro(Msg(QStringLiteral("Empresa_Cad")), true);
        edtNmEmpresa->SetText(qryEmpresa->FieldByName(QStringLiteral("NMRAZSOCEMPR"))->AsString());

        qryValidEmpr->Close();
        qryValidEmpr->ParamByName(QStringLiteral("P_CDEMPRESA")).SetAsString(medCdEmpresa->Text());
        qryValidEmpr->ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(medCdFilial->Text());
        qryValidEmpr->Open();
        if (qryValidEmpr->IsEmpty())
            MensErro(Msg(QStringLiteral("Empresa_Relac")), true);
        // State registration first: its change clears the municipal one.
        edtCdInscEsta->SetText(qryValidEmpr->FieldByName(QStringLiteral("CDINSCESTA"))->AsString());
        edtInscMuni->SetText(qryValidEmpr->FieldByName(QStringLiteral("CDINSCMUNI"))->AsString());
    });
}

void TfrmSituacao::Vd_Inscricao(bool obrigatorio)
{
    // The registration field is disabled, so a failure leaves the focus alone.
    FailureScope(edtCdInscEsta, [&] {
        if (EmptyString(edtCdInscEsta->Text())) {
            if (obrigatorio)
                MensErro(Msg(QStringLiteral("InscEsta_Inf")), true);
            return;
        }
        qryInscrEstad->Close();
        qryInscrEstad->ParamByName(QStringLiteral("P_EMPRESA")).SetAsString(medCdEmpresa->Text());
        qryInscrEstad->ParamByName(QStringLiteral("P_INSCESTA")).SetAsString(edtCdInscEsta->Text());
        qryInscrEstad->ParamByName(QStringLiteral("P_TINSCESTA")).SetAsString(QString());
        qryInscrEstad->Open();
        if (qryInscrEstad->IsEmpty())
            MensErro(Msg(QStringLiteral("InscEsta_Cad")), true);
    });
}

void TfrmSituacao::Vd_Serie(bool obrigatorio)
{
    FailureScope(edtCdSerie, [&] {
        if (EmptyString(edtCdSerie->Text())) {
            if (obrigatorio)
                MensErro(Msg(QStringLiteral("Serie_Inf")), true);
            return;
        }
        if (obrigatorio && ActiveControl() != edtCdSerie)
            return;
        qryVdSerieNF->Close();
        qryVdSerieNF->ParamByName(QStringLiteral("P_CDSERIE")).SetAsString(edtCdSerie->Text());
        qryVdSerieNF->ParamByName(QStringLiteral("P_EMPRESA")).SetAsString(medCdEmpresa->Text());
        qryVdSerieNF->ParamByName(QStringLiteral("P_INSCESTA")).SetAsString(edtCdInscEsta->Text());
        qryVdSerieNF->ParamByName(QStringLiteral("P_CDINSCMUNI")).SetAsString(edtInscMuni->Text());
        qryVdSerieNF->ParamByName(QStringLiteral("P_TCDSERIE")).SetAsString(QString());
        qryVdSerieNF->Open();
        if (qryVdSerieNF->IsEmpty())
            MensErro(Msg(QStringLiteral("Serie_Cad")), true);
    });
}

void TfrmSituacao::Vd_DataIni(bool obrigatorio)
{
    FailureScope(depDtInicial, [&] {
        depDtInicial->CheckValidDate();
        if (EmptyString(depDtInicial->Text())) {
            if (obrigatorio)
                MensErro(Msg(QStringLiteral("Data_Ini_Deve")), true);
            return;
        }
        const QDate final = depDtFinal->GetDate();
        if (!EmptyString(depDtFinal->Text()) && final.isValid() && depDtInicial->GetDate() > final)
            MensErro(Msg(QStringLiteral("Dt_ini_inv")), true);
    });
}

void TfrmSituacao::Vd_DataFin(bool obrigatorio)
{
    FailureScope(depDtFinal, [&] {
        depDtFinal->CheckValidDate();
        if (EmptyString(depDtFinal->Text()) && obrigatorio)
            MensErro(Msg(QStringLiteral("Data_Fin_Deve")), true);
    });
}

void TfrmSituacao::medCdFilialExit(QObject *)
{
    Vd_Filial(true);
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
    Vd_DataIni(false);
}

void TfrmSituacao::edtCdSerieKeyPress(QObject *, QChar &Key)
{
    if (Key >= QLatin1Char('a') && Key <= QLatin1Char('z'))
        Key = Key.toUpper();
}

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
