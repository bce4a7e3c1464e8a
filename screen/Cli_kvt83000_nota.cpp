// Choosing the invoice: the typed number's check and the invoice lookup.
#include "Cli_kvt83000.h"

#include "failurescope.h"
#include "btnpesquisa.h"
#include "busy.h"
#include "checkresult.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "dialogs.h"
#include "editplus.h"
#include "hostutils.h"
#include "statusservice.h"

// Lists the invoices of the filter through the status service into
// cdsNotaFiscal, under the busy indicator, which closes on every path.
void TfrmSituacao::ListaNotaFiscal(const QString &modo, QString &chave)
{
    ActiveShowAvi(frmSituacao ? frmSituacao.data() : this, 6, Msg(QStringLiteral("Busca_Nota")));
    try {
        TStatusService service(*netSituacao);
        const TRemoteResult result = service.GetNotaFiscal(
            depDtInicial->GetDate(), depDtFinal->GetDate(), medCdEmpresa->Text(),
            edtCdInscEsta->Text(), edtInscMuni->Text(), edtCdSerie->Text(),
            medNotaFiscal->Text(), modo, chave);
        cdsNotaFiscal->SetData(CheckResultServ(result, true, 0).AsPacket());
        DeactiveShowAvi();
    } catch (...) {
        DeactiveShowAvi();
        throw;
    }
}

void TfrmSituacao::Vd_NotaFiscal(bool obrigatorio)
{
    FailureScope(medNotaFiscal, [&] {
        if (EmptyString(medNotaFiscal->Text())) {
            if (obrigatorio)
                MensErro(Msg(QStringLiteral("Nota_Deve")), true);
            return;
        }
        medNotaFiscal->SetText(Ajusta(medNotaFiscal->Text(), 9));
        // A number still showing the key of its last listing goes out with it.
        QString chave = iif(EmptyString(medChAcesso->Text()), "T", medChAcesso->Text());
        ListaNotaFiscal(QStringLiteral("S"), chave);
        if (cdsNotaFiscal->IsEmpty())
            MensErro(Msg(QStringLiteral("NF_NCad")), true);
        // Number before key: a new number's change clears the key.
        medNotaFiscal->SetText(Coluna(cdsNotaFiscal, "NRNOTAFISCALELE"));
        medChAcesso->SetText(Coluna(cdsNotaFiscal, "NRACESSONFE"));
        if (EmptyString(medChAcesso->Text())) {
            medNotaFiscal->Clear();
            MensErro(Msg(QStringLiteral("Nulo_Chave")), true);
        }
    }, true);
}

void TfrmSituacao::medNotaFiscalExit(QObject *)
{
    Vd_NotaFiscal(false);
}

void TfrmSituacao::btnNotaFiscalClick(QObject *)
{
    depDtFinal->CheckValidDate();
    depDtInicial->CheckValidDate();
    Vd_DataIni(true);
    Vd_DataFin(true);

    FailureScope(medNotaFiscal, [&] {
        QString lembrado;
        if (!EmptyString(medNotaFiscal->Text())) {
            medNotaFiscal->SetText(Ajusta(medNotaFiscal->Text(), 9));
            lembrado = medNotaFiscal->Text();
        }
        QString chave; // a period listing names no key; what the service hands back is not read
        ListaNotaFiscal(QStringLiteral("N"), chave);
        if (cdsNotaFiscal->IsEmpty())
            MensErro(EmptyString(medNotaFiscal->Text()) ? Msg(QStringLiteral("Nao_Ha_Nota"))
                                                         : Msg(QStringLiteral("NF_NCad")),
                     true);
        if (Pesquisar(dtsNotaFiscal, Msg(QStringLiteral("NotaFiscal")), false, true)) {
            medNotaFiscal->SetText(Coluna(cdsNotaFiscal, "NRNOTAFISCALELE"));
            medChAcesso->SetText(Coluna(cdsNotaFiscal, "NRACESSONFE"));
        } else {
            medNotaFiscal->SetText(lembrado);
        }
    }, true);
}
