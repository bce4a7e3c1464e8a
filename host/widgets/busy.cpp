#include "busy.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

// The overlay over the busy form. It never takes the focus: the form's
// current field must not see a focus-out while a call runs.
class TBusyOverlay : public QWidget {
public:
    explicit TBusyOverlay(QWidget *form) : QWidget(form)
    {
        setObjectName(QStringLiteral("frmAguarde"));
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_NoSystemBackground);
        setAutoFillBackground(false);
        m_timer.setInterval(60);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_step = (m_step + 1) % Spokes;
            update();
        });
        form->installEventFilter(this);
        setGeometry(form->rect());
    }

    void SetCaption(const QString &caption)
    {
        m_caption = caption;
        setMask(QRegion(PanelRect()));
        update();
    }
    QString Caption() const { return m_caption; }

    void Start()
    {
        setGeometry(parentWidget()->rect());
        setMask(QRegion(PanelRect()));
        show();
        raise();
        m_timer.start();
        // Painted now: the caller blocks in a synchronous call next. Only
        // the panel shows (the mask): a see-through cover of the whole form
        // had every widget under it painted again for each call, the most
        // of what a Confirm cost.
        repaint(PanelRect());
    }

    // The centred panel with the animation and the caption.
    QRect PanelRect() const
    {
        const QFontMetrics fm = fontMetrics();
        const int textWidth = m_caption.isEmpty() ? 0 : fm.horizontalAdvance(m_caption) + 16;
        QRect box(QPoint(0, 0), QSize(qMin(width() - 8, 72 + textWidth), 64));
        box.moveCenter(rect().center());
        return box;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            setMask(QRegion(PanelRect()));
        }
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRect box = PanelRect();
        p.setPen(QColor(90, 90, 90));
        p.setBrush(QColor(250, 250, 250));
        p.drawRoundedRect(box, 6, 6);

        const QPointF centre(box.left() + 36, box.center().y());
        for (int i = 0; i < Spokes; ++i) {
            const int age = (m_step - i + Spokes) % Spokes;
            QColor c(30, 90, 170);
            c.setAlpha(255 - age * 200 / Spokes);
            p.save();
            p.translate(centre);
            p.rotate(i * 360.0 / Spokes);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawRoundedRect(QRectF(8, -2, 10, 4), 2, 2);
            p.restore();
        }
        if (!m_caption.isEmpty()) {
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(QRect(box.left() + 64, box.top(), box.width() - 72, box.height()),
                       Qt::AlignVCenter | Qt::AlignLeft, m_caption);
        }
    }

private:
    static constexpr int Spokes = 12;
    QTimer m_timer;
    int m_step = 0;
    QString m_caption;
};

// Holds back the user's input to the busy form.
class TBusyInputFilter : public QObject {
public:
    QPointer<QWidget> form;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!form || !watched->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(watched);
        if (w != form && !form->isAncestorOf(w))
            return false;
        switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Accepted here, so no shortcut of the form fires either.
            event->accept();
            return true;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
            return true;
        default:
            return false;
        }
    }
};

QPointer<TBusyOverlay> g_overlay;
TBusyInputFilter *g_filter = nullptr;

} // namespace

void ActiveShowAvi(QWidget *form, int kind, const QString &caption)
{
    Q_UNUSED(kind); // one animation serves every kind
    if (!form)
        return;
    if (g_overlay && g_overlay->parentWidget() != form)
        DeactiveShowAvi();
    if (!g_overlay)
        g_overlay = new TBusyOverlay(form);
    if (!g_filter) {
        g_filter = new TBusyInputFilter;
        qApp->installEventFilter(g_filter);
    }
    g_filter->form = form;
    g_overlay->SetCaption(caption);
    g_overlay->Start();
}

void DeactiveShowAvi()
{
    if (g_filter) {
        qApp->removeEventFilter(g_filter);
        delete g_filter;
        g_filter = nullptr;
    }
    if (g_overlay) {
        g_overlay->hide();
        delete g_overlay.data();
    }
    g_overlay = nullptr;
}

bool BusyIndicatorVisible()
{
    // Up even while its form is not on screen yet.
    return g_overlay && !g_overlay->isHidden();
}

QString BusyIndicatorCaption()
{
    return g_overlay ? g_overlay->Caption() : QString();
}
