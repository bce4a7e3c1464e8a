/*
 * Drives a lookup button, its list dialog and two data-bound text controls over a three-row branch
 * data set. In the button tests a scripted dialog service takes the user's part: a test fills the
 * data set, queues a pick or leaves the queue empty, presses the button, then reads which dialogs
 * were shown and which rows reached the after-pick handler. A pick has to be queued before the
 * press that uses it. The list dialog is built directly and driven by key presses in a test of its
 * own, and the bound controls are followed while the data set is filled, moved and emptied.
 */
#include <QHeaderView>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include "btnpesquisa.h"
#include "dbcontrols.h"
#include "hostexceptions.h"
#include "hosttexts.h"
#include "lookupdialog.h"
#include "scripted_dialogs.h"
#include "widgets_support.h"

namespace {

const QString EmptyError = QStringLiteral("Não há filial cadastrada.");

// A branch code with its lookup button over the branch list.
class LookupButtonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Declares the fields but fills no rows: a test that wants a list calls Fill itself, and
        // one that does not starts from an empty data set.
        DeclareBranchFields(dataSet);
        source.SetDataSet(&dataSet);
        auto *layout = new QVBoxLayout(&window);
        code = new TEditPlus(&window);
        code->setObjectName(QStringLiteral("medCdFilial"));
        // Holds the focus before a press, so a test can tell a press that moved it to the code
        // field from one that left it alone.
        other = new TEditPlus(&window);
        other->setObjectName(QStringLiteral("medCdEmpresa"));
        button = new TBtnPesquisa(&window);
        layout->addWidget(code);
        layout->addWidget(other);
        layout->addWidget(button);
        button->Associate = code;
        button->Title = QStringLiteral("Filial");
        button->DataSource = &source;
        button->EmptyError = EmptyError;
        // Reads the data set's current record, so the picked row must already be current when this
        // runs.
        button->OnAfterPesq = [this](QObject *sender) {
            EXPECT_EQ(sender, button);
            afterRows.push_back(dataSet.RecNo());
            code->SetText(dataSet.FieldByName(QStringLiteral("CDFILIAL"))->Text());
        };
        // Qt reports a focus widget only in an active window, so the window is shown and activated
        // before the focus is set.
        ASSERT_TRUE(ShowActive(&window));
        other->setFocus();
    }

    QStringList Picks() const
    {
        QStringList titles;
        for (const auto &s : dialogs.shown)
            if (s.what == QLatin1String("pick"))
                titles << s.text;
        return titles;
    }

    TScriptedDialogs dialogs;
    TRowsDataSet dataSet;
    TDataSource source;
    // Owns the edits and the button as their parent. Declared after the data set and the source,
    // it is destroyed before them, while what the button points to still exists.
    QWidget window;
    TEditPlus *code = nullptr;
    TEditPlus *other = nullptr;
    TBtnPesquisa *button = nullptr;
    std::vector<int> afterRows;
};

TEST_F(LookupButtonTest, IsASmallButtonThatTakesNoFocus)
{
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(button->toolTip(), QString::fromUtf8(HostTexts::Pesquisar));
    EXPECT_FALSE(button->icon().isNull());
    // A mouse event goes through Qt's focus-on-click handling, which click() would bypass.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(QApplication::focusWidget(), other);
}

TEST_F(LookupButtonTest, AnEmptyListShowsEmptyErrorAndEndsThePress)
{
    dataSet.Fill({});
    EXPECT_THROW(button->Execute(), EAbort);
    EXPECT_EQ(dialogs.Texts(), QStringList{EmptyError});
    EXPECT_TRUE(Picks().isEmpty());

    // Pressed by the user, the abort ends at the button.
    dialogs.Reset();
    button->click();
    EXPECT_EQ(dialogs.Texts(), QStringList{EmptyError});
    EXPECT_TRUE(afterRows.empty());
}

TEST_F(LookupButtonTest, APickRunsOnAfterPesqOnThePickedRowAndFocusesTheField)
{
    dataSet.Fill(BranchRows());
    // Rows count from 0, so 2 is the third branch: the handler stores 2 in afterRows and writes
    // 0003 into the code field. The registration number is a hidden field, hence two headings for
    // three fields.
    dialogs.Pick(2);
    button->click();
    EXPECT_EQ(Picks(), QStringList{QStringLiteral("Filial")});
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].headings, (QStringList{"Código", "Nome"}));
    EXPECT_EQ(dialogs.shown[0].rows, 3);
    EXPECT_EQ(afterRows, std::vector<int>{2});
    EXPECT_EQ(code->Text(), QStringLiteral("0003"));
    EXPECT_EQ(QApplication::focusWidget(), code);
}

TEST_F(LookupButtonTest, CancellingRunsNothingAndKeepsTheRow)
{
    dataSet.Fill(BranchRows());
    button->PesqChave = true;
    code->SetText(QStringLiteral("0002"));
    // Starts at a value no row has, so a list that was never shown fails the check below.
    int rowWhileShown = -1;
    // Runs while the list is up, the one moment the move to row 1 can be seen: cancelling puts the
    // data set back on row 0.
    dialogs.during = [&](const TScriptedDialogs::Shown &) { rowWhileShown = dataSet.RecNo(); };
    button->click(); // no pick queued: cancel
    EXPECT_EQ(rowWhileShown, 1); // opened on the field's branch
    EXPECT_EQ(dataSet.RecNo(), 0);
    EXPECT_TRUE(afterRows.empty());
    EXPECT_EQ(QApplication::focusWidget(), other);
}

TEST_F(LookupButtonTest, OnBeforePesqCanCancelAndRunsBeforeTheEmptyCheck)
{
    std::vector<QString> order;
    button->OnBeforePesq = [&](QObject *sender, bool &proceed) {
        EXPECT_EQ(sender, button);
        EXPECT_TRUE(proceed);
        order.push_back(QStringLiteral("before"));
        dataSet.Fill(BranchRows()); // the handler opens the list's query
        // The first press finds one entry and refuses, the second finds two and goes on. The data
        // set has no rows until this handler fills it, so an empty check made before it would show
        // EmptyError on the first press.
        proceed = order.size() > 1;
    };
    button->click();
    EXPECT_TRUE(dialogs.shown.isEmpty());
    dialogs.Pick(0);
    button->click();
    EXPECT_EQ(order.size(), 2u);
    EXPECT_EQ(Picks().size(), 1);
    EXPECT_EQ(afterRows, std::vector<int>{0});
}

TEST_F(LookupButtonTest, OnClickReplacesTheList)
{
    dataSet.Fill(BranchRows());
    int clicks = 0;
    bool beforeRan = false;
    button->OnBeforePesq = [&](QObject *, bool &) { beforeRan = true; };
    button->OnClick = [&](QObject *sender) {
        EXPECT_EQ(sender, button);
        ++clicks;
    };
    button->click();
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(beforeRan);
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

TEST(LookupDialog, ShowsTheVisibleFieldsUnderTheirHeadingsAndPicksWithTheKeyboard)
{
    TRowsDataSet dataSet;
    DeclareBranchFields(dataSet);
    dataSet.Fill(BranchRows());
    // Puts the current record off the first row, so the grid has to follow the data set to start
    // on row 1. The second pass expects row 1 again: Enter on row 2 reports the pick but leaves
    // the data set where it was.
    dataSet.SetRecNo(1);

    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Enter" : "Esc");
        TLookupDialog dialog(QStringLiteral("Filial"), dataSet);
        EXPECT_EQ(dialog.objectName(), QStringLiteral("frmPesquisa"));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Filial"));
        QTableView *grid = dialog.Grid();
        EXPECT_EQ(grid->objectName(), QStringLiteral("grdPesquisa"));
        TLookupModel *model = dialog.Model();
        ASSERT_EQ(model->columnCount(), 2);
        EXPECT_EQ(model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Código"));
        EXPECT_EQ(model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Nome"));
        ASSERT_EQ(model->rowCount(), 3);
        EXPECT_EQ(model->index(2, 0).data().toString(), QStringLiteral("0003"));
        EXPECT_EQ(model->index(2, 1).data().toString(), QStringLiteral("Filial Norte"));
        // Asks for more than two and a half times the width: a code column of 40 pixels needs a
        // name column above 100.
        EXPECT_GT(grid->columnWidth(1), 5 * grid->columnWidth(0) / 2); // 30 characters against 4
        EXPECT_EQ(grid->currentIndex().row(), 1);

        ASSERT_TRUE(ShowActive(&dialog));
        // Moves the selection from row 1 to row 2. Enter then reports 2, while Esc reports -1
        // although row 2 is selected.
        QTest::keyClick(grid, Qt::Key_Down);
        QTest::keyClick(grid, key);
        EXPECT_FALSE(dialog.isVisible());
        if (key == Qt::Key_Return) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(dialog.PickedRow(), 2);
        } else {
            EXPECT_EQ(dialog.result(), QDialog::Rejected);
            EXPECT_EQ(dialog.PickedRow(), -1);
        }
    }
}

TEST(BoundControls, ShowTheCurrentRecordsFieldThroughItsTextEvent)
{
    TRowsDataSet dataSet;
    DeclareBranchFields(dataSet);
    dataSet.FieldByName(QStringLiteral("NMFILIAL"))->OnGetText = [](TField *f, QString &text, bool) {
        text = f->AsString().toUpper();
    };
    TDataSource source;
    source.SetDataSet(&dataSet);
    TDBEdit edit;
    edit.Bind(&source, QStringLiteral("NMFILIAL"));
    TDBMemo memo;
    memo.Bind(&source, QStringLiteral("CDFILIAL"));
    // Bound before the data set has rows, the controls start empty. From here on they are not
    // called again: filling, moving and emptying the data set must reach them through the source.
    EXPECT_EQ(edit.text(), QString());

    dataSet.Fill(BranchRows());
    EXPECT_EQ(edit.text(), QStringLiteral("MATRIZ"));
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("0001"));
    dataSet.SetRecNo(2);
    EXPECT_EQ(edit.text(), QStringLiteral("FILIAL NORTE"));
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("0003"));
    dataSet.Fill({});
    EXPECT_EQ(edit.text(), QString());
    EXPECT_EQ(BoundText(&source, QStringLiteral("NAOEXISTE")), QString());
}

} // namespace
