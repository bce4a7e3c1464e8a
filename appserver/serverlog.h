#pragma once

#include <QString>
#include <QtGlobal>

// The server's log: every qDebug/qInfo/qWarning/qCritical becomes one line
// on standard error, prefixed with its syslog level the way systemd's
// journal reads it ("<6>" info, "<4>" warning, "<3>" error).
namespace ServerLog {

// Routes Qt's messages here. No message is built with a secret (the
// passwords of the database, of the TLS key, of the certificates, of the
// operators): none is looked for in the text.
void Install();

// Text from outside (a client's operator name, a method) as a log line may
// hold it: control characters and backslashes escaped (\n, \x1b, \u2028),
// cut after `maxChars` characters with the full length told, so that no
// client can forge a line or write more than a few hundred bytes.
QString Outside(const QString &text, int maxChars = 64);

// The line written for a message, newline included.
QByteArray Line(QtMsgType type, const QString &message);

} // namespace ServerLog
