// The database a load run starts from.

#include "loaddatabase.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>
#include <stdexcept>

#include "dbsetup.h"
#include "erpgen.h"
#include "hostexceptions.h"
#include "loadplan.h"
#include "loadstats.h"
#include "sqlscript.h"

namespace KvLoad {

// Prepares the database each run starts from and opens connections to it. For SQLite, TDatabase
// builds one model file, adds the operators to it and copies it for each run; for a database
// server, Fill drops the tables it made earlier and generates them again. Both paths fill the
// database at the scale ScaleOf gives, so runs start from like content. Failures are thrown as
// std::runtime_error, and WithDatabase unregisters the connection name even then.
QSqlDatabase OpenDatabase(const TOptions &o, const QString &sqliteFile, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(o.driver, name);
    if (o.Sqlite()) {
        db.setDatabaseName(sqliteFile);
    } else {
        db.setDatabaseName(o.db);
        db.setHostName(o.dbHost);
        // Port 0 means none was given, and the driver's default stays.
        if (o.dbPort > 0)
            db.setPort(o.dbPort);
        db.setUserName(o.dbUser);
        db.setPassword(qEnvironmentVariable("KV_DB_PASSWORD"));
        if (o.driver == QLatin1String("QIBASE"))
            db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
    }
    if (!db.open())
        throw std::runtime_error(("banco de dados: " + db.lastError().text()).toStdString());
    // The operators and the audit are in the server's own file beside it.
    if (o.Sqlite()) {
        try {
            AttachServerDatabase(db, DefaultServerDatabase(sqliteFile));
        } catch (const EHostError &error) {
            // Rethrown as runtime_error so that callers see the same type as for a failed open.
            throw std::runtime_error(("banco de dados: " + error.Message()).toStdString());
        }
    }
    return db;
}

QString SchemaFile()
{
    return QDir(QStringLiteral(KV_SOURCE_DIR)).filePath(QStringLiteral("database/schema.sql"));
}

// Reads the names out of the schema text, upper-cased so that Fill can compare them: "create table
// NotaFiscal" gives NOTAFISCAL. The order of the file is kept because Fill drops in reverse.
QStringList SchemaTables()
{
    QFile file(SchemaFile());
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("não foi possível ler database/schema.sql");
    static const QRegularExpression table(QStringLiteral("CREATE\\s+TABLE\\s+(\\w+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    QStringList tables;
    for (auto it = table.globalMatch(QString::fromUtf8(file.readAll())); it.hasNext();)
        tables << it.next().captured(1).toUpper();
    return tables;
}

// Keeps a reference to the options, which must outlive this object.
TDatabase::TDatabase(const TOptions &o, const QString &folder, const QString &password)
    : m_options(o), m_folder(folder), m_password(password)
{
}

// For SQLite it also sets m_current, which the later checks open. For a database server m_current
// stays empty and OpenDatabase goes by the options instead.
QString TDatabase::Fresh(int serial)
{
    QElapsedTimer clock;
    clock.start();
    QString name;
    if (m_options.Sqlite()) {
        if (m_model.isEmpty()) {
            m_model = CachedSqliteErp(m_folder, SchemaFile(), ScaleOf(m_options));
            // The operators go into the model before the first copy, so each copy already has
            // them.
            WithDatabase(m_options, m_model, QStringLiteral("carga-operadores"), [&](QSqlDatabase db) { AddOwnOperators(db); });
        }
        m_current = QDir(m_folder).filePath(QStringLiteral("carga-%1.db").arg(serial));
        // QFile::copy does not overwrite, so a leftover file of that name would make it fail.
        QFile::remove(m_current);
        if (!QFile::copy(m_model, m_current))
            throw std::runtime_error(("não foi possível copiar o banco para " + m_current).toStdString());
        // The server's own file goes with it, its mode (0600) too.
        const QString serverFile = DefaultServerDatabase(m_current);
        QFile::remove(serverFile);
        // Both files must come from the same model: the operators that clients log in with are in
        // this second one.
        if (!QFile::copy(DefaultServerDatabase(m_model), serverFile))
            throw std::runtime_error(("não foi possível copiar o banco para " + serverFile).toStdString());
        name = m_current;
    } else {
        WithDatabase(m_options, {}, QStringLiteral("carga-gerar"), [&](QSqlDatabase db) { Fill(db); });
        name = m_options.db;
    }
    std::printf("kvloadtest: banco pronto (%d notas) em %s s\n", ScaleOf(m_options).invoices,
                qPrintable(Num(double(clock.elapsed()) / 1000, 1)));
    std::fflush(stdout);
    return name;
}

// Does nothing when --operator names an existing one. Otherwise it registers a name per client
// with the password the clients will use.
void TDatabase::AddOwnOperators(QSqlDatabase db)
{
    if (!m_options.operatorName.isEmpty())
        return;
    QStringList ops;
    for (int c = 0; c < m_options.clients; ++c)
        ops << OperatorOf(m_options, c);
    AddOperators(db, ops, m_password, 1000);
}

void TDatabase::Fill(QSqlDatabase db)
{
    const QStringList tables = SchemaTables();
    QStringList present;
    // Only tables named in the schema count; other tables in the database are neither refused nor
    // dropped.
    for (const QString &t : db.tables())
        if (tables.contains(t.toUpper()))
            present << t;
    if (!present.isEmpty()) {
        // Only what this run made itself is ever dropped.
        if (!m_filled)
            throw std::runtime_error(QStringLiteral("o banco %1 já tem tabelas do ERP (%2): informe um banco vazio")
                                         .arg(m_options.db, present.join(QStringLiteral(", ")))
                                         .toStdString());
        QSqlQuery drop(db);
        // Dropped in reverse order of creation, so a table that refers to an earlier one goes
        // before it.
        for (auto it = tables.crbegin(); it != tables.crend(); ++it) {
            // The driver may report names in another case than the schema's upper case.
            if (!present.contains(*it, Qt::CaseInsensitive))
                continue;
            if (!drop.exec(QStringLiteral("DROP TABLE %1").arg(*it)))
                throw std::runtime_error(("DROP TABLE " + *it + ": " + drop.lastError().text()).toStdString());
        }
    }
    RunSqlScript(db, SchemaFile());
    GenerateErp(db, ScaleOf(m_options));
    AddOwnOperators(db);
    // Set only once everything succeeded. After a failed first fill it stays false, and the next
    // call refuses the tables it finds rather than dropping them.
    m_filled = true;
}

} // namespace KvLoad
