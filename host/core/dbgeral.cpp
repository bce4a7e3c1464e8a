#include "dbgeral.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include "hostexceptions.h"

namespace {

TDbSettings &CurrentSettings()
{
    static TDbSettings settings;
    return settings;
}

const QString &Name()
{
    static const QString name = QString::fromLatin1(dtmDBGeral::ConnectionName);
    return name;
}

// A driver may echo parts of the connect string; the password never shows.
QString WithoutSecret(QString text, const TDbSettings &settings)
{
    if (!settings.password.isEmpty())
        text.replace(settings.password, QStringLiteral("***"));
    return text.trimmed();
}

[[noreturn]] void OpenFailed(const TDbSettings &settings, const QString &driverText)
{
    throw EDatabaseError(QStringLiteral("Não foi possível abrir o banco de dados do ERP (%1): %2")
                             .arg(settings.Describe(), WithoutSecret(driverText, settings)));
}

// Firebird's client offers no read-only connection, so the user must be one
// that cannot write: no INSERT, UPDATE or DELETE granted to it, its role or
// PUBLIC, and neither the database's owner nor an administrator. Returns the
// reason for refusing the connection, or a null string.
QString RefuseFirebirdWriter(QSqlDatabase db, const TDbSettings &settings)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const bool ok = query.exec(QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM RDB$USER_PRIVILEGES P"
        "         WHERE P.RDB$PRIVILEGE IN ('I', 'U', 'D')"
        "           AND P.RDB$USER IN (CURRENT_USER, CURRENT_ROLE, 'PUBLIC')),"
        "       (SELECT COUNT(*) FROM MON$DATABASE M WHERE M.MON$OWNER = CURRENT_USER),"
        "       CASE WHEN CURRENT_USER = 'SYSDBA' OR CURRENT_ROLE = 'RDB$ADMIN' THEN 1 ELSE 0 END"
        "  FROM RDB$DATABASE"));
    if (!ok || !query.next())
        return query.lastError().text();
    const bool writer = query.value(0).toInt() > 0 || query.value(1).toInt() > 0 || query.value(2).toInt() > 0;
    query.finish();
    if (!writer)
        return QString();
    return QStringLiteral("o usuário %1 pode gravar no banco de dados; a conexão da tela exige um usuário "
                          "somente de leitura.")
        .arg(settings.user);
}

// Opens the connection already added under Name(); returns the driver's
// text of the failure, or a null string.
QString OpenConnection(const TDbSettings &settings)
{
    QSqlDatabase db = QSqlDatabase::database(Name(), false);
    const bool sqlite = settings.driver == QLatin1String("QSQLITE");
    const bool firebird = settings.driver == QLatin1String("QIBASE");
    db.setDatabaseName(settings.database);
    if (sqlite) {
        if (settings.readOnly)
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    } else {
        db.setHostName(settings.host);
        if (settings.port > 0)
            db.setPort(settings.port);
        db.setUserName(settings.user);
        db.setPassword(settings.password);
        // The ERP's texts are UTF-8 on the wire whatever the client's locale.
        if (firebird)
            db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
    }
    if (!db.open())
        return db.lastError().text();
    if (settings.readOnly && settings.driver == QLatin1String("QPSQL")) {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")))
            return query.lastError().text();
    }
    if (settings.readOnly && firebird)
        return RefuseFirebirdWriter(db, settings);
    return QString();
}

} // namespace

QString TDbSettings::Describe() const
{
    if (driver == QLatin1String("QSQLITE") || host.isEmpty())
        return QStringLiteral("%1 %2").arg(driver, database);
    const QString server = port > 0 ? QStringLiteral("%1:%2").arg(host).arg(port) : host;
    return QStringLiteral("%1 %2/%3").arg(driver, server, database);
}

void dtmDBGeral::Open(const TDbSettings &settings)
{
    Close();
    if (settings.driver == QLatin1String("QSQLITE")) {
        const QFileInfo file(settings.database);
        if (settings.database.isEmpty() || !file.isFile())
            throw EDatabaseError(QStringLiteral("Banco de dados do ERP não encontrado: %1")
                                     .arg(settings.database));
    }
    if (!QSqlDatabase::isDriverAvailable(settings.driver))
        OpenFailed(settings, QStringLiteral("o driver %1 não está disponível.").arg(settings.driver));

    QSqlDatabase::addDatabase(settings.driver, Name());
    const QString failure = OpenConnection(settings);
    if (!failure.isNull()) {
        Close();
        OpenFailed(settings, failure);
    }
    CurrentSettings() = settings;
}

void dtmDBGeral::Close()
{
    if (!QSqlDatabase::contains(Name()))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(Name(), false);
        db.close();
    }
    QSqlDatabase::removeDatabase(Name());
    CurrentSettings() = TDbSettings();
}

bool dtmDBGeral::IsOpen()
{
    return QSqlDatabase::contains(Name()) && QSqlDatabase::database(Name(), false).isOpen();
}

QSqlDatabase dtmDBGeral::Connection()
{
    if (!IsOpen()) {
        // A driver closes the connection when its server went away.
        QString failure;
        if (!Reconnect(&failure))
            throw EDatabaseError(failure.isEmpty()
                                     ? QStringLiteral("O banco de dados do ERP não está aberto.")
                                     : QStringLiteral("Não foi possível abrir o banco de dados do ERP (%1): %2")
                                           .arg(CurrentSettings().Describe(), failure));
    }
    return QSqlDatabase::database(Name(), false);
}

bool dtmDBGeral::Reconnect(QString *failure)
{
    const TDbSettings settings = CurrentSettings();
    if (!QSqlDatabase::contains(Name()) || settings.driver == QLatin1String("QSQLITE"))
        return false;
    QSqlDatabase db = QSqlDatabase::database(Name(), false);
    db.close();
    const QString text = OpenConnection(settings);
    if (text.isNull())
        return true;
    db.close(); // half open (a refused user) serves nothing
    if (failure)
        *failure = WithoutSecret(text, settings);
    return false;
}

TDbSettings dtmDBGeral::Settings()
{
    return CurrentSettings();
}
