#pragma once

// Statements that throw EDatabaseError with the driver's text instead of
// returning false.

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <utility>

#include "hostexceptions.h"

class QSqlDriver;
class QSqlError;

// The database stayed locked by another writer for the whole wait granted
// (SQLite's busy timeout, or this process's queue of writers): the same
// work run again at once would wait as long and fail alike.
class EDatabaseBusy : public EDatabaseError {
public:
    using EDatabaseError::EDatabaseError;
};

namespace Db {

// Throws the driver's text: EDatabaseBusy when SQLite gave up waiting for
// a lock, else EDatabaseError.
[[noreturn]] void Failed(const QSqlQuery &query);
[[noreturn]] void Failed(const QSqlError &error, const QSqlDriver *driver);
// Forward-only, and prepared or thrown.
void Prepare(QSqlQuery &query, const QString &sql);
void Exec(QSqlQuery &query);
// After reading rows: a failure while fetching shows only in lastError().
void CheckFetch(const QSqlQuery &query);
// Moves to the first row; false when there is none.
bool First(QSqlQuery &query);

// Named values, each bound by its ":P_..." name.
using TBinds = QList<std::pair<QString, QVariant>>;
// `sql` prepared on `db`, `binds` bound, run: the query, or thrown.
QSqlQuery Run(QSqlDatabase db, const QString &sql, const TBinds &binds);

} // namespace Db
