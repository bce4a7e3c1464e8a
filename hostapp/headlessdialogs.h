#pragma once

#include "dialogs.h"

// Dialogs for a run without a display (screenshots): each message is written
// to standard error and answered at once, so nothing waits for a person.
class THeadlessDialogs : public IDialogService {
public:
    TModalResult MessageDlg(const QString &text, TMsgDlgType type, TMsgDlgButtons buttons,
                            int helpContext) override;
    int Pick(const QString &title, TDataSet &dataSet) override;
    void ShowHelp(const QString &helpFile, int helpContext) override;
};
