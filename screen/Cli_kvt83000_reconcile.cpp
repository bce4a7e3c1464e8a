// Bringing the stored NF-e status in line with the authority's.
#include "Cli_kvt83000.h"

#include "adoibquery.h"
#include "busy.h"
#include "checkresult.h"
#include "dataset.h"
#include "dialogs.h"
#include "editplus.h"
#include "hostsession.h"
#include "nferules.h"
#include "packageentry.h"
#include "statusservice.h"

// Compares the letter of the authority's answer with the one stored in the listed invoice, asks
// the operator, then has the server write the change.
void TfrmSituacao::AtualizaSituacao(const TReply &situacao)
{
    QString letra = Nfe::LetterForCode(situacao.Item(1).AsString());
    // A cancellation record outranks the status code, whatever letter the code gave.
    if (!cdsCancelamento->IsEmpty())
        letra = QStringLiteral("C");
    const QString armazenado = Coluna(cdsNotaFiscal, "IDSTATUSNFE");
    // Ends without a question when the letters agree or when the rules do not offer this change.
    if (letra == armazenado || !Nfe::TransitionOffered(armazenado, letra))
        return;

    const QString pergunta = TPackageLanguage::Fill(Msg(QStringLiteral("Atual_Situ")), {Msg(armazenado), Msg(letra)});
    if (MessageDlg(pergunta, mtConfirmation, mbYes | mbNo, 0) != mrYes)
        return;

    ActiveShowAvi(frmSituacao ? frmSituacao.data() : this, 6);
    TStatusService service(*netSituacao);
    // Branch and entry number come from the listed row, company and registration from the filter
    // fields. The server may overwrite letra, which is passed by reference; nothing below reads it
    // again.
    const TRemoteResult result = service.GetAtual_Situ(
        HostSession::Operador(), Coluna(cdsNotaFiscal, "CDFILIAL"), Coluna(cdsNotaFiscal, "NRLANCTONF"),
        armazenado, letra, Coluna(qryInscrEstad, "IDTPAMBIENTENFE"),
        Coluna(qryInscrEstad, "NRSERIECERTIFIC"), Coluna(cdsNotaFiscal, "NRACESSONFE"),
        Coluna(qryInscrEstad, "SGESTADO"), Coluna(qryInscrEstad, "CDESTADOIBGE"),
        Coluna(cdsNotaFiscal, "IDTIPOEMISNFE"), medCdEmpresa->Text(), edtCdInscEsta->Text());
    const TReply atualizacao = CheckResultServ(result, true, 0);
    DeactiveShowAvi();

    const QString resposta = atualizacao.Item(0).AsString();
    // Item 0 decides the message: S confirms, N shows the server's own text from item 1, and any
    // other answer gives the general error.
    if (resposta == QLatin1String("S"))
        MessageDlg(Msg(QStringLiteral("Conf_AtuNF")), mtInformation, mbOK, 0);
    else if (resposta == QLatin1String("N"))
        MensErro(atualizacao.Item(1).AsString(), true);
    else
        MensErro(Msg(QStringLiteral("Erro_AtuNF")), true);

    // The row still holds the status the invoice had before the update.
    if (armazenado == QLatin1String("T"))
        ConcluiLoteAtualizado();
}
