#include "dateeditplus.h"

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "dialogs.h"
#include "hosttexts.h"

namespace {

const QString DateFormat = QStringLiteral("dd/MM/yyyy");

QIcon CalendarIcon()
{
    QPixmap pix(16, 16);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setPen(QColor(60, 60, 60));
    p.setBrush(Qt::white);
    p.drawRect(1, 2, 13, 12);
    p.fillRect(2, 3, 12, 3, QColor(190, 40, 40));
    p.setPen(QColor(90, 90, 90));
    for (int y = 8; y <= 12; y += 2)
        for (int x = 3; x <= 12; x += 3)
            p.drawPoint(x, y);
    p.end();
    return QIcon(pix);
}

bool HasDigit(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isDigit(); });
}

} // namespace

TDateEditPlus::TDateEditPlus(QWidget *parent) : QLineEdit(parent)
{
    setInputMask(QStringLiteral("00/00/0000; "));
    m_dayNames = {QStringLiteral("Dom"), QStringLiteral("Seg"), QStringLiteral("Ter"),
                  QStringLiteral("Qua"), QStringLiteral("Qui"), QStringLiteral("Sex"),
                  QStringLiteral("Sáb")};

    auto *button = new QAction(CalendarIcon(), QStringLiteral("Calendário"), this);
    button->setToolTip(QStringLiteral("Calendário"));
    addAction(button, QLineEdit::TrailingPosition);
    connect(button, &QAction::triggered, this, &TDateEditPlus::ShowCalendar);
    connect(this, &QObject::objectNameChanged, button, [button](const QString &name) {
        button->setObjectName(name + QStringLiteral("_btnCalendario"));
    });

    // The calendar is a popup window of its own: opening it is no exit of
    // the field.
    m_popup = new QWidget(this, Qt::Popup);
    m_popup->setObjectName(QStringLiteral("popCalendario"));
    auto *layout = new QVBoxLayout(m_popup);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);
    auto *names = new QHBoxLayout;
    names->setSpacing(0);
    for (int i = 0; i < 7; ++i) {
        auto *label = new QLabel(m_popup);
        label->setObjectName(QStringLiteral("lblDia%1").arg(i));
        label->setAlignment(Qt::AlignCenter);
        names->addWidget(label, 1);
    }
    layout->addLayout(names);
    m_calendar = new QCalendarWidget(m_popup);
    m_calendar->setObjectName(QStringLiteral("calData"));
    m_calendar->setLocale(QLocale(QLocale::Portuguese, QLocale::Brazil));
    m_calendar->setFirstDayOfWeek(Qt::Sunday);
    m_calendar->setHorizontalHeaderFormat(QCalendarWidget::NoHorizontalHeader);
    m_calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    m_calendar->setGridVisible(true);
    layout->addWidget(m_calendar);
    const auto pick = [this](QDate date) {
        m_popup->hide();
        SetDate(date);
        setFocus(Qt::PopupFocusReason);
    };
    connect(m_calendar, &QCalendarWidget::clicked, this, pick);
    connect(m_calendar, &QCalendarWidget::activated, this, pick);
    SetDayNames(m_dayNames);

    connect(this, &QLineEdit::textChanged, this, &TDateEditPlus::UpdateColor);
    UpdateColor();
}

QString TDateEditPlus::Text() const
{
    const QString shown = displayText();
    return HasDigit(shown) ? shown : QString();
}

bool TDateEditPlus::IsEmpty() const
{
    return Text().isEmpty();
}

QDate TDateEditPlus::GetDate() const
{
    const QString text = Text();
    if (text.isEmpty())
        return {};
    return QDate::fromString(text, DateFormat);
}

void TDateEditPlus::SetDate(const QDate &date)
{
    if (date.isValid())
        setText(date.toString(DateFormat));
    else
        clear();
}

void TDateEditPlus::CheckValidDate()
{
    if (IsEmpty() || GetDate().isValid())
        return;
    setFocus();
    selectAll();
    MensErro(QString::fromUtf8(HostTexts::DataInvalida).arg(Text()), true);
}

void TDateEditPlus::SetValidDateColor(const QColor &color)
{
    m_validColor = color;
    UpdateColor();
}

void TDateEditPlus::SetDayNames(const QStringList &names)
{
    m_dayNames = names;
    int widest = 0;
    for (int i = 0; i < 7; ++i) {
        auto *label = m_popup->findChild<QLabel *>(QStringLiteral("lblDia%1").arg(i));
        if (!label)
            continue;
        label->setText(i < names.size() ? names.at(i) : QString());
        widest = qMax(widest, label->sizeHint().width());
    }
    m_calendar->setMinimumWidth(7 * (widest + 6));
}

void TDateEditPlus::ShowCalendar()
{
    const QDate current = GetDate();
    m_calendar->setSelectedDate(current.isValid() ? current : QDate::currentDate());
    m_popup->adjustSize();
    m_popup->move(mapToGlobal(QPoint(0, height())));
    m_popup->show();
    m_calendar->setFocus(Qt::PopupFocusReason);
}

void TDateEditPlus::UpdateColor()
{
    QPalette pal = palette();
    const QColor normal = QApplication::palette(this).color(QPalette::Active, QPalette::Text);
    const QColor wanted = GetDate().isValid() ? m_validColor : normal;
    if (pal.color(QPalette::Text) == wanted)
        return;
    pal.setColor(QPalette::Text, wanted);
    setPalette(pal);
}
