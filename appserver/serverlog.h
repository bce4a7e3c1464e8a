#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The server's log: every qDebug/qInfo/qWarning/qCritical becomes one line
// on standard error, prefixed with its syslog level the way systemd's
// journal reads it ("<6>" info, "<4>" warning, "<3>" error).
namespace ServerLog {

// Routes Qt's messages here. `secrets` (passwords the process holds) are
// masked should a driver's text ever echo one.
void Install(const QStringList &secrets);

// The line written for a message, newline included.
QByteArray Line(QtMsgType type, const QString &message, const QStringList &secrets = {});

} // namespace ServerLog
