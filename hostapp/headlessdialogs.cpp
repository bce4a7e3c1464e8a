#include "headlessdialogs.h"

#include <QTextStream>

#include <cstdio>

namespace {
void Report(const QString &line)
{
    QTextStream err(stderr);
    err << "kvhost: " << line << Qt::endl;
}
} // namespace

TModalResult THeadlessDialogs::MessageDlg(const QString &text, TMsgDlgType, TMsgDlgButtons buttons, int)
{
    Report(QStringLiteral("mensagem: %1").arg(text));
    return (buttons & mbNo) ? mrNo : mrOk;
}

int THeadlessDialogs::Pick(const QString &title, TDataSet &)
{
    Report(QStringLiteral("pesquisa cancelada: %1").arg(title));
    return -1;
}

void THeadlessDialogs::ShowHelp(const QString &helpFile, int helpContext)
{
    Report(QStringLiteral("ajuda: %1, contexto %2").arg(helpFile).arg(helpContext));
}
