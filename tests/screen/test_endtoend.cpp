// End to end on the demo data: the screen, the real status module over the
// wire protocol, and the database it updates.
#include "screen_fixture.h"

#include "dbgeral.h"
#include "editplus.h"
#include "mainwindow.h"
#include "rpcserver.h"
#include "sqlscript.h"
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
        ASSERT_TRUE(dir.isValid());
        dbPath = dir.filePath(QStringLiteral("demo.db"));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kServerConnection);
            db.setDatabaseName(dbPath);
            ASSERT_TRUE(db.open());
            RunSqlScript(db, SourcePath(QStringLiteral("database/schema.sql")));
            RunSqlScript(db, SourcePath(QStringLiteral("database/demo.sql")));
        }
        TDbSettings erp;
        erp.database = dbPath;
        dtmDBGeral::Open(erp);

        module = std::make_unique<TStatusModule>(kServerConnection);
        server = std::make_unique<TRpcServer>();
        server->RegisterModule(module.get());
        ASSERT_TRUE(server->Listen(QHostAddress::LocalHost, 0));

        QSettings demo(SourcePath(QStringLiteral("database/demo-context.ini")), QSettings::IniFormat);
        THostContext context;
        context.Load(demo);
        context.webPort = server->Port();
        HostSession::Set(context);

        dialogs = std::make_unique<TScriptedDialogs>();
        window = std::make_unique<THostMainWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        Cli_kvt83000_Initialization();
        CriaSituacao();
        ASSERT_TRUE(frmSituacao);
        ASSERT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    }

    void TearDown() override
    {
        if (frmSituacao && frmSituacao->SubWindow())
            frmSituacao->SubWindow()->close();
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
        }
        window.reset();
        dialogs.reset();
        server.reset();
        module.reset();
        dtmDBGeral::Close();
        QSqlDatabase::database(kServerConnection).close();
        QSqlDatabase::removeDatabase(kServerConnection);
    }

    QString Stored(const QString &sql, const QString &key)
    {
        QSqlQuery query(QSqlDatabase::database(kServerConnection));
        query.prepare(sql);
        query.bindValue(QStringLiteral(":K"), key);
        if (!query.exec() || !query.next())
            return QStringLiteral("<none>");
        return query.value(0).toString();
    }

    void Confirm(const QString &numero)
    {
        frmSituacao->medNotaFiscal->SetText(numero);
        frmSituacao->sbtPrint->click();
    }

    QTemporaryDir dir;
    QString dbPath;
    std::unique_ptr<TStatusModule> module;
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
