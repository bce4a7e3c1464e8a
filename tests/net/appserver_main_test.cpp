#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include "net_support.h"
#include "netconnection.h"
#include "sqlscript.h"

namespace {

QString AppServer()
{
    return QStringLiteral(KV_APPSERVER_EXE);
}

// An ERP database file with the schema and nothing else.
QString MakeDatabase(const QTemporaryDir &dir)
{
    const QString path = dir.filePath("erp.db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "appserver_main_test");
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open());
        RunSqlScript(db, QStringLiteral(KV_SCHEMA_SQL));
        db.close();
    }
    QSqlDatabase::removeDatabase("appserver_main_test");
    return path;
}

TEST(AppServerMain, ServesUntilASignalThenExitsCleanly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString db = MakeDatabase(dir);

    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        QProcess process;
        process.start(AppServer(), {"--db", db, "--port", "0"});
        ASSERT_TRUE(process.waitForStarted());
        ASSERT_TRUE(WaitUntil([&] { return process.canReadLine(); }, 10000)) << process.readAllStandardError().toStdString();
        const QString line = QString::fromUtf8(process.readLine()).trimmed();
        const QRegularExpressionMatch match =
            QRegularExpression(R"(^kvappserver: escutando em 127\.0\.0\.1:(\d+)$)").match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();

        TNetConnection connection;
        connection.Host = "127.0.0.1";
        connection.Port = match.captured(1).toInt();
        connection.ServerName = "KVT83000.rdmSituacao";
        connection.Open();
        EXPECT_TRUE(connection.Connected()) << connection.LastError().toStdString();

        ::kill(pid_t(process.processId()), signal);
        EXPECT_TRUE(WaitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty()) << "more than the one line";
    }
}

TEST(AppServerMain, RefusesAMissingDatabaseFile)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath("nao-existe.db");
    QProcess process;
    process.start(AppServer(), {"--db", missing, "--port", "0"});
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardError()),
              QStringLiteral("kvappserver: o arquivo de banco de dados %1 não existe.\n").arg(missing));
    EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
    EXPECT_FALSE(QFile::exists(missing)) << "an empty database was created";
}

} // namespace
