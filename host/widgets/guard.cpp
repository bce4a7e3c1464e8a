#include "guard.h"

#include <QString>

#include <exception>

#include "busy.h"
#include "dialogs.h"
#include "hostexceptions.h"
#include "hosttexts.h"

namespace {

// The error dialog itself may fail; nothing may reach the event loop.
void ShowError(const QString &text) noexcept
{
    try {
        MessageDlg(text, mtError, mbOK, 0);
    } catch (...) {
    }
}

QString Unexpected(const QString &what)
{
    return QString::fromUtf8(HostTexts::FalhaInesperada).arg(what);
}

// A failed action leaves no busy indicator holding the screen's input; it
// closes after the error was shown, as the action should have done.
void EndBusy() noexcept
{
    if (BusyIndicatorVisible())
        DeactiveShowAvi();
}

} // namespace

void HostGuard(const std::function<void()> &handler)
{
    try {
        handler();
        return;
    } catch (const EAbort &) {
        // Its message was shown where the action stopped.
    } catch (const EHostError &e) {
        ShowError(e.Message());
    } catch (const std::exception &e) {
        ShowError(Unexpected(QString::fromUtf8(e.what())));
    } catch (...) {
        ShowError(Unexpected(QStringLiteral("erro desconhecido")));
    }
    EndBusy();
}
