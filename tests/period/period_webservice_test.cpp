// The period reconciliation on the web-service path: kvappserver itself,
// asking kvsefazstandin (the test-only HTTPS stand-in of the authority,
// with the demo's replies) through the consumption guard.

#include <QJsonArray>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "authority_support.h"
#include "fixture.h"
#include "period_support.h"
#include "serverprocess.h"
#include "sqlscript.h"
#include "testengine.h"

namespace {

class PeriodWebServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (TestEngine() != TTestEngine::Sqlite)
            GTEST_SKIP() << "kvappserver runs here on the demo's SQLite file";
        ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
        ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
        erp = std::make_unique<TTestDatabase>();
        QSqlDatabase db = erp->Connect(Connection);
        RunSqlScript(db, SchemaPath());
        RunSqlScript(db, DemoPath());
    }

    // The server is stopped first, with up to 10 seconds to end, so that it no longer uses the
    // database file. This runs after a skip too, when there is neither process nor connection. The
    // handle used for close() is a temporary, gone before removeDatabase, which Qt wants called
    // with no handle left.
    void TearDown() override
    {
        server.terminate();
        server.waitForFinished(10000);
        QSqlDatabase::database(Connection, false).close();
        QSqlDatabase::removeDatabase(Connection);
    }

    // Port 0 lets the system pick a free one, and the port returned is the one to connect to. The
    // server's error output goes to the test's own.
    quint16 Start()
    {
        const TAuthorityPki &pki = TestPki();
        const TSefazWsConfig ws = StandInConfig(standIn.Url(), dir);
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const TStartedServer started = StartServerProcess(
            server, QStringLiteral(KV_APPSERVER_EXE),
            {"--db", erp->Owner().database, "--port", "0", "--authority", "webservice", "--ws-certificates",
             pki.certDir, "--ws-passwords", pki.passwordFile, "--ws-ca", pki.caFile, "--ws-endpoints",
             ws.endpointTable});
        EXPECT_TRUE(started) << started.failure.toStdString();
        return started.port;
    }

    QString Value(const QString &select) const
    {
        QSqlQuery query(QSqlDatabase::database(Connection));
        if (!query.exec(select) || !query.next())
            return QStringLiteral("<none>");
        return query.value(0).toString();
    }

    // `server` is declared last and so destroyed first, before the directory that StandInConfig
    // was given and the database it runs on.
    const QString Connection = QStringLiteral("period-webservice");
    TStandIn standIn{FixturePath("demo-respostas.txt")};
    QTemporaryDir dir;
    std::unique_ptr<TTestDatabase> erp;
    QProcess server;
};

TEST_F(PeriodWebServiceTest, FindsTheDemoDifferencesSendingEachKeyOnceAndAppliesWithoutAskingAgain)
{
    const quint16 port = Start();
    ASSERT_NE(port, 0);
    TWireClient client;
    ASSERT_TRUE(client.Connect(port));
    const QJsonArray started = client.Call("IniciaConciliacao", QStringList{DemoOperador} + MatrizFilter);
    ASSERT_EQ(started.at(0).toString(), "S") << Json(started);
    const QString run = started.at(1).toString();
    const QHash<QString, QString> progress = client.WaitFinished(run);
    EXPECT_EQ(progress.value("QTCONSULTADAS"), "17");
    EXPECT_EQ(progress.value("QTDIFERENCAS"), "9");

    const QJsonArray rows = client.Call("LinhasConciliacao", {run, "0", "100", ""});
    ASSERT_EQ(rows.at(0).toString(), "S") << Json(rows);
    const QList<QHash<QString, QString>> listed = PacketRows(rows.at(1));
    ExpectMatrizRows(listed);
    // 17 keys, each sent once, booked by the guard for the run's operator.
    EXPECT_EQ(standIn.Connections(), 17);
    // The distinct count alone would hide a key sent twice and the plain count a key left out;
    // both at 17 mean each exactly once.
    EXPECT_EQ(Value("SELECT COUNT(DISTINCT NRACESSONFE) FROM CONSNFE_ENVIO"), "17");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM CONSNFE_ENVIO"), "17");

    // Stays empty if the invoice is not listed, and the apply below then cannot succeed.
    QString seq;
    for (const QHash<QString, QString> &row : listed) {
        if (row.value("NRNOTAFISCALELE") == "000001004")
            seq = row.value("NRSEQ");
    }
    const QJsonArray applied = client.Call("AplicaConciliacao", {DemoOperador, run, seq});
    ASSERT_EQ(applied.at(0).toString(), "S") << Json(applied);
    EXPECT_EQ(PacketRows(applied.at(1)).value(0).value("IDRESULTADO"), "S");
    EXPECT_EQ(Value("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = '0000045104'"), "A");
    EXPECT_EQ(Value("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = '202603160003'"), "C");
    // Decided on the run's own fresh answer.
    EXPECT_EQ(standIn.Connections(), 17);
}

} // namespace
