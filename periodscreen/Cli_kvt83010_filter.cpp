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
#include "hostsession.h"
#include "hostutils.h"

namespace {

// Runs one check so that a failure first puts the focus back into the
// check's own field, when it can take it, and then passes on.
template <class F>
void FailureScope(QWidget *field, F &&body)
{
    try {
        body();
    } catch (...) {
        if (field && field->isEnabled() && field->isVisible() && field->focusPolicy() != Qt::NoFocus)
            field->setFocus(Qt::OtherFocusReason);
        throw;
    }
}

} // namespace

void TfrmConciliacao::FormShow(QObject *)
{
    lblFilial->setEnabled(!HostSession::ModuFili());
    btpFilial->setEnabled(!HostSession::ModuFili());
    medCdFilial->setEnabled(!HostSession::ModuFili());

    QString filial;
    if (HostSession::ModuFili())
        filial = HostSession::FiliProc();
    else if (const int modulo = HostSession::ModuloAtiv(); modulo >= 14 && modulo <= 16)
        filial = HostSession::FiliProcFat(); // billing modules work on the billing branch
    else
        filial = HostSession::FiliProc();
    medCdFilial->SetText(filial);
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

void TfrmConciliacao::Vd_Empresa(bool obrigatorio)
{
    FailureScope(medCdEmpresa, [&] {
        if (EmptyString(medCdEmpresa->Text())) {
            if (obrigatorio)
                MensErro(Msg(QStringLiteral("Empresa_Inf")), true);
            return;
        }
        // At Start the company is looked up again only while it holds the
        // focus: its exit has looked it up otherwise.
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

void TfrmConciliacao::Vd_Inscricao(bool obrigatorio)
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

// The series is optional: blank asks for every series of the registrations.
void TfrmConciliacao::Vd_Serie()
{
    FailureScope(edtCdSerie, [&] {
        if (EmptyString(edtCdSerie->Text())) {
            edtCdSerie->Clear();
            return;
        }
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

void TfrmConciliacao::Vd_DataIni(bool obrigatorio)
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

void TfrmConciliacao::Vd_DataFin(bool obrigatorio)
{
    FailureScope(depDtFinal, [&] {
        depDtFinal->CheckValidDate();
        if (EmptyString(depDtFinal->Text()) && obrigatorio)
            MensErro(Msg(QStringLiteral("Data_Fin_Deve")), true);
    });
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
    if (Key >= QLatin1Char('a') && Key <= QLatin1Char('z'))
        Key = Key.toUpper();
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
