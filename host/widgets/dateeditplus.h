#pragma once

#include <QColor>
#include <QDate>
#include <QLineEdit>
#include <QStringList>

#include "editplus.h"
#include "host_global.h"

class QCalendarWidget;

// Date edit in dd/mm/aaaa that may be empty. The text is blue while it
// holds a valid date; the trailing button opens a calendar whose weekday
// names are DayNames (Sunday first).
class HOST_EXPORT TDateEditPlus : public QLineEdit, public IExitControl {
    Q_OBJECT
public:
    explicit TDateEditPlus(QWidget *parent = nullptr);

    // The date as typed, "" when no digit was typed.
    QString Text() const;
    bool IsEmpty() const;
    QDate GetDate() const;          // null when empty or no valid date
    void SetDate(const QDate &date); // null clears
    // Ends the action (error shown, focus here) when the text is no date;
    // an empty date passes.
    void CheckValidDate();

    bool NoTime = true;
    void SetValidDateColor(const QColor &color);
    QColor ValidDateColor() const { return m_validColor; }
    void SetDayNames(const QStringList &names); // 7 names, Sunday first
    QStringList DayNames() const { return m_dayNames; }

    QCalendarWidget *Calendar() const { return m_calendar; }
    void ShowCalendar();

    void DoExit() override { emit Exit(); }

signals:
    void Exit();

private:
    void UpdateColor();
    QColor m_validColor = Qt::blue;
    QStringList m_dayNames;
    QCalendarWidget *m_calendar = nullptr;
    QWidget *m_popup = nullptr;
};
