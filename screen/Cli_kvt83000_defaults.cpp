// Defaults of the filter when the screen is shown, and F12.
#include "Cli_kvt83000.h"

#include <QLabel>

#include "ui_Cli_kvt83000.h"
#include "adoibquery.h"
#include "btnpesquisa.h"
#include "dateeditplus.h"
#include "editplus.h"
#include "erpfilter.h"
#include "hostsession.h"

void TfrmSituacao::FormShow(QObject *)
{
    ErpFilter_FilialInicial(Filtro(), ui->lblFilial);
    medCdFilialExit(medCdFilial);

    medCdEmpresa->SetText(HostSession::EmprProc());
    Vd_Empresa(false);

    // The context's registrations win over the company's relation; the
    // municipal one goes last since the state one's change clears it.
    edtCdInscEsta->SetText(HostSession::IEstProc());
    edtInscMuni->SetText(HostSession::IMunProc());

    qrySerieRelac->Close();
    qrySerieRelac->ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(HostSession::FiliProc());
    qrySerieRelac->Open();
    edtCdSerie->SetText(qrySerieRelac->FieldByName(QStringLiteral("CDSERIE"))->AsString());

    depDtInicial->SetDate(HostSession::DataProc(medCdFilial->Text()));
    depDtFinal->SetDate(HostSession::DataProc(medCdFilial->Text()));
}

void TfrmSituacao::F121Click(QObject *)
{
    if (medCdFilial->isEnabled())
        medCdFilial->setFocus(Qt::ShortcutFocusReason);
    else
        medCdEmpresa->setFocus(Qt::ShortcutFocusReason);
}
