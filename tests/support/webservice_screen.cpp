#include "webservice_screen.h"

#include <QSqlQuery>

#include "dbgeral.h"
#include "serverprocess.h"

void TWebServiceScreenTest::StartServerAndHost()
{
    if (TestEngine() != TTestEngine::Sqlite)
        GTEST_SKIP() << "kvappserver runs here on the demo's SQLite file";
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    erp = std::make_unique<TTestDatabase>();
    LoadDemoErp(*erp, m_connection, false);
    const TAuthorityPki &pki = TestPki();
    const TSefazWsConfig ws = StandInConfig(standIn.Url(), dir);
    const TStartedServer started = StartServerProcess(
        server, QStringLiteral(KV_APPSERVER_EXE),
        {"--db", erp->Owner().database, "--port", "0", "--authority", "webservice", "--ws-certificates",
         pki.certDir, "--ws-passwords", pki.passwordFile, "--ws-ca", pki.caFile, "--ws-endpoints",
         ws.endpointTable});
    ASSERT_TRUE(started) << started.failure.toStdString() << server.readAllStandardError().toStdString();

    dtmDBGeral::Open(erp->Reader());
    UseDemoContext(started.port);
    ASSERT_NO_FATAL_FAILURE(ShowHostWindow(dialogs, window));
}

void TWebServiceScreenTest::StopServerAndHost()
{
    window.reset();
    dialogs.reset();
    dtmDBGeral::Close();
    server.terminate();
    server.waitForFinished(10000);
    DropErp(erp, m_connection);
}

QString TWebServiceScreenTest::Stored(const QString &sql)
{
    QSqlQuery query(QSqlDatabase::database(m_connection));
    if (!query.exec(sql) || !query.next())
        return QStringLiteral("<none>");
    return query.value(0).toString();
}
