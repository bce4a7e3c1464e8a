// The filter: its defaults, the field checks against the ERP database (the
// status screen's, with its texts), exits and the clearing of dependent
// fields.
#include "Cli_kvt83010.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "adoibquery.h"
#include "btnpesquisa.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "dialogs.h"
#include "editplus.h"
#include "erpfilter.h"
#include "failurescope.h"
#include "hostsession.h"
#include "hostutils.h"

void TfrmConciliacao::FormShow(QObject *)
{
    ErpFilter_FilialInicial(Filtro(), lblFilial);
    Vd_Filial(false);

    medCdEmpresa->SetText(HostSession::EmprProc());
    Vd_Empresa(false);
    // The context's registrations win over the company's relation; the
    // municipal one goes last since the state one's change clears it.
    edtCdInscEsta->SetText(HostSession::IEstProc());
    edtInscMuni->SetText(HostSession::IMunProc());

    // Month end: from the first day of the processing date's month to it.
    const QDate processamento = HostSession::DataProc(medCdFilial->Text());
    depDtInicial->SetDate(QDate(processamento.year(), processamento.month(), 1));
    depDtFinal->SetDate(processamento);

    for (QCheckBox *box : {chkTransmitida, chkRejeitada, chkPendente, chkAceita})
        box->setChecked(true);
    for (QCheckBox *box : {chkDenegada, chkCancelada})
        box->setChecked(false);
}

void TfrmConciliacao::Vd_Filial(bool obrigatorio)
{
    ErpFilter_VdFilial(Filtro(), obrigatorio);
}

void TfrmConciliacao::Vd_Empresa(bool obrigatorio)
{
    ErpFilter_VdEmpresa(Filtro(), obrigatorio, ActiveControl());
}

void TfrmConciliacao::Vd_Inscricao(bool obrigatorio)
{
    ErpFilter_VdInscricao(Filtro(), obrigatorio);
}

// The series is optional: blank asks for every series of the registrations.
void TfrmConciliacao::Vd_Serie()
{
    FailureScope(edtCdSerie, [&] {
        if (EmptyString(edtCdSerie->Text())) {
            edtCdSerie->Clear();
            return;
        }
        ErpFilter_ProcuraSerie(Filtro());
    });
}

void TfrmConciliacao::Vd_DataIni(bool obrigatorio)
{
    ErpFilter_VdDataIni(Filtro(), obrigatorio);
}

void TfrmConciliacao::Vd_DataFin(bool obrigatorio)
{
    ErpFilter_VdDataFin(Filtro(), obrigatorio);
}

void TfrmConciliacao::Vd_Situacoes()
{
    FailureScope(chkTransmitida, [&] {
        if (Situacoes().isEmpty())
            MensErro(Msg(QStringLiteral("Situacao_Inf")), true);
    });
}

QString TfrmConciliacao::Situacoes() const
{
    QString letras;
    const std::pair<QCheckBox *, char> boxes[] = {
        {chkTransmitida, 'T'}, {chkRejeitada, 'R'}, {chkPendente, 'P'},
        {chkAceita, 'A'},      {chkDenegada, 'D'},  {chkCancelada, 'C'},
    };
    for (const auto &[box, letra] : boxes)
        if (box->isChecked())
            letras += QLatin1Char(letra);
    return letras;
}

void TfrmConciliacao::medCdFilialExit(QObject *)
{
    Vd_Filial(true);
    const QDate processamento = HostSession::DataProc(medCdFilial->Text());
    if (EmptyString(depDtInicial->Text()))
        depDtInicial->SetDate(QDate(processamento.year(), processamento.month(), 1));
    if (EmptyString(depDtFinal->Text()))
        depDtFinal->SetDate(processamento);
}

void TfrmConciliacao::medCdEmpresaExit(QObject *)
{
    Vd_Empresa(false);
}

void TfrmConciliacao::edtCdSerieExit(QObject *)
{
    Vd_Serie();
}

void TfrmConciliacao::depDtFinalExit(QObject *)
{
    depDtFinal->CheckValidDate();
    Vd_DataIni(false);
}

void TfrmConciliacao::edtCdSerieKeyPress(QObject *, QChar &Key)
{
    ErpFilter_SerieKeyPress(Key);
}

void TfrmConciliacao::medCdFilialChange(QObject *)
{
    edtNmFilial->Clear();
    medCdEmpresa->Clear();
    edtNmEmpresa->Clear();
}

void TfrmConciliacao::medCdEmpresaChange(QObject *)
{
    edtNmEmpresa->Clear();
    edtCdInscEsta->Clear();
}

void TfrmConciliacao::edtCdInscEstaChange(QObject *)
{
    edtCdSerie->Clear();
    edtInscMuni->Clear();
}
