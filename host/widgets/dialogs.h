#pragma once

#include <QString>

#include "host_global.h"

class TDataSet;

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TMsgDlgBtn { mbYes = 0x1, mbNo = 0x2, mbOK = 0x4, mbCancel = 0x8 };
using TMsgDlgButtons = int; // OR of TMsgDlgBtn

enum TModalResult { mrNone = 0, mrOk, mrCancel, mrYes, mrNo };

// The one way the host and the screens show a dialog. Production shows real
// Qt dialogs; a test installs its own to script the answers and record what
// would have been shown.
class HOST_EXPORT IDialogService {
public:
    virtual ~IDialogService() = default;
    virtual TModalResult MessageDlg(const QString &text, TMsgDlgType type,
                                    TMsgDlgButtons buttons, int helpContext) = 0;
    // Lookup list over the data set's visible fields; the picked row
    // (0-based), or -1 when cancelled.
    virtual int Pick(const QString &title, TDataSet &dataSet) = 0;
    virtual void ShowHelp(const QString &helpFile, int helpContext) = 0;
    // Where to save a file: the path chosen, or empty when cancelled.
    // `suggested` is the proposed name, `filter` Qt's "Texto (*.txt)". A
    // service with no one to ask (no display) cancels.
    virtual QString SaveFileName(const QString &title, const QString &suggested, const QString &filter)
    {
        Q_UNUSED(title);
        Q_UNUSED(suggested);
        Q_UNUSED(filter);
        return {};
    }
};

// The service in force: the Qt one unless a test installed another.
HOST_EXPORT IDialogService &HostDialogs();
// Installs `service` (not owned); nullptr restores the Qt dialogs.
HOST_EXPORT void SetHostDialogs(IDialogService *service);

HOST_EXPORT TModalResult MessageDlg(const QString &text, TMsgDlgType type,
                                    TMsgDlgButtons buttons, int helpContext);

// Shows `text` as an error; with `abort` ends the current action (EAbort).
HOST_EXPORT void MensErro(const QString &text, bool abort);
