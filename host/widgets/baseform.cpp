#include "baseform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "dialogs.h"
#include "editplus.h"
#include "guard.h"
#include "hosttexts.h"
#include "mainwindow.h"
#include "messages.h"

namespace {

QIcon CheckIcon()
{
    QPixmap pix(24, 24);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tick;
    tick.moveTo(4, 13);
    tick.lineTo(10, 19);
    tick.lineTo(20, 5);
    p.setPen(QPen(QColor(20, 130, 40), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(tick);
    return QIcon(pix);
}

QIcon ExitIcon()
{
    QPixmap pix(24, 24);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(100, 70, 40), 1.5));
    p.setBrush(QColor(200, 160, 110));
    p.drawRect(QRectF(5, 3, 10, 18));
    p.setPen(QPen(QColor(180, 30, 30), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(11, 12), QPointF(21, 12));
    p.drawLine(QPointF(17, 8), QPointF(21, 12));
    p.drawLine(QPointF(17, 16), QPointF(21, 12));
    return QIcon(pix);
}

QToolButton *ToolbarButton(QToolBar *bar, const QString &name, const QString &text, const QIcon &icon)
{
    auto *button = new QToolButton(bar);
    button->setObjectName(name);
    button->setText(text);
    button->setToolTip(text);
    button->setIcon(icon);
    button->setIconSize(QSize(24, 24));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoRaise(true);
    bar->addWidget(button);
    return button;
}

bool IsEditingText(QWidget *w)
{
    if (auto *plain = qobject_cast<QPlainTextEdit *>(w))
        return !plain->isReadOnly();
    if (auto *rich = qobject_cast<QTextEdit *>(w))
        return !rich->isReadOnly();
    return false;
}

// Closes the form the way the user does: through its sub window when it
// has one, so the window goes with it.
void CloseForm(TfrmDadosRel *form)
{
    if (QMdiSubWindow *sub = form->SubWindow())
        sub->close();
    else
        form->close();
}

} // namespace

TfrmDadosRel::TfrmDadosRel(QWidget *parent) : QWidget(parent)
{
    msgPadrao = new TMessages(this);
    msgPadrao->setObjectName(QStringLiteral("msgPadrao"));

    tlbPadrao = new QToolBar(this);
    tlbPadrao->setObjectName(QStringLiteral("tlbPadrao"));
    tlbPadrao->setMovable(false);
    tlbPadrao->setFloatable(false);
    tlbPadrao->setFocusPolicy(Qt::NoFocus);
    sbtPrint = ToolbarButton(tlbPadrao, QStringLiteral("sbtPrint"),
                             QString::fromUtf8(HostTexts::Confirmar), CheckIcon());
    sbtSair = ToolbarButton(tlbPadrao, QStringLiteral("sbtSair"),
                            QString::fromUtf8(HostTexts::Sair), ExitIcon());
    auto *spacer = new QWidget(tlbPadrao);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    tlbPadrao->addWidget(spacer);
    lblCodTela = new QLabel(tlbPadrao);
    lblCodTela->setObjectName(QStringLiteral("lblCodTela"));
    lblCodTela->setContentsMargins(8, 0, 8, 0);
    tlbPadrao->addWidget(lblCodTela);

    grbDadosRel = new QGroupBox(this);
    grbDadosRel->setObjectName(QStringLiteral("grbDadosRel"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tlbPadrao);
    layout->addWidget(grbDadosRel, 1);

    connect(sbtPrint, &QToolButton::clicked, this, &TfrmDadosRel::PrintClicked);
    connect(sbtSair, &QToolButton::clicked, this, [this] { CloseForm(this); });

    OnCreate = [this](QObject *sender) { FormCreate(sender); };
    OnShow = [](QObject *) {};
    OnClose = [this](QObject *sender, TCloseAction &action) { FormClose(sender, action); };
    OnKeyDown = [this](QObject *sender, quint16 &key, Qt::KeyboardModifiers shift) {
        FormKeyDown(sender, key, shift);
    };

    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, &TfrmDadosRel::OnFocusChanged);
}

TfrmDadosRel::~TfrmDadosRel()
{
    // Children go after this body; focus moves while they do must not reach
    // a half-destroyed form.
    qApp->removeEventFilter(this);
    disconnect(qApp, nullptr, this, nullptr);
}

void TfrmDadosRel::FormCreate(QObject *sender)
{
    Q_UNUSED(sender);
}

void TfrmDadosRel::FormClose(QObject *sender, TCloseAction &action)
{
    Q_UNUSED(sender);
    Q_UNUSED(action);
}

void TfrmDadosRel::FormKeyDown(QObject *sender, quint16 &key, Qt::KeyboardModifiers shift)
{
    Q_UNUSED(sender);
    Q_UNUSED(shift);
    switch (key) {
    case HostKeyCode(Qt::Key_Return):
    case HostKeyCode(Qt::Key_Enter): {
        QWidget *focus = QApplication::focusWidget();
        if (IsEditingText(focus))
            return;
        // Next control of this form in tab order, wrapping inside the form.
        QWidget *next = focus ? focus->nextInFocusChain() : nullptr;
        while (next && next != focus) {
            if (isAncestorOf(next) && next->isVisible() && next->isEnabled()
                && (next->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !next->focusProxy()) {
                next->setFocus(Qt::TabFocusReason);
                break;
            }
            next = next->nextInFocusChain();
        }
        key = 0;
        break;
    }
    case HostKeyCode(Qt::Key_Escape):
        key = 0;
        CloseForm(this);
        break;
    case HostKeyCode(Qt::Key_F1):
        key = 0;
        HostDialogs().ShowHelp(HelpFile, HelpContext);
        break;
    default:
        break;
    }
}

void TfrmDadosRel::SetCaption(const QString &caption)
{
    setWindowTitle(caption);
    if (QMdiSubWindow *sub = SubWindow())
        sub->setWindowTitle(caption);
}

QString TfrmDadosRel::Caption() const
{
    return windowTitle();
}

QMdiSubWindow *TfrmDadosRel::SubWindow() const
{
    return qobject_cast<QMdiSubWindow *>(parentWidget());
}

void TfrmDadosRel::RestoreAndRaise()
{
    if (QMdiSubWindow *sub = SubWindow()) {
        if (sub->isMinimized() || sub->isMaximized())
            sub->showNormal();
        sub->show();
        sub->raise();
        if (QMdiArea *area = sub->mdiArea())
            area->setActiveSubWindow(sub);
        return;
    }
    if (isMinimized() || isMaximized())
        showNormal();
    show();
    raise();
    activateWindow();
}

QWidget *TfrmDadosRel::ActiveControl() const
{
    QWidget *focus = QApplication::focusWidget();
    if (focus && isAncestorOf(focus))
        return focus;
    QWidget *remembered = focusWidget();
    return remembered && isAncestorOf(remembered) ? remembered : nullptr;
}

void TfrmDadosRel::Construct()
{
    OnCreate(this);
    if (THostMainWindow *main = THostMainWindow::Instance()) {
        main->AddMdiChild(this);
    } else {
        show();
    }
    if (!m_shown) {
        m_shown = true;
        OnShow(this);
    }
    // The show handler fills the fields as a person would, but nobody has
    // left a field yet: focus moves until here (a disabled field giving up
    // the focus) are no exits.
    m_exitsArmed = true;
}

void TfrmDadosRel::Discard()
{
    // Called while the failure unwinds, possibly from inside one of this
    // form's own handlers: gone from the screen now, destroyed later.
    hide();
    if (QMdiSubWindow *sub = SubWindow()) {
        sub->hide();
        if (QMdiArea *area = sub->mdiArea())
            area->removeSubWindow(sub);
        sub->deleteLater();
    } else {
        deleteLater();
    }
}

void TfrmDadosRel::closeEvent(QCloseEvent *event)
{
    TCloseAction action = caFree;
    bool handled = false;
    HostGuard([&] {
        OnClose(this, action);
        handled = true;
    });
    // A close handler that failed keeps the form open.
    if (!handled)
        action = caNone;

    QMdiSubWindow *sub = SubWindow();
    switch (action) {
    case caNone:
        event->ignore();
        break;
    case caHide:
        event->ignore();
        if (sub)
            sub->hide();
        else
            hide();
        break;
    case caMinimize:
        event->ignore();
        if (sub)
            sub->showMinimized();
        else
            showMinimized();
        break;
    case caFree:
        // In a sub window, the sub window (delete on close) takes the form
        // with it; alone, the form deletes itself.
        if (!sub)
            setAttribute(Qt::WA_DeleteOnClose);
        event->accept();
        break;
    }
}

bool TfrmDadosRel::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress || !OnKeyDown)
        return QWidget::eventFilter(watched, event);
    QWidget *focus = QApplication::focusWidget();
    if (watched != focus || !focus || !isAncestorOf(focus))
        return QWidget::eventFilter(watched, event);

    auto *keyEvent = static_cast<QKeyEvent *>(event);
    const int qtKey = keyEvent->key();
    // Keys beyond the common special block have no 16-bit code.
    if (qtKey == 0 || qtKey > 0x01000FFF)
        return false;
    quint16 key = HostKeyCode(qtKey);
    bool failed = true;
    HostGuard([&] {
        OnKeyDown(this, key, keyEvent->modifiers());
        failed = false;
    });
    // A failed handler has shown its message: the key is spent.
    return failed || key == 0;
}

void TfrmDadosRel::OnFocusChanged(QWidget *old, QWidget *now)
{
    // An exit handler's own focus moves, and the return of the focus from
    // a dialog, raise no exit.
    if (!m_exitsArmed || m_inExit || !old || !now)
        return;
    auto *control = dynamic_cast<IExitControl *>(old);
    if (!control || !isAncestorOf(old) || !isAncestorOf(now))
        return;

    QPointer<TfrmDadosRel> self(this);
    QPointer<QWidget> left(old);
    m_inExit = true;
    HostGuard([&] {
        if (left)
            control->DoExit();
    });
    if (self)
        self->m_inExit = false;
}
