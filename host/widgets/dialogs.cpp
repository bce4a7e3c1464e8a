#include "dialogs.h"

#include "hostexceptions.h"
#include "qtdialogs.h"

namespace {
IDialogService *g_installed = nullptr;
}

IDialogService &HostDialogs()
{
    if (g_installed)
        return *g_installed;
    static TQtDialogService qtDialogs;
    return qtDialogs;
}

void SetHostDialogs(IDialogService *service)
{
    g_installed = service;
}

TModalResult MessageDlg(const QString &text, TMsgDlgType type, TMsgDlgButtons buttons,
                        int helpContext)
{
    return HostDialogs().MessageDlg(text, type, buttons, helpContext);
}

void MensErro(const QString &text, bool abort)
{
    MessageDlg(text, mtError, mbOK, 0);
    if (abort)
        throw EAbort();
}
