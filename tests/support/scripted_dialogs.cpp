#include "scripted_dialogs.h"

#include "busy.h"
#include "dataset.h"

#include <QApplication>
#include <QWidget>

TScriptedDialogs::TScriptedDialogs()
{
    SetHostDialogs(this);
}

TScriptedDialogs::~TScriptedDialogs()
{
    SetHostDialogs(nullptr);
}

QStringList TScriptedDialogs::Texts() const
{
    QStringList texts;
    for (const Shown &s : shown)
        if (s.what == QLatin1String("message"))
            texts << s.text;
    return texts;
}

void TScriptedDialogs::Reset()
{
    shown.clear();
    m_answers.clear();
    m_picks.clear();
    m_saveAs.clear();
}

TScriptedDialogs::Shown TScriptedDialogs::Record(const QString &what)
{
    Shown s;
    s.what = what;
    s.busyVisible = BusyIndicatorVisible();
    if (QWidget *focus = QApplication::focusWidget())
        s.focusObject = focus->objectName();
    return s;
}

TModalResult TScriptedDialogs::MessageDlg(const QString &text, TMsgDlgType type,
                                          TMsgDlgButtons buttons, int helpContext)
{
    Shown s = Record(QStringLiteral("message"));
    s.text = text;
    s.type = type;
    s.buttons = buttons;
    s.helpContext = helpContext;
    shown.append(s);
    if (during)
        during(s);
    if (!m_answers.isEmpty())
        return m_answers.takeFirst();
    return (buttons & mbYes) ? mrYes : mrOk;
}

int TScriptedDialogs::Pick(const QString &title, TDataSet &dataSet)
{
    Shown s = Record(QStringLiteral("pick"));
    s.text = title;
    for (TField *f : dataSet.Fields()) {
        if (!f->Visible)
            continue;
        s.headings << f->Label();
        s.widths << f->Width();
    }
    s.rows = dataSet.RecordCount();
    shown.append(s);
    if (during)
        during(s);
    return m_picks.isEmpty() ? -1 : m_picks.takeFirst();
}

void TScriptedDialogs::ShowHelp(const QString &helpFile, int helpContext)
{
    Shown s = Record(QStringLiteral("help"));
    s.text = helpFile;
    s.helpContext = helpContext;
    shown.append(s);
    if (during)
        during(s);
}

QString TScriptedDialogs::SaveFileName(const QString &title, const QString &suggested, const QString &filter)
{
    Shown s = Record(QStringLiteral("save"));
    s.text = title;
    s.suggested = suggested;
    s.filter = filter;
    shown.append(s);
    if (during)
        during(s);
    return m_saveAs.isEmpty() ? QString() : m_saveAs.takeFirst();
}
