#include "screen_host.h"

#include <QApplication>
#include <QMdiSubWindow>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <gtest/gtest.h>

#include "baseform.h"
#include "hostsession.h"
#include "mainwindow.h"
#include "rpcserver.h"
#include "screen_fixture.h"
#include "scripted_dialogs.h"
#include "sqlscript.h"
#include "testengine.h"

void LoadDemoErp(const TTestDatabase &database, const QString &connection, bool grantReader)
{
    QSqlDatabase db = database.Connect(connection);
    RunSqlScript(db, SourcePath(QStringLiteral("database/schema.sql")));
    RunSqlScript(db, SourcePath(QStringLiteral("database/demo.sql")));
    if (grantReader)
        database.GrantReader(db);
}

void UseDemoContext(quint16 port)
{
    QSettings demo(SourcePath(QStringLiteral("database/demo-context.ini")), QSettings::IniFormat);
    THostContext context;
    context.Load(demo);
    context.webPort = port;
    HostSession::Set(context);
}

void ServeOnLoopback(std::unique_ptr<TRpcServer> &server, IRemoteModule *module, IAuthenticator *operators)
{
    server = std::make_unique<TRpcServer>();
    server->RegisterModule(module);
    server->SetAuthenticator(operators);
    ASSERT_TRUE(server->Listen(QHostAddress::LocalHost, 0));
}

void ShowHostWindow(std::unique_ptr<TScriptedDialogs> &dialogs, std::unique_ptr<THostMainWindow> &window)
{
    dialogs = std::make_unique<TScriptedDialogs>();
    window = std::make_unique<THostMainWindow>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
}

void CloseScreenWindow(TfrmDadosRel *form)
{
    if (form) {
        if (QMdiSubWindow *sub = form->SubWindow())
            sub->close();
        else
            form->close();
    }
    LetDeletionsRun(5);
}

void LetDeletionsRun(int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

QString StoredValue(const QString &connection, const QString &sql, const QString &key)
{
    QSqlQuery query(QSqlDatabase::database(connection));
    query.prepare(sql);
    query.bindValue(QStringLiteral(":K"), key);
    if (!query.exec() || !query.next())
        return QStringLiteral("<none>");
    return query.value(0).toString();
}

void DropErp(std::unique_ptr<TTestDatabase> &erp, const QString &connection)
{
    if (!erp)
        return;
    QSqlDatabase::database(connection).close();
    QSqlDatabase::removeDatabase(connection);
    erp.reset();
}
