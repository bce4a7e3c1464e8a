#include "testengine.h"

#include "dbsetup.h"
#include "hostexceptions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::runtime_error Failure(const QString &text)
{
    return std::runtime_error(text.toStdString());
}

QString Env(const char *name)
{
    return qEnvironmentVariable(name);
}

// A database name no other test process picks: pid, a counter, a random tail.
QString UniqueName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("kvt_%1_%2_%3")
        .arg(QCoreApplication::applicationPid())
        .arg(++counter)
        .arg(QRandomGenerator::global()->generate() % 100000);
}

QStringList MissingVariables(const QStringList &names)
{
    QStringList missing;
    for (const QString &name : names) {
        if (qEnvironmentVariable(name.toLatin1().constData()).isEmpty())
            missing.append(name);
    }
    return missing;
}

TDbSettings PgServer(const QString &database)
{
    TDbSettings s;
    s.driver = QStringLiteral("QPSQL");
    s.host = Env("KV_PG_HOST");
    s.port = Env("KV_PG_PORT").toInt();
    s.user = Env("KV_PG_USER");
    s.password = Env("KV_PG_PASSWORD");
    s.database = database;
    s.readOnly = false;
    return s;
}

TDbSettings FbServer(const QString &path)
{
    TDbSettings s;
    s.driver = QStringLiteral("QIBASE");
    s.host = Env("KV_FB_HOST");
    s.port = Env("KV_FB_PORT").toInt();
    s.user = Env("KV_FB_USER");
    s.password = Env("KV_FB_PASSWORD");
    s.database = path;
    s.readOnly = false;
    return s;
}

// Runs a script through Firebird's isql as the owner; the password goes in
// the tool's environment, the statements on its standard input.
void RunIsql(const QString &script)
{
    QProcess isql;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ISC_USER"), Env("KV_FB_USER"));
    env.insert(QStringLiteral("ISC_PASSWORD"), Env("KV_FB_PASSWORD"));
    isql.setProcessEnvironment(env);
    isql.setProcessChannelMode(QProcess::MergedChannels);
    const QString tool = Env("KV_FB_ISQL").isEmpty() ? QStringLiteral("isql-fb") : Env("KV_FB_ISQL");
    isql.start(tool, {QStringLiteral("-q")});
    if (!isql.waitForStarted(10000))
        throw Failure(QStringLiteral("isql não iniciou: %1").arg(isql.errorString()));
    isql.write(script.toUtf8());
    isql.closeWriteChannel();
    if (!isql.waitForFinished(60000)) {
        isql.kill();
        isql.waitForFinished();
        throw Failure(QStringLiteral("isql não terminou"));
    }
    const QString output = QString::fromUtf8(isql.readAll()).trimmed();
    if (isql.exitCode() != 0 || !output.isEmpty())
        throw Failure(QStringLiteral("isql: %1").arg(output));
}

QString FbAddress(const QString &path)
{
    return QStringLiteral("%1/%2:%3").arg(Env("KV_FB_HOST"), Env("KV_FB_PORT"), path);
}

// A new Firebird database as a copy of the server's empty template, owned
// like the template so that the server may write it. False when there is no
// template to copy.
bool CopyTemplate(const QString &templatePath, const QString &path)
{
    if (templatePath.isEmpty() || !QFileInfo(templatePath).isFile())
        return false;
    if (!QFile::copy(templatePath, path))
        throw Failure(QStringLiteral("não foi possível copiar %1 para %2").arg(templatePath, path));
    struct stat owner {};
    if (::stat(QFile::encodeName(templatePath).constData(), &owner) == 0 && ::geteuid() == 0
        && ::chown(QFile::encodeName(path).constData(), owner.st_uid, owner.st_gid) != 0)
        throw Failure(QStringLiteral("não foi possível passar %1 ao usuário do servidor").arg(path));
    return true;
}

void ExecOn(QSqlDatabase db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        throw Failure(QStringLiteral("%1: %2").arg(sql, query.lastError().text()));
}

} // namespace

TTestEngine TestEngine()
{
    const QString name = Env("KV_TEST_ENGINE").trimmed().toLower();
    if (name == QLatin1String("psql"))
        return TTestEngine::Psql;
    if (name == QLatin1String("ibase"))
        return TTestEngine::Ibase;
    return TTestEngine::Sqlite;
}

QString TestEngineName()
{
    switch (TestEngine()) {
    case TTestEngine::Psql:
        return QStringLiteral("psql");
    case TTestEngine::Ibase:
        return QStringLiteral("ibase");
    case TTestEngine::Sqlite:
        break;
    }
    return QStringLiteral("sqlite");
}

QString TestDriver()
{
    switch (TestEngine()) {
    case TTestEngine::Psql:
        return QStringLiteral("QPSQL");
    case TTestEngine::Ibase:
        return QStringLiteral("QIBASE");
    case TTestEngine::Sqlite:
        break;
    }
    return QStringLiteral("QSQLITE");
}

QString TestEngineUnavailable()
{
    QStringList missing;
    switch (TestEngine()) {
    case TTestEngine::Sqlite:
        return QString();
    case TTestEngine::Psql:
        missing = MissingVariables({QStringLiteral("KV_PG_HOST"), QStringLiteral("KV_PG_PORT"),
                                    QStringLiteral("KV_PG_DB"), QStringLiteral("KV_PG_USER"),
                                    QStringLiteral("KV_PG_PASSWORD"), QStringLiteral("KV_PG_RO_USER"),
                                    QStringLiteral("KV_PG_RO_PASSWORD")});
        break;
    case TTestEngine::Ibase:
        missing = MissingVariables({QStringLiteral("KV_FB_HOST"), QStringLiteral("KV_FB_PORT"),
                                    QStringLiteral("KV_FB_DIR"), QStringLiteral("KV_FB_USER"),
                                    QStringLiteral("KV_FB_PASSWORD"), QStringLiteral("KV_FB_RO_USER"),
                                    QStringLiteral("KV_FB_RO_PASSWORD")});
        break;
    }
    if (!missing.isEmpty())
        return QStringLiteral("engine %1 without its server: %2 not set (./test starts the servers)")
            .arg(TestEngineName(), missing.join(QStringLiteral(", ")));
    if (!QSqlDatabase::isDriverAvailable(TestDriver()))
        return QStringLiteral("engine %1: QtSql driver %2 not installed").arg(TestEngineName(), TestDriver());
    return QString();
}

void ApplyEngineOptions(QSqlDatabase &db, const TDbSettings &settings)
{
    if (settings.driver == QLatin1String("QIBASE"))
        db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
    else if (settings.driver == QLatin1String("QSQLITE"))
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
}

QSqlDatabase OpenConnection(const QString &name, const TDbSettings &settings)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(settings.driver, name);
    db.setDatabaseName(settings.database);
    if (settings.driver != QLatin1String("QSQLITE")) {
        db.setHostName(settings.host);
        db.setPort(settings.port);
        db.setUserName(settings.user);
        db.setPassword(settings.password);
    }
    ApplyEngineOptions(db, settings);
    if (!db.open()) {
        const QString text = db.lastError().text();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        throw Failure(QStringLiteral("%1: %2").arg(settings.Describe(), text));
    }
    return db;
}

TTestDatabase::TTestDatabase()
{
    const QString why = TestEngineUnavailable();
    if (!why.isEmpty())
        throw Failure(why);
    switch (TestEngine()) {
    case TTestEngine::Sqlite:
        if (!m_dir.isValid())
            throw Failure(QStringLiteral("no temporary folder"));
        m_database = m_dir.filePath(QStringLiteral("erp.db"));
        break;
    case TTestEngine::Psql: {
        const QString name = UniqueName();
        const QString admin = QStringLiteral("kvt-admin-%1").arg(name);
        {
            QSqlDatabase db = OpenConnection(admin, PgServer(Env("KV_PG_DB")));
            ExecOn(db, QStringLiteral("CREATE DATABASE %1").arg(name));
            db.close();
        }
        QSqlDatabase::removeDatabase(admin);
        m_database = name;
        break;
    }
    case TTestEngine::Ibase: {
        const QString path = QDir(Env("KV_FB_DIR")).filePath(UniqueName() + QStringLiteral(".fdb"));
        if (!CopyTemplate(Env("KV_FB_TEMPLATE"), path))
            RunIsql(QStringLiteral("CREATE DATABASE '%1' DEFAULT CHARACTER SET UTF8;\n").arg(FbAddress(path)));
        m_database = path;
        break;
    }
    }
}

TTestDatabase::~TTestDatabase()
{
    // Best effort: the servers' folders go when ./test stops them anyway.
    try {
        switch (TestEngine()) {
        case TTestEngine::Sqlite:
            break;
        case TTestEngine::Psql: {
            const QString admin = QStringLiteral("kvt-admin-%1").arg(m_database);
            {
                QSqlDatabase db = OpenConnection(admin, PgServer(Env("KV_PG_DB")));
                QSqlQuery(db).exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_database));
                db.close();
            }
            QSqlDatabase::removeDatabase(admin);
            break;
        }
        case TTestEngine::Ibase:
            // Every connection to it is closed by now; the server has let go.
            if (!QFile::remove(m_database))
                RunIsql(QStringLiteral("CONNECT '%1';\nDROP DATABASE;\n").arg(FbAddress(m_database)));
            break;
        }
    } catch (const std::exception &) {
    }
}

TDbSettings TTestDatabase::Owner() const
{
    switch (TestEngine()) {
    case TTestEngine::Psql:
        return PgServer(m_database);
    case TTestEngine::Ibase:
        return FbServer(m_database);
    case TTestEngine::Sqlite:
        break;
    }
    TDbSettings s;
    s.database = m_database;
    s.readOnly = false;
    return s;
}

TDbSettings TTestDatabase::Reader() const
{
    TDbSettings s = Owner();
    s.readOnly = true;
    if (TestEngine() == TTestEngine::Psql) {
        s.user = Env("KV_PG_RO_USER");
        s.password = Env("KV_PG_RO_PASSWORD");
    } else if (TestEngine() == TTestEngine::Ibase) {
        s.user = Env("KV_FB_RO_USER");
        s.password = Env("KV_FB_RO_PASSWORD");
    }
    return s;
}

QSqlDatabase TTestDatabase::Connect(const QString &name) const
{
    QSqlDatabase db = OpenConnection(name, Owner());
    // As the server's connections have it: its own file attached, created
    // (mode 0600) with the first connection.
    if (TestEngine() == TTestEngine::Sqlite) {
        try {
            AttachNewServerDatabase(db);
        } catch (const EHostError &error) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
            throw Failure(error.Message());
        }
    }
    return db;
}

void TTestDatabase::GrantReader(QSqlDatabase db) const
{
    try {
        ::GrantReader(db, Reader().user);
    } catch (const EHostError &error) {
        throw Failure(error.Message());
    }
}

QStringList TTestDatabase::FailUpdatesSql(const QString &table, const QString &trigger, const QString &message) const
{
    switch (TestEngine()) {
    case TTestEngine::Psql:
        return {QStringLiteral("CREATE FUNCTION %1_FN() RETURNS trigger LANGUAGE plpgsql AS"
                               " $$BEGIN RAISE EXCEPTION '%2'; END$$")
                    .arg(trigger, message),
                QStringLiteral("CREATE TRIGGER %1 BEFORE UPDATE ON %2 FOR EACH ROW EXECUTE FUNCTION %1_FN()")
                    .arg(trigger, table)};
    case TTestEngine::Ibase:
        return {QStringLiteral("CREATE EXCEPTION %1_ERRO '%2'").arg(trigger, message),
                QStringLiteral("CREATE TRIGGER %1 FOR %2 BEFORE UPDATE AS BEGIN EXCEPTION %1_ERRO; END")
                    .arg(trigger, table)};
    case TTestEngine::Sqlite:
        break;
    }
    return {QStringLiteral("CREATE TRIGGER %1 BEFORE UPDATE ON %2 BEGIN SELECT RAISE(ABORT, '%3'); END")
                .arg(trigger, table, message)};
}

QStringList TTestDatabase::StopFailingSql(const QString &table, const QString &trigger) const
{
    switch (TestEngine()) {
    case TTestEngine::Psql:
        return {QStringLiteral("DROP TRIGGER %1 ON %2").arg(trigger, table),
                QStringLiteral("DROP FUNCTION %1_FN()").arg(trigger)};
    case TTestEngine::Ibase:
        return {QStringLiteral("DROP TRIGGER %1").arg(trigger), QStringLiteral("DROP EXCEPTION %1_ERRO").arg(trigger)};
    case TTestEngine::Sqlite:
        break;
    }
    return {QStringLiteral("DROP TRIGGER %1").arg(trigger)};
}
