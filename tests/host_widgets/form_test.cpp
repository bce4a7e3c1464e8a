#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

#include "busy.h"
#include "guard.h"
#include "pagecontrol.h"
#include "hostexceptions.h"
#include "mainwindow.h"
#include "scripted_dialogs.h"
#include "widgets_support.h"

namespace {

void FlushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A form shown on its own (no main window) and made active, focus in edt1.
class FormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        form = TfrmDadosRel::Create<TTestForm>();
        ASSERT_TRUE(ShowActive(form));
        Edit(1)->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), Edit(1));
    }
    void TearDown() override
    {
        DeactiveShowAvi();
        delete form.data();
        FlushDeletes();
    }
    TEditPlus *Edit(int n) { return form->edits[size_t(n - 1)]; }

    TScriptedDialogs dialogs;
    QPointer<TTestForm> form;
};

TEST_F(FormTest, LeavingAnEditForAnotherFiresItsExit)
{
    Edit(2)->setFocus();
    Edit(3)->setFocus();
    EXPECT_EQ(form->exits, (std::vector<int>{1, 2}));
    EXPECT_EQ(form->ActiveControl(), Edit(3));
}

TEST_F(FormTest, ADialogOpeningAndClosingFiresNoExit)
{
    {
        QDialog dialog;
        auto *line = new QLineEdit(&dialog);
        ASSERT_TRUE(ShowActive(&dialog));
        line->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), line);
        EXPECT_EQ(form->ActiveControl(), Edit(1)); // remembered while away
        dialog.close();
    }
    ASSERT_TRUE(ShowActive(form));
    EXPECT_EQ(QApplication::focusWidget(), Edit(1));
    EXPECT_TRUE(form->exits.empty());
}

TEST_F(FormTest, FocusMovesInsideAnExitHandlerFireNoFurtherExit)
{
    // Like a failed check: the handler puts the focus back and shows an error.
    QObject::connect(Edit(1), &TEditPlus::Exit, Edit(1), [this] {
        Edit(1)->setFocus();
        MensErro(QStringLiteral("Filial deve ser informada."), true);
    });
    Edit(2)->setFocus();
    EXPECT_EQ(form->exits, (std::vector<int>{1}));
    EXPECT_EQ(QApplication::focusWidget(), Edit(1));
    EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("Filial deve ser informada.")});
    // The next real move raises exits again.
    Edit(3)->setFocus();
    EXPECT_EQ(form->exits, (std::vector<int>{1, 1}));
}

TEST_F(FormTest, EnterMovesToTheNextFieldAndWrapsInsideTheForm)
{
    QTest::keyClick(Edit(1), Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), Edit(2));
    QTest::keyClick(Edit(2), Qt::Key_Enter);
    EXPECT_EQ(QApplication::focusWidget(), Edit(3));
    QTest::keyClick(Edit(3), Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), Edit(1));
    EXPECT_EQ(form->exits, (std::vector<int>{1, 2, 3}));
}

TEST_F(FormTest, EnterInAMemoBreaksTheLine)
{
    auto *memo = new QPlainTextEdit(form->grbDadosRel);
    form->grbDadosRel->layout()->addWidget(memo);
    memo->show();
    memo->setFocus();
    QTest::keyClicks(memo, "a");
    QTest::keyClick(memo, Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), memo);
    EXPECT_EQ(memo->toPlainText(), QStringLiteral("a\n"));
}

TEST_F(FormTest, KeysReachOnKeyDownFirstAndAZeroKeyIsConsumed)
{
    std::vector<quint16> seen;
    form->OnKeyDown = [&](QObject *, quint16 &key, Qt::KeyboardModifiers) {
        seen.push_back(key);
        if (key == HostKeyCode(Qt::Key_X))
            key = 0;
    };
    QTest::keyClicks(Edit(1), "axb");
    QTest::keyClick(Edit(1), Qt::Key_F12);
    EXPECT_EQ(Edit(1)->Text(), QStringLiteral("ab"));
    EXPECT_EQ(seen, (std::vector<quint16>{'A', 'X', 'B', HostKeyCode(Qt::Key_F12)}));
}

TEST_F(FormTest, F1OpensTheScreensHelp)
{
    form->HelpFile = QStringLiteral("Kvthelp.hlp");
    form->HelpContext = 10914000;
    QTest::keyClick(Edit(1), Qt::Key_F1);
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].what, QStringLiteral("help"));
    EXPECT_EQ(dialogs.shown[0].text, QStringLiteral("Kvthelp.hlp"));
    EXPECT_EQ(dialogs.shown[0].helpContext, 10914000);
}

TEST_F(FormTest, CloseActionNoneKeepsTheFormAndSairClosesIt)
{
    TCloseAction next = caNone;
    int closes = 0;
    form->OnClose = [&](QObject *sender, TCloseAction &action) {
        ++closes;
        form->FormClose(sender, action);
        action = next;
    };
    QTest::keyClick(Edit(1), Qt::Key_Escape);
    EXPECT_TRUE(form->isVisible());
    next = caFree;
    form->sbtSair->click();
    FlushDeletes();
    EXPECT_TRUE(form.isNull());
    EXPECT_EQ(closes, 2);
}

TEST_F(FormTest, BusyIndicatorHoldsInputAndKeepsTheFocus)
{
    int focusOuts = 0;
    struct Counter : QObject {
        int *count;
        explicit Counter(int *c) : count(c) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::FocusOut)
                ++*count;
            return false;
        }
    } counter(&focusOuts);
    Edit(1)->installEventFilter(&counter);

    ActiveShowAvi(form, 6, QStringLiteral("Procurando Nota Fiscal..."));
    EXPECT_TRUE(BusyIndicatorVisible());
    EXPECT_EQ(BusyIndicatorCaption(), QStringLiteral("Procurando Nota Fiscal..."));
    auto *overlay = form->findChild<QWidget *>(QStringLiteral("frmAguarde"));
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->geometry(), form->rect());
    QTest::keyClicks(Edit(1), "12");
    // A click on the second field lands on the overlay above it.
    QTest::mouseClick(overlay, Qt::LeftButton, {},
                      overlay->mapFrom(form, Edit(2)->mapTo(form, Edit(2)->rect().center())));
    EXPECT_EQ(Edit(1)->Text(), QString());
    EXPECT_EQ(QApplication::focusWidget(), Edit(1));

    ActiveShowAvi(form, 6, QStringLiteral("Consultando..."));
    EXPECT_EQ(form->findChildren<QWidget *>(QStringLiteral("frmAguarde")).size(), 1);
    EXPECT_EQ(BusyIndicatorCaption(), QStringLiteral("Consultando..."));

    DeactiveShowAvi();
    EXPECT_FALSE(BusyIndicatorVisible());
    EXPECT_EQ(form->findChild<QWidget *>(QStringLiteral("frmAguarde")), nullptr);
    DeactiveShowAvi();
    EXPECT_FALSE(BusyIndicatorVisible());
    QTest::keyClicks(Edit(1), "12");
    EXPECT_EQ(Edit(1)->Text(), QStringLiteral("12"));
    EXPECT_EQ(focusOuts, 0);
    EXPECT_TRUE(form->exits.empty());
    Edit(1)->removeEventFilter(&counter);
}

// The same behaviours where the form lives as an MDI child.
class MdiFormTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ShowActive(&main)); }
    void TearDown() override { FlushDeletes(); }
    TScriptedDialogs dialogs;
    THostMainWindow main;
};

TEST_F(MdiFormTest, CreateShowsAFixedMdiChildAndRunsOnShowOnce)
{
    struct Form : TTestForm {
        explicit Form(QWidget *owner) : TTestForm(owner)
        {
            OnShow = [this](QObject *) { ++shows; };
        }
        int shows = 0;
    };
    Form *form = TfrmDadosRel::Create<Form>();
    QMdiSubWindow *sub = form->SubWindow();
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(sub->windowTitle(), QStringLiteral("Tela de Teste"));
    EXPECT_TRUE(sub->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_FALSE(sub->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(sub->minimumSize(), sub->maximumSize());
    EXPECT_EQ(form->shows, 1);

    sub->showMinimized();
    form->RestoreAndRaise();
    EXPECT_FALSE(sub->isMinimized());
    EXPECT_EQ(main.MdiArea()->activeSubWindow(), sub);
    EXPECT_EQ(form->shows, 1);
}

TEST_F(MdiFormTest, EscClosesTheChildAndItsSubWindow)
{
    QPointer<TTestForm> form = TfrmDadosRel::Create<TTestForm>();
    ASSERT_TRUE(ShowActive(&main));
    form->edits[0]->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), form->edits[0]);
    QTest::keyClick(form->edits[0], Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), form->edits[1]);
    QTest::keyClick(form->edits[1], Qt::Key_Escape);
    FlushDeletes();
    EXPECT_TRUE(form.isNull());
    EXPECT_TRUE(main.MdiArea()->subWindowList().isEmpty());
}

// A form whose show handler fails, as a screen's show defaults may.
struct FailingForm : TTestForm {
    explicit FailingForm(QWidget *owner) : TTestForm(owner)
    {
        last = this;
        OnShow = [](QObject *) { throw EHostError(QStringLiteral("Filial não cadastrada.")); };
    }
    static inline QPointer<FailingForm> last;
};

TEST(FormCreate, AFailingShowPassesOnAndLeavesNoForm)
{
    for (bool withMain : {false, true}) {
        SCOPED_TRACE(withMain ? "MDI child" : "own window");
        std::unique_ptr<THostMainWindow> main;
        if (withMain) {
            main = std::make_unique<THostMainWindow>();
            main->show();
        }
        EXPECT_THROW(TfrmDadosRel::Create<FailingForm>(), EHostError);
        ASSERT_FALSE(FailingForm::last.isNull());
        EXPECT_FALSE(FailingForm::last->isVisible());
        if (main) {
            EXPECT_TRUE(main->MdiArea()->subWindowList().isEmpty());
        }
        FlushDeletes();
        EXPECT_TRUE(FailingForm::last.isNull());
    }
}

} // namespace

namespace {

TEST(PageControl, DisablingPagesKeepsTheActivePage)
{
    TPageControl pages;
    QWidget *first = new QWidget;
    QWidget *second = new QWidget;
    QWidget *third = new QWidget;
    pages.addTab(first, QStringLiteral("Autorização/Denegação"));
    pages.addTab(second, QStringLiteral("Carta de Correção"));
    pages.addTab(third, QStringLiteral("Cancelamento"));
    pages.SetActivePage(first);
    for (QWidget *page : {first, second, third})
        pages.SetPageEnabled(page, false);
    EXPECT_EQ(pages.ActivePage(), first);
    for (QWidget *page : {first, second, third}) {
        EXPECT_FALSE(pages.PageEnabled(page));
        EXPECT_FALSE(page->isEnabled());
    }
    pages.SetPageEnabled(second, true);
    EXPECT_TRUE(pages.PageEnabled(second));
    EXPECT_TRUE(second->isEnabled());
    EXPECT_EQ(pages.PageCaption(third), QStringLiteral("Cancelamento"));
}

TEST(HostGuardBusy, AFailedActionLeavesNoBusyIndicator)
{
    TScriptedDialogs dialogs;
    TTestForm form;
    HostGuard([&] {
        ActiveShowAvi(&form, 6, QStringLiteral("Procurando Nota Fiscal..."));
        MensErro(QStringLiteral("Nota Fiscal não cadastrada."), true);
    });
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_TRUE(dialogs.shown[0].busyVisible); // the action's own fault, still seen
    EXPECT_FALSE(BusyIndicatorVisible());
}

} // namespace
