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

namespace {

TADOIBQuery *NewQuery(QObject *owner, const char *name, const QStringList &sql)
{
    auto *query = new TADOIBQuery(owner);
    query->setObjectName(QString::fromLatin1(name));
    query->SQL = sql;
    return query;
}

TClientDataSet *NewClientDataSet(QObject *owner, const char *name)
{
    auto *dataSet = new TClientDataSet(owner);
    dataSet->setObjectName(QString::fromLatin1(name));
    return dataSet;
}

TDataSource *NewDataSource(QObject *owner, const char *name, TDataSet *dataSet)
{
    auto *source = new TDataSource(owner);
    source->setObjectName(QString::fromLatin1(name));
    source->SetDataSet(dataSet);
    return source;
}

void SetFieldColor(QWidget *field, QPalette::ColorRole role)
{
    QPalette palette = field->palette();
    const QColor color = palette.color(QPalette::Active, role);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, color);
    field->setPalette(palette);
}

constexpr auto S = TFieldKind::String;
constexpr auto M = TFieldKind::Memo;

} // namespace

QString TfrmSituacao::Coluna(TDataSet *dataSet, const char *name)
{
    return dataSet->FieldByName(QString::fromLatin1(name))->AsString();
}

void TfrmSituacao::DefineQueries()
{
    const QStringList filialSql = {
        QStringLiteral("SELECT F.CDEMPRESA, F.NMFILIAL, F.CDFILIAL, F.CDINSCESTA"),
        QStringLiteral("  FROM FILIAL F"),
        QStringLiteral(" WHERE (F.CDFILIAL = :P_CDFILIAL OR :P_TCDFILIAL = 'T')"),
        QStringLiteral(" ORDER BY F.CDFILIAL "),
    };
    qryVdFilial = NewQuery(this, "qryVdFilial", filialSql);
    qryVdFilial->AddField(QStringLiteral("CDFILIAL"), S, 4);
    qryVdFilial->AddField(QStringLiteral("NMFILIAL"), S, 30);
    qryVdFilial->AddField(QStringLiteral("CDINSCESTA"), S, 16);
    qryVdFilial->AddField(QStringLiteral("CDEMPRESA"), S, 2);

    qryFilial = NewQuery(this, "qryFilial", filialSql);
    qryFilial->AddField(QStringLiteral("CDFILIAL"), S, 4, QStringLiteral("Código"), 4);
    qryFilial->AddField(QStringLiteral("NMFILIAL"), S, 30, QStringLiteral("Nome"), 30);
    qryFilial->AddField(QStringLiteral("CDINSCESTA"), S, 16, {}, 16, false);
    qryFilial->AddField(QStringLiteral("CDEMPRESA"), S, 2, {}, 2, false);

    qryEmpresa = NewQuery(this, "qryEmpresa", {
        QStringLiteral("SELECT CDEMPRESA, NMRAZSOCEMPR"),
        QStringLiteral("FROM EMPRESA"),
        QStringLiteral("WHERE (CDEMPRESA = :P_CDEMPRESA OR :P_TCDEMPRESA = 'T')"),
        QStringLiteral("ORDER BY CDEMPRESA"),
    });
    qryEmpresa->AddField(QStringLiteral("CDEMPRESA"), S, 2, QStringLiteral("Código"), 2);
    qryEmpresa->AddField(QStringLiteral("NMRAZSOCEMPR"), S, 80, QStringLiteral("Razão Social"), 80);

    qryValidEmpr = NewQuery(this, "qryValidEmpr", {
        QStringLiteral("SELECT CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE"),
        QStringLiteral("FROM FILIAL"),
        QStringLiteral("WHERE (CDEMPRESA = :P_CDEMPRESA) AND"),
        QStringLiteral("               (CDFILIAL       = :P_CDFILIAL)"),
        QStringLiteral("UNION ALL"),
        QStringLiteral("SELECT CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE        "),
        QStringLiteral("FROM EMPRCNTRFIL EC"),
        QStringLiteral("WHERE (CDEMPRESA = :P_CDEMPRESA) AND"),
        QStringLiteral("               (CDFILIAL       = :P_CDFILIAL)"),
    });
    qryValidEmpr->AddField(QStringLiteral("CDEMPRESA"), S, 2);
    qryValidEmpr->AddField(QStringLiteral("CDINSCESTA"), S, 16);
    qryValidEmpr->AddField(QStringLiteral("CDINSCMUNI"), S, 16);
    qryValidEmpr->AddField(QStringLiteral("CDSERIE"), S, 5);

    qryInscrEstad = NewQuery(this, "qryInscrEstad", {
        QStringLiteral("SELECT IE.CDEMPRESA, IE.CDINSCESTA, IE.NMREPRINSEST, IE.NRSERIECERTIFIC,"),
        QStringLiteral("       IE.IDTPAMBIENTENFE, IE.SGESTADO, ES.CDESTADOIBGE"),
        QStringLiteral("  FROM INSCRESTAD IE, ESTADO ES"),
        QStringLiteral(" WHERE IE.CDPAIS = ES.CDPAIS"),
        QStringLiteral("   AND IE.SGESTADO = ES.SGESTADO"),
        QStringLiteral("   AND IE.CDEMPRESA  = :P_EMPRESA"),
        QStringLiteral("   AND (IE.CDINSCESTA = :P_INSCESTA OR :P_TINSCESTA = 'T')"),
        QStringLiteral(" ORDER BY IE.CDEMPRESA, IE.CDINSCESTA "),
    });
    qryInscrEstad->AddField(QStringLiteral("CDEMPRESA"), S, 2);
    qryInscrEstad->AddField(QStringLiteral("CDINSCESTA"), S, 16);
    qryInscrEstad->AddField(QStringLiteral("NMREPRINSEST"), S, 40);
    qryInscrEstad->AddField(QStringLiteral("NRSERIECERTIFIC"), S, 50);
    qryInscrEstad->AddField(QStringLiteral("IDTPAMBIENTENFE"), S, 1);
    qryInscrEstad->AddField(QStringLiteral("SGESTADO"), S, 2);
    qryInscrEstad->AddField(QStringLiteral("CDESTADOIBGE"), S, 2);

    qryVdSerieNF = NewQuery(this, "qryVdSerieNF", {
        QStringLiteral("SELECT CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DSSERIE, CDEXPSERIENF"),
        QStringLiteral("  FROM SERIENF"),
        QStringLiteral(" WHERE (CDEMPRESA  = :P_EMPRESA)"),
        QStringLiteral("   AND (CDINSCESTA = :P_INSCESTA)"),
        QStringLiteral("   AND (CDINSCMUNI = :P_CDINSCMUNI)"),
        QStringLiteral("   AND (CDSERIE    = :P_CDSERIE OR :P_TCDSERIE = 'T')"),
        QStringLiteral(" ORDER BY CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE "),
    });
    qryVdSerieNF->AddField(QStringLiteral("CDSERIE"), S, 5);
    qryVdSerieNF->AddField(QStringLiteral("DSSERIE"), S, 40);
    qryVdSerieNF->AddField(QStringLiteral("CDEXPSERIENF"), S, 10);
    qryVdSerieNF->AddField(QStringLiteral("CDEMPRESA"), S, 2);
    qryVdSerieNF->AddField(QStringLiteral("CDINSCESTA"), S, 16);
    qryVdSerieNF->AddField(QStringLiteral("CDINSCMUNI"), S, 16);

    qrySerieNF = NewQuery(this, "qrySerieNF", {
        QStringLiteral("SELECT CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DSSERIE, CDEXPSERIENF, CDSERIENFE, CDSERIENFESCAN"),
        QStringLiteral("FROM SERIENF"),
        QStringLiteral("WHERE (CDEMPRESA  = :P_EMPRESA)    AND"),
        QStringLiteral("      (CDINSCESTA = :P_INSCESTA)   AND"),
        QStringLiteral("      (CDINSCMUNI = :P_CDINSCMUNI) AND"),
        QStringLiteral("      (CDSERIE    = :P_CDSERIE OR :P_TCDSERIE = 'T')"),
        QStringLiteral("ORDER BY CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE"),
    });
    qrySerieNF->AddField(QStringLiteral("CDSERIE"), S, 5, QStringLiteral("Código"), 5);
    qrySerieNF->AddField(QStringLiteral("DSSERIE"), S, 40, QStringLiteral("Descrição"), 40);
    qrySerieNF->AddField(QStringLiteral("CDEXPSERIENF"), S, 10, QStringLiteral("Código Exportação NF-E"), 10, false);
    qrySerieNF->AddField(QStringLiteral("CDEMPRESA"), S, 2, {}, 2, false);
    qrySerieNF->AddField(QStringLiteral("CDINSCESTA"), S, 16, {}, 16, false);
    qrySerieNF->AddField(QStringLiteral("CDINSCMUNI"), S, 16, {}, 16, false);
    qrySerieNF->AddField(QStringLiteral("CDSERIENFE"), S, 5, QStringLiteral("Cód. NF-e"), 5);
    qrySerieNF->AddField(QStringLiteral("CDSERIENFESCAN"), S, 5, QStringLiteral("Cód. NF-e SCAN"), 5);

    qrySerieRelac = NewQuery(this, "qrySerieRelac", {
        QStringLiteral("SELECT CDSERIE"),
        QStringLiteral("  FROM FILIAL"),
        QStringLiteral(" WHERE CDFILIAL = :P_CDFILIAL"),
    });
    qrySerieRelac->AddField(QStringLiteral("CDSERIE"), S, 5, QStringLiteral("Código"));

    dtsFilial = NewDataSource(this, "dtsFilial", qryFilial->Query());
    dtsEmpresa = NewDataSource(this, "dtsEmpresa", qryEmpresa->Query());
    dtsSerieNF = NewDataSource(this, "dtsSerieNF", qrySerieNF->Query());
}

void TfrmSituacao::DefineDataSets()
{
    cdsNotaFiscal = NewClientDataSet(this, "cdsNotaFiscal");
    cdsNotaFiscal->AddField(QStringLiteral("CDFILIAL"), S, 4, QStringLiteral("Filial"), 5);
    cdsNotaFiscal->AddField(QStringLiteral("NRLANCTONF"), S, 10, QStringLiteral("Lançamento"), 12);
    cdsNotaFiscal->AddField(QStringLiteral("NRNOTAFISCALELE"), S, 9, QStringLiteral("Número"), 11);
    cdsNotaFiscal->AddField(QStringLiteral("NRACESSONFE"), S, 50, QStringLiteral("Chave de Acesso"), 60);
    cdsNotaFiscal->AddField(QStringLiteral("IDTIPOEMISNFE"), S, 1, {}, 1, false);
    cdsNotaFiscal->AddField(QStringLiteral("IDSTATUSNFE"), S, 1, {}, 1, false);
    cdsNotaFiscal->AddField(QStringLiteral("IDSTATUS"), S, 1, {}, 1, false);
    dtsNotaFiscal = NewDataSource(this, "dtsNotaFiscal", cdsNotaFiscal);

    cdsAutorizacao = NewClientDataSet(this, "cdsAutorizacao");
    cdsAutorizacao->AddField(QStringLiteral("CDAMBIENTE"), S, 1)->OnGetText =
        [this](TField *f, QString &t, bool d) { cdsAutorizacaoCDAMBIENTEGetText(f, t, d); };
    cdsAutorizacao->AddField(QStringLiteral("CDPROTOCOLO"), S, 15);
    cdsAutorizacao->AddField(QStringLiteral("DTHRPROTOCOLO"), S, 19);
    cdsAutorizacao->AddField(QStringLiteral("CDSTATUS"), S, 3);
    cdsAutorizacao->AddField(QStringLiteral("DSSTATUS"), M, 255);
    cdsAutorizacao->AddField(QStringLiteral("NRACESSONFE"), S, 44);
    dtsAutorizacao = NewDataSource(this, "dtsAutorizacao", cdsAutorizacao);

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
    dtsCartaCorrecao = NewDataSource(this, "dtsCartaCorrecao", cdsCartaCorrecao);

    cdsCancelamento = NewClientDataSet(this, "cdsCancelamento");
    cdsCancelamento->AddField(QStringLiteral("CDAMBIENTE"), S, 1)->OnGetText =
        [this](TField *f, QString &t, bool d) { cdsCancelamentoCDAMBIENTEGetText(f, t, d); };
    cdsCancelamento->AddField(QStringLiteral("DTHRPROTOCOLO"), S, 19);
    cdsCancelamento->AddField(QStringLiteral("CDPROTOCOLO"), S, 15);
    cdsCancelamento->AddField(QStringLiteral("DSMOTCANCELA"), M, 255);
    cdsCancelamento->AddField(QStringLiteral("CDSTATUS"), S, 3);
    cdsCancelamento->AddField(QStringLiteral("DSSTATUS"), M, 255);
    cdsCancelamento->AddField(QStringLiteral("NRACESSONFE"), S, 44);
    dtsCancelamento = NewDataSource(this, "dtsCancelamento", cdsCancelamento);
}

void TfrmSituacao::DefineFields()
{
    medNotaFiscal->SetEditMask(QStringLiteral("999999999;0; "));

    for (QWidget *w : {static_cast<QWidget *>(medCdFilial), static_cast<QWidget *>(medCdEmpresa),
                       static_cast<QWidget *>(edtCdSerie), static_cast<QWidget *>(depDtInicial),
                       static_cast<QWidget *>(depDtFinal), static_cast<QWidget *>(medNotaFiscal)})
        SetFieldColor(w, QPalette::ToolTipBase);
    for (QWidget *w : {edtNmFilial, edtNmEmpresa, edtCdInscEsta, edtInscMuni})
        SetFieldColor(w, QPalette::Button);
    SetFieldColor(medChAcesso, QPalette::Midlight);

    const QStringList dayNames = {
        QStringLiteral("Domingo"), QStringLiteral("Segunda"), QStringLiteral("Terça"),
        QStringLiteral("Quarta"), QStringLiteral("Quinta"), QStringLiteral("Sexta"),
        QStringLiteral("Sábado"),
    };
    for (TDateEditPlus *date : {depDtInicial, depDtFinal}) {
        date->NoTime = true;
        date->SetValidDateColor(Qt::blue);
        date->SetDayNames(dayNames);
    }

    btpFilial->Associate = medCdFilial;
    btpFilial->Title = QStringLiteral("Filial");
    btpFilial->DataSource = dtsFilial;
    btpFilial->EmptyError = QStringLiteral("Não há filial cadastrada.");
    btpFilial->PesqChave = true;

    btpEmpresa->Associate = medCdEmpresa;
    btpEmpresa->Title = QStringLiteral("Empresa");
    btpEmpresa->DataSource = dtsEmpresa;
    btpEmpresa->EmptyError = QStringLiteral("Não há empresa cadastrada para a filial informada.");
    btpEmpresa->PesqChave = false;

    btpSerie->Associate = edtCdSerie;
    btpSerie->Title = QStringLiteral("Série de Documentos de Saída");
    btpSerie->DataSource = dtsSerieNF;
    btpSerie->EmptyError = QStringLiteral("Não há série cadastrada para a inscrição estadual informada.");
    btpSerie->PesqChave = true;

    btnNotaFiscal->Associate = medNotaFiscal;
    btnNotaFiscal->Title = QStringLiteral("Nota Fiscal");
    btnNotaFiscal->DataSource = dtsNotaFiscal;
    btnNotaFiscal->EmptyError = QStringLiteral("Não há nota fiscal no período informado.");

    struct Binding {
        QWidget *control;
        TDataSource *source;
        const char *field;
    };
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
        if (auto *edit = qobject_cast<TDBEdit *>(b.control)) {
            edit->Bind(b.source, field);
            edit->setReadOnly(true);
        } else if (auto *memo = qobject_cast<TDBMemo *>(b.control)) {
            memo->Bind(b.source, field);
            memo->setReadOnly(true);
            memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        }
        SetFieldColor(b.control, QPalette::Button);
    }
}
