#include "erpfilter.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

#include "adoibquery.h"
#include "btnpesquisa.h"
#include "dataset.h"
#include "dbcontrols.h"
#include "dateeditplus.h"
#include "dialogs.h"
#include "editplus.h"
#include "failurescope.h"
#include "hostsession.h"
#include "hostutils.h"

namespace {

constexpr auto S = TFieldKind::String;

} // namespace

TADOIBQuery *ErpFilter_NewQuery(QObject *owner, const char *name, const QStringList &sql)
{
    auto *query = new TADOIBQuery(owner);
    query->setObjectName(QString::fromLatin1(name));
    query->SQL = sql;
    return query;
}

TDataSource *ErpFilter_NewDataSource(QObject *owner, const char *name, TDataSet *dataSet)
{
    auto *source = new TDataSource(owner);
    source->setObjectName(QString::fromLatin1(name));
    source->SetDataSet(dataSet);
    return source;
}

TErpFilterShortcut ErpFilter_DefineShortcut(QWidget *form)
{
    auto *pmnProcura = new QMenu(form);
    pmnProcura->setObjectName(QStringLiteral("pmnProcura"));
    form->setContextMenuPolicy(Qt::NoContextMenu);
    QAction *F121 = pmnProcura->addAction(QStringLiteral("F12"));
    F121->setObjectName(QStringLiteral("F121"));
    F121->setShortcut(QKeySequence(Qt::Key_F12));
    F121->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    form->addAction(F121);
    return {pmnProcura, F121};
}

TErpFilterQueries ErpFilter_DefineQueries(QObject *owner)
{
    TErpFilterQueries q{};
    const QStringList filialSql = {
        QStringLiteral("SELECT F.CDEMPRESA, F.NMFILIAL, F.CDFILIAL, F.CDINSCESTA"),
        QStringLiteral("  FROM FILIAL F"),
        QStringLiteral(" WHERE (F.CDFILIAL = :P_CDFILIAL OR :P_TCDFILIAL = 'T')"),
        QStringLiteral(" ORDER BY F.CDFILIAL "),
    };
    q.qryVdFilial = ErpFilter_NewQuery(owner, "qryVdFilial", filialSql);
    q.qryVdFilial->AddField(QStringLiteral("CDFILIAL"), S, 4);
    q.qryVdFilial->AddField(QStringLiteral("NMFILIAL"), S, 30);
    q.qryVdFilial->AddField(QStringLiteral("CDINSCESTA"), S, 16);
    q.qryVdFilial->AddField(QStringLiteral("CDEMPRESA"), S, 2);

    q.qryFilial = ErpFilter_NewQuery(owner, "qryFilial", filialSql);
    q.qryFilial->AddField(QStringLiteral("CDFILIAL"), S, 4, QStringLiteral("Código"), 4);
    q.qryFilial->AddField(QStringLiteral("NMFILIAL"), S, 30, QStringLiteral("Nome"), 30);
    q.qryFilial->AddField(QStringLiteral("CDINSCESTA"), S, 16, {}, 16, false);
    q.qryFilial->AddField(QStringLiteral("CDEMPRESA"), S, 2, {}, 2, false);

    q.qryEmpresa = ErpFilter_NewQuery(owner, "qryEmpresa", {
        QStringLiteral("SELECT CDEMPRESA, NMRAZSOCEMPR"),
        QStringLiteral("FROM EMPRESA"),
        QStringLiteral("WHERE (CDEMPRESA = :P_CDEMPRESA OR :P_TCDEMPRESA = 'T')"),
        QStringLiteral("ORDER BY CDEMPRESA"),
    });
    q.qryEmpresa->AddField(QStringLiteral("CDEMPRESA"), S, 2, QStringLiteral("Código"), 2);
    q.qryEmpresa->AddField(QStringLiteral("NMRAZSOCEMPR"), S, 80, QStringLiteral("Razão Social"), 80);

    q.qryValidEmpr = ErpFilter_NewQuery(owner, "qryValidEmpr", {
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
    q.qryValidEmpr->AddField(QStringLiteral("CDEMPRESA"), S, 2);
    q.qryValidEmpr->AddField(QStringLiteral("CDINSCESTA"), S, 16);
    q.qryValidEmpr->AddField(QStringLiteral("CDINSCMUNI"), S, 16);
    q.qryValidEmpr->AddField(QStringLiteral("CDSERIE"), S, 5);

    q.qryInscrEstad = ErpFilter_NewQuery(owner, "qryInscrEstad", {
        QStringLiteral("SELECT IE.CDEMPRESA, IE.CDINSCESTA, IE.NMREPRINSEST, IE.NRSERIECERTIFIC,"),
        QStringLiteral("       IE.IDTPAMBIENTENFE, IE.SGESTADO, ES.CDESTADOIBGE"),
        QStringLiteral("  FROM INSCRESTAD IE, ESTADO ES"),
        QStringLiteral(" WHERE IE.CDPAIS = ES.CDPAIS"),
        QStringLiteral("   AND IE.SGESTADO = ES.SGESTADO"),
        QStringLiteral("   AND IE.CDEMPRESA  = :P_EMPRESA"),
        QStringLiteral("   AND (IE.CDINSCESTA = :P_INSCESTA OR :P_TINSCESTA = 'T')"),
        QStringLiteral(" ORDER BY IE.CDEMPRESA, IE.CDINSCESTA "),
    });
    q.qryInscrEstad->AddField(QStringLiteral("CDEMPRESA"), S, 2);
    q.qryInscrEstad->AddField(QStringLiteral("CDINSCESTA"), S, 16);
    q.qryInscrEstad->AddField(QStringLiteral("NMREPRINSEST"), S, 40);
    q.qryInscrEstad->AddField(QStringLiteral("NRSERIECERTIFIC"), S, 50);
    q.qryInscrEstad->AddField(QStringLiteral("IDTPAMBIENTENFE"), S, 1);
    q.qryInscrEstad->AddField(QStringLiteral("SGESTADO"), S, 2);
    q.qryInscrEstad->AddField(QStringLiteral("CDESTADOIBGE"), S, 2);

    q.qryVdSerieNF = ErpFilter_NewQuery(owner, "qryVdSerieNF", {
        QStringLiteral("SELECT CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DSSERIE, CDEXPSERIENF"),
        QStringLiteral("  FROM SERIENF"),
        QStringLiteral(" WHERE (CDEMPRESA  = :P_EMPRESA)"),
        QStringLiteral("   AND (CDINSCESTA = :P_INSCESTA)"),
        QStringLiteral("   AND (CDINSCMUNI = :P_CDINSCMUNI)"),
        QStringLiteral("   AND (CDSERIE    = :P_CDSERIE OR :P_TCDSERIE = 'T')"),
        QStringLiteral(" ORDER BY CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE "),
    });
    q.qryVdSerieNF->AddField(QStringLiteral("CDSERIE"), S, 5);
    q.qryVdSerieNF->AddField(QStringLiteral("DSSERIE"), S, 40);
    q.qryVdSerieNF->AddField(QStringLiteral("CDEXPSERIENF"), S, 10);
    q.qryVdSerieNF->AddField(QStringLiteral("CDEMPRESA"), S, 2);
    q.qryVdSerieNF->AddField(QStringLiteral("CDINSCESTA"), S, 16);
    q.qryVdSerieNF->AddField(QStringLiteral("CDINSCMUNI"), S, 16);

    q.qrySerieNF = ErpFilter_NewQuery(owner, "qrySerieNF", {
        QStringLiteral("SELECT CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DSSERIE, CDEXPSERIENF, CDSERIENFE, CDSERIENFESCAN"),
        QStringLiteral("FROM SERIENF"),
        QStringLiteral("WHERE (CDEMPRESA  = :P_EMPRESA)    AND"),
        QStringLiteral("      (CDINSCESTA = :P_INSCESTA)   AND"),
        QStringLiteral("      (CDINSCMUNI = :P_CDINSCMUNI) AND"),
        QStringLiteral("      (CDSERIE    = :P_CDSERIE OR :P_TCDSERIE = 'T')"),
        QStringLiteral("ORDER BY CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE"),
    });
    q.qrySerieNF->AddField(QStringLiteral("CDSERIE"), S, 5, QStringLiteral("Código"), 5);
    q.qrySerieNF->AddField(QStringLiteral("DSSERIE"), S, 40, QStringLiteral("Descrição"), 40);
    q.qrySerieNF->AddField(QStringLiteral("CDEXPSERIENF"), S, 10, QStringLiteral("Código Exportação NF-E"), 10, false);
    q.qrySerieNF->AddField(QStringLiteral("CDEMPRESA"), S, 2, {}, 2, false);
    q.qrySerieNF->AddField(QStringLiteral("CDINSCESTA"), S, 16, {}, 16, false);
    q.qrySerieNF->AddField(QStringLiteral("CDINSCMUNI"), S, 16, {}, 16, false);
    q.qrySerieNF->AddField(QStringLiteral("CDSERIENFE"), S, 5, QStringLiteral("Cód. NF-e"), 5);
    q.qrySerieNF->AddField(QStringLiteral("CDSERIENFESCAN"), S, 5, QStringLiteral("Cód. NF-e SCAN"), 5);

    q.dtsFilial = ErpFilter_NewDataSource(owner, "dtsFilial", q.qryFilial->Query());
    q.dtsEmpresa = ErpFilter_NewDataSource(owner, "dtsEmpresa", q.qryEmpresa->Query());
    q.dtsSerieNF = ErpFilter_NewDataSource(owner, "dtsSerieNF", q.qrySerieNF->Query());
    return q;
}

void ErpFilter_SetFieldColor(QWidget *field, QPalette::ColorRole role)
{
    QPalette palette = field->palette();
    const QColor color = palette.color(QPalette::Active, role);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, color);
    field->setPalette(palette);
}

void ErpFilter_DefineFields(const TErpFilter &f)
{
    for (QWidget *w : {static_cast<QWidget *>(f.medCdFilial), static_cast<QWidget *>(f.medCdEmpresa),
                       static_cast<QWidget *>(f.edtCdSerie), static_cast<QWidget *>(f.depDtInicial),
                       static_cast<QWidget *>(f.depDtFinal)})
        ErpFilter_SetFieldColor(w, QPalette::ToolTipBase);
    for (QWidget *w : {f.edtNmFilial, f.edtNmEmpresa, f.edtCdInscEsta, f.edtInscMuni})
        ErpFilter_SetFieldColor(w, QPalette::Button);

    const QStringList dayNames = {
        QStringLiteral("Domingo"), QStringLiteral("Segunda"), QStringLiteral("Terça"),
        QStringLiteral("Quarta"), QStringLiteral("Quinta"), QStringLiteral("Sexta"),
        QStringLiteral("Sábado"),
    };
    for (TDateEditPlus *date : {f.depDtInicial, f.depDtFinal}) {
        date->NoTime = true;
        date->SetValidDateColor(Qt::blue);
        date->SetDayNames(dayNames);
    }

    f.btpFilial->Associate = f.medCdFilial;
    f.btpFilial->Title = QStringLiteral("Filial");
    f.btpFilial->DataSource = f.queries.dtsFilial;
    f.btpFilial->EmptyError = QStringLiteral("Não há filial cadastrada.");
    f.btpFilial->PesqChave = true;

    f.btpEmpresa->Associate = f.medCdEmpresa;
    f.btpEmpresa->Title = QStringLiteral("Empresa");
    f.btpEmpresa->DataSource = f.queries.dtsEmpresa;
    f.btpEmpresa->EmptyError = QStringLiteral("Não há empresa cadastrada para a filial informada.");
    f.btpEmpresa->PesqChave = false;

    f.btpSerie->Associate = f.edtCdSerie;
    f.btpSerie->Title = QStringLiteral("Série de Documentos de Saída");
    f.btpSerie->DataSource = f.queries.dtsSerieNF;
    f.btpSerie->EmptyError = QStringLiteral("Não há série cadastrada para a inscrição estadual informada.");
    f.btpSerie->PesqChave = true;
}

void ErpFilter_FilialInicial(const TErpFilter &f, QWidget *label)
{
    label->setEnabled(!HostSession::ModuFili());
    f.btpFilial->setEnabled(!HostSession::ModuFili());
    f.medCdFilial->setEnabled(!HostSession::ModuFili());

    QString filial;
    if (HostSession::ModuFili())
        filial = HostSession::FiliProc();
    else if (const int modulo = HostSession::ModuloAtiv(); modulo >= 14 && modulo <= 16)
        filial = HostSession::FiliProcFat(); // billing modules work on the billing branch
    else
        filial = HostSession::FiliProc();
    f.medCdFilial->SetText(filial);
}

void ErpFilter_AbreFiliais(const TErpFilter &f)
{
    TADOIBQuery *qryFilial = f.queries.qryFilial;
    qryFilial->Close();
    qryFilial->ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(QString());
    qryFilial->ParamByName(QStringLiteral("P_TCDFILIAL")).SetAsString(QStringLiteral("T"));
    qryFilial->Open();
}

void ErpFilter_AbreEmpresas(const TErpFilter &f)
{
    TADOIBQuery *qryEmpresa = f.queries.qryEmpresa;
    qryEmpresa->Close();
    qryEmpresa->ParamByName(QStringLiteral("P_CDEMPRESA")).Clear();
    qryEmpresa->ParamByName(QStringLiteral("P_TCDEMPRESA")).SetAsString(QStringLiteral("T"));
    qryEmpresa->Open();
}

void ErpFilter_AbreSeries(const TErpFilter &f)
{
    TADOIBQuery *qrySerieNF = f.queries.qrySerieNF;
    qrySerieNF->Close();
    qrySerieNF->ParamByName(QStringLiteral("P_CDSERIE")).Clear();
    qrySerieNF->ParamByName(QStringLiteral("P_EMPRESA")).SetAsString(f.medCdEmpresa->Text());
    qrySerieNF->ParamByName(QStringLiteral("P_INSCESTA")).SetAsString(f.edtCdInscEsta->Text());
    qrySerieNF->ParamByName(QStringLiteral("P_CDINSCMUNI")).SetAsString(f.edtInscMuni->Text());
    qrySerieNF->ParamByName(QStringLiteral("P_TCDSERIE")).SetAsString(QStringLiteral("T"));
    qrySerieNF->Open();
}

// Code first, then name: a new code's change clears the name.
void ErpFilter_PegaFilial(const TErpFilter &f)
{
    f.medCdFilial->SetText(f.queries.qryFilial->FieldByName(QStringLiteral("CDFILIAL"))->AsString());
    f.edtNmFilial->SetText(f.queries.qryFilial->FieldByName(QStringLiteral("NMFILIAL"))->AsString());
}

void ErpFilter_PegaEmpresa(const TErpFilter &f)
{
    f.medCdEmpresa->SetText(f.queries.qryEmpresa->FieldByName(QStringLiteral("CDEMPRESA"))->AsString());
    f.edtNmEmpresa->SetText(f.queries.qryEmpresa->FieldByName(QStringLiteral("NMRAZSOCEMPR"))->AsString());
}

void ErpFilter_PegaSerie(const TErpFilter &f)
{
    f.edtCdSerie->SetText(f.queries.qrySerieNF->FieldByName(QStringLiteral("CDSERIE"))->AsString());
}

void ErpFilter_VdFilial(const TErpFilter &f, bool obrigatorio)
{
    TEditPlus *medCdFilial = f.medCdFilial;
    TADOIBQuery *qryVdFilial = f.queries.qryVdFilial;
    FailureScope(medCdFilial, [&] {
        f.edtNmFilial->Clear();
        if (EmptyString(medCdFilial->Text())) {
            if (obrigatorio)
                MensErro(f.msg(QStringLiteral("Filial_Inf")), true);
            return;
        }
        medCdFilial->SetText(Ajusta(medCdFilial->Text(), 4));
        qryVdFilial->Close();
        qryVdFilial->ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(medCdFilial->Text());
        qryVdFilial->ParamByName(QStringLiteral("P_TCDFILIAL")).SetAsString(QString());
        qryVdFilial->Open();
        if (qryVdFilial->IsEmpty())
            MensErro(f.msg(QStringLiteral("Filial_Cad")), true);
        f.edtNmFilial->SetText(qryVdFilial->FieldByName(QStringLiteral("NMFILIAL"))->AsString());
    });
}

void ErpFilter_VdEmpresa(const TErpFilter &f, bool obrigatorio, const QWidget *activeControl)
{
    TEditPlus *medCdEmpresa = f.medCdEmpresa;
    TADOIBQuery *qryEmpresa = f.queries.qryEmpresa;
    TADOIBQuery *qryValidEmpr = f.queries.qryValidEmpr;
    FailureScope(medCdEmpresa, [&] {
        if (EmptyString(medCdEmpresa->Text())) {
            if (obrigatorio)
                MensErro(f.msg(QStringLiteral("Empresa_Inf")), true);
            return;
        }
        // At a confirmation the company is looked up again only while it
        // holds the focus: its exit has looked it up otherwise.
        if (obrigatorio && activeControl != medCdEmpresa)
            return;
        medCdEmpresa->SetText(Ajusta(medCdEmpresa->Text(), 2));

        qryEmpresa->Close();
        qryEmpresa->ParamByName(QStringLiteral("P_CDEMPRESA")).SetAsString(medCdEmpresa->Text());
        qryEmpresa->ParamByName(QStringLiteral("P_TCDEMPRESA")).SetAsString(QString());
        qryEmpresa->Open();
        if (qryEmpresa->IsEmpty())
            MensErro(f.msg(QStringLiteral("Empresa_Cad")), true);
        f.edtNmEmpresa->SetText(qryEmpresa->FieldByName(QStringLiteral("NMRAZSOCEMPR"))->AsString());

        qryValidEmpr->Close();
        qryValidEmpr->ParamByName(QStringLiteral("P_CDEMPRESA")).SetAsString(medCdEmpresa->Text());
        qryValidEmpr->ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(f.medCdFilial->Text());
        qryValidEmpr->Open();
        if (qryValidEmpr->IsEmpty())
            MensErro(f.msg(QStringLiteral("Empresa_Relac")), true);
        // State registration first: its change clears the municipal one.
        f.edtCdInscEsta->SetText(qryValidEmpr->FieldByName(QStringLiteral("CDINSCESTA"))->AsString());
        f.edtInscMuni->SetText(qryValidEmpr->FieldByName(QStringLiteral("CDINSCMUNI"))->AsString());
    });
}

void ErpFilter_VdInscricao(const TErpFilter &f, bool obrigatorio)
{
    TADOIBQuery *qryInscrEstad = f.queries.qryInscrEstad;
    // The registration field is disabled, so a failure leaves the focus alone.
    FailureScope(f.edtCdInscEsta, [&] {
        if (EmptyString(f.edtCdInscEsta->Text())) {
            if (obrigatorio)
                MensErro(f.msg(QStringLiteral("InscEsta_Inf")), true);
            return;
        }
        qryInscrEstad->Close();
        qryInscrEstad->ParamByName(QStringLiteral("P_EMPRESA")).SetAsString(f.medCdEmpresa->Text());
        qryInscrEstad->ParamByName(QStringLiteral("P_INSCESTA")).SetAsString(f.edtCdInscEsta->Text());
        qryInscrEstad->ParamByName(QStringLiteral("P_TINSCESTA")).SetAsString(QString());
        qryInscrEstad->Open();
        if (qryInscrEstad->IsEmpty())
            MensErro(f.msg(QStringLiteral("InscEsta_Cad")), true);
    });
}

void ErpFilter_ProcuraSerie(const TErpFilter &f)
{
    TADOIBQuery *qryVdSerieNF = f.queries.qryVdSerieNF;
    qryVdSerieNF->Close();
    qryVdSerieNF->ParamByName(QStringLiteral("P_CDSERIE")).SetAsString(f.edtCdSerie->Text());
    qryVdSerieNF->ParamByName(QStringLiteral("P_EMPRESA")).SetAsString(f.medCdEmpresa->Text());
    qryVdSerieNF->ParamByName(QStringLiteral("P_INSCESTA")).SetAsString(f.edtCdInscEsta->Text());
    qryVdSerieNF->ParamByName(QStringLiteral("P_CDINSCMUNI")).SetAsString(f.edtInscMuni->Text());
    qryVdSerieNF->ParamByName(QStringLiteral("P_TCDSERIE")).SetAsString(QString());
    qryVdSerieNF->Open();
    if (qryVdSerieNF->IsEmpty())
        MensErro(f.msg(QStringLiteral("Serie_Cad")), true);
}

void ErpFilter_VdDataIni(const TErpFilter &f, bool obrigatorio)
{
    TDateEditPlus *depDtInicial = f.depDtInicial;
    TDateEditPlus *depDtFinal = f.depDtFinal;
    FailureScope(depDtInicial, [&] {
        depDtInicial->CheckValidDate();
        if (EmptyString(depDtInicial->Text())) {
            if (obrigatorio)
                MensErro(f.msg(QStringLiteral("Data_Ini_Deve")), true);
            return;
        }
        const QDate final = depDtFinal->GetDate();
        if (!EmptyString(depDtFinal->Text()) && final.isValid() && depDtInicial->GetDate() > final)
            MensErro(f.msg(QStringLiteral("Dt_ini_inv")), true);
    });
}

void ErpFilter_VdDataFin(const TErpFilter &f, bool obrigatorio)
{
    TDateEditPlus *depDtFinal = f.depDtFinal;
    FailureScope(depDtFinal, [&] {
        depDtFinal->CheckValidDate();
        if (EmptyString(depDtFinal->Text()) && obrigatorio)
            MensErro(f.msg(QStringLiteral("Data_Fin_Deve")), true);
    });
}

void ErpFilter_SerieKeyPress(QChar &key)
{
    if (key >= QLatin1Char('a') && key <= QLatin1Char('z'))
        key = key.toUpper();
}
