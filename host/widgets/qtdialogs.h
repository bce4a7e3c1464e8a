#pragma once

#include "dialogs.h"
#include "host_global.h"

// Real Qt dialogs: QMessageBox (objectName "MessageDlg") with the platform's
// Portuguese standard buttons, the lookup dialog, the help viewer, the save
// dialog (QFileDialog, objectName "SaveFileDlg").
class HOST_EXPORT TQtDialogService : public IDialogService {
public:
    TModalResult MessageDlg(const QString &text, TMsgDlgType type,
                            TMsgDlgButtons buttons, int helpContext) override;
    int Pick(const QString &title, TDataSet &dataSet) override;
    void ShowHelp(const QString &helpFile, int helpContext) override;
    QString SaveFileName(const QString &title, const QString &suggested, const QString &filter) override;
};
