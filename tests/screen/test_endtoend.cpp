// End to end on the demo data, on each engine: the screen, the real status
// module over the wire protocol, and the database it updates.
#include "screen_fixture.h"

#include "dbgeral.h"
#include "editplus.h"
#include "mainwindow.h"
#include "rpcserver.h"
#include "sqlscript.h"
#include "sefazsim.h"
#include "statusmodule.h"

#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

namespace {
const QString kServerConnection = QStringLiteral("e2e-appserver");
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The demo database on the test engine: the status module writes it
        // as the application server does, the screen reads it read-only.
        KV_SKIP_WITHOUT_ENGINE();
        erp = std::make_unique<TTestDatabase>();
        LoadDemoErp(*erp, kServerConnection, true);
        dtmDBGeral::Open(erp->Reader());

        sefaz = std::make_unique<TSefazSim>(kServerConnection);
        module = std::make_unique<TStatusModule>(kServerConnection, *sefaz);
        operators = std::make_unique<TDbAuthenticator>(kServerConnection); // the demo's operators
        ASSERT_NO_FATAL_FAILURE(ServeOnLoopback(server, module.get(), operators.get()));
        UseDemoContext(server->Port());
        ASSERT_NO_FATAL_FAILURE(ShowHostWindow(dialogs, window));
        Cli_kvt83000_Initialization();
        CriaSituacao();
        ASSERT_TRUE(frmSituacao);
        ASSERT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    }

    void TearDown() override
    {
        if (frmSituacao && frmSituacao->SubWindow())
            frmSituacao->SubWindow()->close();
        LetDeletionsRun(3);
        window.reset();
        dialogs.reset();
        server.reset();
        operators.reset();
        module.reset();
        dtmDBGeral::Close();
        DropErp(erp, kServerConnection);
    }

    QString Stored(const QString &sql, const QString &key)
    {
        return StoredValue(kServerConnection, sql, key);
    }

    void Confirm(const QString &numero)
    {
        frmSituacao->medNotaFiscal->SetText(numero);
        frmSituacao->sbtPrint->click();
    }

    std::unique_ptr<TTestDatabase> erp;
    std::unique_ptr<TSefazSim> sefaz;
    std::unique_ptr<TStatusModule> module;
    std::unique_ptr<TDbAuthenticator> operators;
    std::unique_ptr<TRpcServer> server;
    std::unique_ptr<TScriptedDialogs> dialogs;
    std::unique_ptr<THostMainWindow> window;
};

TEST_F(EndToEndTest, TransmittedAndAuthorisedIsUpdatedAndItsBatchConcluded)
{
    dialogs->Answer(mrYes);
    Confirm(QStringLiteral("1004"));

    const QStringList texts = dialogs->Texts();
    ASSERT_EQ(texts.size(), 3) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("Situação no Sistema: TRANSMITIDA")));
    EXPECT_TRUE(texts[0].contains(QStringLiteral("Situação na SEFAZ: ACEITA")));
    EXPECT_EQ(texts[1], QStringLiteral("A atualização do status na nota fiscal foi realizada com sucesso!"));
    EXPECT_EQ(texts[2], QStringLiteral("Lote da NF transmitida foi concluído."));
    EXPECT_EQ(Stored(QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = :K"), QStringLiteral("0000045104")),
              QStringLiteral("A"));
    EXPECT_EQ(Stored(QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = :K"), QStringLiteral("202603160003")),
              QStringLiteral("C"));

    // The next Confirm lists the invoice anew: nothing left to offer.
    dialogs->Reset();
    Confirm(QStringLiteral("1004"));
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
}

TEST_F(EndToEndTest, TransmittedUnknownToTheAuthorityBecomesRejected)
{
    Confirm(QStringLiteral("1006"));
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("NF não consta na base de dados da Sefaz. Seu status foi atualizado para Rejeitada no sistema e seu respectivo lote foi concluído.")});
    EXPECT_EQ(Stored(QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = :K"), QStringLiteral("0000045106")),
              QStringLiteral("R"));
    EXPECT_EQ(Stored(QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = :K"), QStringLiteral("202603160005")),
              QStringLiteral("C"));
}

TEST_F(EndToEndTest, AnsweringNoChangesNothing)
{
    dialogs->Answer(mrNo);
    Confirm(QStringLiteral("1001"));
    ASSERT_EQ(dialogs->Texts().size(), 1);
    EXPECT_TRUE(dialogs->Texts().first().contains(QStringLiteral("Situação na SEFAZ: CANCELADA")));
    EXPECT_EQ(Stored(QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = :K"), QStringLiteral("0000045101")),
              QStringLiteral("A"));
}
