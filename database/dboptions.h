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
};

// The database options of the ERP's programs: --db, --driver, --db-host,
// --db-port and --db-user. The password is never an option: it comes from
// KV_DB_PASSWORD, so that it shows in no process list.
namespace DbOptions {

inline constexpr const char *PasswordVariable = "KV_DB_PASSWORD";

QList<QCommandLineOption> Options(const TDbOptionTexts &texts = {});
QStringList Names();

// The settings the options name, the password from the environment; a
// write connection. Empty on success, else the failure naming the option.
QString Read(const TOptionValues &values, TDbSettings *settings);

// Sets the connection up for the settings; for a server, host, port, user
// and password too.
void Apply(QSqlDatabase &db, const TDbSettings &settings);

// Adds and opens `connectionName`. A SQLite file that does not exist is an
// error, never created. Empty on success, else the failure, without the
// password.
QString Open(const TDbSettings &settings, const QString &connectionName);

} // namespace DbOptions
