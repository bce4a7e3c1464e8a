// kvdbinit loading an existing PostgreSQL or Firebird database: the schema
// and the demo for the owner, reading rights for the screen's user, no
// overwrite without --force, nothing half-loaded after a failure, no reload
// under a running application server.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "dbsetup.h"
#include "testengine.h"

namespace {

QString Tool()
{
    QString tool = QDir(qEnvironmentVariable("KV_BIN_DIR")).filePath("kvdbinit");
#ifdef KVDBINIT_PATH
    if (qEnvironmentVariableIsEmpty("KV_BIN_DIR") || !QFile::exists(tool))
        tool = QStringLiteral(KVDBINIT_PATH);
#endif
    return tool;
}

QString SqlDir()
{
    return qEnvironmentVariable("KV_SOURCE_DIR", QStringLiteral(KV_SOURCE_DIR_DEFAULT)) + QStringLiteral("/database");
}

struct TRun {
    int code = -1;
    QString out; // standard output and error together
};

class KvdbinitEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        if (TestEngine() == TTestEngine::Sqlite)
            GTEST_SKIP() << "the SQLite file is KvdbinitTest's (KV_TEST_ENGINE=psql or ibase)";
        if (!QFile::exists(Tool()))
            GTEST_SKIP() << "kvdbinit not built";
        database = std::make_unique<TTestDatabase>();
    }
    void TearDown() override { database.reset(); }

    TRun Run(QStringList extra) const
    {
        const TDbSettings owner = database->Owner();
        QStringList args{"--driver", owner.driver, "--db", owner.database, "--db-host", owner.host,
                         "--db-port", QString::number(owner.port), "--db-user", owner.user,
                         "--read-user", database->Reader().user};
        args += extra;
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KV_DB_PASSWORD"), owner.password);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(Tool(), args);
        EXPECT_TRUE(process.waitForFinished(120000));
        TRun run{process.exitCode(), QString::fromUtf8(process.readAll())};
        EXPECT_FALSE(run.out.contains(owner.password)) << "the password was shown";
        return run;
    }

    // First column of the first row, read as `who` on a connection of its
    // own (closed again: kvdbinit may drop the tables next); the error text
    // on failure.
    static QString Value(const TDbSettings &who, const QString &sql)
    {
        const QString name = QStringLiteral("kvdbinit-check");
        QString value;
        {
            QSqlDatabase db = OpenConnection(name, who);
            QSqlQuery query(db);
            if (!query.exec(sql) || !query.next())
                value = QStringLiteral("erro: ") + query.lastError().text();
            else
                value = query.value(0).toString();
        }
        QSqlDatabase::removeDatabase(name);
        return value;
    }
    QString AsOwner(const QString &sql) const { return Value(database->Owner(), sql); }
    QString AsReader(const QString &sql) const { return Value(database->Reader(), sql); }

    std::unique_ptr<TTestDatabase> database;
};

TEST_F(KvdbinitEngineTest, LoadsTheDemoAndLetsTheScreenReadOnlyTheErpTables)
{
    const TRun loaded = Run({"--demo"});
    ASSERT_EQ(loaded.code, 0) << loaded.out.toStdString();
    EXPECT_TRUE(loaded.out.contains("Banco de dados carregado:")) << loaded.out.toStdString();
    EXPECT_EQ(AsOwner("SELECT COUNT(*) FROM NOTAFISCAL"), "24");
    EXPECT_EQ(AsReader("SELECT NMFILIAL FROM FILIAL WHERE CDFILIAL = '0001'"), QStringLiteral("Matriz São Paulo"));
    EXPECT_EQ(AsReader("SELECT COUNT(*) FROM NOTAFISCAL"), "24");
    // The application server's own tables stay closed to the screen's user.
    for (const QString &table : ServerOnlyTables()) {
        SCOPED_TRACE(table.toStdString());
        EXPECT_TRUE(AsReader("SELECT COUNT(*) FROM " + table).startsWith("erro: "));
        EXPECT_FALSE(AsOwner("SELECT COUNT(*) FROM " + table).startsWith("erro: "));
    }
}

TEST_F(KvdbinitEngineTest, KeepsExistingTablesUnlessForcedAndLeavesNothingHalfLoaded)
{
    ASSERT_EQ(Run({"--demo"}).code, 0);
    const TRun again = Run({});
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(again.out.contains("--force")) << again.out.toStdString();
    EXPECT_EQ(AsOwner("SELECT COUNT(*) FROM NOTAFISCAL"), "24") << "the data was kept";

    ASSERT_EQ(Run({"--force"}).code, 0);
    EXPECT_EQ(AsOwner("SELECT COUNT(*) FROM NOTAFISCAL"), "0") << "schema only, without --demo";

    // A demo that fails half-way: the schema it came with is dropped again.
    QTemporaryDir sql;
    ASSERT_TRUE(QFile::copy(SqlDir() + "/schema.sql", sql.filePath("schema.sql")));
    QFile demo(sql.filePath("demo.sql"));
    ASSERT_TRUE(demo.open(QIODevice::WriteOnly));
    demo.write("INSERT INTO EMPRESA (CDEMPRESA, NMRAZSOCEMPR) VALUES ('01', 'Uma');\nNOT SQL;\n");
    demo.close();
    const TRun broken = Run({"--force", "--demo", "--sql-dir", sql.path()});
    EXPECT_EQ(broken.code, 1);
    EXPECT_TRUE(broken.out.contains("NOT SQL")) << broken.out.toStdString();
    {
        const QSqlDatabase owner = OpenConnection("kvdbinit-tables", database->Owner());
        EXPECT_EQ(ExistingTables(owner, ScriptTables(SqlDir() + "/schema.sql")), QStringList());
    }
    QSqlDatabase::removeDatabase("kvdbinit-tables");
}

// A server on the database refuses the reload (PostgreSQL: its advisory
// lock; Firebird: its attachment), naming the service and how to stop it,
// and the data stays; once it has stopped, the reload goes through.
TEST_F(KvdbinitEngineTest, RefusesWhileAServerServesTheDatabase)
{
    ASSERT_EQ(Run({"--demo"}).code, 0);
    const TDbSettings owner = database->Owner();
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV_DB_PASSWORD"), owner.password);
    server.setProcessEnvironment(env);
    server.start(QFileInfo(Tool()).dir().filePath("kvappserver"),
                 {"--driver", owner.driver, "--db", owner.database, "--db-host", owner.host, "--db-port",
                  QString::number(owner.port), "--db-user", owner.user, "--port", "0"});
    ASSERT_TRUE(server.waitForStarted(10000));
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains('\n') && waited.elapsed() < 60000 && server.state() == QProcess::Running)
        if (server.waitForReadyRead(1000))
            out += server.readAllStandardOutput();
    ASSERT_TRUE(out.startsWith("kvappserver: escutando em ")) << server.readAllStandardError().toStdString();

    const TRun refused = Run({"--force"});
    EXPECT_EQ(refused.code, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("kvappserver")) << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("sudo systemctl stop kvappserver")) << refused.out.toStdString();
    EXPECT_EQ(AsOwner("SELECT COUNT(*) FROM NOTAFISCAL"), "24") << "the data was kept";

    server.terminate();
    ASSERT_TRUE(server.waitForFinished(30000));
    EXPECT_EQ(server.exitCode(), 0) << server.readAllStandardError().toStdString();
    const TRun reloaded = Run({"--force"});
    EXPECT_EQ(reloaded.code, 0) << reloaded.out.toStdString();
    EXPECT_EQ(AsOwner("SELECT COUNT(*) FROM NOTAFISCAL"), "0");
}

} // namespace
