#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "auth.h"
#include "net_support.h"
#include "netconnection.h"
#include "serverprocess.h"
#include "sqlscript.h"
#include "statusmodulename.h"
#include "testengine.h"

namespace {

QString AppServer()
{
    return QStringLiteral(KV_APPSERVER_EXE);
}

// The ERP database on the test engine (KV_TEST_ENGINE) with the schema and
// the test operator, and how kvappserver is told to use it.
struct TServerDatabase {
    std::unique_ptr<TTestDatabase> database;
    QStringList args;     // --db, and for a server its driver and address
    QString password;     // its KV_DB_PASSWORD; empty on SQLite
};

TServerDatabase MakeDatabase()
{
    TServerDatabase made;
    made.database = std::make_unique<TTestDatabase>();
    {
        QSqlDatabase db = made.database->Connect("appserver_main_test");
        RunSqlScript(db, QStringLiteral(KV_SCHEMA_SQL));
        TDbAuthenticator::Store(db, PasswordHash::Make(TestOperator, TestPassword, 1000), QStringLiteral("Teste"));
        db.close();
    }
    QSqlDatabase::removeDatabase("appserver_main_test");
    const TDbSettings owner = made.database->Owner();
    // The test operator's quick hash is let in (a key of the file too).
    made.args = QStringList{"--db", owner.database, "--min-iterations", "1000", "--max-iterations", "1000"};
    if (owner.driver != QLatin1String("QSQLITE"))
        made.args += QStringList{"--driver", owner.driver, "--db-host", owner.host,
                                 "--db-port", QString::number(owner.port), "--db-user", owner.user};
    made.password = owner.password;
    return made;
}

// The password reaches the server in its environment, as an operator's
// script would hand it on.
void GivePassword(QProcess &process, const QString &password)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KV_DB_PASSWORD"));
    if (!password.isEmpty())
        env.insert(QStringLiteral("KV_DB_PASSWORD"), password);
    process.setProcessEnvironment(env);
}

void StartServer(QProcess &process, const QStringList &args, const QString &password)
{
    GivePassword(process, password);
    process.start(AppServer(), args);
}

TEST(AppServerMain, ServesUntilASignalThenExitsCleanly)
{
    KV_SKIP_WITHOUT_ENGINE();
    const TServerDatabase db = MakeDatabase();

    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        QProcess process;
        GivePassword(process, db.password);
        const TStartedServer started = StartServerProcess(process, AppServer(), db.args + QStringList{"--port", "0"});
        ASSERT_TRUE(started) << started.failure.toStdString() << process.readAllStandardError().toStdString();
        ASSERT_TRUE(QRegularExpression(R"(^kvappserver: escutando em 127\.0\.0\.1:\d+$)").match(started.line).hasMatch())
            << started.line.toStdString();

        TNetConnection connection;
        connection.Host = "127.0.0.1";
        connection.Port = started.port;
        connection.ServerName = StatusModule::Name;
        TNetSecurity security;
        security.operador = TestOperator;
        security.senha = TestPassword;
        connection.Security = security;
        connection.Open();
        EXPECT_TRUE(connection.Connected()) << connection.LastError().toStdString();

        ::kill(pid_t(process.processId()), signal);
        EXPECT_TRUE(WaitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty()) << "more than the one line";
    }
}

// A server database it cannot log in to: it says so and stops; the
// password it was given shows nowhere, and a one-letter one spoils no word
// of the driver's text.
TEST(AppServerMain, ADatabaseItCannotOpenStopsItWithoutShowingThePassword)
{
    KV_SKIP_WITHOUT_ENGINE();
    if (TestEngine() == TTestEngine::Sqlite)
        GTEST_SKIP() << "SQLite has no password (KV_TEST_ENGINE=psql or ibase)";
    const TServerDatabase db = MakeDatabase();
    for (const QString &wrong : {QStringLiteral("senha-errada-%1").arg(db.password.size()), QStringLiteral("e")}) {
        SCOPED_TRACE(wrong.toStdString());
        QProcess process;
        StartServer(process, db.args + QStringList{"--port", "0"}, wrong);
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 1);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_TRUE(err.startsWith(QStringLiteral("<3>kvappserver: não foi possível abrir o banco de dados: ")))
            << err.toStdString();
        if (wrong.size() > 1) {
            EXPECT_FALSE(err.contains(wrong)) << err.toStdString();
        }
        EXPECT_FALSE(err.contains(db.password));
        EXPECT_FALSE(err.contains("***")) << err.toStdString();
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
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
              QStringLiteral("<3>kvappserver: o arquivo de banco de dados %1 não existe.\n").arg(missing));
    EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
    EXPECT_FALSE(QFile::exists(missing)) << "an empty database was created";
}

// The options from a file, each key the option's name without the dashes;
// a wrong value stops it at once, with the key named.
TEST(AppServerMain, RunsFromAConfigurationFile)
{
    KV_SKIP_WITHOUT_ENGINE();
    const TServerDatabase db = MakeDatabase();
    QTemporaryDir dir;
    const QString path = dir.filePath("kvappserver.ini");
    QByteArray ini = "[kvappserver]\nport=0\n";
    for (qsizetype i = 0; i + 1 < db.args.size(); i += 2)
        ini += db.args.at(i).mid(2).toUtf8() + '=' + db.args.at(i + 1).toUtf8() + '\n';
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ini);
    }

    QProcess process;
    GivePassword(process, db.password);
    const TStartedServer started = StartServerProcess(process, AppServer(), {"--config", path});
    ASSERT_TRUE(started) << started.failure.toStdString() << process.readAllStandardError().toStdString();
    const QString line = started.line;
    EXPECT_TRUE(QRegularExpression(R"(^kvappserver: escutando em 127\.0\.0\.1:\d+$)").match(line).hasMatch())
        << line.toStdString();
    ::kill(pid_t(process.processId()), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(process.exitCode(), 0);
    // The journal's lines: each with its level. The listening line is on
    // standard output alone, which the journal reads too: once.
    const QStringList log = QString::fromUtf8(process.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(log, QStringList{"<6>kvappserver: encerrado"});

    QProcess wrong;
    StartServer(wrong, {"--config", path, "--listen", "aqui"}, db.password);
    ASSERT_TRUE(wrong.waitForFinished(10000));
    EXPECT_EQ(wrong.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(wrong.readAllStandardError()),
              QStringLiteral("<3>kvappserver: endereço de escuta inválido: aqui\n"));
}

TEST(AppServerMain, TellsItsVersion)
{
    QProcess process;
    process.start(AppServer(), {"--version"});
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 0);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_TRUE(QRegularExpression(R"(^kvappserver \d+\.\d+(\.\d+)*\n$)").match(out).hasMatch()) << out.toStdString();
}

} // namespace
