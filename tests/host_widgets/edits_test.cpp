#include <QAction>
#include <QCalendarWidget>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "dateeditplus.h"
#include "editplus.h"
#include "hostexceptions.h"
#include "hosttexts.h"
#include "scripted_dialogs.h"
#include "widgets_support.h"

namespace {

const QString NotaMask = QStringLiteral("999999999;0; ");

struct ChangeCase {
    const char *name;
    QString mask;
    QString initial;
    void (*act)(TEditPlus &);
    int changes;
};

TEST(EditPlusChange, EmitsOncePerRealChangeAndOnEveryClear)
{
    const ChangeCase cases[] = {
        {"same text", {}, "0001", [](TEditPlus &e) { e.SetText("0001"); }, 0},
        {"other text", {}, "0001", [](TEditPlus &e) { e.SetText("0002"); }, 1},
        {"clear empty", {}, {}, [](TEditPlus &e) { e.Clear(); }, 1},
        {"clear filled", {}, "0001", [](TEditPlus &e) { e.Clear(); }, 1},
        {"masked same text", NotaMask, "123", [](TEditPlus &e) { e.SetText("123"); }, 0},
        {"masked other text", NotaMask, "123", [](TEditPlus &e) { e.SetText("124"); }, 1},
        {"masked clear empty", NotaMask, {}, [](TEditPlus &e) { e.Clear(); }, 1},
        {"masked clear filled", NotaMask, "123", [](TEditPlus &e) { e.Clear(); }, 1},
        {"typing two keys", {}, {}, [](TEditPlus &e) { QTest::keyClicks(&e, "12"); }, 2},
        {"masked typing two keys", NotaMask, {},
         [](TEditPlus &e) {
             e.home(false);
             QTest::keyClicks(&e, "12");
         },
         2},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        TEditPlus edit;
        if (!c.mask.isEmpty())
            edit.SetEditMask(c.mask);
        edit.SetText(c.initial);
        QSignalSpy changes(&edit, &TEditPlus::Change);
        c.act(edit);
        EXPECT_EQ(changes.count(), c.changes);
    }
}

TEST(EditPlusChange, SettingTheMaskIsNoChange)
{
    TEditPlus edit;
    QSignalSpy changes(&edit, &TEditPlus::Change);
    edit.SetEditMask(QStringLiteral("00/00/0000;1;_"));
    EXPECT_EQ(changes.count(), 0);
}

TEST(EditPlusMask, ToQtMask)
{
    const struct {
        const char *erp;
        const char *qt;
    } cases[] = {
        {"999999999;0; ", "000000000; "},
        {"000;1;_", "999;_"},
        {"99/99/9999;1;_", "00/00/0000;_"},
        {"LLl-AAa-Cc#;0;*", "LLl-AAa-Xx#;*"},
        {"(99) 9999-9999;0;_", "(00) 0000-0000;_"},
        {">LL<ll;0;_", ">LL<ll;_"},
        {"<>CC;0;_", "!XX;_"},
        {"\\9X9;0;_", "\\9\\X0;_"}, // literals that are Qt mask letters get escaped
        {"999", "000;_"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.erp);
        EXPECT_EQ(TEditPlus::ToQtMask(QString::fromUtf8(c.erp)), QString::fromUtf8(c.qt));
    }
}

TEST(EditPlusMask, NotaFiscalFieldTakesDigitsAndShowsBlanks)
{
    TEditPlus edit;
    edit.SetEditMask(NotaMask);
    EXPECT_EQ(edit.Text(), QString());
    EXPECT_EQ(edit.displayText(), QString(9, QLatin1Char(' ')));
    edit.home(false);
    QTest::keyClicks(&edit, "123");
    EXPECT_EQ(edit.Text(), QStringLiteral("123"));
    QTest::keyClicks(&edit, "x");
    EXPECT_EQ(edit.Text(), QStringLiteral("123"));
}

TEST(EditPlusKeyPress, HandlerReplacesOrDropsTypedCharacters)
{
    TEditPlus edit;
    QObject::connect(&edit, &TEditPlus::KeyPress, &edit, [](QChar &key) {
        if (key == QLatin1Char('#'))
            key = QChar();
        else if (key >= QLatin1Char('a') && key <= QLatin1Char('z'))
            key = key.toUpper();
    });
    QSignalSpy changes(&edit, &TEditPlus::Change);
    QTest::keyClicks(&edit, "ab#1");
    QTest::sendKeyEvent(QTest::Click, &edit, Qt::Key_Eacute, QStringLiteral("é"), Qt::NoModifier);
    EXPECT_EQ(edit.Text(), QStringLiteral("AB1é"));
    EXPECT_EQ(changes.count(), 4);
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(edit.Text(), QStringLiteral("AB1"));
}

struct DateCase {
    const char *typed;
    QString text;
    bool empty;
    QDate date;
    bool refused;
};

TEST(DateEditPlus, TextDateAndCheck)
{
    const DateCase cases[] = {
        {"", {}, true, {}, false},
        {"12", QStringLiteral("12/  /    "), false, {}, true},
        {"31022026", QStringLiteral("31/02/2026"), false, {}, true},
        {"15032026", QStringLiteral("15/03/2026"), false, QDate(2026, 3, 15), false},
    };
    TScriptedDialogs dialogs;
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *other = new TEditPlus(&window);
    auto *edit = new TDateEditPlus(&window);
    edit->setObjectName(QStringLiteral("depDtInicial"));
    layout->addWidget(other);
    layout->addWidget(edit);
    ASSERT_TRUE(ShowActive(&window));
    const QColor normal = edit->palette().color(QPalette::Text);

    for (const DateCase &c : cases) {
        SCOPED_TRACE(c.typed);
        dialogs.Reset();
        edit->SetDate({});
        edit->setFocus();
        edit->home(false);
        QTest::keyClicks(edit, c.typed);
        other->setFocus();

        EXPECT_EQ(edit->Text(), c.text);
        EXPECT_EQ(edit->IsEmpty(), c.empty);
        EXPECT_EQ(edit->GetDate(), c.date);
        EXPECT_EQ(edit->palette().color(QPalette::Text), c.date.isValid() ? QColor(Qt::blue) : normal);
        if (c.refused) {
            EXPECT_THROW(edit->CheckValidDate(), EAbort);
            ASSERT_EQ(dialogs.shown.size(), 1);
            EXPECT_EQ(dialogs.shown[0].text, QString::fromUtf8(HostTexts::DataInvalida).arg(c.text));
            EXPECT_EQ(dialogs.shown[0].type, mtError);
            EXPECT_EQ(dialogs.shown[0].focusObject, QStringLiteral("depDtInicial"));
            EXPECT_EQ(edit->selectedText(), edit->displayText());
        } else {
            EXPECT_NO_THROW(edit->CheckValidDate());
            EXPECT_TRUE(dialogs.shown.isEmpty());
            EXPECT_EQ(QApplication::focusWidget(), other);
        }
    }
}

TEST(DateEditPlus, SetDateWritesAndNullClears)
{
    TDateEditPlus edit;
    edit.SetDate(QDate(2026, 1, 5));
    EXPECT_EQ(edit.Text(), QStringLiteral("05/01/2026"));
    EXPECT_EQ(edit.GetDate(), QDate(2026, 1, 5));
    edit.SetDate(QDate());
    EXPECT_TRUE(edit.IsEmpty());
    EXPECT_FALSE(edit.GetDate().isValid());
}

TEST(DateEditPlus, CalendarPopupIsNoExitAndWritesThePickedDate)
{
    TTestForm form;
    auto *date = new TDateEditPlus(form.grbDadosRel);
    date->setObjectName(QStringLiteral("depDtFinal"));
    form.grbDadosRel->layout()->addWidget(date);
    const QStringList names = {"Domingo", "Segunda", "Terça", "Quarta", "Quinta", "Sexta", "Sábado"};
    date->SetDayNames(names);
    int exits = 0;
    QObject::connect(date, &TDateEditPlus::Exit, date, [&exits] { ++exits; });
    ASSERT_TRUE(ShowActive(&form));
    date->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), date);
    form.exits.clear();

    auto *button = date->findChild<QAction *>(QStringLiteral("depDtFinal_btnCalendario"));
    ASSERT_NE(button, nullptr);
    button->trigger();
    QWidget *popup = date->Calendar()->window();
    ASSERT_TRUE(popup->isVisible());
    EXPECT_EQ(date->Calendar()->firstDayOfWeek(), Qt::Sunday);
    QStringList shownNames;
    for (int i = 0; i < 7; ++i)
        shownNames << popup->findChild<QLabel *>(QStringLiteral("lblDia%1").arg(i))->text();
    EXPECT_EQ(shownNames, names);

    emit date->Calendar()->clicked(QDate(2026, 3, 15));
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(date->Text(), QStringLiteral("15/03/2026"));
    EXPECT_EQ(QApplication::focusWidget(), date);
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(form.exits.empty());
}

} // namespace
