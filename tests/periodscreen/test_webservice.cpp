// The period screen on the web-service path: a real kvappserver process
// asking the real client, kvsefazstandin answering the demo's replies over
// HTTPS, the demo database the server updates.
#include <QItemSelectionModel>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSqlQuery>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "Cli_kvt83010.h"
#include "authority_support.h"
#include "dbgeral.h"
#include "screen_fixture.h"
#include "serverprocess.h"
#include "sqlscript.h"
#include "webservice_screen.h"

namespace {

const QString Connection = QStringLiteral("period-ws-erp");

class PeriodOnTheWebService : public TWebServiceScreenTest {
protected:
    PeriodOnTheWebService() : TWebServiceScreenTest(Connection) {}

    void SetUp() override
    {
        // The screen needs the host and a server to talk to, so these start first; if they skip or
        // fail, nothing below may run.
        StartServerAndHost();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The unit is initialised by a direct call, as no package loader is involved here, and
        // this has to precede creating the form.
        Cli_kvt83010_Initialization();
        CriaConciliacao();
        ASSERT_TRUE(frmConciliacao);
        // Looking every 20 ms keeps the test from waiting on the screen's usual interval.
        frmConciliacao->tmrProgresso->setInterval(20);
    }

    // The form is closed and deleted while the host and server still exist. The null checks cover
    // a SetUp that ended before the form was made.
    void TearDown() override
    {
        if (frmConciliacao && frmConciliacao->SubWindow())
            frmConciliacao->SubWindow()->close();
        LetDeletionsRun(3);
        StopServerAndHost();
    }

    // Finds a grid row by the invoice number in the first column, or returns -1, which the callers
    // test before using the row.
    int Row(const QString &numero) const
    {
        const QAbstractItemModel *model = frmConciliacao->grdDiferencas->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, 0).data().toString() == numero)
                return row;
        return -1;
    }
};

TEST_F(PeriodOnTheWebService, TheMonthIsAskedOverHttpsAndARowApplied)
{
    TfrmConciliacao *f = frmConciliacao;
    f->sbtPrint->click();
    ASSERT_TRUE(f->EmAndamento()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    // Sixty seconds is a ceiling, not a delay: the wait ends as soon as the run does.
    ASSERT_TRUE(QTest::qWaitFor([f] { return !f->EmAndamento(); }, 60000));
    ASSERT_EQ(f->lblSituacao->text(), QStringLiteral("Conciliação concluída."))
        << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_GT(standIn.Connections(), 0);

    const int row = Row(QStringLiteral("000001004"));
    ASSERT_GE(row, 0);
    EXPECT_EQ(f->grdDiferencas->model()->index(row, 7).data().toString(), QStringLiteral("Alteração oferecida"));
    EXPECT_GE(Row(QStringLiteral("000001009")), 0) << "the invoice without a key is listed as such";

    // Taken after the run and compared at the end: an equal count means the update asked the
    // authority nothing more.
    const int asked = standIn.Connections();
    f->grdDiferencas->selectRow(row);
    dialogs->Answer(mrYes);
    f->btnAtualizar->click();
    ASSERT_EQ(dialogs->Texts().size(), 2) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(dialogs->Texts()[1], QStringLiteral("1 nota(s) fiscal(is) atualizada(s)."));
    // Read from the database and not from the grid, so it shows that the server process really
    // stored both the invoice and its batch.
    EXPECT_EQ(Stored("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = '0000045104'"), QStringLiteral("A"));
    EXPECT_EQ(Stored("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = '202603160003'"), QStringLiteral("C"));
    EXPECT_EQ(standIn.Connections(), asked) << "the run's fresh answer decides the update";
}

} // namespace
