// The filter's queries against the ERP database, the same as the status
// screen's, and the lookup lists of branch, company and series.
#include "Cli_kvt83010.h"

#include "adoibquery.h"
#include "dataset.h"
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

TDataSource *NewDataSource(QObject *owner, const char *name, TDataSet *dataSet)
{
    auto *source = new TDataSource(owner);
    source->setObjectName(QString::fromLatin1(name));
    source->SetDataSet(dataSet);
    return source;
}

constexpr auto S = TFieldKind::String;

} // namespace

void TfrmConciliacao::DefineQueries()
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

    dtsFilial = NewDataSource(this, "dtsFilial", qryFilial->Query());
    dtsEmpresa = NewDataSource(this, "dtsEmpresa", qryEmpresa->Query());
    dtsSerieNF = NewDataSource(this, "dtsSerieNF", qrySerieNF->Query());
}

void TfrmConciliacao::btpFilialBeforePesq(QObject *, bool &)
{
    qryFilial->Close();
    qryFilial->ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(QString());
    qryFilial->ParamByName(QStringLiteral("P_TCDFILIAL")).SetAsString(QStringLiteral("T"));
    qryFilial->Open();
}

void TfrmConciliacao::btpEmpresaBeforePesq(QObject *, bool &)
{
    qryEmpresa->Close();
    qryEmpresa->ParamByName(QStringLiteral("P_CDEMPRESA")).Clear();
    qryEmpresa->ParamByName(QStringLiteral("P_TCDEMPRESA")).SetAsString(QStringLiteral("T"));
    qryEmpresa->Open();
}

void TfrmConciliacao::btpSerieBeforePesq(QObject *, bool &)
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
void TfrmConciliacao::btpFilialAfterPesq(QObject *)
{
    medCdFilial->SetText(qryFilial->FieldByName(QStringLiteral("CDFILIAL"))->AsString());
    edtNmFilial->SetText(qryFilial->FieldByName(QStringLiteral("NMFILIAL"))->AsString());
}

void TfrmConciliacao::btpEmpresaAfterPesq(QObject *)
{
    medCdEmpresa->SetText(qryEmpresa->FieldByName(QStringLiteral("CDEMPRESA"))->AsString());
    edtNmEmpresa->SetText(qryEmpresa->FieldByName(QStringLiteral("NMRAZSOCEMPR"))->AsString());
}

void TfrmConciliacao::btpSerieAfterPesq(QObject *)
{
    edtCdSerie->SetText(qrySerieNF->FieldByName(QStringLiteral("CDSERIE"))->AsString());
}
