#pragma once

#include <QString>
#include <QWidget>

#include <functional>

#include "host_global.h"

class QGroupBox;
class QLabel;
class QToolBar;
class QToolButton;
class QMdiSubWindow;
class TMessages;

enum TCloseAction { caNone, caHide, caFree, caMinimize };

// Key code that OnKeyDown receives: a character key as Qt numbers it
// (Qt::Key_A is 'A'), a special key as 0xF000 plus its low bits, so no key
// is 0 (Qt::Key_Escape & 0xffff would be) and none collides with a
// character. Compare with HostKeyCode(Qt::Key_F12) and the like.
constexpr quint16 HostKeyCode(int qtKey)
{
    return qtKey >= 0x01000000 ? quint16(0xF000 | (qtKey & 0x0FFF)) : quint16(qtKey & 0xFFFF);
}

// Base form of the ERP's report and query screens: a toolbar with Confirm
// (sbtPrint, takes no focus) and Exit (sbtSair), the screen-code label, the
// group box that holds the screen's own controls, and the message table.
//
// Event slots hold the handler in force; a screen replaces one with its own
// and calls the base handler (TfrmDadosRel::FormCreate, ...) from it.
// Keys pressed inside the form reach OnKeyDown before the focused control;
// setting the key to 0 consumes it.
class HOST_EXPORT TfrmDadosRel : public QWidget {
    Q_OBJECT
public:
    explicit TfrmDadosRel(QWidget *parent = nullptr);
    ~TfrmDadosRel() override;

    std::function<void(QObject *sender)> OnCreate;
    std::function<void(QObject *sender)> OnShow;
    std::function<void(QObject *sender, TCloseAction &action)> OnClose;
    std::function<void(QObject *sender, quint16 &key, Qt::KeyboardModifiers shift)> OnKeyDown;

    // Base handlers.
    void FormCreate(QObject *sender);
    // Close action caFree: the form is destroyed after closing.
    void FormClose(QObject *sender, TCloseAction &action);
    // Enter and Return move to the next control, Esc closes the screen, F1
    // opens the screen's help.
    void FormKeyDown(QObject *sender, quint16 &key, Qt::KeyboardModifiers shift);

    // Creation as the form machinery does it: OnCreate, then the form is
    // shown as an MDI child of the host's main window (a top-level window
    // when there is none) and OnShow runs once. A failure in either passes
    // on and the form is destroyed: a failed form never stays on screen.
    template <class T>
    static T *Create(QWidget *owner = nullptr)
    {
        auto *form = new T(owner);
        try {
            form->Construct();
        } catch (...) {
            form->Discard();
            throw;
        }
        return form;
    }

    void SetCaption(const QString &caption);
    QString Caption() const;
    QString HelpFile;
    int HelpContext = 0;

    void RestoreAndRaise(); // window state normal, shown, in front
    QWidget *ActiveControl() const; // the focus within the form, or nullptr
    QMdiSubWindow *SubWindow() const;

    TMessages *msgPadrao;
    QLabel *lblCodTela;
    QToolBar *tlbPadrao;
    QToolButton *sbtPrint;
    QToolButton *sbtSair;
    QGroupBox *grbDadosRel;

signals:
    void PrintClicked();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Construct();
    void Discard(); // hides and destroys a form whose creation failed
    void OnFocusChanged(QWidget *old, QWidget *now);
    bool m_shown = false;
    bool m_inExit = false;
    bool m_exitsArmed = false; // no exit events until the form has been shown
};
