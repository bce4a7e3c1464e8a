// kvdbinit: creates the ERP's SQLite database from schema.sql, and with
// --demo fills it with demo.sql.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>

#include <cstdio>

#include "hostexceptions.h"
#include "sqlscript.h"

namespace {

const QString ConnectionName = QStringLiteral("kvdbinit");

QTextStream &Err()
{
    static QTextStream stream(stderr);
    return stream;
}

QString DefaultSqlDir()
{
#ifdef KV_DATABASE_DIR
    return QStringLiteral(KV_DATABASE_DIR);
#else
    return QCoreApplication::applicationDirPath();
#endif
}

// Builds the database in `work`, a file of its own beside the target, so
// that a failure never leaves a half-filled database under the target name.
void Build(const QString &work, const QString &sqlDir, bool demo)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), ConnectionName);
        db.setDatabaseName(work);
        if (!db.open())
            throw EDatabaseError(QStringLiteral("Não foi possível criar %1: %2")
                                     .arg(work, db.lastError().text()));
        // The demo must hold together; SQLite checks references only when asked.
        QSqlQuery pragma(db);
        if (!pragma.exec(QStringLiteral("PRAGMA foreign_keys = ON")))
            throw EDatabaseError(pragma.lastError().text());
        RunSqlScript(db, QDir(sqlDir).filePath(QStringLiteral("schema.sql")));
        if (demo)
            RunSqlScript(db, QDir(sqlDir).filePath(QStringLiteral("demo.sql")));
        db.close();
    }
    QSqlDatabase::removeDatabase(ConnectionName);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvdbinit"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Cria o banco de dados SQLite do ERP a partir de schema.sql (e demo.sql)."));
    parser.addHelpOption();
    const QCommandLineOption dbOption(QStringLiteral("db"),
                                      QStringLiteral("Arquivo do banco de dados a criar."),
                                      QStringLiteral("arquivo"));
    const QCommandLineOption demoOption(QStringLiteral("demo"),
                                        QStringLiteral("Carrega também os dados de demonstração."));
    const QCommandLineOption forceOption(QStringLiteral("force"),
                                         QStringLiteral("Substitui um arquivo já existente."));
    const QCommandLineOption sqlDirOption(QStringLiteral("sql-dir"),
                                          QStringLiteral("Pasta de schema.sql e demo.sql."),
                                          QStringLiteral("pasta"), DefaultSqlDir());
    parser.addOptions({dbOption, demoOption, forceOption, sqlDirOption});
    parser.process(app);

    if (!parser.isSet(dbOption) || parser.value(dbOption).isEmpty() || !parser.positionalArguments().isEmpty()) {
        Err() << "Uso: kvdbinit --db ARQUIVO [--demo] [--force] [--sql-dir PASTA]\n";
        return 2;
    }
    const QString target = QFileInfo(parser.value(dbOption)).absoluteFilePath();
    const bool force = parser.isSet(forceOption);
    if (QFileInfo::exists(target) && !force) {
        Err() << QStringLiteral("O arquivo %1 já existe; use --force para substituí-lo.\n").arg(target);
        return 1;
    }

    const QString work = target + QStringLiteral(".novo");
    QFile::remove(work);
    try {
        Build(work, parser.value(sqlDirOption), parser.isSet(demoOption));
        if (QFileInfo::exists(target) && !QFile::remove(target))
            throw EHostError(QStringLiteral("Não foi possível substituir %1.").arg(target));
        if (!QFile::rename(work, target))
            throw EHostError(QStringLiteral("Não foi possível gravar %1.").arg(target));
    } catch (const EHostError &error) {
        QSqlDatabase::removeDatabase(ConnectionName);
        QFile::remove(work);
        Err() << error.Message() << '\n';
        return 1;
    }
    QTextStream(stdout) << QStringLiteral("Banco de dados criado: %1%2\n")
                               .arg(target, parser.isSet(demoOption)
                                                ? QStringLiteral(" (com dados de demonstração)")
                                                : QString());
    return 0;
}
