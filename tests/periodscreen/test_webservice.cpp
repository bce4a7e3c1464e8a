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

namespace {

const QString Connection = QStringLiteral("period-ws-erp");

class PeriodOnTheWebService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (TestEngine() != TTestEngine::Sqlite)
            GTEST_SKIP() << "kvappserver runs here on the demo's SQLite file";
        ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
        erp = std::make_unique<TTestDatabase>();
        {
            QSqlDatabase db = erp->Connect(Connection);
            RunSqlScript(db, SourcePath(QStringLiteral("database/schema.sql")));
            RunSqlScript(db, SourcePath(QStringLiteral("database/demo.sql")));
        }
        const TAuthorityPki &pki = TestPki();
        const TSefazWsConfig ws = StandInConfig(standIn.Url(), dir);
        const TStartedServer started = StartServerProcess(
            server, QStringLiteral(KV_APPSERVER_EXE),
            {"--db", erp->Owner().database, "--port", "0", "--authority", "webservice", "--ws-certificates",
             pki.certDir, "--ws-passwords", pki.passwordFile, "--ws-ca", pki.caFile, "--ws-endpoints",
             ws.endpointTable});
        ASSERT_TRUE(started) << started.failure.toStdString() << server.readAllStandardError().toStdString();

        dtmDBGeral::Open(erp->Reader());
        QSettings demo(SourcePath(QStringLiteral("database/demo-context.ini")), QSettings::IniFormat);
        THostContext context;
        context.Load(demo);
        context.webPort = started.port;
        HostSession::Set(context);
        dialogs = std::make_unique<TScriptedDialogs>();
        window = std::make_unique<THostMainWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        Cli_kvt83010_Initialization();
        CriaConciliacao();
        ASSERT_TRUE(frmConciliacao);
        frmConciliacao->tmrProgresso->setInterval(20);
    }

    void TearDown() override
    {
        if (frmConciliacao && frmConciliacao->SubWindow())
            frmConciliacao->SubWindow()->close();
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
        }
        window.reset();
        dialogs.reset();
        dtmDBGeral::Close();
        server.terminate();
        server.waitForFinished(10000);
        if (!erp)
            return;
        QSqlDatabase::database(Connection).close();
        QSqlDatabase::removeDatabase(Connection);
        erp.reset();
    }

    QString Stored(const char *sql)
    {
        QSqlQuery query(QSqlDatabase::database(Connection));
        if (!query.exec(QString::fromLatin1(sql)) || !query.next())
            return QStringLiteral("<none>");
        return query.value(0).toString();
    }

    int Row(const QString &numero) const
    {
        const QAbstractItemModel *model = frmConciliacao->grdDiferencas->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, 0).data().toString() == numero)
                return row;
        return -1;
    }

    TStandIn standIn{FixturePath("demo-respostas.txt")};
    QTemporaryDir dir;
    std::unique_ptr<TTestDatabase> erp;
    QProcess server;
    std::unique_ptr<TScriptedDialogs> dialogs;
    std::unique_ptr<THostMainWindow> window;
};

TEST_F(PeriodOnTheWebService, TheMonthIsAskedOverHttpsAndARowApplied)
{
    TfrmConciliacao *f = frmConciliacao;
    f->sbtPrint->click();
    ASSERT_TRUE(f->EmAndamento()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([f] { return !f->EmAndamento(); }, 60000));
    ASSERT_EQ(f->lblSituacao->text(), QStringLiteral("Conciliação concluída."))
        << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_GT(standIn.Connections(), 0);

    const int row = Row(QStringLiteral("000001004"));
    ASSERT_GE(row, 0);
    EXPECT_EQ(f->grdDiferencas->model()->index(row, 7).data().toString(), QStringLiteral("Alteração oferecida"));
    EXPECT_GE(Row(QStringLiteral("000001009")), 0) << "the invoice without a key is listed as such";

    const int asked = standIn.Connections();
    f->grdDiferencas->selectRow(row);
    dialogs->Answer(mrYes);
    f->btnAtualizar->click();
    ASSERT_EQ(dialogs->Texts().size(), 2) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(dialogs->Texts()[1], QStringLiteral("1 nota(s) fiscal(is) atualizada(s)."));
    EXPECT_EQ(Stored("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = '0000045104'"), QStringLiteral("A"));
    EXPECT_EQ(Stored("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = '202603160003'"), QStringLiteral("C"));
    EXPECT_EQ(standIn.Connections(), asked) << "the run's fresh answer decides the update";
}

} // namespace
