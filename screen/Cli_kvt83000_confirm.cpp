// Confirm: the status query at the tax authority and its three pages.
#include "Cli_kvt83000.h"

#include "ui_Cli_kvt83000.h"
#include "adoibquery.h"
#include "busy.h"
#include "checkresult.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "dialogs.h"
#include "editplus.h"
#include "hostsession.h"
#include "hostutils.h"
#include "nferules.h"
#include "pagecontrol.h"
#include "statusservice.h"

void TfrmSituacao::sbtPrintClick(QObject *)
{
    // All checks run before the try block, while the waiting animation is not yet up, and true
    // makes an empty field an error here.
    depDtInicial->CheckValidDate();
    depDtFinal->CheckValidDate();
    Vd_Filial(true);
    Vd_Empresa(true);
    Vd_Inscricao(true);
    Vd_Serie(true);
    Vd_DataIni(true);
    Vd_DataFin(true);
    Vd_NotaFiscal(true);

    // Emptied before the service is called, so a query that fails does not leave the rows of the
    // previous invoice behind.
    PreparaResultados();
    try {
        // frmSituacao is null when the form was not made through CriaSituacao; the form itself
        // then serves as parent.
        ActiveShowAvi(frmSituacao ? frmSituacao.data() : this, 6);
        TStatusService service(*netSituacao);
        // Most arguments come from the current rows of qryInscrEstad and cdsNotaFiscal, not from
        // the visible fields, so both must be on the right row by now.
        const TRemoteResult result = service.GetSituacao(
            Coluna(qryInscrEstad, "IDTPAMBIENTENFE"), Coluna(qryInscrEstad, "NRSERIECERTIFIC"),
            Coluna(cdsNotaFiscal, "NRACESSONFE"), Coluna(qryInscrEstad, "SGESTADO"),
            medCdEmpresa->Text(), Coluna(qryInscrEstad, "CDESTADOIBGE"),
            Coluna(cdsNotaFiscal, "IDTIPOEMISNFE"), edtCdInscEsta->Text());
        const TReply situacao = CheckResultServ(result, true, 0);
        // Taken down before any dialog can appear. A failure after this point makes the catch call
        // it again, so it has to bear being called twice.
        DeactiveShowAvi();

        // Item 0 is "S" on success. Item 1 is then a status code, where "110" selects the DENEGADA
        // caption; otherwise it is the text of the refusal. Items 2 to 4 are the data packets of
        // the three pages.
        if (situacao.Item(0).AsString() == QLatin1String("S")) {
            ui->pgcPadrao->SetPageCaption(ui->tshAutorizacao,
                                          situacao.Item(1).AsString() == QLatin1String("110")
                                              ? Msg(QStringLiteral("DENEGADA"))
                                              : Msg(QStringLiteral("AUTORIZADA")));
            CarregaResultado(cdsAutorizacao, situacao.Item(2), ui->tshAutorizacao);
            CarregaResultado(cdsCartaCorrecao, situacao.Item(3), ui->tshCartaCorrecao);
            CarregaResultado(cdsCancelamento, situacao.Item(4), ui->tshCancelamento);
            if (!cdsAutorizacao->IsEmpty()) {
                ui->pgcPadrao->SetActivePage(ui->tshAutorizacao);
                ui->tshAutorizacao->setFocus(Qt::OtherFocusReason);
            }
            // The stored status is brought up to date only for an invoice whose IDSTATUS is still
            // "P".
            if (Coluna(cdsNotaFiscal, "IDSTATUS") == QLatin1String("P"))
                AtualizaSituacao(situacao);
            return;
        }

        // A transmitted invoice the authority does not hold (217) has its batch concluded.
        if (Coluna(cdsNotaFiscal, "IDSTATUSNFE") == QLatin1String("T")
            && Nfe::IsNotFoundCode(Nfe::LeadingCode(situacao.Item(1).AsString())))
            ConcluiLoteNaoConsta();
        else
            MensErro(situacao.Item(1).AsString(), true);
    } catch (...) {
        DeactiveShowAvi();
        // Rethrows the same exception, so the caller's handler still reports it.
        throw;
    }
}

void TfrmSituacao::PreparaResultados()
{
    for (TClientDataSet *dataSet : {cdsAutorizacao, cdsCartaCorrecao, cdsCancelamento}) {
        // The first query has to create the structure; later ones keep it and drop only the rows.
        if (!dataSet->Active())
            dataSet->CreateDataSet();
        else
            dataSet->EmptyDataSet();
    }
}

void TfrmSituacao::CarregaResultado(TClientDataSet *dataSet, const TReply &packet, QWidget *page)
{
    dataSet->SetData(packet.AsPacket());
    // Set both ways, so a page enabled by the previous invoice is disabled again when this one has
    // no rows for it.
    ui->pgcPadrao->SetPageEnabled(page, !dataSet->IsEmpty());
}

// Concludes the invoice's transmission batch and returns the service's
// reply; a refusal shows the service's text and ends the action.
TReply TfrmSituacao::ConcluiLote()
{
    TStatusService service(*netSituacao);
    const TRemoteResult result = service.AtualizaLoteNFe(
        HostSession::Operador(), Coluna(cdsNotaFiscal, "CDFILIAL"), Coluna(cdsNotaFiscal, "NRLANCTONF"),
        Coluna(qryInscrEstad, "IDTPAMBIENTENFE"), Coluna(qryInscrEstad, "NRSERIECERTIFIC"),
        Coluna(qryInscrEstad, "SGESTADO"), Coluna(qryInscrEstad, "CDESTADOIBGE"),
        medCdEmpresa->Text(), edtCdInscEsta->Text());
    const TReply lote = CheckResultServ(result, true, 0);
    // Callers can rely on this check: a reply that is returned has "S" in item 0.
    if (lote.Item(0).AsString() != QLatin1String("S"))
        MensErro(lote.Item(1).AsString(), true);
    return lote;
}

// For an invoice the authority does not hold, with the screen's own warning.
void TfrmSituacao::ConcluiLoteNaoConsta()
{
    ConcluiLote();
    MessageDlg(Msg(QStringLiteral("NF_Lote_Concluido")), mtWarning, mbOK, 0);
}

// After the stored status was brought up to date, with the warning the
// service names.
void TfrmSituacao::ConcluiLoteAtualizado()
{
    // In an accepted reply item 1 is a message key, looked up through Msg, whereas in a refusal it
    // is ready text.
    MessageDlg(Msg(ConcluiLote().Item(1).AsString()), mtWarning, mbOK, 0);
}

void TfrmSituacao::AmbienteGetText(TClientDataSet *dataSet, TField *Sender, QString &Text)
{
    // With no row or an empty value Text is left as the caller passed it.
    if (dataSet->IsEmpty())
        return;
    const QString valor = Sender->AsString();
    if (EmptyString(valor))
        return;
    bool isNumber = false;
    // Trimmed for the comparison only. A stored "1" is shown as "1 - " and the PRODUCAO text, "2"
    // gets the HOMOLOGACAO text, and "3" or a non-number appears unchanged.
    const int ambiente = valor.trimmed().toInt(&isNumber);
    if (isNumber && ambiente == 1)
        Text = valor + QStringLiteral(" - ") + Msg(QStringLiteral("PRODUCAO"));
    else if (isNumber && ambiente == 2)
        Text = valor + QStringLiteral(" - ") + Msg(QStringLiteral("HOMOLOGACAO"));
    else
        Text = valor;
}

// The three handlers differ only in the data set whose emptiness is tested.
void TfrmSituacao::cdsAutorizacaoCDAMBIENTEGetText(TField *Sender, QString &Text, bool)
{
    AmbienteGetText(cdsAutorizacao, Sender, Text);
}

void TfrmSituacao::cdsCartaCorrecaoCDAMBIENTEGetText(TField *Sender, QString &Text, bool)
{
    AmbienteGetText(cdsCartaCorrecao, Sender, Text);
}

void TfrmSituacao::cdsCancelamentoCDAMBIENTEGetText(TField *Sender, QString &Text, bool)
{
    AmbienteGetText(cdsCancelamento, Sender, Text);
}
