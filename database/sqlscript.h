#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Runs a SQL script file on `db` in one transaction: reads it as UTF-8,
// drops "--" comments and splits it into statements on ";", both only
// outside quotes. A failure rolls everything back and throws EDatabaseError
// naming the file, the first line of the failing statement and the
// driver's text. On a SQLite connection with the server's own file
// attached (AttachNewServerDatabase), the server's tables go into that file.
void RunSqlScript(QSqlDatabase db, const QString &path);

// The statements of a script text, without comments, trimmed, empty ones
// left out. Quotes are '...' and "..."; a doubled quote stays inside.
QStringList SplitSqlScript(const QString &text);
