#pragma once

#include "dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Dialog service for tests: records every dialog that would have been shown
// and answers from a queue. Installs itself while it lives.
class TScriptedDialogs : public IDialogService {
public:
    struct Shown {
        QString what;          // "message", "pick", "help" or "save"
        QString text;          // message text, or the list's or save dialog's title
        TMsgDlgType type = mtCustom;
        TMsgDlgButtons buttons = 0;
        int helpContext = 0;
        bool busyVisible = false; // busy indicator up when the dialog came
        QStringList headings;  // pick: visible columns' headings
        QList<int> widths;     // pick: their widths in characters
        int rows = 0;          // pick: rows offered
        QString focusObject;   // objectName of the focus widget when shown
        QString suggested;     // save: the proposed file name
        QString filter;        // save: the name filter
    };

    TScriptedDialogs();
    ~TScriptedDialogs() override;

    // Answers, in order. Without one a message gets mrYes for Yes/No
    // dialogs and mrOk otherwise; a pick gets -1 (cancel).
    void Answer(TModalResult result) { m_answers.append(result); }
    void Pick(int row) { m_picks.append(row); }
    // The path the next save dialog answers; without one it is cancelled.
    void SaveAs(const QString &path) { m_saveAs.append(path); }
    // Runs inside the next dialogs, e.g. to look at the screen meanwhile.
    std::function<void(const Shown &)> during;

    QList<Shown> shown;
    QStringList Texts() const; // texts of the messages shown, in order
    void Reset();

    TModalResult MessageDlg(const QString &text, TMsgDlgType type,
                            TMsgDlgButtons buttons, int helpContext) override;
    int Pick(const QString &title, TDataSet &dataSet) override;
    void ShowHelp(const QString &helpFile, int helpContext) override;
    QString SaveFileName(const QString &title, const QString &suggested, const QString &filter) override;

private:
    Shown Record(const QString &what);
    QList<TModalResult> m_answers;
    QList<int> m_picks;
    QStringList m_saveAs;
};
