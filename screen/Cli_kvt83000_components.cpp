// The screen's non-visual components (queries, data sets, data sources)
// and the settings of its visual ones that the form file does not carry.
#include "Cli_kvt83000.h"

#include <QPalette>

#include "ui_Cli_kvt83000.h"
#include "adoibquery.h"
#include "btnpesquisa.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "dbcontrols.h"
#include "editplus.h"
#include "erpfilterevents.h"

namespace {

// Each caller passes the name of the member that will hold the data set, so the object name and
// the member name stay equal.
TClientDataSet *NewClientDataSet(QObject *owner, const char *name)
{
    auto *dataSet = new TClientDataSet(owner);
    dataSet->setObjectName(QString::fromLatin1(name));
    return dataSet;
}

constexpr auto S = TFieldKind::String;
constexpr auto M = TFieldKind::Memo;

} // namespace

// The filter is built anew at each call from the current members. Its message callback captures
// this, so the result must not be used after the form is gone.
TErpFilter TfrmSituacao::Filtro() const
{
    return ErpFilter_Of(*this, [this](const QString &key) { return Msg(key); });
}

// The field is dereferenced without a check, so the name must be one the data set defines. The
// value is that of the current row, which the caller has to have positioned.
QString TfrmSituacao::Coluna(TDataSet *dataSet, const char *name)
{
    return dataSet->FieldByName(QString::fromLatin1(name))->AsString();
}

void TfrmSituacao::DefineQueries()
{
    ErpFilter_DefineQueriesOf(*this);

    // This query belongs to the screen itself and is added after the shared ones. It reads the
    // CDSERIE stored on the FILIAL row whose code is given in P_CDFILIAL, which must be set before
    // the query is opened.
    qrySerieRelac = ErpFilter_NewQuery(this, "qrySerieRelac", {
        QStringLiteral("SELECT CDSERIE"),
        QStringLiteral("  FROM FILIAL"),
        QStringLiteral(" WHERE CDFILIAL = :P_CDFILIAL"),
    });
    qrySerieRelac->AddField(QStringLiteral("CDSERIE"), S, 5, QStringLiteral("Código"));

}

void TfrmSituacao::DefineDataSets()
{
    cdsNotaFiscal = NewClientDataSet(this, "cdsNotaFiscal");
    cdsNotaFiscal->AddField(QStringLiteral("CDFILIAL"), S, 4, QStringLiteral("Filial"), 5);
    cdsNotaFiscal->AddField(QStringLiteral("NRLANCTONF"), S, 10, QStringLiteral("Lançamento"), 12);
    cdsNotaFiscal->AddField(QStringLiteral("NRNOTAFISCALELE"), S, 9, QStringLiteral("Número"), 11);
    cdsNotaFiscal->AddField(QStringLiteral("NRACESSONFE"), S, 50, QStringLiteral("Chave de Acesso"), 60);
    // These last three fields have no title and pass false at the end, unlike the four above. They
    // steer Confirm: IDTIPOEMISNFE goes to the service, IDSTATUSNFE decides whether a batch is
    // concluded and IDSTATUS whether the stored status is updated.
    cdsNotaFiscal->AddField(QStringLiteral("IDTIPOEMISNFE"), S, 1, {}, 1, false);
    cdsNotaFiscal->AddField(QStringLiteral("IDSTATUSNFE"), S, 1, {}, 1, false);
    cdsNotaFiscal->AddField(QStringLiteral("IDSTATUS"), S, 1, {}, 1, false);
    dtsNotaFiscal = ErpFilter_NewDataSource(this, "dtsNotaFiscal", cdsNotaFiscal);

    // Filled by CarregaResultado from item 2 of the service's reply. The field names must agree
    // with the binding table in DefineFields, which finds them by text.
    cdsAutorizacao = NewClientDataSet(this, "cdsAutorizacao");
    // AddField returns the new field, so the display handler can be attached in the same
    // statement. The stored code stays as it is; only the text shown gains a description.
    cdsAutorizacao->AddField(QStringLiteral("CDAMBIENTE"), S, 1)->OnGetText =
        [this](TField *f, QString &t, bool d) { cdsAutorizacaoCDAMBIENTEGetText(f, t, d); };
    cdsAutorizacao->AddField(QStringLiteral("CDPROTOCOLO"), S, 15);
    cdsAutorizacao->AddField(QStringLiteral("DTHRPROTOCOLO"), S, 19);
    cdsAutorizacao->AddField(QStringLiteral("CDSTATUS"), S, 3);
    cdsAutorizacao->AddField(QStringLiteral("DSSTATUS"), M, 255);
    cdsAutorizacao->AddField(QStringLiteral("NRACESSONFE"), S, 44);
    dtsAutorizacao = ErpFilter_NewDataSource(this, "dtsAutorizacao", cdsAutorizacao);

    // Comes from item 3 of the reply. It is the only result set with a sequence number, and its
    // DSSTATUS is a String where the other two use a Memo.
    cdsCartaCorrecao = NewClientDataSet(this, "cdsCartaCorrecao");
    cdsCartaCorrecao->AddField(QStringLiteral("CDAMBIENTE"), S, 1)->OnGetText =
        [this](TField *f, QString &t, bool d) { cdsCartaCorrecaoCDAMBIENTEGetText(f, t, d); };
    cdsCartaCorrecao->AddField(QStringLiteral("NRSEQUENCIA"), S, 2);
    cdsCartaCorrecao->AddField(QStringLiteral("DTHRPROTOCOLO"), S, 19);
    cdsCartaCorrecao->AddField(QStringLiteral("CDPROTOCOLO"), S, 15);
    cdsCartaCorrecao->AddField(QStringLiteral("DSCORRECAO"), M, 1000);
    cdsCartaCorrecao->AddField(QStringLiteral("DSCONDUSO"), M, 1000);
    cdsCartaCorrecao->AddField(QStringLiteral("CDSTATUS"), S, 3);
    cdsCartaCorrecao->AddField(QStringLiteral("DSSTATUS"), S, 255);
    cdsCartaCorrecao->AddField(QStringLiteral("NRACESSONFE"), S, 44);
    dtsCartaCorrecao = ErpFilter_NewDataSource(this, "dtsCartaCorrecao", cdsCartaCorrecao);

    // Comes from item 4 of the reply and differs from the authorization set by the additional
    // reason in DSMOTCANCELA.
    cdsCancelamento = NewClientDataSet(this, "cdsCancelamento");
    cdsCancelamento->AddField(QStringLiteral("CDAMBIENTE"), S, 1)->OnGetText =
        [this](TField *f, QString &t, bool d) { cdsCancelamentoCDAMBIENTEGetText(f, t, d); };
    cdsCancelamento->AddField(QStringLiteral("DTHRPROTOCOLO"), S, 19);
    cdsCancelamento->AddField(QStringLiteral("CDPROTOCOLO"), S, 15);
    cdsCancelamento->AddField(QStringLiteral("DSMOTCANCELA"), M, 255);
    cdsCancelamento->AddField(QStringLiteral("CDSTATUS"), S, 3);
    cdsCancelamento->AddField(QStringLiteral("DSSTATUS"), M, 255);
    cdsCancelamento->AddField(QStringLiteral("NRACESSONFE"), S, 44);
    dtsCancelamento = ErpFilter_NewDataSource(this, "dtsCancelamento", cdsCancelamento);
}

void TfrmSituacao::DefineFields()
{
    // The mask has nine digit places, the same as the size of NRNOTAFISCALELE in cdsNotaFiscal.
    medNotaFiscal->SetEditMask(QStringLiteral("999999999;0; "));

    ErpFilter_DefineFields(Filtro());
    ErpFilter_SetFieldColor(medNotaFiscal, QPalette::ToolTipBase);
    ErpFilter_SetFieldColor(medChAcesso, QPalette::Midlight);

    btnNotaFiscal->Associate = medNotaFiscal;
    btnNotaFiscal->Title = QStringLiteral("Nota Fiscal");
    // The lookup lists cdsNotaFiscal through this source, so DefineDataSets must have run before
    // this.
    btnNotaFiscal->DataSource = dtsNotaFiscal;
    btnNotaFiscal->EmptyError = QStringLiteral("Não há nota fiscal no período informado.");

    struct Binding {
        QWidget *control;
        TDataSource *source;
        const char *field;
    };
    // One row per result control, grouped by page. A control added to the form but not here would
    // be left unbound and would miss the read-only setting and the colour below. The type is
    // QWidget so that edits and memos can share the table.
    const Binding bindings[] = {
        {ui->dbeAutoChaveAcesso, dtsAutorizacao, "NRACESSONFE"},
        {ui->dbeAutoAmbiente, dtsAutorizacao, "CDAMBIENTE"},
        {ui->dbeAutoProtocolo, dtsAutorizacao, "CDPROTOCOLO"},
        {ui->dbeAutoDataHora, dtsAutorizacao, "DTHRPROTOCOLO"},
        {ui->dbeAutoCodStatus, dtsAutorizacao, "CDSTATUS"},
        {ui->dbmAutoDescStatus, dtsAutorizacao, "DSSTATUS"},
        {ui->dbeCCeChaveAcesso, dtsCartaCorrecao, "NRACESSONFE"},
        {ui->dbeCCeAmbiente, dtsCartaCorrecao, "CDAMBIENTE"},
        {ui->dbeCCeSequencia, dtsCartaCorrecao, "NRSEQUENCIA"},
        {ui->dbeCCeDataHora, dtsCartaCorrecao, "DTHRPROTOCOLO"},
        {ui->dbeCCeProtocolo, dtsCartaCorrecao, "CDPROTOCOLO"},
        {ui->dbeCCeCorrecao, dtsCartaCorrecao, "DSCORRECAO"},
        {ui->dbeCCeCondUso, dtsCartaCorrecao, "DSCONDUSO"},
        {ui->dbeCCeCodStatus, dtsCartaCorrecao, "CDSTATUS"},
        {ui->dbeCCeDescStatus, dtsCartaCorrecao, "DSSTATUS"},
        {ui->dbeCancChaveAcesso, dtsCancelamento, "NRACESSONFE"},
        {ui->dbeCancAmbiente, dtsCancelamento, "CDAMBIENTE"},
        {ui->dbeCancDataHora, dtsCancelamento, "DTHRPROTOCOLO"},
        {ui->dbeCancProtocolo, dtsCancelamento, "CDPROTOCOLO"},
        {ui->dbeCancMotCancela, dtsCancelamento, "DSMOTCANCELA"},
        {ui->dbeCancCodStatus, dtsCancelamento, "CDSTATUS"},
        {ui->dbeCancDescStatus, dtsCancelamento, "DSSTATUS"},
    };
    for (const Binding &b : bindings) {
        const QString field = QString::fromLatin1(b.field);
        // qobject_cast gives null for another class, so the control's real type picks the branch,
        // not the field's kind. A field declared Memo may thus be shown in either control,
        // whichever the form holds.
        if (auto *edit = qobject_cast<TDBEdit *>(b.control)) {
            edit->Bind(b.source, field);
            edit->setReadOnly(true);
        } else if (auto *memo = qobject_cast<TDBMemo *>(b.control)) {
            memo->Bind(b.source, field);
            memo->setReadOnly(true);
            // The texts can be longer than the box: DSCORRECAO and DSCONDUSO are declared with
            // size 1000.
            memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        }
        // Outside the branches, so the colour marks each control in the table as display only,
        // whichever type it has.
        ErpFilter_SetFieldColor(b.control, QPalette::Button);
    }
}
