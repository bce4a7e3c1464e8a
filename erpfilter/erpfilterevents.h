#pragma once

// The filter's events wired to a screen's handlers of the filter's names,
// and its queries made into the screen's members of those names. For a
// screen whose members and handlers carry the filter's names (both do).

#include "btnpesquisa.h"
#include "dateeditplus.h"
#include "editplus.h"
#include "erpfilter.h"

template <class Form>
void ErpFilter_DefineQueriesOf(Form &form)
{
    const TErpFilterQueries q = ErpFilter_DefineQueries(&form);
    form.qryVdFilial = q.qryVdFilial;
    form.qryFilial = q.qryFilial;
    form.qryEmpresa = q.qryEmpresa;
    form.qryValidEmpr = q.qryValidEmpr;
    form.qryInscrEstad = q.qryInscrEstad;
    form.qryVdSerieNF = q.qryVdSerieNF;
    form.qrySerieNF = q.qrySerieNF;
    form.dtsFilial = q.dtsFilial;
    form.dtsEmpresa = q.dtsEmpresa;
    form.dtsSerieNF = q.dtsSerieNF;
}

// The exits of branch, company, series and final date, the changes of
// branch, company and state registration, the series' key presses and the
// three lookups. What a screen does beyond them it wires itself.
template <class Form>
void ErpFilter_ConnectEvents(Form *form)
{
    // Exit events run inside the base form's handler boundary.
    QObject::connect(form->medCdFilial, &TEditPlus::Exit, form, [form] { form->medCdFilialExit(form->medCdFilial); });
    QObject::connect(form->medCdEmpresa, &TEditPlus::Exit, form,
                     [form] { form->medCdEmpresaExit(form->medCdEmpresa); });
    QObject::connect(form->edtCdSerie, &TEditPlus::Exit, form, [form] { form->edtCdSerieExit(form->edtCdSerie); });
    QObject::connect(form->depDtFinal, &TDateEditPlus::Exit, form,
                     [form] { form->depDtFinalExit(form->depDtFinal); });

    // Change events only clear fields; they run wherever the text changes,
    // from a key stroke or from code.
    QObject::connect(form->medCdFilial, &TEditPlus::Change, form,
                     [form] { form->medCdFilialChange(form->medCdFilial); });
    QObject::connect(form->medCdEmpresa, &TEditPlus::Change, form,
                     [form] { form->medCdEmpresaChange(form->medCdEmpresa); });
    QObject::connect(form->edtCdInscEsta, &TEditPlus::Change, form,
                     [form] { form->edtCdInscEstaChange(form->edtCdInscEsta); });
    QObject::connect(form->edtCdSerie, &TEditPlus::KeyPress, form,
                     [form](QChar &key) { form->edtCdSerieKeyPress(form->edtCdSerie, key); });

    form->btpFilial->OnBeforePesq = [form](QObject *s, bool &p) { form->btpFilialBeforePesq(s, p); };
    form->btpEmpresa->OnBeforePesq = [form](QObject *s, bool &p) { form->btpEmpresaBeforePesq(s, p); };
    form->btpSerie->OnBeforePesq = [form](QObject *s, bool &p) { form->btpSerieBeforePesq(s, p); };
    form->btpFilial->OnAfterPesq = [form](QObject *s) { form->btpFilialAfterPesq(s); };
    form->btpEmpresa->OnAfterPesq = [form](QObject *s) { form->btpEmpresaAfterPesq(s); };
    form->btpSerie->OnAfterPesq = [form](QObject *s) { form->btpSerieAfterPesq(s); };
}
