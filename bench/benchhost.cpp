// The host window of the benchmarks and the screen driven on it.

#include "benchhost.h"

#include <QCoreApplication>
#include <QMdiSubWindow>

#include "btnpesquisa.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "dbgeral.h"
#include "editplus.h"
#include "lookupdialog.h"
#include "benchcommon.h"

namespace KvBench {

TModalResult TBenchDialogs::MessageDlg(const QString &text, TMsgDlgType type, TMsgDlgButtons, int)
{
    ++messages;
    last = text;
    // Only a confirmation gets mrNo; every other type is acknowledged with mrOk, so no box waits
    // for a user.
    return type == mtConfirmation ? mrNo : mrOk;
}

int TBenchDialogs::Pick(const QString &title, TDataSet &dataSet)
{
    // Building the dialog and asking its row count is the whole work here: it is never shown, and
    // -1 goes back as the index of no row.
    TLookupDialog dialog(title, dataSet);
    rows = dialog.Model()->rowCount();
    return -1;
}

THostContext ContextFor(const TScaleEnv &env, const QDate &day)
{
    THostContext c;
    c.moduloAtiv = 13;
    c.filiProc = env.hot.filial;
    c.filiProcFat = env.hot.filial;
    c.emprProc = env.hot.empresa;
    c.iEstProc = env.hot.inscEsta;
    c.iMunProc = env.hot.inscMuni;
    c.dataProcDefault = day;
    c.operador = Operador;
    c.senha = Senha;
    c.webUrl = QStringLiteral("127.0.0.1");
    // The port is copied now, so the environment's server must have started and stored it before
    // this is called.
    c.webPort = env.port;
    c.callTimeoutMs = 120000;
    return c;
}

void THost::Use(const TScaleEnv &env)
{
    TDbSettings erp;
    erp.database = env.dbPath;
    dtmDBGeral::Open(erp);
    // The session's day is the confirmed invoice's own: for invoice 501, 501 % 10 = 1, one day
    // after the period's first.
    HostSession::Set(ContextFor(env, env.ConfirmDate()));
}

TfrmSituacao *THost::Open()
{
    CriaSituacao();
    // Handles the events that opening has queued before the screen is handed back.
    QCoreApplication::processEvents();
    return frmSituacao;
}

void THost::Close()
{
    if (frmSituacao && frmSituacao->SubWindow())
        frmSituacao->SubWindow()->close();
    // Deferred deletes are sent by name because processEvents alone does not run them outside an
    // event loop. Several rounds, since handling one batch can post another.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

THost *g_host = nullptr;

// Needs the screen open, as do the functions below: frmSituacao is used straight.
void ConfirmOnce(const TScaleEnv &env)
{
    TfrmSituacao *f = frmSituacao;
    f->medNotaFiscal->Clear();
    f->medNotaFiscal->SetText(QString::number(env.ConfirmInvoice()));
    f->sbtPrint->click();
}

void LookupPeriodOnce()
{
    TfrmSituacao *f = frmSituacao;
    f->medNotaFiscal->Clear();
    f->btnNotaFiscal->Execute();
}

void SetPeriod(const QDate &first, const QDate &last)
{
    frmSituacao->depDtInicial->SetDate(first);
    frmSituacao->depDtFinal->SetDate(last);
}

} // namespace KvBench
