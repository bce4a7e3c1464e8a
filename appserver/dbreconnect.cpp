// Reopens a connection its database server dropped.

#include "dbreconnect.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include "dbconnectionsetup.h"
#include "dbthreadconnections.h"
#include "hostexceptions.h"

namespace Db {

bool ReconnectIfDead(const QString &connectionName)
{
    QSqlDatabase db = ConnectionAsIs(connectionName);
    const QString driver = db.driverName();
    if (driver == QLatin1String("QSQLITE"))
        return false;
    if (db.isOpen()) {
        QSqlQuery probe(db);
        if (probe.exec(driver == QLatin1String("QIBASE") ? QStringLiteral("SELECT 1 FROM RDB$DATABASE")
                                                         : QStringLiteral("SELECT 1")))
            return false; // alive: the failure was the statement's own
    }
    ForgetStatements(db.connectionName()); // prepared on the session that is going
    db.close();
    if (!db.open())
        return false;
    try {
        SetUpConnection(db);
    } catch (const EDatabaseError &) {
        db.close();
        return false;
    }
    return true;
}

} // namespace Db
