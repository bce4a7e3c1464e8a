#pragma once

#include <QPalette>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

class QAction;
class QMenu;
class QObject;
class QWidget;
class TDataSet;
class TADOIBQuery;
class TBtnPesquisa;
class TDataSource;
class TDateEditPlus;
class TEditPlus;

// The NF-e filter both screens ask for (branch, company and their
// registrations, series, issue period): its ERP queries, lookups and
// checks. The screens own every component; these functions only set them
// up and run them, with each screen's own message table.

// The filter's queries and the lookups' data sources, made with the
// owner as their parent and named as the screens' members are.
struct TErpFilterQueries {
    TADOIBQuery *qryVdFilial, *qryFilial, *qryEmpresa, *qryValidEmpr, *qryInscrEstad, *qryVdSerieNF,
        *qrySerieNF;
    TDataSource *dtsFilial, *dtsEmpresa, *dtsSerieNF;
};

TErpFilterQueries ErpFilter_DefineQueries(QObject *owner);

// A query or data source named as the screen's member that holds it.
TADOIBQuery *ErpFilter_NewQuery(QObject *owner, const char *name, const QStringList &sql);
TDataSource *ErpFilter_NewDataSource(QObject *owner, const char *name, TDataSet *dataSet);

// One screen's filter: its message lookup, controls and queries.
struct TErpFilter {
    std::function<QString(const QString &)> msg;
    TEditPlus *medCdFilial, *edtNmFilial, *medCdEmpresa, *edtNmEmpresa, *edtCdInscEsta, *edtInscMuni,
        *edtCdSerie;
    TDateEditPlus *depDtInicial, *depDtFinal;
    TBtnPesquisa *btpFilial, *btpEmpresa, *btpSerie;
    TErpFilterQueries queries;
};

// The filter of a screen whose members carry the filter's names.
template <class Form>
TErpFilter ErpFilter_Of(const Form &form, std::function<QString(const QString &)> msg)
{
    return {
        .msg = std::move(msg),
        .medCdFilial = form.medCdFilial,
        .edtNmFilial = form.edtNmFilial,
        .medCdEmpresa = form.medCdEmpresa,
        .edtNmEmpresa = form.edtNmEmpresa,
        .edtCdInscEsta = form.edtCdInscEsta,
        .edtInscMuni = form.edtInscMuni,
        .edtCdSerie = form.edtCdSerie,
        .depDtInicial = form.depDtInicial,
        .depDtFinal = form.depDtFinal,
        .btpFilial = form.btpFilial,
        .btpEmpresa = form.btpEmpresa,
        .btpSerie = form.btpSerie,
        .queries = {form.qryVdFilial, form.qryFilial, form.qryEmpresa, form.qryValidEmpr, form.qryInscrEstad,
                    form.qryVdSerieNF, form.qrySerieNF, form.dtsFilial, form.dtsEmpresa, form.dtsSerieNF},
    };
}

// The form's F12 (back to the first filter field): an action of a context
// menu that never opens on a right click, the menu owned by the form.
struct TErpFilterShortcut {
    QMenu *pmnProcura;
    QAction *F121;
};
TErpFilterShortcut ErpFilter_DefineShortcut(QWidget *form);

// A field's base colour taken from one of the palette's roles.
void ErpFilter_SetFieldColor(QWidget *field, QPalette::ColorRole role);

// The filter fields' colours, the period's date edits and the lookups.
void ErpFilter_DefineFields(const TErpFilter &filter);

// The branch field as the working context opens it: enabled unless the
// module works on one branch, holding the context's branch.
void ErpFilter_FilialInicial(const TErpFilter &filter, QWidget *label);

// Lookups: the lists opened in full, the picked row taken into the fields.
void ErpFilter_AbreFiliais(const TErpFilter &filter);
void ErpFilter_AbreEmpresas(const TErpFilter &filter);
void ErpFilter_AbreSeries(const TErpFilter &filter);
void ErpFilter_PegaFilial(const TErpFilter &filter);
void ErpFilter_PegaEmpresa(const TErpFilter &filter);
void ErpFilter_PegaSerie(const TErpFilter &filter);

// Checks; true makes an empty field an error. A failure shows the
// screen's message and aborts, the focus back in the field.
void ErpFilter_VdFilial(const TErpFilter &filter, bool obrigatorio);
// activeControl: the form's focus; at a required check the company is
// looked up again only while it holds it.
void ErpFilter_VdEmpresa(const TErpFilter &filter, bool obrigatorio, const QWidget *activeControl);
void ErpFilter_VdInscricao(const TErpFilter &filter, bool obrigatorio);
// The series typed, looked up for the registrations (the caller decides
// when a blank one is an error).
void ErpFilter_ProcuraSerie(const TErpFilter &filter);
void ErpFilter_VdDataIni(const TErpFilter &filter, bool obrigatorio);
void ErpFilter_VdDataFin(const TErpFilter &filter, bool obrigatorio);

// Series codes are upper case as typed.
void ErpFilter_SerieKeyPress(QChar &key);
