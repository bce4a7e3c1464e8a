#include "webservice_screen.h"

#include <QSettings>
#include <QSqlQuery>
#include <QTest>

#include "dbgeral.h"
#include "serverprocess.h"
#include "sqlscript.h"

void TWebServiceScreenTest::StartServerAndHost()
{
    if (TestEngine() != TTestEngine::Sqlite)
        GTEST_SKIP() << "kvappserver runs here on the demo's SQLite file";
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    erp = std::make_unique<TTestDatabase>();
    {
        QSqlDatabase db = erp->Connect(m_connection);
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
}

void TWebServiceScreenTest::StopServerAndHost()
{
    window.reset();
    dialogs.reset();
    dtmDBGeral::Close();
    server.terminate();
    server.waitForFinished(10000);
    if (!erp)
        return;
    QSqlDatabase::database(m_connection).close();
    QSqlDatabase::removeDatabase(m_connection);
    erp.reset();
}

QString TWebServiceScreenTest::Stored(const QString &sql)
{
    QSqlQuery query(QSqlDatabase::database(m_connection));
    if (!query.exec(sql) || !query.next())
        return QStringLiteral("<none>");
    return query.value(0).toString();
}
