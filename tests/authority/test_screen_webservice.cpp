// End to end on the web-service path: the real screen, a real kvappserver
// asking the real client, kvsefazstandin answering the demo's replies, and
// the demo database the server updates.

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlQuery>
#include <QTest>

#include <gtest/gtest.h>

#include "authority_support.h"
#include "dbgeral.h"
#include "editplus.h"
#include "screen_fixture.h"
#include "serverprocess.h"
#include "sqlscript.h"
#include "ui_Cli_kvt83000.h"

namespace {

const QString Connection = QStringLiteral("screen-ws-erp");

class ScreenOnTheWebService : public ::testing::Test {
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
        Cli_kvt83000_Initialization();
        CriaSituacao();
        ASSERT_TRUE(frmSituacao);
    }

    void TearDown() override
    {
        CloseTheScreen();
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

    QString Stored(const QString &sql)
    {
        QSqlQuery query(QSqlDatabase::database(Connection));
        if (!query.exec(sql) || !query.next())
            return QStringLiteral("<none>");
        return query.value(0).toString();
    }

    TStandIn standIn{FixturePath("demo-respostas.txt")};
    QTemporaryDir dir;
    std::unique_ptr<TTestDatabase> erp;
    QProcess server;
    std::unique_ptr<TScriptedDialogs> dialogs;
    std::unique_ptr<THostMainWindow> window;
};

TEST_F(ScreenOnTheWebService, ConfirmsATransmittedInvoiceThroughTheAuthoritysReplyAndFillsItsPages)
{
    dialogs->Answer(mrYes);
    frmSituacao->medNotaFiscal->SetText(QStringLiteral("1004"));
    frmSituacao->sbtPrint->click();

    const QStringList texts = dialogs->Texts();
    ASSERT_EQ(texts.size(), 3) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("Situação no Sistema: TRANSMITIDA")));
    EXPECT_TRUE(texts[0].contains(QStringLiteral("Situação na SEFAZ: ACEITA")));
    EXPECT_EQ(texts[1], QStringLiteral("A atualização do status na nota fiscal foi realizada com sucesso!"));
    EXPECT_EQ(texts[2], QStringLiteral("Lote da NF transmitida foi concluído."));
    // The authority was asked once over HTTPS: GetSituacao's answer is the
    // one the update and the batch's conclusion decide on.
    EXPECT_EQ(standIn.Connections(), 1);
    EXPECT_EQ(Stored("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = '0000045104'"), QStringLiteral("A"));
    EXPECT_EQ(Stored("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = '202603160003'"), QStringLiteral("C"));

    const auto &ui = frmSituacao->ui;
    EXPECT_TRUE(ui->pgcPadrao->PageEnabled(ui->tshAutorizacao));
    EXPECT_EQ(ui->dbeAutoChaveAcesso->text(), QStringLiteral("35260345987321000160550010000010041583332083"));
    EXPECT_EQ(ui->dbeAutoProtocolo->text(), QStringLiteral("135260001000185"));
    EXPECT_EQ(ui->dbeAutoAmbiente->text().isEmpty(), false);
    EXPECT_EQ(ui->dbmAutoDescStatus->toPlainText(), QStringLiteral("Autorizado o uso da NF-e"));
}

} // namespace
