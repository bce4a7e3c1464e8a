#pragma once

#include <QCommandLineOption>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include "dbgeral.h"

class QCommandLineParser;

// The options a program was given: what its command line says wins, then
// the keys of the same names in a configuration file, then the option's
// own default.
class TOptionValues {
public:
    explicit TOptionValues(const QCommandLineParser &parser);

    // Reads the keys of `group` in an INI file (QSettings IniFormat), each
    // named like its option without the dashes. A key no option of `known`
    // has, or one outside the group, is refused. False with Error().
    bool LoadFile(const QString &path, const QString &group, const QStringList &known);

    bool IsSet(const QString &name) const;
    QString Value(const QString &name) const;
    // A switch: given on the command line, or true/false in the file. False
    // with Error() for another value in the file.
    bool Flag(const QString &name, bool *value);
    // Where a value came from, for a message about it: empty for the
    // command line, " (chave port de /etc/kv.ini)" for the file.
    QString Where(const QString &name) const;
    QString Error() const { return m_error; }

private:
    const QCommandLineParser &m_parser;
    QString m_file;
    QHash<QString, QString> m_fileValues;
    QString m_error;
};

// How each program describes the database options in its --help.
struct TDbOptionTexts {
    QString db = QStringLiteral("Banco de dados (arquivo SQLite, ou nome para outros drivers).");
    QString dbValue = QStringLiteral("PATH");
    QString driver = QStringLiteral("Driver QtSql (padrão QSQLITE).");
    QString driverValue = QStringLiteral("NAME");
    QString host = QStringLiteral("Servidor do banco de dados (drivers que não o SQLite).");
    QString hostValue = QStringLiteral("HOST");
    QString hostDefault;
    QString port = QStringLiteral("Porta do banco de dados (drivers que não o SQLite).");
    QString portValue = QStringLiteral("N");
    QString user = QStringLiteral("Usuário do banco de dados; a senha vem de KV_DB_PASSWORD.");
    QString userValue = QStringLiteral("USER");
    QString serverDb = QStringLiteral("SQLite: arquivo do próprio servidor (operadores, auditoria), só dele "
                                      "(modo 0600); padrão: <banco>.servidor.db ao lado do arquivo do ERP.");
    QString serverDbValue = QStringLiteral("PATH");
};

// The database options of the ERP's programs: --db, --driver, --db-host,
// --db-port, --db-user and --server-db. The password is never an option: it comes from
// KV_DB_PASSWORD, so that it shows in no process list.
namespace DbOptions {

inline constexpr const char *PasswordVariable = "KV_DB_PASSWORD";

QList<QCommandLineOption> Options(const TDbOptionTexts &texts = {});
QStringList Names();

// The settings the options name, the password from the environment; a
// write connection. Empty on success, else the failure naming the option.
QString Read(const TOptionValues &values, TDbSettings *settings);

// On SQLite, the server's own file: --server-db, else the one beside the
// ERP file. Empty for the server engines, which keep the server's tables in
// the same database. Empty on success, else the failure naming the option.
QString ReadServerDatabase(const TOptionValues &values, const TDbSettings &settings, QString *serverFile);

// Sets the connection up for the settings; for a server, host, port, user
// and password too.
void Apply(QSqlDatabase &db, const TDbSettings &settings);

// Adds and opens `connectionName`. A SQLite file that does not exist is an
// error, never created. Empty on success, else the failure, without the
// password.
QString Open(const TDbSettings &settings, const QString &connectionName);

} // namespace DbOptions
