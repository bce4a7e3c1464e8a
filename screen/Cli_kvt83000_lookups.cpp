// Lookup lists of branch, company and series.
#include "Cli_kvt83000.h"

#include "adoibquery.h"
#include "editplus.h"

void TfrmSituacao::btpFilialBeforePesq(QObject *, bool &)
{
    qryFilial->Close();
    qryFilial->ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(QString());
    qryFilial->ParamByName(QStringLiteral("P_TCDFILIAL")).SetAsString(QStringLiteral("T"));
    qryFilial->Open();
}

void TfrmSituacao::btpEmpresaBeforePesq(QObject *, bool &)
{
    qryEmpresa->Close();
    qryEmpresa->ParamByName(QStringLiteral("P_CDEMPRESA")).Clear();
    qryEmpresa->ParamByName(QStringLiteral("P_TCDEMPRESA")).SetAsString(QStringLiteral("T"));
    qryEmpresa->Open();
}

void TfrmSituacao::btpSerieBeforePesq(QObject *, bool &)
{
    qrySerieNF->Close();
    qrySerieNF->ParamByName(QStringLiteral("P_CDSERIE")).Clear();
    qrySerieNF->ParamByName(QStringLiteral("P_EMPRESA")).SetAsString(medCdEmpresa->Text());
    qrySerieNF->ParamByName(QStringLiteral("P_INSCESTA")).SetAsString(edtCdInscEsta->Text());
    qrySerieNF->ParamByName(QStringLiteral("P_CDINSCMUNI")).SetAsString(edtInscMuni->Text());
    qrySerieNF->ParamByName(QStringLiteral("P_TCDSERIE")).SetAsString(QStringLiteral("T"));
    qrySerieNF->Open();
}

// Code first, then name: a new code's change clears the name.
void TfrmSituacao::btpFilialAfterPesq(QObject *)
{
    medCdFilial->SetText(qryFilial->FieldByName(QStringLiteral("CDFILIAL"))->AsString());
    edtNmFilial->SetText(qryFilial->FieldByName(QStringLiteral("NMFILIAL"))->AsString());
}

void TfrmSituacao::btpEmpresaAfterPesq(QObject *)
{
    medCdEmpresa->SetText(qryEmpresa->FieldByName(QStringLiteral("CDEMPRESA"))->AsString());
    edtNmEmpresa->SetText(qryEmpresa->FieldByName(QStringLiteral("NMRAZSOCEMPR"))->AsString());
}

void TfrmSituacao::btpSerieAfterPesq(QObject *)
{
    edtCdSerie->SetText(qrySerieNF->FieldByName(QStringLiteral("CDSERIE"))->AsString());
}
