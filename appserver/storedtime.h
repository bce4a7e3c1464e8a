#pragma once

#include <QDateTime>
#include <QString>

// How the server writes the times it stores: "yyyy-MM-ddTHH:mm:ss" text.
// Rows of the ERP's own tables (the invoice's last change, the audit) are in
// the machine's local time, as the ERP's other programs write and read them;
// the server's own tables (the consumption guard's, the write ledger) are in
// UTC, so that servers on one database agree whatever their zone.
namespace StoredTime {

QString Local(const QDateTime &time);
QString LocalNow();

QString Utc(const QDateTime &time);
// A stored UTC text back as a UTC time; invalid for a text of another form.
QDateTime FromUtc(const QString &text);

} // namespace StoredTime
