#include "dbgeral.h"

#include "hostexceptions.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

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

// Opens the connection already added under Name(); returns the driver's
// text of the failure, or a null string.
QString OpenConnection(const TDbSettings &settings)
{
    QSqlDatabase db = QSqlDatabase::database(Name(), false);
    const bool sqlite = settings.driver == QLatin1String("QSQLITE");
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
    }
    if (!db.open())
        return db.lastError().text();
    if (settings.readOnly && settings.driver == QLatin1String("QPSQL")) {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")))
            return query.lastError().text();
    }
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
    if (!IsOpen())
        throw EDatabaseError(QStringLiteral("O banco de dados do ERP não está aberto."));
    return QSqlDatabase::database(Name(), false);
}

TDbSettings dtmDBGeral::Settings()
{
    return CurrentSettings();
}
