#include "dboptions.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QSettings>
#include <QSqlError>

#include "dbsetup.h"

TOptionValues::TOptionValues(const QCommandLineParser &parser)
    : m_parser(parser)
{
}

bool TOptionValues::LoadFile(const QString &path, const QString &group, const QStringList &known)
{
    m_error.clear();
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        m_error = QStringLiteral("o arquivo de configuração %1 não pôde ser lido.").arg(path);
        return false;
    }
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        m_error = QStringLiteral("o arquivo de configuração %1 não está no formato INI.").arg(path);
        return false;
    }
    const QString prefix = group + QLatin1Char('/');
    QHash<QString, QString> values;
    for (const QString &key : settings.allKeys()) {
        const QString name = key.startsWith(prefix) ? key.mid(prefix.size()) : QString();
        if (name.isEmpty() || !known.contains(name)) {
            m_error = QStringLiteral("chave desconhecida no arquivo de configuração %1: %2 (as chaves ficam no "
                                     "grupo [%3], com os nomes das opções sem os traços).")
                          .arg(path, key, group);
            return false;
        }
        // An unquoted comma makes QSettings split the value into a list.
        const QVariant value = settings.value(key);
        values.insert(name, value.metaType().id() == QMetaType::QStringList
                                ? value.toStringList().join(QLatin1Char(','))
                                : value.toString());
    }
    m_file = info.absoluteFilePath();
    m_fileValues = values;
    return true;
}

bool TOptionValues::IsSet(const QString &name) const
{
    return m_parser.isSet(name) || m_fileValues.contains(name);
}

QString TOptionValues::Value(const QString &name) const
{
    if (!m_parser.isSet(name) && m_fileValues.contains(name))
        return m_fileValues.value(name);
    return m_parser.value(name);
}

bool TOptionValues::Flag(const QString &name, bool *value)
{
    m_error.clear();
    *value = false;
    if (m_parser.isSet(name)) {
        *value = true;
        return true;
    }
    if (!m_fileValues.contains(name))
        return true;
    const QString text = m_fileValues.value(name).trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1")) {
        *value = true;
        return true;
    }
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return true;
    m_error = QStringLiteral("valor inválido%1: %2; use true ou false.").arg(Where(name), m_fileValues.value(name));
    return false;
}

QString TOptionValues::Where(const QString &name) const
{
    if (m_parser.isSet(name) || !m_fileValues.contains(name))
        return {};
    return QStringLiteral(" (chave %1 de %2)").arg(name, m_file);
}

namespace DbOptions {

QList<QCommandLineOption> Options(const TDbOptionTexts &texts)
{
    return {
        {QStringLiteral("db"), texts.db, texts.dbValue},
        {QStringLiteral("driver"), texts.driver, texts.driverValue, QStringLiteral("QSQLITE")},
        {QStringLiteral("db-host"), texts.host, texts.hostValue, texts.hostDefault},
        {QStringLiteral("db-port"), texts.port, texts.portValue},
        {QStringLiteral("db-user"), texts.user, texts.userValue},
        {QStringLiteral("server-db"), texts.serverDb, texts.serverDbValue},
    };
}

QStringList Names()
{
    return {QStringLiteral("db"),      QStringLiteral("driver"),  QStringLiteral("db-host"),
            QStringLiteral("db-port"), QStringLiteral("db-user"), QStringLiteral("server-db")};
}

QString ReadServerDatabase(const TOptionValues &values, const TDbSettings &settings, QString *serverFile)
{
    serverFile->clear();
    const QString given = values.Value(QStringLiteral("server-db"));
    if (settings.driver != QLatin1String("QSQLITE")) {
        if (!given.isEmpty())
            return QStringLiteral("--server-db%1 vale só para o SQLite; no %2 as tabelas do servidor ficam no "
                                  "mesmo banco.")
                .arg(values.Where(QStringLiteral("server-db")), settings.driver);
        return {};
    }
    *serverFile = given.isEmpty() ? DefaultServerDatabase(settings.database) : given;
    return {};
}

QString Read(const TOptionValues &values, TDbSettings *settings)
{
    TDbSettings read;
    read.readOnly = false;
    read.driver = values.Value(QStringLiteral("driver")).trimmed().toUpper();
    read.database = values.Value(QStringLiteral("db"));
    read.host = values.Value(QStringLiteral("db-host"));
    read.user = values.Value(QStringLiteral("db-user"));
    if (values.IsSet(QStringLiteral("db-port"))) {
        bool ok = false;
        const QString text = values.Value(QStringLiteral("db-port"));
        read.port = text.toInt(&ok);
        if (!ok || read.port < 1 || read.port > 65535)
            return QStringLiteral("porta do banco de dados inválida%1: %2")
                .arg(values.Where(QStringLiteral("db-port")), text);
    }
    read.password = qEnvironmentVariable(PasswordVariable);
    *settings = read;
    return {};
}

void Apply(QSqlDatabase &db, const TDbSettings &settings)
{
    db.setDatabaseName(settings.database);
    if (settings.driver == QLatin1String("QSQLITE")) {
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        return;
    }
    if (!settings.host.isEmpty())
        db.setHostName(settings.host);
    if (settings.port > 0)
        db.setPort(settings.port);
    if (!settings.user.isEmpty())
        db.setUserName(settings.user);
    if (!settings.password.isEmpty())
        db.setPassword(settings.password);
    // The ERP's texts are UTF-8 on the wire whatever the client's locale.
    if (settings.driver == QLatin1String("QIBASE"))
        db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
}

QString Open(const TDbSettings &settings, const QString &connectionName)
{
    // SQLite would silently create an empty database in place of a mistyped one.
    if (settings.driver == QLatin1String("QSQLITE") && !QFileInfo(settings.database).isFile())
        return QStringLiteral("o arquivo de banco de dados %1 não existe.").arg(settings.database);
    if (!QSqlDatabase::isDriverAvailable(settings.driver))
        return QStringLiteral("o driver de banco de dados %1 não está disponível.").arg(settings.driver);
    QSqlDatabase db = QSqlDatabase::addDatabase(settings.driver, connectionName);
    Apply(db, settings);
    if (!db.open())
        // The drivers' texts name the user, host and database, never the
        // password (Qt hands it to libpq quoted, to Firebird apart).
        return QStringLiteral("não foi possível abrir o banco de dados: %1").arg(db.lastError().text().trimmed());
    return {};
}

} // namespace DbOptions
