#pragma once

#include <QSqlDatabase>
#include <QString>

#include "host_global.h"

// How to reach the ERP database. The password never goes to a log or a
// message; error texts name driver, host, port and database only.
struct HOST_EXPORT TDbSettings {
    QString driver = QStringLiteral("QSQLITE");
    QString database;       // SQLite file, or database name on a server
    QString host;
    int port = 0;
    QString user;
    QString password;
    bool readOnly = true;

    QString Describe() const; // "QSQLITE /path/erp.db" - no secret
};

// The host's shared, read-only connection to the ERP database.
class HOST_EXPORT dtmDBGeral {
public:
    static constexpr const char *ConnectionName = "dtmDBGeral";

    // Throws EDatabaseError with the driver's text when it cannot open.
    // A SQLite file that does not exist is an error, never created.
    static void Open(const TDbSettings &settings);
    static void Close();
    static bool IsOpen();
    static QSqlDatabase Connection(); // throws EDatabaseError when not open
    // Opens the connection again with the settings it was opened with: a
    // database server that went away and came back leaves it broken. SQLite
    // files never need it (false). False, with the driver's text in
    // `failure`, when the server cannot be reached.
    static bool Reconnect(QString *failure = nullptr);
    static TDbSettings Settings();
};
