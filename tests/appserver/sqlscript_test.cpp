// The script runner and the database creation tool.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dbsetup.h"
#include "hostexceptions.h"
#include "sqlscript.h"

namespace {

TEST(SqlScriptTest, SplitsOnSemicolonsAndDropsCommentsOutsideQuotes)
{
    struct Case {
        const char *name;
        const char *script;
        QStringList expected;
    };
    const Case cases[] = {
        {"two statements", "CREATE TABLE A (X VARCHAR(2));\nINSERT INTO A VALUES ('1');\n",
         {"CREATE TABLE A (X VARCHAR(2))", "INSERT INTO A VALUES ('1')"}},
        {"comment lines and trailing comments", "-- header; not a statement\nSELECT 1; -- why; so\n",
         {"SELECT 1"}},
        {"semicolon and dashes inside quotes", "INSERT INTO A VALUES ('a;b -- c');",
         {"INSERT INTO A VALUES ('a;b -- c')"}},
        {"doubled quote stays inside", "INSERT INTO A VALUES ('d''Água; -- x');",
         {"INSERT INTO A VALUES ('d''Água; -- x')"}},
        {"quoted identifier", "SELECT \"A;B\" FROM T;", {"SELECT \"A;B\" FROM T"}},
        {"last statement without semicolon", "SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
        {"only comments and blanks", "-- nothing\n\n  ;\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitSqlScript(QString::fromUtf8(c.script)), c.expected);
    }
}

class RunSqlScriptTest : public ::testing::Test {
protected:
    RunSqlScriptTest()
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "sqlscript-test");
        db.setDatabaseName(dir.filePath("t.db"));
        EXPECT_TRUE(db.open());
    }
    ~RunSqlScriptTest() override
    {
        QSqlDatabase::database("sqlscript-test", false).close();
        QSqlDatabase::removeDatabase("sqlscript-test");
    }
    QString Write(const char *name, const QByteArray &text)
    {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return file.fileName();
    }
    QSqlDatabase Db() { return QSqlDatabase::database("sqlscript-test", false); }

    QTemporaryDir dir;
};

TEST_F(RunSqlScriptTest, RunsUtf8TextAndKeepsIt)
{
    RunSqlScript(Db(), Write("ok.sql", "CREATE TABLE A (X VARCHAR(40));\nINSERT INTO A VALUES ('São João; ação');\n"));
    QSqlQuery query(Db());
    ASSERT_TRUE(query.exec("SELECT X FROM A"));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toString(), QString::fromUtf8("São João; ação"));
}

TEST_F(RunSqlScriptTest, AFailureNamesFileAndStatementAndRollsBack)
{
    const QString path = Write("bad.sql", "CREATE TABLE A (X VARCHAR(2));\n"
                                          "INSERT INTO A VALUES ('1');\n"
                                          "-- the broken one\n"
                                          "INSERT INTO NOPE\n    VALUES ('2');\n");
    try {
        RunSqlScript(Db(), path);
        ADD_FAILURE() << "no failure";
    } catch (const EDatabaseError &error) {
        const std::string text = error.Message().toStdString();
        EXPECT_TRUE(error.Message().contains(path)) << text;
        EXPECT_TRUE(error.Message().contains("\"INSERT INTO NOPE\"")) << text;
        EXPECT_TRUE(error.Message().contains("no such table")) << text;
    }
    QSqlQuery query(Db());
    EXPECT_FALSE(query.exec("SELECT X FROM A")) << "the table of the failed script is gone";
}

TEST_F(RunSqlScriptTest, AMissingFileIsAnError)
{
    EXPECT_THROW(RunSqlScript(Db(), dir.filePath("none.sql")), EDatabaseError);
}

QString KvdbinitTool()
{
    QString tool = QDir(qEnvironmentVariable("KV_BIN_DIR")).filePath("kvdbinit");
#ifdef KVDBINIT_PATH
    if (qEnvironmentVariableIsEmpty("KV_BIN_DIR") || !QFile::exists(tool))
        tool = QStringLiteral(KVDBINIT_PATH);
#endif
    return tool;
}

TEST(KvdbinitTest, CreatesRefusesToOverwriteAndReplacesWithForce)
{
    const QString tool = KvdbinitTool();
    if (!QFile::exists(tool))
        GTEST_SKIP() << "kvdbinit not built";
    QTemporaryDir dir;
    const QString db = dir.filePath("erp.db");
    auto run = [&](const QStringList &args) {
        QProcess process;
        process.start(tool, args);
        EXPECT_TRUE(process.waitForFinished(60000));
        return process.exitCode();
    };

    EXPECT_EQ(run({"--db", db, "--demo"}), 0);
    const qint64 demoSize = QFileInfo(db).size();
    EXPECT_GT(demoSize, 0);
    EXPECT_EQ(run({"--db", db}), 1) << "an existing file is kept";
    EXPECT_EQ(QFileInfo(db).size(), demoSize);
    EXPECT_EQ(run({"--db", db, "--force"}), 0);
    {
        QSqlDatabase conn = QSqlDatabase::addDatabase("QSQLITE", "kvdbinit-test");
        conn.setDatabaseName(db);
        ASSERT_TRUE(conn.open());
        QSqlQuery query(conn);
        ASSERT_TRUE(query.exec("SELECT COUNT(*) FROM NOTAFISCAL"));
        ASSERT_TRUE(query.next());
        EXPECT_EQ(query.value(0).toInt(), 0) << "schema only, without --demo";
        conn.close();
    }
    QSqlDatabase::removeDatabase("kvdbinit-test");

    // A broken script leaves no file behind.
    QDir(dir.path()).mkdir("sql");
    QFile bad(dir.filePath("sql/schema.sql"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("CREATE TABLE A (X VARCHAR(2));\nNOT SQL;\n");
    bad.close();
    EXPECT_EQ(run({"--db", dir.filePath("other.db"), "--sql-dir", dir.filePath("sql")}), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath("other.db")));
    EXPECT_FALSE(QFile::exists(dir.filePath("other.db.novo")));
}

// Counts the rows of `table` in one SQLite file opened alone; "no table"
// when the file does not hold it.
QString CountIn(const QString &file, const QString &table)
{
    QString count;
    {
        QSqlDatabase conn = QSqlDatabase::addDatabase("QSQLITE", "kvdbinit-count");
        conn.setDatabaseName(file);
        conn.setConnectOptions("QSQLITE_OPEN_READONLY");
        if (!conn.open())
            return "not opened";
        QSqlQuery query(conn);
        count = query.exec("SELECT COUNT(*) FROM " + table) && query.next() ? query.value(0).toString()
                                                                            : QStringLiteral("no table");
        query.finish();
        conn.close();
    }
    QSqlDatabase::removeDatabase("kvdbinit-count");
    return count;
}

mode_t ModeOf(const QString &file)
{
    struct stat info {};
    if (::stat(QFile::encodeName(file).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

TEST(KvdbinitTest, KeepsTheServersTablesInAFileOfItsOwnThatOnlyItsOwnerReads)
{
    const QString tool = KvdbinitTool();
    if (!QFile::exists(tool))
        GTEST_SKIP() << "kvdbinit not built";
    QTemporaryDir dir;
    const QString db = dir.filePath("erp.db");
    const QString server = dir.filePath("erp.servidor.db");
    // With no umask at all, a file created first and restricted afterwards
    // would be world-readable for a moment; the server's never is.
    const auto run = [&](const QStringList &args, mode_t umaskValue = 0) {
        const mode_t before = ::umask(umaskValue);
        QProcess process;
        process.start(tool, args);
        const bool finished = process.waitForFinished(60000);
        ::umask(before);
        EXPECT_TRUE(finished);
        return process.exitCode();
    };

    ASSERT_EQ(run({"--db", db, "--demo"}, 022), 0);
    EXPECT_EQ(ModeOf(server), mode_t(0600));
    EXPECT_EQ(ModeOf(db), mode_t(0644)) << "the ERP file stays readable for the host";
    for (const QString &table : ServerOnlyTables()) {
        SCOPED_TRACE(table.toStdString());
        EXPECT_EQ(CountIn(db, table), "no table");
        EXPECT_NE(CountIn(server, table), "no table");
    }
    EXPECT_EQ(CountIn(server, "OPERADOR"), "2") << "the demo loads each table into its file";
    EXPECT_EQ(CountIn(server, "SEFAZ_NFE"), "22");
    EXPECT_EQ(CountIn(db, "NOTAFISCAL"), "24");
    EXPECT_EQ(CountIn(server, "NOTAFISCAL"), "no table");

    // Either file there already: both are kept without --force.
    ASSERT_TRUE(QFile::remove(db));
    EXPECT_EQ(run({"--db", db}), 1);
    EXPECT_FALSE(QFile::exists(db));
    EXPECT_EQ(CountIn(server, "OPERADOR"), "2");
    EXPECT_EQ(run({"--db", db, "--force"}), 0);
    EXPECT_EQ(CountIn(server, "OPERADOR"), "0") << "replaced too, schema only";
    EXPECT_EQ(ModeOf(server), mode_t(0600));

    // Anywhere the administrator names.
    QDir(dir.path()).mkdir("privado");
    const QString named = dir.filePath("privado/servidor.db");
    EXPECT_EQ(run({"--db", dir.filePath("outro.db"), "--server-db", named, "--demo"}), 0);
    EXPECT_EQ(ModeOf(named), mode_t(0600));
    EXPECT_EQ(CountIn(named, "OPERADOR"), "2");
    EXPECT_FALSE(QFile::exists(dir.filePath("outro.servidor.db")));
}

TEST(ServerSchemaTest, EveryServerTableIsOneTheSchemaCreates)
{
    const QString schema = qEnvironmentVariable("KV_SOURCE_DIR", QStringLiteral(KV_SOURCE_DIR_DEFAULT))
                           + QStringLiteral("/database/schema.sql");
    const QStringList created = ScriptTables(schema);
    for (const QString &table : ServerOnlyTables())
        EXPECT_TRUE(created.contains(table)) << table.toStdString();
    EXPECT_EQ(InServerSchema("CREATE TABLE OPERADOR (X VARCHAR(1))"), "CREATE TABLE servidor.OPERADOR (X VARCHAR(1))");
    EXPECT_EQ(InServerSchema("CREATE INDEX IX_AUDITSITUNFE_NOTA ON AUDITSITUNFE (CDFILIAL)"),
              "CREATE INDEX servidor.IX_AUDITSITUNFE_NOTA ON AUDITSITUNFE (CDFILIAL)");
    EXPECT_EQ(InServerSchema("CREATE TABLE OPERADORES (X VARCHAR(1))"), "CREATE TABLE OPERADORES (X VARCHAR(1))");
    EXPECT_EQ(InServerSchema("CREATE INDEX IX_NOTA ON NOTAFISCAL (CDFILIAL)"),
              "CREATE INDEX IX_NOTA ON NOTAFISCAL (CDFILIAL)");
}

} // namespace
