#pragma once

// The host window of the benchmarks, its dialogs, and the screen driven as
// the operator would drive it.

#include <QDate>
#include <QString>

#include <memory>

#include "benchenv.h"
#include "dialogs.h"
#include "hostsession.h"
#include "mainwindow.h"
#include "Cli_kvt83000.h"

namespace KvBench {

// Dialogs: questions answered No, messages counted, the lookup list built as
// the real dialog builds it and cancelled.
class TBenchDialogs : public IDialogService {
public:
    TModalResult MessageDlg(const QString &text, TMsgDlgType type, TMsgDlgButtons, int) override;
    int Pick(const QString &title, TDataSet &dataSet) override;
    void ShowHelp(const QString &, int) override {}

    int messages = 0;
    int rows = 0;
    QString last;
};

THostContext ContextFor(const TScaleEnv &env, const QDate &day);

// The host window, the dialogs and the screen's database connection.
struct THost {
    std::unique_ptr<THostMainWindow> window;
    TBenchDialogs dialogs;
    void Use(const TScaleEnv &env);
    TfrmSituacao *Open();
    void Close();
};

extern THost *g_host;

void ConfirmOnce(const TScaleEnv &env);

void LookupPeriodOnce();

void SetPeriod(const QDate &first, const QDate &last);

} // namespace KvBench
