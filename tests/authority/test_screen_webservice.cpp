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
#include "webservice_screen.h"

namespace {

const QString Connection = QStringLiteral("screen-ws-erp");

class ScreenOnTheWebService : public TWebServiceScreenTest {
protected:
    ScreenOnTheWebService() : TWebServiceScreenTest(Connection) {}

    void SetUp() override
    {
        StartServerAndHost();
        if (IsSkipped() || HasFatalFailure())
            return;
        Cli_kvt83000_Initialization();
        CriaSituacao();
        ASSERT_TRUE(frmSituacao);
    }

    void TearDown() override
    {
        CloseTheScreen();
        StopServerAndHost();
    }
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
